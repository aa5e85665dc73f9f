/*
 * Wraps single kernel requests as C-style calls. A call checks its arguments, estimates the size
 * of the encoded body, and gives kernelOp_ the request opcode, the reply opcode, flags, an encoder
 * and, where the reply has a body, a decoder that writes to the caller's storage. The encoders and
 * decoders are small closures over the caller's pointers, so the data behind them must stay valid
 * until the call returns. Request 123 is the exception: it builds, patches and exchanges its
 * message itself, because its body must be as long as the estimate.
 */
#include "grid/api/kernel/otherreq.h"

#include <cstring>

#include "grid/api/kernel/opcall.h"
#include "grid/api/kernel/opreplies.h"
#include "grid/support/xdr/xdrarray.h"

namespace {

// Argument errors end here before anything is encoded or sent.
int refuse()
{
    pux_errno = 1;
    return -1;
}

// A NULL-terminated text list: its length, and its estimate with the count word.
int32_t listLength(char* const* texts)
{
    int32_t n = 0;
    // The list must end in NULL, as nothing else bounds this loop; a NULL list counts as empty.
    while (texts != nullptr && texts[n] != nullptr)
        ++n;
    return n;
}

// The 4 bytes are the count word, which is sent even for an empty list.
int listXdrSize(char* const* texts) { return 4 + gridTextsXdrSize_(texts, listLength(texts)); }

// The count, then the texts (none for a NULL list).
int xdrTextList(XDR* x, char** texts)
{
    // Counted the same way as in listXdrSize, so the estimate and the encoded list agree as long
    // as the caller leaves the list alone during the call.
    int32_t n = listLength(texts);
    if (!xdr_int(x, &n))
        return 0;
    for (int32_t i = 0; i < n; ++i)
        if (!xdr_nullString(x, &texts[i]))
            return 0;
    return 1;
}

// Two nullable texts, one after the other.
auto encodeTextPair(const char* first, const char* second)
{
    // Captures the pointers by value, not the texts, so both texts must outlive the closure. The
    // local copies exist because xdr_nullString wants the address of a non-const pointer.
    return [first, second](XDR* x, msgHeader*) {
        char* a = const_cast<char*>(first);
        char* b = const_cast<char*>(second);
        return xdr_nullString(x, &a) && xdr_nullString(x, &b);
    };
}

auto textInto(char** out) { return decodeInto_(out, xdr_stringReply); }

}  // namespace

// ---- queries decoded into the caller's record ---------------------------------

int pux_request37(puxHandle* h, msg38* out)
{
    if (h == nullptr || out == nullptr)
        return refuse();
    // No body is encoded, hence the estimate of 0; the request is its header alone.
    return kernelOp_(h, 37, 38, 0, puxReqPlain, opcall_::noBody{}, decodeInto_(out, xdr_msg38));
}

int pux_request39(puxHandle* h, puxStringList* out)
{
    if (h == nullptr || out == nullptr)
        return refuse();
    return kernelOp_(h, 39, 40, 0, puxReqPlain, opcall_::noBody{}, decodeInto_(out, xdr_puxStringList));
}

int pux_request41(puxHandle* h, msg42* out)
{
    if (h == nullptr || out == nullptr)
        return refuse();
    return kernelOp_(h, 41, 42, 0, puxReqResetErrno, opcall_::noBody{}, decodeInto_(out, xdr_msg42));
}

int pux_request213(puxHandle* h, namePairGroup* group, namePairList* out)
{
    if (h == nullptr || group == nullptr || out == nullptr)
        return refuse();
    // The group is the request body, and the reply goes to a separate record, so both must be
    // given.
    return kernelOp_(h, 213, 214, namePairGroupXdrSize(group), puxReqExchangeIs25 | puxReqResetErrno,
                     encodeWith_(group, xdr_namePairGroup), decodeInto_(out, xdr_namePairList));
}

