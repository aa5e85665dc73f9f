// Console input buffers: a queue of records behind a waitable handle.
#include "win/console.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include "win/createprocess.h"
#include "win/handle.h"
#include "win/lasterror.h"

namespace win {

namespace {

// The wait descriptor reads as ready while the queue holds records.
struct consoleInput : kernelObject {
    // Guards the queue and the descriptor's counter together, so the two agree whenever the lock
    // is free after a sync.
    std::mutex m;
    std::condition_variable cv;
    std::deque<INPUT_RECORD> queue;
    int efd;
    explicit consoleInput(int fd) : efd(fd) {}
    ~consoleInput() override { ::close(efd); }
    int waitFd() override { return efd; }
    // Acquiring takes no record, so a finished wait leaves the object signalled until
    // ReadConsoleInputA empties the queue.
    bool tryAcquire() override
    {
        std::lock_guard<std::mutex> g(m);
        return !queue.empty();
    }
    // Keeps the descriptor in step with the queue; called with `m` held.
    void sync()
    {
        // The read resets the counter to zero, and a one is written back only if records remain.
        // When a reader takes 2 of 5 records, the counter goes 1, 0, 1; when it takes all 5, it
        // stays 0 and waits block again. Without the reset, an emptied queue would still look
        // ready.
        uint64_t v = 0;
        if (::read(efd, &v, sizeof v) < 0) {
            // already empty
        }
        v = 1;
        if (!queue.empty() && ::write(efd, &v, sizeof v) < 0) {
            // a counter of one cannot overflow
        }
    }
};

BOOL fail(DWORD code)
{
    SetLastError(code);
    return FALSE_;
}

// The terminal settings behind a handle, or false with last error 6 when the
// handle is no descriptor of a terminal.
bool terminalOf(HANDLE console, int& fd, termios& t)
{
    fd = handleDescriptor_(console);
    if (fd < 0 || ::tcgetattr(fd, &t) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

} // namespace

BOOL GetConsoleMode(HANDLE console, DWORD* mode)
{
    if (mode == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    int fd;
    termios t;
    if (!terminalOf(console, fd, t))
        return FALSE_;
    DWORD m = 0;
    if (t.c_lflag & ISIG)
        m |= ENABLE_PROCESSED_INPUT;
    if (t.c_lflag & ICANON)
        m |= ENABLE_LINE_INPUT;
    if (t.c_lflag & ECHO)
        m |= ENABLE_ECHO_INPUT;
    *mode = m;
    return TRUE_;
}

BOOL SetConsoleMode(HANDLE console, DWORD mode)
{
    int fd;
    termios t;
    if (!terminalOf(console, fd, t))
        return FALSE_;
    // Works on the settings terminalOf just fetched, so all other terminal bits go back unchanged.
    // Mode 0x0003, for example, turns ISIG and ICANON on and ECHO off.
    auto set = [&](DWORD flag, tcflag_t bit) {
        if (mode & flag)
            t.c_lflag |= bit;
        else
            t.c_lflag &= ~bit;
    };
    set(ENABLE_PROCESSED_INPUT, ISIG);
    set(ENABLE_LINE_INPUT, ICANON);
    set(ENABLE_ECHO_INPUT, ECHO);
    if (::tcsetattr(fd, TCSANOW, &t) != 0)
        return fail(setLastErrorFromErrno(errno));
    return TRUE_;
}

HANDLE createConsoleInput_()
{
    // Non-blocking matters to sync: its read of a zero counter must return at once, as a blocking
    // one would hang while holding the lock.
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return nullptr;
    }
    return insertFdObject_<consoleInput>(fd);
}

BOOL GetNumberOfConsoleInputEvents(HANDLE console, DWORD* count)
{
    auto c = lookupHandleAs_<consoleInput>(console);
    if (!c)
        return FALSE_;
    if (count == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> g(c->m);
    *count = static_cast<DWORD>(c->queue.size());
    return TRUE_;
}

BOOL PeekConsoleInputA(HANDLE console, INPUT_RECORD* buffer, DWORD length, DWORD* read)
{
    auto c = lookupHandleAs_<consoleInput>(console);
    if (!c)
        return FALSE_;
    if (read == nullptr || (buffer == nullptr && length > 0))
        return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> g(c->m);
    DWORD n = 0;
    // Records are copied by index and stay queued, so the descriptor needs no sync. An empty queue
    // succeeds with a count of 0.
    for (; n < length && n < c->queue.size(); ++n)
        buffer[n] = c->queue[n];
    *read = n;
    return TRUE_;
}

BOOL ReadConsoleInputA(HANDLE console, INPUT_RECORD* buffer, DWORD length, DWORD* read)
{
    auto c = lookupHandleAs_<consoleInput>(console);
    if (!c)
        return FALSE_;
    // A zero length is refused here, though peeking allows it, since the call would otherwise wait
    // for input and then take nothing.
    if (read == nullptr || buffer == nullptr || length == 0)
        return fail(ERROR_INVALID_PARAMETER);
    std::unique_lock<std::mutex> g(c->m);
    // Waiting releases the lock so a writer can get in. The condition is tested again on each
    // wake-up, because another reader may have emptied the queue first.
    c->cv.wait(g, [&] { return !c->queue.empty(); });
    DWORD n = 0;
    // Takes what is there without waiting for a full buffer: with 3 records queued and a length of
    // 10, it returns 3.
    for (; n < length && !c->queue.empty(); ++n) {
        buffer[n] = c->queue.front();
        c->queue.pop_front();
    }
    c->sync();
    *read = n;
    return TRUE_;
}

BOOL WriteConsoleInputA(HANDLE console, const INPUT_RECORD* buffer, DWORD length, DWORD* written)
{
    auto c = lookupHandleAs_<consoleInput>(console);
    if (!c)
        return FALSE_;
    if (written == nullptr || (buffer == nullptr && length > 0))
        return fail(ERROR_INVALID_PARAMETER);
    {
        std::lock_guard<std::mutex> g(c->m);
        try {
            for (DWORD i = 0; i < length; ++i)
                c->queue.push_back(buffer[i]);
        } catch (...) {
            return fail(ERROR_NOT_ENOUGH_MEMORY);
        }
        // Runs before the lock is released, so no reader can change the queue between the append
        // and the descriptor's update.
        c->sync();
    }
    // Wakes all readers, since one write may bring records enough for several; those that find the
    // queue empty go back to waiting.
    c->cv.notify_all();
    *written = length;
    return TRUE_;
}

} // namespace win
