/*
 * Checks the XDR codecs in both directions: a struct is encoded into memory and compared with
 * bytes written by hand, and such bytes are decoded and the fields compared. Expected streams are
 * assembled from big-endian words; encode() runs a codec over a scratch buffer, and Decoder runs
 * one over its own copy of the input. Where a layout depends on the peer's version, a header built
 * by hdrOf() is passed as the last argument. Many decoded structs own heap memory, so the cases
 * also follow ownership: a failed decode or a free pass has to leave null pointers behind.
 */
#include "comm/wire/codecs.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One big-endian XDR word.
#define W(x) uint8_t((uint32_t(x) >> 24) & 0xFF), uint8_t((uint32_t(x) >> 16) & 0xFF), \
             uint8_t((uint32_t(x) >> 8) & 0xFF), uint8_t(uint32_t(x) & 0xFF)

// The bytes one encode writes into a buffer of `size` bytes; fails the test
// when the routine fails.
Bytes encode(const std::function<bool_t(XDR*)>& fn, size_t size = 4096)
{
    std::vector<char> buf(size);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(size), XDR_ENCODE);
    // A non-fatal check is needed because the ASSERT macros cannot be used in a function that
    // returns a value. After a failure the bytes written so far are still returned.
    EXPECT_TRUE(fn(&xdrs));
    // The position of a memory stream is the number of bytes written, so the unused rest of the
    // buffer is cut off.
    return Bytes(buf.begin(), buf.begin() + xdr_getpos(&xdrs));
}

// A decoding stream over a copy of the bytes, kept alive by the object.
struct Decoder {
    // The stream keeps a raw pointer into this vector. Copying a Decoder would leave the copy's
    // stream reading the first object's bytes, so pass it by reference.
    Bytes data;
    XDR xdrs;
    explicit Decoder(const Bytes& in) : data(in)
    {
        xdrmem_create(&xdrs, reinterpret_cast<char*>(data.data()), static_cast<u_int>(data.size()), XDR_DECODE);
    }
    u_int pos() { return xdr_getpos(&xdrs); }
};

// All fields but the version are zero. The version is narrowed to one byte, so a value above 255
// would wrap.
VAKHeader hdrOf(int version)
{
    VAKHeader h{};
    h.version = static_cast<uint8_t>(version);
    return h;
}

// ---- authRecord ----

TEST(AuthRecord, KindZeroGolden)
{
    authRecord rec{};
    rec.uid = 1000;
    rec.gid = 0;
    strcpy(rec.userName, "alice");
    rec.kind = 0;
    rec.options = 0;
    VAKHeader h = hdrOf(26);
    // The name is counted and padded to a multiple of four: 5, the letters, then three zero bytes.
    // The frame value includes its own word, so a lone length word gives 4 + 4 = 8.
    const Bytes want = {W(1000), W(0), W(5), 'a', 'l', 'i', 'c', 'e', 0, 0, 0,
                        W(0),    // kind
                        W(8),    // frame of the length word
                        W(0),    // credential length
                        W(1)};   // options
    EXPECT_EQ(encode([&](XDR* x) { return xdr_authRecord(x, &rec, &h); }), want);
    // The encoder also changes the caller's struct: options went in as 0, and the 1 that was sent
    // is stored back.
    EXPECT_EQ(rec.options, 1);

    Decoder d(want);
    authRecord back;
    // Filling the struct with garbage proves that the null pointer and zero length checked below
    // are set by the decoder and not left over from initialisation.
    memset(&back, 0x5A, sizeof(back));
    ASSERT_TRUE(xdr_authRecord(&d.xdrs, &back, &h));
    EXPECT_EQ(back.uid, 1000);
    EXPECT_STREQ(back.userName, "alice");
    EXPECT_EQ(back.kind, 0);
    EXPECT_EQ(back.cred.length, 0);
    EXPECT_EQ(back.cred.data, nullptr);
    EXPECT_EQ(back.options, 1);
    EXPECT_EQ(d.pos(), want.size());
}