int pux_request215(puxHandle* h, int number, msg215* out)
{
    if (h == nullptr || out == nullptr)
        return refuse();
    // The encoder needs the address of an int32_t; the 4 in the call is the size of that one XDR
    // int.
    int32_t n = number;
    return kernelOp_(h, 215, 216, 4, puxReqExchangeIs25, encodeWith_(&n, xdrIntBody_), decodeInto_(out, xdr_msg215));
}

int pux_request227(puxHandle* h, msg227* rec, msg228* out)
{
    // The text is tested for NULL before its first character is read, so the order of these
    // conditions matters.
    if (h == nullptr || rec == nullptr || rec->text == nullptr || rec->text[0] == '\0' || out == nullptr)
        return refuse();
    return kernelOp_(h, 227, 228, msg227XdrSize(rec), puxReqExchangeIs25 | puxReqResetErrno, encodeWith_(rec, xdr_msg227),
                     decodeInto_(out, xdr_msg228));
}

// ---- queries returning a value ----------------------------------------------------

int pux_request67(puxHandle* h, int* number, char** out)
{
    if (h == nullptr || number == nullptr || out == nullptr)
        return refuse();
    // The copy is what gets encoded, so the caller's number is read once and not written.
    int32_t n = *number;
    return kernelOp_(h, 67, 68, msg67XdrSize(&n), puxReqExchangeIs25, encodeWith_(&n, xdr_intReq67), textInto(out));
}

int pux_request102(puxHandle* h, const char* text, char** out)
{
    if (h == nullptr || text == nullptr || out == nullptr)
        return refuse();
    return kernelOp_(h, 102, 103, stringXdrSize(text), puxReqExchangeIs25, encodeText_(text), textInto(out));
}

int pux_request111(puxHandle* h, char** text, char** out)
{
    if (h == nullptr || text == nullptr || out == nullptr)
        return refuse();
    return kernelOp_(h, 111, 112, msg111XdrSize(text), puxReqExchangeIs25, encodeWith_(text, xdr_stringReq111),
                     textInto(out));
}

int pux_request219(puxHandle* h, const char* text)
{
    if (h == nullptr || text == nullptr)
        return refuse();
    // The reply's int goes into a local first, so that a negative value can be told apart from the
    // call's own -1.
    int32_t value = 0;
    if (kernelOp_(h, 219, 220, stringXdrSize(text), puxReqExchangeIs25, encodeText_(text), decodeInto_(&value, xdrIntBody_)) <
        0)
        return -1;
    // A negative int would look like a failure without a reason, so it is reported as a decoding
    // error; 0 and above are returned as they are.
    if (value < 0) {
        pux_errno = 3;
        return -1;
    }
    return value;
}

int pux_request123(puxHandle* h, const char* first, const char* second, fourInts* out)
{
    // Only the handle is refused with 1. A NULL first text gives 3 through the zero estimate, and
    // a NULL out is noticed only when the reply is decoded, after the request has gone out.
    if (h == nullptr)
        return refuse();
    // The body goes out as long as its estimate: the texts, then zero bytes.
    const int estimate = textPairXdrSize(first, second);
    if (estimate == 0) {
        pux_errno = 3;
        return -1;
    }
    auto body = encodeTextPair(first, second);
    // Holds a pointer to body, which therefore has to stay in scope until puxEncodeRequest has
    // run.
    opcall_::encodeCall<decltype(body)> ec{&body};
    char* msg = nullptr;
    int len = 0;
    if (puxEncodeRequest(123, estimate, &ec, &opcall_::encodeCall<decltype(body)>::run, &msg, &len) != 0)
        return -1;
    // The header announces the estimate, and the whole buffer goes out.
    msgHeader hdr;
    initHeader(&hdr);
    hdr.opCode = 123;
    hdr.length = estimate;
    XDR x;
    // The stream covers just the header's bytes at the start of msg, so the new header replaces
    // the one there and the encoded texts behind it stay untouched.
    xdrmem_create(&x, msg, kMsgHeaderSize, XDR_ENCODE);
    const int ok = xdr_header(&x, &hdr);
    xdr_destroy(&x);
    auto four = [out](XDR* xdrs, msgHeader* rh) {
        if (out == nullptr) {
            pux_errno = 3;
            return -1;
        }
        // Clears the four ints before decoding, so the caller's old values do not survive a reply
        // that fails to decode.
        memset(out, 0, sizeof *out);
        return decodeInto_(out, xdr_fourInts)(xdrs, rh);
    };
    opcall_::decodeCall<decltype(four)> dc{&four};
    int rc = -1;
    // If the header could not be encoded, nothing is sent and rc keeps its -1.
    if (!ok)
        pux_errno = 3;
    else
        rc = puxExchangeRequest(h, msg, estimate + kMsgHeaderSize, 124, &dc, &opcall_::decodeCall<decltype(four)>::run,
                                puxReqExchangeIs25, nullptr);
    // Reached whether or not the exchange succeeded, as msg belongs to this function once it has
    // been encoded.
    free(msg);
    return rc;
}

