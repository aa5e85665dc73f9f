// Reference codes, random bytes, wait-status texts.
#include "base/util/procutil.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "base/log/errors.h"

namespace {

// Advances a reference counter: seeded from the process id on first use, then
// 1 .. 32759 round and round.
int16_t advance(int16_t& counter, bool& seeded)
{
    if (!seeded) {
        // The largest seed is 1637 x 20 = 32740, which fits 16 bits. Process id 5000 leaves 86, so
        // the seed is 1720 and the first code 1721.
        counter = static_cast<int16_t>((getpid() % 1638) * 20);
        seeded = true;
    }
    // Adding in int keeps the step clear of 16-bit overflow, and restarting at 1 means 0 is never
    // handed out.
    int next = counter + 1;
    if (next >= 32760)
        next = 1;
    counter = static_cast<int16_t>(next);
    return counter;
}

// Two separate counters, so codes drawn through one function do not use up numbers of the other.
int16_t refCounter = 0;
bool refSeeded = false;
int16_t refCounter2 = 0;
bool refSeeded2 = false;

// /dev/urandom for kernels without getrandom.
bool readUrandom(unsigned char* out, size_t count)
{
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < count) {
        ssize_t n = read(fd, out + done, count - done);
        // A signal can interrupt the read before any byte arrives; that is retried, while end of
        // file or another error ends the loop with a short count.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == count;
}

} // namespace

int nextRefCode_()
{
    return advance(refCounter, refSeeded);
}

uint32_t addRefCode_(uint32_t word)
{
    uint32_t code = static_cast<uint32_t>(advance(refCounter2, refSeeded2));
    // The code is ORed in, so it reads back correctly only if the upper half of the word was zero:
    // word 0x10 with code 5 gives 0x00050010.
    return word | (code << 16);
}

int fillRandomBytes_(void* buf, int count)
{
    if (count < 0 || (buf == nullptr && count > 0)) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    auto* out = static_cast<unsigned char*>(buf);
    size_t want = static_cast<size_t>(count);
    size_t done = 0;
    while (done < want) {
        // The system may deliver fewer bytes than asked for, so the loop continues from what is
        // already filled.
        ssize_t n = getrandom(out + done, want - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Only the bytes still missing are read from the device.
            if (errno == ENOSYS && readUrandom(out + done, want - done))
                return count;
            zrerrno = ZRE_MISC_SYS;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return count;
}

const char* waitStatusText_(int status)
{
    static char statusBuf[waitStatusTextSize];
    // The low byte tells how the child ended and the next one carries the exit code or stop
    // signal: 0x0300 is exit code 3, 0x000b signal 11 and 0x137f a stop by signal 19.
    int low = status & 0xff;
    int second = (status >> 8) & 0xff;
    if (low == 0)
        std::snprintf(statusBuf, sizeof statusBuf, "Exited with code %d", second);
    else if (second == 0)
        std::snprintf(statusBuf, sizeof statusBuf, "Terminated by signal %d", low & 0x7f);
    else if (low == 0x7f)
        std::snprintf(statusBuf, sizeof statusBuf, "Stopped by signal %d", second);
    else if ((status & 0x80) != 0)
        std::snprintf(statusBuf, sizeof statusBuf, "Core dump");
    else
        std::snprintf(statusBuf, sizeof statusBuf, "Invalid status %d", status);
    return statusBuf;
}

int getClockTicks_()
{
    return 1;
}