TEST(AuthRecord, KindThreeCarriesTheCredentialTwice)
{
    char cred[] = "k3y!x";
    authRecord rec{};
    rec.uid = 7;
    rec.gid = 8;
    strcpy(rec.userName, "bob");
    rec.kind = 3;
    // The record only borrows this local array, so it must not go through freeXdrObj_, unlike the
    // decoded record further down.
    rec.cred = {5, cred};
    VAKHeader h = hdrOf(26);
    // Kind 3 has no frame word, unlike kind 0. The length is written once as a field and once more
    // as the count in front of the bytes, and 5 bytes are padded to 8.
    const Bytes want = {W(7), W(8), W(3), 'b', 'o', 'b', 0, W(3),
                        W(5),                                  // credential length
                        W(5), 'k', '3', 'y', '!', 'x', 0, 0, 0,  // counted bytes
                        W(1)};
    EXPECT_EQ(encode([&](XDR* x) { return xdr_authRecord(x, &rec, &h); }), want);

    Decoder d(want);
    authRecord back{};
    ASSERT_TRUE(xdr_authRecord(&d.xdrs, &back, &h));
    ASSERT_EQ(back.cred.length, 5);
    ASSERT_NE(back.cred.data, nullptr);
    // The credential is counted data, so the comparison passes its length and does not rely on a
    // terminator.
    EXPECT_EQ(std::string(back.cred.data, 5), "k3y!x");
    // The free pass runs the same codec over the struct, with the same header as the decode.
    freeXdrObj_(xdr_authRecord, &back, &h);
    EXPECT_EQ(back.cred.data, nullptr);
}

TEST(AuthRecord, OldPeerSendsNoOptions)
{
    // The final 0x77 stands where a newer peer would put its options. With a version 5 header it
    // must not be read, and options becomes -1 to mark that none came.
    const Bytes in = {W(1), W(2), W(1), 'u', 0, 0, 0, W(1), W(8), W(0), W(0x77)};
    Decoder d(in);
    VAKHeader h = hdrOf(5);
    authRecord back{};
    ASSERT_TRUE(xdr_authRecord(&d.xdrs, &back, &h));
    EXPECT_EQ(back.options, -1);
    EXPECT_EQ(d.pos(), in.size() - 4);   // the last word was left unread
}

