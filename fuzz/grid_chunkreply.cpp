// Fuzz target: the split of a chunk reply (reply 207) into the replies of the
// queued requests, with the events met between them queued on a connection
// record. Bytes: the number of queued requests (1 to 4, from the low bits of
// the first byte; each odd one a container start, whose reply body is decoded,
// each even one a signal), the connection's registration flags, then the
// reply body. Whatever the split gives, every result and event is released.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzzutil.h"
#include "grid/api/kernel/chunk.h"
#include "grid/api/kernel/containerreq.h"
#include "grid/api/kernel/puxconn.h"
#include "grid/api/kernel/puxevent.h"
#include "grid/support/core/link.h"
#include "grid/support/sys/threads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const int n = 1 + (in.byte() & 3);
    const int flags = in.byte() & 2;

    puxHandle h{};
    h.events = linkCreate();
    h.regFlags = flags;
    threadMutexInit(&h.lock);

    chunkEntry entries[4]{};
    chunkResult results[4]{};
    chunkEntry* list[4];
    for (int i = 0; i < n; ++i) {
        const bool start = (i % 2) == 0;
        results[i].status = 118;
        results[i].operation = start ? chunkOpStartContainer : chunkOpSignalContainer;
        entries[i].decoder = start ? chunkStartReplyDecoder : nullptr;
        entries[i].replyOp = start ? 15 : 17;
        entries[i].result = &results[i];
        list[i] = &entries[i];
    }
    // An exact heap copy, so that any read past the reply is caught.
    char* reply = static_cast<char*>(malloc(in.n > 0 ? in.n : 1));
    if (in.n > 0)
        memcpy(reply, in.p, in.n);
    const int rc = chunkSplitReplies(&h, list, n, reply, static_cast<int>(in.n));
    fuzz::check(rc == 0 || rc == -1);
    for (int i = 0; i < n; ++i) {
        if (rc == 0 && i % 2 == 1)
            fuzz::check(results[i].data == nullptr);
        free(results[i].data);
    }
    free(reply);
    while (void* ev = linkPop(h.events))
        freeEvent(static_cast<puxEvent*>(ev));
    linkFree(h.events);
    threadMutexDestroy(&h.lock);
    return 0;
}
