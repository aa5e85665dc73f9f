/*
 * Builds each administration request as one call of kernelOp_: a wrapper checks its arguments,
 * works out a size estimate for the body, and passes the request number, the reply number (one
 * higher), flags, an encoder and, where the reply carries data, a decoder. Encoders and decoders
 * are small callables that hold pointers to the caller's records or to locals of the wrapper, so
 * those must stay alive until kernelOp_ returns. Paired requests with the same body share a worker
 * that picks the number from a selector argument. No state is kept between calls; results leave
 * through the return value, the out pointer and pux_errno.
 */
#include "grid/api/kernel/recadmin.h"

#include "grid/api/kernel/opcall.h"
#include "grid/api/kernel/opreplies.h"

namespace {

// Used for argument errors found before kernelOp_ is called, so nothing has been sent when a
// wrapper returns through here.
int refuse()
{
    pux_errno = 1;
    return -1;
}

// Null and "" both count as missing; wrappers that accept an empty text test for null only.
bool filled(const char* s) { return s != nullptr && s[0] != '\0'; }

// A list reply decoded by its record routine into a {count, array} record
// whose array goes to *out; the result is the count.
template <class L, class T>
auto listInto(T** out, int (*fn)(XDR*, L*, msgHeader*))
{
    // out and fn are captured by value because the closure outlives this function's parameters.
    // The array is handed over only after a successful decode, so a failure leaves *out at the
    // null the wrapper stored.
    return [out, fn](XDR* xdrs, msgHeader* hdr) {
        L list{};
        if (decodeInto_(&list, fn)(xdrs, hdr) < 0)
            return -1;
        *out = list.items;
        return static_cast<int>(list.count);
    };
}

}  // namespace

// ---- five-text records -------------------------------------------------------

int pux_request76(puxHandle* h, fiveStrings* rec)
{
    // Request 78 takes the same record but requires only text1; here an empty text2 is refused
    // too.
    if (h == nullptr || rec == nullptr || !filled(rec->text1) || !filled(rec->text2))
        return refuse();
    return kernelOp_(h, 76, 77, msg76XdrSize(rec), puxReqPlain, encodeWith_(rec, xdr_fiveStrings));
}

int pux_request78(puxHandle* h, fiveStrings* rec)
{
    if (h == nullptr || rec == nullptr || !filled(rec->text1))
        return refuse();
    return kernelOp_(h, 78, 79, msg76XdrSize(rec), puxReqPlain, encodeWith_(rec, xdr_fiveStrings));
}

int pux_request80(puxHandle* h, const char* text)
{
    // Only null is refused: an empty text is sent as it is.
    if (h == nullptr || text == nullptr)
        return refuse();
    return kernelOp_(h, 80, 81, stringXdrSize(text), puxReqPlain, encodeText_(text));
}

int pux_request82(puxHandle* h, fiveStrings** out)
{
    if (h == nullptr || out == nullptr)
        return refuse();
    *out = nullptr;
    // The request has no body, hence the estimate of 0 and the noBody encoder.
    return kernelOp_(h, 82, 83, 0, puxReqExchangeIs25, opcall_::noBody{}, listInto(out, xdr_fiveStringsList));
}

// ---- {int, text} records -------------------------------------------------------

int pux_request84(puxHandle* h, const char* text, intString** out)
{
    if (h == nullptr || text == nullptr || out == nullptr)
        return refuse();
    *out = nullptr;
    return kernelOp_(h, 84, 85, stringXdrSize(text), puxReqExchangeIs25, encodeText_(text),
                     [out](XDR* xdrs, msgHeader* hdr) { return decodeIntStringsReply_(xdrs, hdr, out); });
}

int pux_request86(puxHandle* h, int number, const char* text, char*** out)
{
    if (h == nullptr || out == nullptr)
        return refuse();
    *out = nullptr;
    // The record's text field is a plain char*, so the const has to be cast away. A null text is
    // passed on to the size routine and the encoder, not refused here.
    intString body{number, const_cast<char*>(text)};
    return kernelOp_(h, 86, 87, msg86XdrSize(&body), puxReqExchangeIs25, encodeWith_(&body, xdr_intString),
                     [out](XDR* xdrs, msgHeader* hdr) { return decodeTextsReply_(xdrs, hdr, out); });
}