TEST(AuthRecord, PeerDataIsBounded)
{
    struct Case {
        const char* name;
        Bytes in;
        bool ok;
    };
    // Both names take 40 bytes on the wire, 39 plus one of padding or 40 with none. The streams
    // therefore differ only in the length word and the last name byte, and the same tail fits
    // both.
    Bytes name39 = {W(1), W(2), W(39)};
    Bytes name40 = {W(1), W(2), W(40)};
    for (int i = 0; i < 40; i++) {
        name39.push_back('n');
        name40.push_back('n');
    }
    name39.back() = 0;   // 39 characters and one byte of padding
    // The tail is a valid end for kind 0: the kind, a frame of 8, a credential length of 0 and the
    // options.
    for (uint8_t b : {W(0), W(8), W(0), W(1)}) {
        name39.push_back(b);
        name40.push_back(b);
    }
    // In the kind 3 rows, 0x7FFFFFF0 and -1 each appear twice to show that two agreeing lengths
    // are not enough, while 5 against 4 fails because they disagree. The row without options
    // breaks off after the credential has been read, so a copy made by then has to be released.
    const Case cases[] = {
        {"name of 39 characters", name39, true},
        {"name of 40 characters", name40, false},
        {"credential longer than the stream", {W(1), W(2), W(0), W(3), W(0x7FFFFFF0), W(0x7FFFFFF0)}, false},
        {"negative credential length", {W(1), W(2), W(0), W(3), W(-1), W(-1)}, false},
        {"counted length differs", {W(1), W(2), W(0), W(3), W(5), W(4), 'a', 'b', 'c', 'd', W(1)}, false},
        {"options missing", {W(1), W(2), W(0), W(3), W(2), W(2), 'a', 'b', 0, 0}, false},
        // A kind without credential bytes still carries its length in a frame: a
        // negative one fails too (found by the auth_record fuzz target).
        {"negative length in the frame of kind 0", {W(1), W(2), W(0), W(0), W(8), W(-5), W(1)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Decoder d(c.in);
        VAKHeader h = hdrOf(26);
        authRecord back{};
        EXPECT_EQ(xdr_authRecord(&d.xdrs, &back, &h), c.ok ? TRUE : FALSE);
        if (c.ok) {
            EXPECT_EQ(strlen(back.userName), 39u);
        } else {
            EXPECT_EQ(back.cred.data, nullptr);   // nothing left allocated
        }
    }
}

// ---- debugReq ----

const Bytes debugFixedPart = {W(2), W(3), W(0x18), W(0), W(1), ' ', 0, 0, 0,
                              W(10), '/', 't', 'm', 'p', '/', 'x', '.', 'l', 'o', 'g', 0, 0};

// Class names join the layout at version 24. One request therefore encodes to the fixed part alone
// for 23, and to the fixed part plus one counted string for 24.
TEST(DebugReq, Version23And24)
{
    char blank[] = " ";
    char classes[] = "LC_COMM LC_XDR ";
    debugReq req{};
    req.op = 2;
    req.level = 3;
    req.logClass = 0x18;
    req.spare = blank;
    strcpy(req.logFileName, "/tmp/x.log");
    req.classNames = classes;

    Bytes v24 = debugFixedPart;
    // The 15 characters of the class names are followed by one byte of padding.
    for (uint8_t b : Bytes{W(15), 'L', 'C', '_', 'C', 'O', 'M', 'M', ' ', 'L', 'C', '_', 'X', 'D', 'R', ' ', 0}) {
        v24.push_back(b);
    }
    VAKHeader h23 = hdrOf(23), h24 = hdrOf(24);
    EXPECT_EQ(encode([&](XDR* x) { return xdr_debugReq(x, &req, &h23); }), debugFixedPart);
    EXPECT_EQ(encode([&](XDR* x) { return xdr_debugReq(x, &req, &h24); }), v24);

    debugReq back{};
    Decoder d24(v24);
    ASSERT_TRUE(xdr_debugReq(&d24.xdrs, &back, &h24));
    EXPECT_EQ(back.op, 2);
    EXPECT_EQ(back.logClass, 0x18);
    EXPECT_STREQ(back.spare, " ");
    EXPECT_STREQ(back.logFileName, "/tmp/x.log");
    EXPECT_STREQ(back.classNames, "LC_COMM LC_XDR ");

    // A version-23 peer sends no class names: an empty text, and the reader
    // stops after the file name.
    Decoder d23(v24);
    ASSERT_TRUE(xdr_debugReq(&d23.xdrs, &back, &h23));
    // The field must be an empty string and not null, so that code reading it needs no special
    // case for old peers.
    ASSERT_NE(back.classNames, nullptr);
    EXPECT_STREQ(back.classNames, "");
    EXPECT_EQ(d23.pos(), debugFixedPart.size());
}

TEST(DebugReq, EncodeNeedsClassNamesAndBoundsTheSpare)
{
    char blank[] = " ";
    // classNames stays null here. Version 26 is past the gate at 24, so the string is required and
    // the encode has to fail.
    debugReq req{};
    req.spare = blank;
    VAKHeader h = hdrOf(26);
    std::vector<char> buf(4096);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), 4096, XDR_ENCODE);
    EXPECT_FALSE(xdr_debugReq(&xdrs, &req, &h));

    // A spare string of 64 characters does not fit its 64-byte buffer.
    Bytes in = {W(0), W(0), W(0), W(0), W(64)};
    in.insert(in.end(), 64, 's');
    // An empty file name and empty class names complete the request, which leaves the length of
    // the spare string as the only reason to refuse it.
    in.insert(in.end(), {W(0), W(0)});
    Decoder d(in);
    debugReq back{};
    EXPECT_FALSE(xdr_debugReq(&d.xdrs, &back, &h));
}

// ---- confParamList ----

TEST(ConfParamList, EntryFlagsFollowTheStrings)
{
    char name[] = "ZOR_X";
    char extra[] = "e";
    confParamEntry e{0, name, nullptr, extra};
    // The flags word is worked out from the pointers: bit 1 stands for a value and bit 2 for the
    // extra string. Here the value is null, so the flags are 2 and the extra follows the name
    // directly, with no placeholder.
    const Bytes want = {W(2), W(5), 'Z', 'O', 'R', '_', 'X', 0, 0, 0, W(1), 'e', 0, 0, 0};
    EXPECT_EQ(encode([&](XDR* x) { return xdr_confParamEntry(x, &e); }), want);
    // The computed flags are stored in the struct as well, replacing the 0 it was built with.
    EXPECT_EQ(e.flags, 2);

    // The name has no flag that could mark it as absent, so an entry without one cannot be
    // encoded.
    confParamEntry noName{0, nullptr, nullptr, nullptr};
    std::vector<char> buf(64);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), 64, XDR_ENCODE);
    EXPECT_FALSE(xdr_confParamEntry(&xdrs, &noName));
}

