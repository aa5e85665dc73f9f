// Fuzz target: the event reader of a registered kernel connection. The bytes
// are what the kernel sends on the connection (messages of a 28-byte header and
// a body); pux_eventread reads them one message at a time until the stream ends
// or fails, every event it hands over is released, and a message it refuses is
// never decoded past its bytes. The first byte selects the registration form
// (extended or not), which selects the allocation event's decoder.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "fuzz/fuzzutil.h"
#include "grid/api/kernel/puxevent.h"
#include "grid/api/kernel/puxregister.h"
#include "grid/support/core/link.h"
#include "grid/support/sys/threads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const int extended = in.byte() & 1;
    // Only what a socket pair can hold without a reader.
    if (in.n > 65536)
        return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    size_t off = 0;
    while (off < in.n) {
        const ssize_t w = write(sv[1], in.p + off, in.n - off);
        if (w <= 0)
            break;
        off += static_cast<size_t>(w);
    }
    close(sv[1]);

    puxConf conf{};
    conf.readTimeout = 0;
    puxHandle h{};
    h.sock = static_cast<win::SOCKET>(sv[0]);
    h.conf = &conf;
    h.events = linkCreate();
    h.regFlags = extended ? puxRegExtended : 0;
    threadMutexInit(&h.lock);
    h.lockInit = 1;
    for (int i = 0; i < 4096; ++i) {
        puxEvent ev{};
        const int rc = pux_eventread(&h, &ev);
        if (rc == -1 && pux_errno != 13)
            break;
        fuzz::check(rc != 0 || ev.type != 0);
        clearEvent(&ev);
    }
    linkFree(h.events);
    threadMutexDestroy(&h.lock);
    close(sv[0]);
    return 0;
}