// Shared by requests 88 and 90, which differ only in the number: second == 0 sends 88 and expects
// 89, any other value sends 90 and expects 91.
int intStringCommand(puxHandle* h, int number, const char* text, int n, const char* name, int second)
{
    if (h == nullptr || name == nullptr)
        return refuse();
    intString pair{number, const_cast<char*>(text)};
    int32_t value = n;
    auto body = [&](XDR* x, msgHeader* hdr) {
        char* nm = const_cast<char*>(name);
        // This order is the layout of the body: name, n, then the {number, text} pair. It differs
        // from the parameter order, and the && chain stops at the first part that fails to encode.
        return xdr_nullString(x, &nm) && xdr_int(x, &value) && xdr_intString(x, &pair, hdr);
    };
    const int op = second ? 90 : 88;
    // The 4 is the encoded size of the single int n; the other two terms cover the name and the
    // pair.
    return kernelOp_(h, op, op + 1, stringXdrSize(name) + 4 + msg86XdrSize(&pair), puxReqExchangeIs25, body);
}

int pux_request88(puxHandle* h, int number, const char* text, int n, const char* name)
{
    return intStringCommand(h, number, text, n, name, 0);
}

int pux_request90(puxHandle* h, int number, const char* text, int n, const char* name)
{
    return intStringCommand(h, number, text, n, name, 1);
}

// ---- name pairs ------------------------------------------------------------------

int pux_request130(puxHandle* h, namePair* pair, msg131Item** out)
{
    if (h == nullptr || out == nullptr)
        return refuse();
    *out = nullptr;
    // A NULL pair reaches the encoder, which refuses it (3).
    return kernelOp_(h, 130, 131, namePairXdrSize(pair), puxReqExchangeIs25, encodeWith_(pair, xdr_namePair),
                     listInto(out, xdr_msg131List));
}

int pux_request132(puxHandle* h, namePair* pair, const char* text1, const char* text2)
{
    // The size routine and the body both use the pair, so it is checked here, unlike in request
    // 130, which leaves a null pair to the encoder.
    if (h == nullptr || pair == nullptr || pair->first == nullptr || text1 == nullptr || text2 == nullptr)
        return refuse();
    auto body = [&](XDR* x, msgHeader* hdr) {
        char* a = const_cast<char*>(text1);
        char* b = const_cast<char*>(text2);
        return xdr_namePair(x, pair, hdr) && xdr_nullString(x, &a) && xdr_nullString(x, &b);
    };
    int32_t value = 0;
    const int estimate = namePairXdrSize(pair) + stringXdrSize(text1) + stringXdrSize(text2);
    // The call's own result only tells success from failure; the answer itself arrives in value
    // through the decoder.
    if (kernelOp_(h, 132, 133, estimate, puxReqExchangeIs25 | puxReqResetErrno, body, decodeInto_(&value, xdrIntBody_)) < 0)
        return -1;
    // A reply of 7 returns 7, and a reply of -1 also returns -1. Callers must therefore look at
    // pux_errno, which is 0 after success, to tell that answer from a failure.
    return value;
}

int msg135Command(puxHandle* h, msg135* rec, int set)
{
    if (h == nullptr || rec == nullptr)
        return refuse();
    // A nonzero set gives 134 with reply 135, zero gives 136 with reply 137; the record is encoded
    // alike for both.
    const int op = set ? 134 : 136;
    return kernelOp_(h, op, op + 1, msg135XdrSize(rec), puxReqExchangeIs25 | puxReqResetErrno, encodeWith_(rec, xdr_msg135));
}

int pux_request134(puxHandle* h, msg135* rec) { return msg135Command(h, rec, 1); }
int pux_request136(puxHandle* h, msg135* rec) { return msg135Command(h, rec, 0); }

int pux_request138(puxHandle* h, const char* text)
{
    if (h == nullptr || text == nullptr)
        return refuse();
    return kernelOp_(h, 138, 139, stringXdrSize(text), puxReqExchangeIs25 | puxReqResetErrno, encodeText_(text));
}