// The frame of 24 counts itself: 4 for the frame, 4 for the flags, 8 for the name and 8 for the
// value.
const Bytes entryA = {W(24), W(1), W(1), 'A', 0, 0, 0, W(2), '1', '0', 0, 0};   // ZOR A = "10"
// Without a value the frame is 4 + 4 + 8 = 16 and the flags are 0.
const Bytes entryB = {W(16), W(0), W(1), 'B', 0, 0, 0};                           // B unset

// The count is passed separately from the entries so that a case can announce more entries than it
// sends, or a negative number.
Bytes listOf(int count, const std::vector<Bytes>& entries)
{
    Bytes out = {W(count), W(3), '1', '2', '3', 0};
    for (const auto& e : entries) {
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

TEST(ConfParamList, DecodesEntriesAndFreesThem)
{
    Decoder d(listOf(2, {entryA, entryB}));
    VAKHeader h = hdrOf(26);
    confParamList list{};
    ASSERT_TRUE(xdr_confParamList(&d.xdrs, &list, &h));
    ASSERT_EQ(list.count, 2);
    EXPECT_STREQ(list.timeStamp, "123");
    EXPECT_STREQ(list.entries[0].name, "A");
    EXPECT_STREQ(list.entries[0].value, "10");
    EXPECT_STREQ(list.entries[1].name, "B");
    EXPECT_EQ(list.entries[1].value, nullptr);
    EXPECT_EQ(d.pos(), d.data.size());
    // 12 + 4 for the stamp, then (8+8+12)+4 for each entry.
    EXPECT_EQ(confParamListSize_(&list), 80);

    // The encoder writes back the same bytes.
    EXPECT_EQ(encode([&](XDR* x) { return xdr_confParamList(x, &list, &h); }), d.data);
    freeXdrObj_(xdr_confParamList, &list, &h);
    EXPECT_EQ(list.entries, nullptr);
    EXPECT_EQ(list.timeStamp, nullptr);
}

TEST(ConfParamList, FailedDecodeLeavesNothingAllocated)
{
    // The frame of 16 is used up by itself, the flags and the name, 4 + 4 + 8, so nothing is left
    // for the value that flag 1 announces.
    const Bytes badEntry = {W(16), W(1), W(1), 'C', 0, 0, 0};   // value promised, frame ends
    // Here the frame has room for a value, but the stream stops right after a value length of 200.
    const Bytes truncated = {W(24), W(1), W(1), 'C', 0, 0, 0, W(200)};
    struct Case {
        const char* name;
        Bytes in;
    };
    // The first two rows put two good entries ahead of the broken one, so the strings already
    // decoded for A and B have to be released. In the other two the count itself is wrong: a
    // million entries with one present, and -1.
    const Case cases[] = {
        {"third entry breaks its frame", listOf(3, {entryA, entryB, badEntry})},
        {"third entry truncated", listOf(3, {entryA, entryB, truncated})},
        {"count beyond the stream", listOf(1000000, {entryA})},
        {"negative count", listOf(-1, {entryA})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Decoder d(c.in);
        VAKHeader h = hdrOf(26);
        confParamList list;
        // With garbage in the struct, a decoder that failed before setting the pointers, or freed
        // them unset, would be noticed.
        memset(&list, 0x5A, sizeof(list));
        EXPECT_FALSE(xdr_confParamList(&d.xdrs, &list, &h));
        // Under the leak checker, anything left behind fails the test at exit.
        EXPECT_EQ(list.entries, nullptr);
        EXPECT_EQ(list.timeStamp, nullptr);
        EXPECT_EQ(list.count, 0);
    }
}

// ---- strings ----

TEST(Strings, VariableAndOptionalStrings)
{
    char* none = nullptr;
    std::vector<char> buf(64);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), 64, XDR_ENCODE);
    // A null string cannot be sent by xdr_varString, whereas xdr_optString writes it as a single
    // zero word. A null address of the pointer is refused by xdr_optString too.
    EXPECT_FALSE(xdr_varString(&xdrs, &none));
    EXPECT_EQ(encode([&](XDR* x) { return xdr_optString(x, &none); }), Bytes({W(0)}));
    EXPECT_FALSE(xdr_optString(&xdrs, nullptr));

    Decoder d({W(3), 'a', 'b', 'c', 0, W(0x7FFFFFFF)});
    char* s = nullptr;
    ASSERT_TRUE(xdr_varString(&d.xdrs, &s));
    EXPECT_STREQ(s, "abc");
    // The decoded copy belongs to the caller. The variable still holds the freed address when the
    // next decode starts, so the null checked afterwards must come from the decoder.
    free(s);
    // A length beyond what the stream holds fails without allocating.
    EXPECT_FALSE(xdr_varString(&d.xdrs, &s));
    EXPECT_EQ(s, nullptr);
}

TEST(Strings, BoundedBufferKeepsItsTerminator)
{
    char small[4];
    // The capacity of 4 includes the terminator, so three characters fit and four are refused.
    stringBuf sb{small, 4};
    Decoder ok({W(3), 'x', 'y', 'z', 0});
    ASSERT_TRUE(xdr_stringBuf(&ok.xdrs, &sb));
    EXPECT_STREQ(small, "xyz");
    Decoder tooLong({W(4), 'w', 'x', 'y', 'z'});
    EXPECT_FALSE(xdr_stringBuf(&tooLong.xdrs, &sb));
    // An unterminated buffer is not sent.
    memcpy(small, "abcd", 4);
    std::vector<char> buf(64);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), 64, XDR_ENCODE);
    // All four bytes are in use, so the search for a terminator has to stop at the capacity. A
    // plain strlen would run past the array.
    EXPECT_FALSE(xdr_stringBuf(&xdrs, &sb));
}

