// Fuzz target: the QEV control-request bodies as a daemon decodes them. First
// byte: which body; second: the peer's version (255: the newest). A body that
// decodes holds terminated texts and counts that match its arrays; every body is
// freed after, decoded or not.
#include <cstring>

#include "comm/wire/qev_control.h"
#include "fuzz/fuzzutil.h"

namespace {

// A count of 0 passes with a null array; a count of 2 needs a non-null array and two non-null
// entries. Each entry is then read up to its terminator, only for the read itself, so its length
// is discarded.
void checkTexts(char** texts, int32_t count)
{
    // A negative count would skip the loop below and, with a non-null array, pass the next check
    // too.
    fuzz::check(count >= 0);
    fuzz::check(count == 0 || texts != nullptr);
    for (int32_t i = 0; i < count; ++i) {
        fuzz::check(texts[i] != nullptr);
        (void)std::strlen(texts[i]);
    }
}

// The check runs only when fn succeeds, as a failed decode may leave rec partly filled. The free
// runs on both paths, with the same fn and hdr as the decode. Callers pass rec zeroed, so fields
// the decoder never reached are null or 0 by then.
template <typename T>
void decodeFree(fuzz::Stream& s, VAKHeader* hdr, bool_t (*fn)(XDR*, T*, VAKHeader*), T* rec, void (*check)(T*))
{
    if (fn(&s.xdrs, rec, hdr) && check != nullptr) {
        check(rec);
    }
    freeXdrObj_(fn, rec, hdr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const uint8_t which = in.byte();
    fuzz::PeerVersion v(in.byte());
    fuzz::Stream s(in);
    // The remainder picks the body: 10 gives 1, a masterHostReq; 255 gives 3, an authIntReq; 8 and
    // 17 give 8, the default.
    switch (which % 9) {
    case 0: {
        lockReq r;
        std::memset(&r, 0, sizeof r);
        // userName is an array inside the record, so the search for its terminator stops at the
        // array's size, where strlen could run past it.
        decodeFree<lockReq>(s, v.ptr, xdr_lockReq, &r,
                            [](lockReq* p) { fuzz::check(memchr(p->userName, '\0', sizeof p->userName) != nullptr); });
        break;
    }
    case 1: {
        masterHostReq r;
        std::memset(&r, 0, sizeof r);
        decodeFree<masterHostReq>(s, v.ptr, xdr_masterHostReq, &r, [](masterHostReq* p) { (void)std::strlen(p->host); });
        break;
    }
    case 2: {
        stringPair r{};
        decodeFree<stringPair>(s, v.ptr, xdr_stringPair, &r, [](stringPair* p) {
            (void)std::strlen(p->first);
            (void)std::strlen(p->second);
        });
        break;
    }
    case 3: {
        authIntReq r;
        std::memset(&r, 0, sizeof r);
        decodeFree<authIntReq>(s, v.ptr, xdr_authIntReq, &r, nullptr);
        break;
    }
    case 4: {
        authPairReq r;
        std::memset(&r, 0, sizeof r);
        decodeFree<authPairReq>(s, v.ptr, xdr_authPairReq, &r, [](authPairReq* p) {
            (void)std::strlen(p->texts.first);
            (void)std::strlen(p->texts.second);
        });
        break;
    }
    case 5: {
        liveConfList r{};
        decodeFree<liveConfList>(s, v.ptr, xdr_liveConfList, &r,
                                 [](liveConfList* p) { checkTexts(p->texts, p->count); });
        break;
    }
    case 6: {
        liveReconfigReq r;
        std::memset(&r, 0, sizeof r);
        decodeFree<liveReconfigReq>(s, v.ptr, xdr_liveReconfigReq, &r,
                                    [](liveReconfigReq* p) { checkTexts(p->list.texts, p->list.count); });
        break;
    }
    case 7: {
        liveConf r{};
        decodeFree<liveConf>(s, v.ptr, xdr_liveConf, &r, [](liveConf* p) {
            (void)std::strlen(p->text);
            // One count serves both arrays, so names and values are each checked against it.
            checkTexts(p->names, p->count);
            checkTexts(p->values, p->count);
        });
        break;
    }
    default: {
        authLiveConf r;
        std::memset(&r, 0, sizeof r);
        decodeFree<authLiveConf>(s, v.ptr, xdr_authLiveConf, &r, [](authLiveConf* p) {
            checkTexts(p->conf.names, p->conf.count);
            checkTexts(p->conf.values, p->conf.count);
        });
        break;
    }
    }
    // Failed decodes return 0 too; libFuzzer takes -1 as a request to keep an input out of the
    // corpus.
    return 0;
}