int namePairListQuery(puxHandle* h, namePair* pair, msg135** out, int set)
{
    if (h == nullptr || out == nullptr)
        return refuse();
    *out = nullptr;
    const int op = set ? 142 : 140;
    // Returning 1 without writing reports success with an empty body, so a null pair is a valid
    // query here, whereas request 130 fails on it.
    auto body = [pair](XDR* x, msgHeader* hdr) { return pair == nullptr ? 1 : xdr_namePair(x, pair, hdr); };
    return kernelOp_(h, op, op + 1, namePairXdrSize(pair), puxReqExchangeIs25, body, listInto(out, xdr_msg135List));
}

int pux_request140(puxHandle* h, namePair* pair, msg135** out) { return namePairListQuery(h, pair, out, 0); }
int pux_request142(puxHandle* h, namePair* pair, msg135** out) { return namePairListQuery(h, pair, out, 1); }

int pux_request144(puxHandle* h, namePair* pair, char*** out)
{
    if (h == nullptr || pair == nullptr || pair->first == nullptr || out == nullptr)
        return refuse();
    *out = nullptr;
    // listInto cannot serve here because it reads a member called items, while this list keeps its
    // array in strings. The hand-over rule is the same: *out is set only after a good decode.
    auto texts = [out](XDR* xdrs, msgHeader* hdr) {
        puxStringList list{};
        if (decodeInto_(&list, xdr_stringList2)(xdrs, hdr) < 0)
            return -1;
        *out = list.strings;
        return static_cast<int>(list.count);
    };
    return kernelOp_(h, 144, 145, namePairXdrSize(pair), puxReqExchangeIs25, encodeWith_(pair, xdr_namePair), texts);
}

int namePairTextsCommand(puxHandle* h, namePair* pair, puxStringList* texts, int n, int set)
{
    if (h == nullptr || pair == nullptr || pair->first == nullptr || texts == nullptr)
        return refuse();
    int32_t value = n;
    auto body = [&](XDR* x, msgHeader* hdr) {
        // The body is the pair, the text list and then n; the estimate below adds the same three
        // parts, with 4 for n.
        return xdr_namePair(x, pair, hdr) && xdr_stringList2(x, texts, hdr) && xdr_int(x, &value);
    };
    const int op = set ? 146 : 148;
    return kernelOp_(h, op, op + 1, namePairXdrSize(pair) + stringArrayXdrSize(texts) + 4,
                     puxReqExchangeIs25 | puxReqResetErrno, body);
}

int pux_request146(puxHandle* h, namePair* pair, puxStringList* texts, int n)
{
    return namePairTextsCommand(h, pair, texts, n, 1);
}

int pux_request148(puxHandle* h, namePair* pair, puxStringList* texts, int n)
{
    return namePairTextsCommand(h, pair, texts, n, 0);
}

// ---- msg75Detail records ---------------------------------------------------------

int pux_request74(puxHandle* h, char** text, msg75Item** out)
{
    if (h == nullptr || text == nullptr || out == nullptr)
        return refuse();
    // xdr_msg75List takes the array and count as separate pointers, not as one record, so this
    // decoder does without decodeInto_ and sets pux_errno to 3 itself. Decoding into locals keeps
    // *out untouched when it fails.
    auto items = [out](XDR* xdrs, msgHeader* hdr) {
        msg75Item* array = nullptr;
        int32_t count = 0;
        if (!xdr_msg75List(xdrs, &array, &count, hdr)) {
            pux_errno = 3;
            return -1;
        }
        *out = array;
        return static_cast<int>(count);
    };
    return kernelOp_(h, 74, 75, msg74XdrSize(text), puxReqResetErrno, encodeText_(*text), items);
}

int msg75DetailCommand(puxHandle* h, msg75Detail* rec, int op)
{
    // The opcode comes straight from the caller, so it is limited to the two requests that carry
    // this record; 118, for example, is refused before anything is sent.
    if (h == nullptr || rec == nullptr || (op != 117 && op != 119))
        return refuse();
    return kernelOp_(h, op, op + 1, msg75DetailXdrSize(rec), puxReqExchangeIs25 | puxReqResetErrno,
                     encodeWith_(rec, xdr_msg75Detail));
}

int pux_request117(puxHandle* h, msg75Detail* rec) { return msg75DetailCommand(h, rec, 117); }
int pux_request119(puxHandle* h, msg75Detail* rec) { return msg75DetailCommand(h, rec, 119); }