TEST(Strings, ArrayDecodeFailureReleasesTheCopies)
{
    char* arr[3] = {nullptr, nullptr, nullptr};
    // The third string claims nine bytes and brings one. By then "a" and "bc" have been copied
    // into the array, and the failure must free both and reset their slots.
    Decoder d({W(1), 'a', 0, 0, 0, W(2), 'b', 'c', 0, 0, W(9), 'x'});
    EXPECT_FALSE(xdr_strArray(&d.xdrs, arr, 8, 3));
    EXPECT_EQ(arr[0], nullptr);
    EXPECT_EQ(arr[1], nullptr);

    Decoder good({W(1), 'a', 0, 0, 0, W(2), 'b', 'c', 0, 0});
    ASSERT_TRUE(xdr_strArray(&good.xdrs, arr, 8, 2));
    EXPECT_STREQ(arr[1], "bc");
    XDR fx;
    // A free pass works on the struct alone and never touches stream data, so a null buffer of
    // size zero is enough.
    xdrmem_create(&fx, nullptr, 0, XDR_FREE);
    EXPECT_TRUE(xdr_strArray(&fx, arr, 8, 2));
    EXPECT_EQ(arr[0], nullptr);
    // A third argument of 512 is refused even in a free pass, where no data is read.
    EXPECT_FALSE(xdr_strArray(&fx, arr, 512, 2));
}

TEST(Strings, LongNameTravelsInTheExtensionList)
{
    std::string longName(300, 'h');
    char name[512];
    strcpy(name, longName.c_str());
    VAKHeader h17 = hdrOf(17), h16 = hdrOf(16);

    // The long name leaves its normal place as an empty string. After it come a list of one entry,
    // the entry's number 20, and the 300 characters, which need no padding because 300 is a
    // multiple of four.
    Bytes want17 = {W(0), W(1), W(20), W(300)};
    want17.insert(want17.end(), 300, 'h');
    EXPECT_EQ(encode([&](XDR* x) { return xdr_longName(x, name, sizeof(name), &h17); }), want17);
    // A version 16 header gets no extension list. The encode still succeeds, but the peer sees an
    // empty name.
    EXPECT_EQ(encode([&](XDR* x) { return xdr_longName(x, name, sizeof(name), &h16); }), Bytes({W(0)}));

    char back[512];
    Decoder d(want17);
    ASSERT_TRUE(xdr_longName(&d.xdrs, back, sizeof(back), &h17));
    EXPECT_EQ(std::string(back), longName);
    // Into a smaller buffer the name is cut to fit.
    char cut[64];
    Decoder d2(want17);
    ASSERT_TRUE(xdr_longName(&d2.xdrs, cut, sizeof(cut), &h17));
    // The 63 characters and the terminator fill the 64 bytes. Cutting counts as success here,
    // whereas xdr_stringBuf fails on a string that does not fit.
    EXPECT_EQ(strlen(cut), 63u);

    char shortName[] = "hostA";
    // A short name travels in its normal place, and the extension list still follows under version
    // 17 as a count of zero.
    const Bytes want = {W(5), 'h', 'o', 's', 't', 'A', 0, 0, 0, W(0)};
    EXPECT_EQ(encode([&](XDR* x) { return xdr_longName(x, shortName, sizeof(shortName), &h17); }), want);
}