int pux_request192(puxHandle* h, int* count, namePair** out)
{
    if (h == nullptr || count == nullptr || out == nullptr)
        return refuse();
    // The kernel answers 192 with 192; a 193 is no reply of it.
    return kernelOp_(h, 192, 192, 0, puxReqExchangeIs25 | puxReqResetErrno, opcall_::noBody{},
                     [count, out](XDR* xdrs, msgHeader* hdr) {
                         return decodeNamePairsReply_(xdrs, hdr, count, out);
                     });
}

msg221** pux_request221(puxHandle* h, int* count)
{
    if (h == nullptr || count == nullptr) {
        pux_errno = 1;
        return nullptr;
    }
    *count = 0;
    // Stays NULL unless the decoder runs and succeeds, so it serves as the result and the value of
    // kernelOp_ is not needed.
    msg221** recs = nullptr;
    kernelOp_(h, 221, 222, 0, puxReqPlain, opcall_::noBody{}, [&recs, count](XDR* xdrs, msgHeader* hdr) {
        // The decoder reports failure by a NULL array, which is turned into the -1 that a reply
        // decoder returns. An empty list still gives a non-NULL array and so counts as success.
        recs = decodeMsg221Reply_(xdrs, hdr, count);
        return recs == nullptr ? -1 : 0;
    });
    return recs;
}

int pux_request229(puxHandle* h, msg229* rec, double** out)
{
    if (h == nullptr || rec == nullptr || out == nullptr)
        return refuse();
    // The reply does not say how many doubles it holds, so the count is taken from the request
    // before the exchange and used for both decoding and the result. With 3 pairs sent, 3 framed
    // doubles are expected and 3 is returned.
    const int pairs = rec->count;
    if (kernelOp_(h, 229, 230, msg229XdrSize(rec), puxReqExchangeIs25 | puxReqResetErrno, encodeWith_(rec, xdr_msg229),
                  [pairs, out](XDR* xdrs, msgHeader* hdr) {
                      return decodeDoublesReply_(xdrs, hdr, pairs, out);
                  }) < 0)
        return -1;
    return pairs;
}

// ---- commands --------------------------------------------------------------------

int pux_request43(puxHandle* h, msg43* rec)
{
    // Only the first text is checked here; the record's other fields go to the encoder as they
    // are.
    if (h == nullptr || rec == nullptr || rec->text1 == nullptr)
        return refuse();
    return kernelOp_(h, 43, 44, msg43XdrSize(rec), puxReqPlain, encodeWith_(rec, xdr_msg43));
}

int pux_request59(puxHandle* h, const char* text, char** texts)
{
    if (h == nullptr || text == nullptr || texts == nullptr)
        return refuse();
    // The text goes first and the counted list after it, the same two parts that the estimate
    // below adds up.
    auto body = [text, texts](XDR* x, msgHeader*) {
        char* t = const_cast<char*>(text);
        return xdr_nullString(x, &t) && xdrTextList(x, texts);
    };
    return kernelOp_(h, 59, 60, stringXdrSize(text) + listXdrSize(texts), puxReqPlain, body);
}

