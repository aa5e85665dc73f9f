// DOK request bodies against bytes written by hand from the wire layout: the
// control request, the connect request under each version gate, one token
// both ways, and tokens a peer can lie about (run under AddressSanitizer, so a
// list left half-freed shows up as a leak).
#include "comm/wire/dok_conn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/unit/comm/qevwire.h"

using namespace qevtest;

namespace {

// A token blob in the token-buffer layout: n secret bytes, then the fields.
std::string makeBlob(const std::string& secret, int32_t clearSize, const std::string& cell)
{
    // The size is the fixed fields, the secret, the cell name and its terminator. For "SECR" and
    // "cell.example" that is 36 + 4 + 12 + 1 = 53, the blob length used throughout the token
    // cases.
    std::string b(static_cast<size_t>(afsFixedFields) + secret.size() + cell.size() + 1, '\0');
    // Values go in with the host's byte order because the blob is a memory layout, not wire data.
    // Copying by memcpy also allows offsets that are not aligned, which happens when the secret's
    // length is not a multiple of four.
    auto put = [&](size_t off, int32_t v) { memcpy(&b[off], &v, 4); };
    const size_t n = secret.size();
    put(0, static_cast<int32_t>(n));
    memcpy(&b[4], secret.data(), n);
    // Each field after the secret moves with its length: for n = 4 the clear size sits at 8 and
    // the cell name at 40.
    put(4 + n, clearSize);
    put(8 + n, 7);                          // authentication handle
    memcpy(&b[12 + n], "12345678", 8);     // handshake key
    put(20 + n, 1000);                      // user id
    put(24 + n, 100);                       // begin
    put(28 + n, 200);                       // end
    put(32 + n, 1);                         // primary
    memcpy(&b[36 + n], cell.c_str(), cell.size() + 1);
    return b;
}

// The wire form of one such token (inside its frame).
Wire tokenWire(int32_t blobLen, int32_t n, int32_t clearSize, const std::string& cell, const std::string& extra)
{
    // The lengths are taken as arguments and not derived from the contents, so that a case can
    // make them disagree. The secret's size n is sent, but its bytes have no place in the wire
    // form.
    Wire t;
    t.i(blobLen).i(n).i(clearSize).i(7).w(8).bytes("12345678", 8).i(1000).i(100).i(200).i(1).s(cell);
    t.i(static_cast<int32_t>(extra.size()));
    // A non-empty extra has its length twice, as a field and as a count. A zero length stands
    // alone, which makes it the last word of the token.
    if (!extra.empty()) {
        t.w(static_cast<uint32_t>(extra.size())).bytes(extra.data(), extra.size());
    }
    return t;
}

} // namespace

TEST(DokCodecs, ControlRequestIsTwoWords)
{
    dokCtrlReq req{3, 100};
    const Bytes want = {0, 0, 0, 3, 0, 0, 0, 0x64};
    EXPECT_EQ(encode([&](XDR* x) { return xdr_dokCtrlReq(x, &req, nullptr); }), want);
    Decoder d(want);
    dokCtrlReq back{};
    ASSERT_TRUE(xdr_dokCtrlReq(&d.xdrs, &back, nullptr));
    EXPECT_EQ(back.op, 3);
    EXPECT_EQ(back.value, 100);
    // Six bytes hold the first word and half of the second, so the decode must fail on the value.
    Decoder shortOne(Bytes(want.begin(), want.begin() + 6));
    EXPECT_FALSE(xdr_dokCtrlReq(&shortOne.xdrs, &back, nullptr));
}

TEST(DokCodecs, ConnectRequestGoldenBytes)
{
    dokConnReq empty{{0, nullptr}, {0, nullptr}, 0};
    // The four zero words are the token count, the data length, the count of the data bytes and
    // the option.
    EXPECT_EQ(encode([&](XDR* x) { return xdr_dokConnReq(x, &empty, nullptr); }), Wire().w(0).w(0).w(0).w(0).b);

    char ab[] = "ab";
    dokConnReq withData{{0, nullptr}, {2, ab}, 0};
    const Bytes want = {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0x61, 0x62, 0, 0, 0, 0, 0, 0};
    // Encoding writes every field whatever the header says.
    VAKHeader old = hdrOf(2);
    EXPECT_EQ(encode([&](XDR* x) { return xdr_dokConnReq(x, &withData, &old); }), want);
}