TEST(Strings, ExtensionListIsBounded)
{
    nameExtList list{};
    for (int i = 0; i < nameExtMax; i++) {
        ASSERT_EQ(nameExtAdd_(&list, i, "v"), 1);
    }
    // Adding returns 1 on success and 0 once nameExtMax entries are held, so callers have to look
    // at the result.
    EXPECT_EQ(nameExtAdd_(&list, 99, "v"), 0);
    nameExtFree_(&list);
    EXPECT_EQ(list.count, 0);

    Decoder over({W(31)});
    EXPECT_FALSE(xdr_nameExtList(&over.xdrs, &list));
    // The first entry decodes completely and the second claims 99 bytes that are not there. The
    // count must drop back to 0, or a later free would walk over entries that are gone.
    Decoder broken({W(2), W(20), W(1), 'a', 0, 0, 0, W(21), W(99)});
    EXPECT_FALSE(xdr_nameExtList(&broken.xdrs, &list));
    EXPECT_EQ(list.count, 0);
}

// ---- counted bytes ----

TEST(Counted, DataTicketAndPassword)
{
    char bytes[] = "abc";
    countedData cd{3, bytes};
    // The length is written twice, as a field and as the count of the bytes. Empty data keeps both
    // words, as the next encode shows.
    const Bytes want = {W(3), W(3), 'a', 'b', 'c', 0};
    EXPECT_EQ(encode([&](XDR* x) { return xdr_countedData(x, &cd); }), want);
    countedData empty{0, nullptr};
    EXPECT_EQ(encode([&](XDR* x) { return xdr_countedData(x, &empty); }), Bytes({W(0), W(0)}));

    Decoder d(want);
    countedData back{};
    ASSERT_TRUE(xdr_countedData(&d.xdrs, &back));
    EXPECT_EQ(std::string(back.data, 3), "abc");
    XDR fx;
    xdrmem_create(&fx, nullptr, 0, XDR_FREE);
    xdr_countedData(&fx, &back);
    EXPECT_EQ(back.data, nullptr);

    ktext kt{};
    Decoder kd({W(2), W(2), 'o', 'k', 0, 0});
    // A stale value is planted here so that the zero checked below must be written by the decoder.
    kt.trailer = 9;
    ASSERT_TRUE(xdr_ktext(&kd.xdrs, &kt));
    EXPECT_EQ(kt.length, 2);
    EXPECT_EQ(kt.trailer, 0);
    Decoder kbig({W(1253)});
    EXPECT_FALSE(xdr_ktext(&kbig.xdrs, &kt));
    // A zero length ends a ktext at once, while countedData sends a second zero word. Reading on
    // would take 0x55 for a byte count.
    Decoder kzero({W(0), W(0x55)});
    ASSERT_TRUE(xdr_ktext(&kzero.xdrs, &kt));
    EXPECT_EQ(kzero.pos(), 4u);   // no counted bytes after a zero length

    // 66 characters occupy 68 bytes with padding, so the stream is not short and the length is
    // what gets refused.
    Bytes pw66 = {W(66)};
    pw66.insert(pw66.end(), 68, 'p');
    Decoder pd(pw66);
    char* pw = nullptr;
    int32_t pwLen = 0;
    EXPECT_FALSE(xdr_passwdText(&pd.xdrs, &pw, &pwLen));
    EXPECT_EQ(pw, nullptr);
    // The password has a single length word, which also fills pwLen. The string is terminated and
    // the caller frees it.
    Decoder pok({W(2), 'p', 'w', 0, 0});
    ASSERT_TRUE(xdr_passwdText(&pok.xdrs, &pw, &pwLen));
    EXPECT_EQ(pwLen, 2);
    EXPECT_STREQ(pw, "pw");
    free(pw);
}