int pux_request61(puxHandle* h, const char* text)
{
    if (h == nullptr || text == nullptr)
        return refuse();
    return kernelOp_(h, 61, 62, stringXdrSize(text), puxReqPlain, encodeText_(text));
}

int pux_request63(puxHandle* h, const char* first, const char* second)
{
    if (h == nullptr || first == nullptr)
        return refuse();
    auto body = encodeTextPair(first, second);
    // The estimate adds the two texts directly and not through textPairXdrSize, since first is
    // known to be non-NULL here.
    return kernelOp_(h, 63, 64, stringXdrSize(first) + stringXdrSize(second), puxReqPlain, body);
}

int pux_request65(puxHandle* h, const char* text)
{
    if (h == nullptr || text == nullptr)
        return refuse();
    return kernelOp_(h, 65, 66, stringXdrSize(text), puxReqPlain, encodeText_(text));
}

int pux_request96(puxHandle* h, msg96* rec)
{
    if (h == nullptr || rec == nullptr)
        return refuse();
    // xdr_msg96 works on a pointer to the record pointer, so it gets the address of this local
    // one.
    msg96* p = rec;
    return kernelOp_(h, 96, 97, msg96XdrSize(rec), puxReqPlain, encodeWith_(&p, xdr_msg96));
}

int pux_request98(puxHandle* h, char** texts)
{
    // A NULL list is accepted here, unlike in pux_request59, and is sent as a count of 0.
    if (h == nullptr)
        return refuse();
    return kernelOp_(h, 98, 99, listXdrSize(texts), puxReqExchangeIs25 | puxReqResetErrno,
                     [texts](XDR* x, msgHeader*) { return xdrTextList(x, texts); });
}

int pux_request121(puxHandle* h, const char* text)
{
    if (h == nullptr || text == nullptr)
        return refuse();
    return kernelOp_(h, 121, 122, stringXdrSize(text), puxReqExchangeIs25 | puxReqResetErrno, encodeText_(text));
}

// Requests 125 and 208 share body and checks and differ only in their opcodes. Both arrays are
// measured and sent with the one rec->count, so each must have that many elements.
int namePairArraysCommand(puxHandle* h, namePairArrays* rec, int op, int replyOp)
{
    if (h == nullptr || rec == nullptr)
        return refuse();
    // count, then names[i] and values[i]: the estimate of both text arrays.
    const int estimate = 4 + gridTextsXdrSize_(rec->names, rec->count) + gridTextsXdrSize_(rec->values, rec->count);
    return kernelOp_(h, op, replyOp, estimate, puxReqExchangeIs25 | puxReqResetErrno, encodeWith_(rec, xdr_namePairArrays));
}

int pux_request125(puxHandle* h, namePairArrays* rec) { return namePairArraysCommand(h, rec, 125, 126); }
int pux_request208(puxHandle* h, namePairArrays* rec) { return namePairArraysCommand(h, rec, 208, 209); }

int pux_request127(puxHandle* h, msg127* rec)
{
    if (h == nullptr || rec == nullptr || rec->text1 == nullptr)
        return refuse();
    return kernelOp_(h, 127, 128, msg127XdrSize(rec), puxReqPlain, encodeWith_(rec, xdr_msg127));
}

int pux_request211(puxHandle* h, namePairGroup* group)
{
    if (h == nullptr || group == nullptr)
        return refuse();
    return kernelOp_(h, 211, 212, namePairGroupXdrSize(group), puxReqExchangeIs25 | puxReqResetErrno,
                     encodeWith_(group, xdr_namePairGroup));
}

int pux_request223(puxHandle* h, msg223* rec)
{
    // One list is enough: the call is refused only when both are NULL. A kind of 0 or 4 is refused
    // whatever the lists hold.
    if (h == nullptr || rec == nullptr || rec->number < 1 || rec->number > 3 ||
        (rec->first.strings == nullptr && rec->second.strings == nullptr))
        return refuse();
    return kernelOp_(h, 223, 224, msg223XdrSize(rec), puxReqPlain, encodeWith_(rec, xdr_msg223));
}
