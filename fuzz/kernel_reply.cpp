// Fuzz target: what the kernel daemon sends on a kernel connection while the
// request core waits for a reply. Byte 0 picks the expected reply (61, 71 or 11,
// the last on a registered connection, bit 2 the extended registration); the rest
// is the daemon's whole stream, then it closes. The core must return the reply's
// body length (the body is as long) or -1 with a known number, never read a
// short message or allocate from an announced length, and free every event.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzzutil.h"
#include "grid/api/kernel/puxcall.h"
#include "grid/api/kernel/puxevent.h"
#include "grid/support/sys/threads.h"

namespace {

constexpr size_t streamMax = 60000;  // fits a local socket's buffer at once

// Request 10 for allocation "A1": a header and one string.
const unsigned char request10[] = {0, 0, 0, 6, 0, 0, 0, 10, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                   0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 'A', '1', 0, 0};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const uint8_t mode = in.byte();
    const size_t len = in.n < streamMax ? in.n : streamMax;
    int fds[2];
    if (!fuzz::peerStream(in.p, len, fds)) {
        return 0;
    }

    auto* h = static_cast<puxHandle*>(calloc(1, sizeof(puxHandle)));
    auto* conf = static_cast<puxConf*>(calloc(1, sizeof(puxConf)));
    fuzz::check(h != nullptr && conf != nullptr);
    h->conf = conf;  // read time-out 0: the stream is there or it is not
    h->sock = static_cast<win::SOCKET>(fds[0]);
    h->events = linkCreate();
    threadMutexInit(&h->lock);
    h->lockInit = 1;
    static const int expectedOps[] = {61, 71, 11, 11};
    const int expected = expectedOps[mode & 3];
    registerReq reg{};
    char callbacks[64] = {};
    if (expected == 11) {
        reg.callbacks = reinterpret_cast<puxCallbacks*>(callbacks);
        h->registration = &reg;
        h->regFlags = (mode & 4) ? puxRegExtended : 0;
    }
    unsigned char req[sizeof request10];
    memcpy(req, request10, sizeof req);
    msgHeader hdr{};
    char* body = nullptr;
    pux_errno = 0;
    const int rc = callpuxkd(h, reinterpret_cast<char*>(req), sizeof req, &hdr, &body, expected);
    if (rc >= 0) {
        fuzz::check(hdr.length == rc && (rc == 0 || body != nullptr));
        fuzz::check(hdr.opCode == expected || (expected == 71 && hdr.opCode == 205));
    } else {
        fuzz::check(body == nullptr);
        fuzz::check(pux_errno == 2 || pux_errno == 3 || pux_errno == 13 || pux_errno == 26 || pux_errno == 27 ||
                    hdr.opCode == 110);
    }
    free(body);
    h->registration = nullptr;
    freeConnection(h);  // closes fds[0], frees the queued events
    close(fds[1]);
    return 0;
}