// ---- numbers ----

TEST(Numbers, RawFieldsInMemoryOrder)
{
    // Raw fields are sent as counted bytes exactly as they lie in memory. The expected 02 01 for
    // 0x0102 therefore holds on a little-endian machine only.
    uint16_t s = 0x0102;
    EXPECT_EQ(encode([&](XDR* x) { return xdr_rawShort(x, &s); }), Bytes({W(2), 0x02, 0x01, 0, 0}));
    uint32_t i = 0x01020304;
    EXPECT_EQ(encode([&](XDR* x) { return xdr_rawInt(x, &i); }), Bytes({W(4), 0x04, 0x03, 0x02, 0x01}));
    // A count of 1 does not match the two bytes of the field, so the decode is refused and not
    // widened.
    Decoder shortOne({W(1), 0x09, 0, 0, 0});
    EXPECT_FALSE(xdr_rawShort(&shortOne.xdrs, &s));
}

TEST(Numbers, IntAs64Saturates)
{
    struct Case {
        int32_t high, low, want;
    };
    // The two words form one signed 64-bit number with an unsigned low half. {0, INT32_MIN} is
    // 2147483648, one too large, and clamps to INT32_MAX; {-1, 5} is 5 - 4294967296 and clamps to
    // INT32_MIN; {-1, -7} is simply -7.
    const Case cases[] = {
        {1, 0, INT32_MAX}, {0, INT32_MIN, INT32_MAX}, {-2, 5, INT32_MIN},
        {-1, 5, INT32_MIN}, {-1, -7, -7}, {0, 12, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.high) + "," + std::to_string(c.low));
        Decoder d({W(c.high), W(c.low)});
        int32_t v = 0;
        ASSERT_TRUE(xdr_intAs64(&d.xdrs, &v));
        EXPECT_EQ(v, c.want);
    }
    int32_t neg = -3;
    EXPECT_EQ(encode([&](XDR* x) { return xdr_intAs64(x, &neg); }), Bytes({W(-1), W(-3)}));
    uint64_t big = 0x0000000500000007ull;
    // This pair puts the low word first, the reverse of xdr_intAs64: 0x500000007 goes out as 7,
    // then 5.
    EXPECT_EQ(encode([&](XDR* x) { return xdr_uint64Pair(x, &big); }), Bytes({W(7), W(5)}));
}

TEST(Numbers, StatExtendsItsShortFields)
{
    zrStat st{};
    st.dev = 3;
    st.ino = 0xFFFE;
    st.mode = 0x81A4;
    st.nlink = 1;
    st.uid = -2;
    st.gid = 5;
    st.rdev = 77;
    st.size = 100;
    st.atime = 1;
    st.mtime = 2;
    st.ctime = 3;
    // ino and mode are widened without sign, so 0xFFFE stays 0x0000FFFE, while uid keeps its sign.
    // The seventh word is the place of rdev and carries 0, not the 77 set above, so rdev does not
    // survive a round trip.
    const Bytes want = {W(3), W(0xFFFE), W(0x81A4), W(1), W(-2), W(5), W(0), W(100), W(1), W(2), W(3)};
    EXPECT_EQ(encode([&](XDR* x) { return xdr_stat(x, &st); }), want);
    Decoder d(want);
    zrStat back{};
    ASSERT_TRUE(xdr_stat(&d.xdrs, &back));
    EXPECT_EQ(back.ino, 0xFFFE);
    EXPECT_EQ(back.uid, -2);
    EXPECT_EQ(back.rdev, 0);
}

