// Fuzz target: the channel engine's framing of what a peer sends. Byte 0 gives the
// size of each read (1..256; 0 means 256), the rest is the peer's byte stream,
// handed to inQueueMsgIn piece by piece as the worker's reads would. Every message
// it delivers must be 28 bytes plus the length its header announces, and the
// messages together must be the stream's leading bytes; a bad header ends it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "grid/support/net/chanengine.h"
#include "grid/support/net/chanworker.h"

namespace {

bool queuesMade = []() { return chanQueuesInit() == 0; }();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || !queuesMade)
        return 0;
    const size_t piece = data[0] == 0 ? 256 : data[0];
    const uint8_t* stream = data + 1;
    const size_t n = size - 1;

    static channel chan;
    socketContext ctx{};
    ctx.socket = win::INVALID_SOCKET;
    ctx.chan = &chan;
    ioContext* r = IOCtxtAlloc(&ctx, IO_READ);
    if (r == nullptr)
        return 0;
    r->wsabuf.buf = r->header;
    r->wsabuf.len = chanHeaderSize;

    size_t at = 0;
    while (at < n) {
        size_t take = piece < n - at ? piece : n - at;
        if (take > r->wsabuf.len)
            take = r->wsabuf.len;  // a read asks only for what is missing
        std::memcpy(r->wsabuf.buf, stream + at, take);
        at += take;
        r->done += static_cast<int32_t>(take);
        if (inQueueMsgIn(&ctx, r) == 0)
            break;
    }

    size_t delivered = 0;  // bytes of the stream the messages so far cover
    while (queueElem* e = inQueueGet()) {
        if (e->type != INQ_MESSAGE || e->length < chanHeaderSize)
            abort();
        const uint8_t* m = static_cast<uint8_t*>(e->data);
        const uint32_t len = (uint32_t(m[8]) << 24) | (uint32_t(m[9]) << 16) | (uint32_t(m[10]) << 8) | m[11];
        if (static_cast<uint32_t>(e->length - chanHeaderSize) != len)
            abort();
        if (delivered + static_cast<size_t>(e->length) > n ||
            std::memcmp(m, stream + delivered, static_cast<size_t>(e->length)) != 0)
            abort();
        delivered += static_cast<size_t>(e->length);
        chanElemFree(e);
    }
    free(r->buffer);
    free(r);
    return 0;
}