TEST(DokCodecs, ConnectRequestVersionGates)
{
    // The full request is offered to every version, and the number of bytes consumed shows where
    // each one stops reading.
    const Bytes wire = Wire().w(0).w(2).w(2).bytes("ab", 2).w(5).b;
    struct Case {
        int version;
        int32_t dataLen;
        const char* data;
        int32_t option;
        u_int consumed;
    };
    // The versions sit on both sides of each gate: data is read from 3 on and the option from 19
    // on. Fields that are not read must still be set to zero or null, and the bytes left over are
    // not an error.
    const Case cases[] = {
        {2, 0, nullptr, 0, 4},
        {3, 2, "ab", 0, 16},
        {18, 2, "ab", 0, 16},
        {19, 2, "ab", 5, 20},
        {27, 2, "ab", 5, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        VAKHeader h = hdrOf(c.version);
        Decoder d(wire);
        dokConnReq req;
        // Garbage in the struct makes the zeros expected for skipped fields a result of the
        // decode.
        memset(&req, 0x5a, sizeof req);
        ASSERT_TRUE(xdr_dokConnReq(&d.xdrs, &req, &h));
        EXPECT_EQ(req.tokens.count, 0);
        EXPECT_EQ(req.tokens.tokens, nullptr);
        EXPECT_EQ(req.data.length, c.dataLen);
        if (c.data == nullptr) {
            EXPECT_EQ(req.data.data, nullptr);
        } else {
            ASSERT_NE(req.data.data, nullptr);
            EXPECT_EQ(std::string(req.data.data, 2), c.data);
        }
        EXPECT_EQ(req.option, c.option);
        EXPECT_EQ(d.pos(), c.consumed);
        freeXdrObj_(xdr_dokConnReq, &req, &h);
        EXPECT_EQ(req.data.data, nullptr);
    }
}

TEST(DokCodecs, OneTokenBothWays)
{
    const std::string blob = makeBlob("SECR", afsClearTokenSize, "cell.example");
    const std::string extra = "xyz";
    // The token borrows both strings, and the const_casts are there because the struct has plain
    // char pointers. Only the list decoded below is given to freeAfsTokens_.
    afsToken tok{static_cast<int32_t>(blob.size()), const_cast<char*>(blob.data()), 3, const_cast<char*>(extra.data())};
    afsTokens list{1, &tok};
    const Bytes want = Wire().w(1).frame(tokenWire(53, 4, 24, "cell.example", "xyz")).b;
    ASSERT_EQ(blob.size(), 53u);
    EXPECT_EQ(encode([&](XDR* x) { return xdr_afstokens(x, &list, nullptr); }), want);
    // The blob and the extra bytes count with their plain lengths, without rounding up to four.
    EXPECT_EQ(afsTokensSize_(&list), 16 + 53 + 3);
    EXPECT_EQ(afsTokensSize_(nullptr), 0);

    Decoder d(want);
    afsTokens back{};
    ASSERT_TRUE(xdr_afstokens(&d.xdrs, &back, nullptr));
    EXPECT_EQ(d.pos(), want.size());
    ASSERT_EQ(back.count, 1);
    const afsToken& t = back.tokens[0];
    ASSERT_EQ(t.blobLen, 53);
    // The secret token's bytes are not sent: they come back zero.
    std::string expect = blob;
    // The secret starts at offset 4, after n. Since n itself is sent, the decoder can leave a gap
    // of the right size, and the blob keeps its length and all later offsets.
    memset(&expect[4], 0, 4);
    EXPECT_EQ(std::string(t.blob, 53), expect);
    ASSERT_EQ(t.extraLen, 3);
    EXPECT_EQ(std::string(t.extra, 3), "xyz");
    // This releases the array and what its tokens own, then resets the list. The list struct
    // itself is a local and stays usable.
    freeAfsTokens_(&back);
    EXPECT_EQ(back.count, 0);
    EXPECT_EQ(back.tokens, nullptr);

    // The token inside a connect request, then the data and option.
    dokConnReq req{{1, &tok}, {0, nullptr}, 9};
    // The request holds the token list in the same form as above, followed by two zero words for
    // empty data and the option.
    const Bytes whole = Wire().add(Wire{want}).w(0).w(0).w(9).b;
    EXPECT_EQ(encode([&](XDR* x) { return xdr_dokConnReq(x, &req, nullptr); }), whole);
}

TEST(DokCodecs, BadTokensFailAndFreeTheList)
{
    const Wire good = tokenWire(53, 4, 24, "cell.example", "xyz");
    struct Case {
        const char* what;
        Bytes wire;
    };
    // Most rows miss a limit narrowly. With n = 4 and an empty cell name a blob needs 36 + 4 + 1 =
    // 41 bytes, so 40 is one short; with "ab" it needs 43, so 41 is too few. The row with
    // afsSecretMax + 1 adds 37 for the fixed fields and the terminator, so the blob is long enough
    // and only the secret's size is at fault. In the first row a good token comes first and has to
    // be freed.
    const Case cases[] = {
        {"clear-token size 23 in the second token",
         Wire().w(2).frame(good).frame(tokenWire(53, 4, 23, "cell.example", "")).b},
        {"blob too short for its n", Wire().w(1).frame(tokenWire(40, 4, 24, "", "")).b},
        {"negative n", Wire().w(1).frame(tokenWire(53, -4, 24, "cell.example", "")).b},
        {"blob of length 0", Wire().w(1).frame(tokenWire(0, 0, 24, "", "")).b},
        {"cell name longer than the blob holds", Wire().w(1).frame(tokenWire(41, 4, 24, "ab", "")).b},
        {"secret token beyond the layout's largest",
         Wire().w(1).frame(tokenWire(afsSecretMax + 1 + 37, afsSecretMax + 1, 24, "", "")).b},
        {"blob longer than the layout with the longest cell name",
         Wire().w(1).frame(tokenWire(36 + 4 + 514, 4, 24, "c", "")).b},
        {"negative count", Wire().w(0xffffffff).b},
        {"count beyond the stream", Wire().w(1000).frame(good).b},
        {"extra length beyond the stream",
         [] {
             Wire t;
             t.i(53).i(4).i(24).i(7).w(8).bytes("12345678", 8).i(1000).i(100).i(200).i(1).s("cell.example");
             // Both length words say 1 << 30, so they agree with each other and only the end of
             // the stream contradicts them.
             t.i(1 << 30).w(1 << 30);
             return Wire().w(1).frame(t).b;
         }()},
        {"stream ends inside the second token", [&] {
             Bytes b = Wire().w(2).frame(good).frame(good).b;
             // Cutting 6 bytes removes the padded "xyz" and half of the count before it. The first
             // token is complete by then and must be released along with anything the second one
             // had allocated.
             b.resize(b.size() - 6);
             return b;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Decoder d(c.wire);
        afsTokens list;
        // The list starts as garbage, so the null pointer and zero count after a failure have to
        // be written by the decoder.
        memset(&list, 0x5a, sizeof list);
        EXPECT_FALSE(xdr_afstokens(&d.xdrs, &list, nullptr));
        EXPECT_EQ(list.count, 0);
        EXPECT_EQ(list.tokens, nullptr);
    }
    // A negative extra length is its own case: patch the good token's extraLen.
    Bytes neg = Wire().w(1).frame(tokenWire(53, 4, 24, "cell.example", "")).b;
    // The extra is empty, so its length is the last word of the stream. The four bytes 0xfffffffe
    // read as -2.
    neg[neg.size() - 4] = 0xff;
    neg[neg.size() - 3] = 0xff;
    neg[neg.size() - 2] = 0xff;
    neg[neg.size() - 1] = 0xfe;
    Decoder d(neg);
    afsTokens list{};
    EXPECT_FALSE(xdr_afstokens(&d.xdrs, &list, nullptr));
    EXPECT_EQ(list.tokens, nullptr);
}

TEST(DokCodecs, EncodeRefusesBlobsThatDoNotHoldTheirLayout)
{
    std::string shortBlob = makeBlob("SECR", 24, "cell");
    // The string really holds 36 + 4 + 4 + 1 = 45 bytes, but the token declares 40. The encoder
    // has to go by the declared length.
    afsToken tok{40, shortBlob.data(), 0, nullptr};   // holds fewer bytes than n needs
    EXPECT_FALSE(encodes([&](XDR* x) { return xdr_afsToken(x, &tok, nullptr); }));
    std::string unterminated = makeBlob("", 24, "cell");
    // Overwriting the last byte removes the terminator of the cell name, so the search for it must
    // stop at the end of the blob.
    unterminated.back() = 'x';
    afsToken tok2{static_cast<int32_t>(unterminated.size()), unterminated.data(), 0, nullptr};
    EXPECT_FALSE(encodes([&](XDR* x) { return xdr_afsToken(x, &tok2, nullptr); }));
    // A count of 2 without an array must be refused before any element is touched.
    afsTokens nullArray{2, nullptr};
    EXPECT_FALSE(encodes([&](XDR* x) { return xdr_afstokens(x, &nullArray, nullptr); }));
}

TEST(DokCodecs, IntGridRecFreeReleasesArraysAndRecord)
{
    // The record itself is on the heap because freeIntGridRec_ releases it along with its arrays.
    // A local record belongs with freeXdrObj_ instead.
    auto* rec = static_cast<intGridRec*>(calloc(1, sizeof(intGridRec)));
    ASSERT_NE(rec, nullptr);
    rec->count = 1;
    // One grid row is four ints, so a count of 1 needs room for four.
    rec->grid = static_cast<int32_t*>(calloc(4, sizeof(int32_t)));
    rec->count2 = 2;
    rec->list = static_cast<int32_t*>(calloc(2, sizeof(int32_t)));
    freeIntGridRec_(rec);   // a leak or double free shows under the sanitizers
    freeIntGridRec_(nullptr);
}