// The process layer's record is 19 doubles; the codec sees it through them.
TEST(Numbers, RusageIsNineteenDoubles)
{
    double values[19];
    for (int i = 0; i < 19; i++) {
        values[i] = i == 4 ? -1.0 : i * 0.5;
    }
    // The cast relies on zrRusage being nineteen doubles in a row; another layout would break this
    // test and the codec together.
    const Bytes out = encode([&](XDR* x) { return xdr_zrRusage(x, reinterpret_cast<zrRusage*>(values)); });
    ASSERT_EQ(out.size(), 19u * 8);
    // This is the second double, 1 * 0.5, in big-endian IEEE form.
    EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 16), Bytes({0x3F, 0xE0, 0, 0, 0, 0, 0, 0}));   // 0.5
    Decoder d(out);
    double back[19] = {};
    ASSERT_TRUE(xdr_zrRusage(&d.xdrs, reinterpret_cast<zrRusage*>(back)));
    EXPECT_EQ(back[4], -1.0);
    EXPECT_EQ(back[18], 9.0);
    // Dropping the last 8 of 152 bytes removes exactly one double, so the failure comes at the
    // very last field.
    Decoder shortOne(Bytes(out.begin(), out.end() - 8));
    EXPECT_FALSE(xdr_zrRusage(&shortOne.xdrs, reinterpret_cast<zrRusage*>(back)));
}

TEST(Numbers, IntGridRecord)
{
    int32_t grid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    int32_t list[1] = {9};
    intGridRec rec{{10, 11, 12, 13}, 2, grid, 1, list, 14};
    // The grid holds count rows of four ints, each in its own frame of 4 + 16 = 20, and the list
    // is one frame of 4 + 4 = 8. The last word is sent from version 13 on.
    const Bytes want13 = {W(10), W(11), W(12), W(13), W(2), W(20), W(1), W(2), W(3), W(4),
                          W(20), W(5), W(6), W(7), W(8), W(1), W(8), W(9), W(14)};
    VAKHeader h13 = hdrOf(13), h12 = hdrOf(12);
    EXPECT_EQ(encode([&](XDR* x) { return xdr_intGridRec(x, &rec, &h13); }), want13);
    const Bytes want12(want13.begin(), want13.end() - 4);
    EXPECT_EQ(encode([&](XDR* x) { return xdr_intGridRec(x, &rec, &h12); }), want12);
    // Seven plain words make 28, two rows make 40 and the list 8. The sum of 76 equals the 19
    // words of the version 13 form.
    EXPECT_EQ(intGridRecSize_(&rec), 28 + 40 + 8);

    Decoder d(want13);
    intGridRec back{};
    ASSERT_TRUE(xdr_intGridRec(&d.xdrs, &back, &h13));
    EXPECT_EQ(back.grid[7], 8);
    EXPECT_EQ(back.list[0], 9);
    EXPECT_EQ(back.tail, 14);
    freeXdrObj_(xdr_intGridRec, &back, &h13);
    EXPECT_EQ(back.grid, nullptr);

    // A version-13 reader over a version-12 record misses its last int: the
    // decode fails and keeps nothing.
    Decoder d12(want12);
    EXPECT_FALSE(xdr_intGridRec(&d12.xdrs, &back, &h13));
    EXPECT_EQ(back.grid, nullptr);
    EXPECT_EQ(back.list, nullptr);
}

// ---- size estimates ----

TEST(Sizes, Estimates)
{
    EXPECT_EQ(xdrStringSize_(nullptr), 4);
    // A string costs its length word plus its characters rounded up to four: 4 + 8 = 12 for five
    // letters. A null string still costs the length word.
    EXPECT_EQ(xdrStringSize_("abcde"), 12);
    EXPECT_EQ(authRecordSize_(nullptr), 0);
    authRecord rec{};
    strcpy(rec.userName, "alice");
    EXPECT_EQ(authRecordSize_(&rec), 48);
    rec.kind = 3;
    rec.cred.length = 5;
    // Kind 3 adds the credential rounded up to a multiple of four, so 5 bytes raise 48 to 56. The
    // data pointer is null here, so the estimate goes by the length alone.
    EXPECT_EQ(authRecordSize_(&rec), 56);
    char name[] = "ZOR_X";
    char extra[] = "e";
    confParamEntry e{0, name, nullptr, extra};
    // The same entry encodes to 24 bytes in EntryFlagsFollowTheStrings, so this figure of 40 is
    // not an exact length.
    EXPECT_EQ(confParamEntrySize_(&e), 12 + 8 + 8 + 12);
    EXPECT_EQ(intGridRecSize_(nullptr), 0);
}

}  // namespace
