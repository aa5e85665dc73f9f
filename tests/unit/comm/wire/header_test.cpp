/*
 * Checks the request header codecs and the send and read functions built on them, comparing output
 * with hand-written big-endian words and passing messages through local socket pairs. A header is
 * 16 bytes, or 24 in strict mode, and the body follows it directly. The strict decision comes from
 * the environment or the configuration table and is then kept, so the fixture clears the keys and
 * the decisions around its tests. The readers return 0 for success, -1 for a refused or
 * undecodable message and -2 for a read that fell short.
 */
#include "comm/wire/header.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/conf/confenv.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "comm/wire/codecs.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One big-endian XDR word.
#define W(x) uint8_t((uint32_t(x) >> 24) & 0xFF), uint8_t((uint32_t(x) >> 16) & 0xFF), \
             uint8_t((uint32_t(x) >> 8) & 0xFF), uint8_t(uint32_t(x) & 0xFF)

// A request header as the start-up prepares it.
VAKHeader newHdr(uint8_t version)
{
    // Value initialisation clears the other fields, so expected words can hold zeros. The pid
    // reaches the wire only in strict mode, as the fifth word.
    VAKHeader h{};
    h.version = version;
    h.pid = 4321;
    return h;
}

// Sets both strict-mode keys (null: unset) and forgets the kept decisions.
void setStrict(const char* strict, const char* secure)
{
    if (strict != nullptr) {
        setenv("ZOR_STRICT_CHECKING", strict, 1);
    } else {
        unsetenv("ZOR_STRICT_CHECKING");
    }
    if (secure != nullptr) {
        setenv("ZOR_SECURE_COMM", secure, 1);
    } else {
        unsetenv("ZOR_SECURE_COMM");
    }
    resetStrictMode_();
}

// Puts the process-wide state back on both sides of a test. Debug classes start at 0 because the
// version-27 decision is taken anew when they change. zrerrno is cleared only before a test, so a
// value seen later was set during it.
class Header : public ::testing::Test {
protected:
    void SetUp() override { setStrict(nullptr, nullptr); zrDebugClass = 0; zrerrno = 0; }
    void TearDown() override { setStrict(nullptr, nullptr); zrDebugClass = 0; }
};

bool_t xdrBodyInt(XDR* xdrs, int32_t* v, VAKHeader*)
{
    return xdr_int(xdrs, v);
}

// Returns just the bytes written, going by the stream position. A failure is recorded with EXPECT
// because ASSERT needs a function that returns void.
Bytes encodeMsg(VAKHeader* hdr, int32_t* body, int options, bool zor = false)
{
    char buf[256];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof(buf), XDR_ENCODE);
    const bool_t ok = zor ? encodeZorMsg_(&xdrs, body, hdr, xdrBodyInt, options, nullptr)
                          : encodeVakMsg_(&xdrs, body, hdr, xdrBodyInt, options, nullptr);
    EXPECT_TRUE(ok);
    const u_int len = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    return Bytes(buf, buf + len);
}

TEST_F(Header, RequestHeaderOfVersion26)
{
    VAKHeader hdr = newHdr(26);
    hdr.opCode = 50;
    hdr.refCode = 7;
    int32_t body = 0x11223344;
    // The first word is the operation code over the reference code: 50 is 0x32, so 50 and 7 give
    // 0x00320007. The version fills the top byte of the second word, 26 being 0x1A. The encoder
    // works out the length itself, counting the 4 body bytes but not the 16 of the header, and
    // stores it in the caller's header too.
    const Bytes want = {W(0x00320007), W(0x1A000000), W(4), W(0), W(0x11223344)};
    EXPECT_EQ(encodeMsg(&hdr, &body, 0), want);
    EXPECT_EQ(hdr.length, 4u);

    // The version-27 encoder writes its own version.
    ZORHeader zh = newHdr(27);
    zh.opCode = 50;
    zh.refCode = 7;
    const Bytes wantZor = {W(0x00320007), W(0x1B000000), W(4), W(0), W(0x11223344)};
    EXPECT_EQ(encodeMsg(&zh, &body, 0, true), wantZor);
}

TEST_F(Header, KeepLengthOptionAndEmptyMessage)
{
    VAKHeader hdr = newHdr(26);
    hdr.opCode = 1;
    hdr.length = 1234;
    hdr.flags = hdrFlagEdition;
    int32_t body = 9;
    const Bytes want = {W(0x00010000), W(0x1A000000), W(1234), W(1), W(9)};
    EXPECT_EQ(encodeMsg(&hdr, &body, encKeepLength), want);

    char buf[hdrBufSize];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof(buf), XDR_ENCODE);
    // With neither body nor routine the message is the bare header. The 1234 still in the header
    // becomes 0, since this call lacks the keep option.
    ASSERT_TRUE(encodeVakMsg_(&xdrs, nullptr, &hdr, nullptr, 0, nullptr));
    EXPECT_EQ(xdr_getpos(&xdrs), 16u);
    EXPECT_EQ(hdr.length, 0u);
    // A buffer too small for the body fails.
    xdrmem_create(&xdrs, buf, 16, XDR_ENCODE);
    EXPECT_FALSE(encodeVakMsg_(&xdrs, &body, &hdr, xdrBodyInt, 0, nullptr));
}

TEST_F(Header, DecodeTakesSignedOpCodeAndAnyVersion)
{
    // The upper half 0xFFFF must come out as the signed value -1. Version 0x63, or 99, is stored
    // without being checked.
    Bytes in = {W(0xFFFF0007), W(0x63000000), W(8), W(1)};
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char*>(in.data()), in.size(), XDR_DECODE);
    VAKHeader hdr{};
    ASSERT_TRUE(xdr_VAKHeader(&xdrs, &hdr));
    EXPECT_EQ(hdr.opCode, -1);
    EXPECT_EQ(hdr.refCode, 7);
    EXPECT_EQ(hdr.version, 99);
    EXPECT_EQ(hdr.length, 8u);
    EXPECT_EQ(hdr.flags, 1u);
    // A short header fails.
    xdrmem_create(&xdrs, reinterpret_cast<char*>(in.data()), 12, XDR_DECODE);
    EXPECT_FALSE(xdr_VAKHeader(&xdrs, &hdr));
}

TEST_F(Header, StrictModeChecksum)
{
    // The first and fifth words are combined by XOR, 1 ^ 5 = 4, and the second brings in
    // 0x1A000000. Those parts share no bits, so this row can't tell OR from XOR; the next one
    // does, as 0x10 | 0x11 is 0x11 while an XOR would give 0x01.
    EXPECT_EQ(hdrChecksum_(1, 0x1A000000, 0, 0, 5), 0x1A000004u);
    // An OR between the two groups, not an XOR.
    EXPECT_EQ(hdrChecksum_(0x10, 0x11, 0, 0, 0), 0x11u);

    setStrict("y", nullptr);
    ASSERT_EQ(zr_openlog("header_test", nullptr, 1, "LOG_DEBUG"), 0);
    EXPECT_EQ(hdrSize_(), 24);
    // The version stays 0 here, yet the second word is 0x1A000000: the version-26 routine writes
    // its own number. Strict mode then appends the pid and the checksum, which is stored in the
    // header as well.
    VAKHeader hdr{};
    hdr.refCode = 1;
    hdr.pid = 5;
    char buf[hdrBufSize];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof(buf), XDR_ENCODE);
    ASSERT_TRUE(xdr_VAKHeader(&xdrs, &hdr));
    const Bytes want = {W(1), W(0x1A000000), W(0), W(0), W(5), W(0x1A000004)};
    EXPECT_EQ(Bytes(buf, buf + xdr_getpos(&xdrs)), want);
    EXPECT_EQ(hdr.checksum, 0x1A000004u);

    // The body follows at byte 24.
    int32_t body = 3;
    const Bytes msg = encodeMsg(&hdr, &body, 0);
    ASSERT_EQ(msg.size(), 28u);
    EXPECT_EQ(Bytes(msg.begin() + 24, msg.end()), Bytes({W(3)}));

    Bytes good(want);
    xdrmem_create(&xdrs, reinterpret_cast<char*>(good.data()), good.size(), XDR_DECODE);
    VAKHeader back{};
    ASSERT_TRUE(xdr_VAKHeader(&xdrs, &back));
    EXPECT_EQ(back.pid, 5u);

    // Each row changes one word of the good header. With pid 6 instead of 5, 1 ^ 5 = 4 becomes 1 ^
    // 6 = 7, so the sum is 0x1A000007 and no longer matches the stored 0x1A000004.
    const Bytes tamperedRows[] = {
        {W(1), W(0x1A000000), W(0), W(0), W(5), W(0x1A000005)},  // checksum changed
        {W(1), W(0x1A000000), W(4), W(0), W(5), W(0x1A000004)},  // length changed
        {W(1), W(0x1A000000), W(0), W(0), W(6), W(0x1A000004)},  // pid changed
    };
    for (const auto& row : tamperedRows) {
        SCOPED_TRACE(::testing::PrintToString(row));
        Bytes in(row);
        // The version-26 routine logs why; the version-27 routine fails silently.
        xdrmem_create(&xdrs, reinterpret_cast<char*>(in.data()), in.size(), XDR_DECODE);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(xdr_ZORHeader(&xdrs, &back));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        xdrmem_create(&xdrs, reinterpret_cast<char*>(in.data()), in.size(), XDR_DECODE);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(xdr_VAKHeader(&xdrs, &back));
        const std::string logged = ::testing::internal::GetCapturedStderr();
        if (&row == &tamperedRows[0]) {   // later repeats of the line are folded by the log
            EXPECT_NE(logged.find("xdr_VAKHeader: Decode failed. Checksum validation failed."), std::string::npos);
        }
        // Through the reader: -1 with zrerrno 1.
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(write(sv[1], in.data(), in.size()), static_cast<ssize_t>(in.size()));
        char rbuf[hdrBufSize];
        xdrmem_create(&xdrs, rbuf, sizeof(rbuf), XDR_DECODE);
        zrerrno = 0;
        // A null read function makes the reader use the socket itself. The whole header arrives,
        // so the failure is one of decoding, not of reading.
        EXPECT_EQ(readDecodeHdr_(static_cast<uintptr_t>(sv[0]), rbuf, nullptr, &xdrs, &back), -1);
        EXPECT_EQ(zrerrno, ZRE_BAD_XDR);
        close(sv[0]);
        close(sv[1]);
    }
}

struct StrictCase {
    const char* strict;
    const char* secure;
    int want;
};

TEST_F(Header, StrictModeDecision)
{
    // The first key decides whenever it is set, even to an empty string, which is why "" with "y"
    // gives 0; the second counts only when the first is unset. A single y in either case turns the
    // mode on, so "yes" gives 0.
    const StrictCase cases[] = {
        {"Y", nullptr, 1},  {"y", "n", 1},       {"n", "y", 0},        {nullptr, nullptr, 0},
        {nullptr, "Y", 1},  {nullptr, "no", 0}, {"yes", nullptr, 0}, {"", "y", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.strict ? c.strict : "(unset)") + "/" + (c.secure ? c.secure : "(unset)"));
        setStrict(c.strict, c.secure);
        EXPECT_EQ(isStrictVak_(), c.want);
        EXPECT_EQ(isStrictZor_(), c.want);
        EXPECT_EQ(hdrSize_(), c.want ? 24 : 16);
    }
}

TEST_F(Header, StrictDecisionsAreKept)
{
    setStrict("y", nullptr);
    EXPECT_EQ(isStrictVak_(), 1);
    EXPECT_EQ(isStrictZor_(), 1);
    // Changes the variable directly, because setStrict would forget the decisions under test.
    setenv("ZOR_STRICT_CHECKING", "n", 1);
    // The version-26 decision and the size are kept for the process.
    EXPECT_EQ(isStrictVak_(), 1);
    EXPECT_EQ(hdrSize_(), 24);
    // The version-27 decision is taken again only once the debug classes change.
    EXPECT_EQ(isStrictZor_(), 1);
    zrDebugClass = LC_TRACE;
    EXPECT_EQ(isStrictZor_(), 0);
}

// Once the configuration is read, its table decides, not the environment.
TEST_F(Header, ConfigurationTableWinsOverEnvironment)
{
    setenv("ZOR_ENVDIR", ZOR_SOURCE_DIR "/tests/fixtures/confenv-no-vak", 1);
    // Reading the configuration comes first, as it is what makes the table take over from the
    // environment.
    ASSERT_EQ(initenv_(nullptr, nullptr), 0) << zrerrno;
    std::free(confEnvParams[ZOR_STRICT_CHECKING].value);
    confEnvParams[ZOR_STRICT_CHECKING].value = strdup("Y");
    // The variable now says no and the table yes, and the reset inside setStrict forces a new
    // decision, so a 1 can only come from the table.
    setStrict("n", nullptr);
    EXPECT_EQ(isStrictVak_(), 1);
}

TEST_F(Header, ReaderWaitsForAHeaderSentInTwoPieces)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const Bytes in = {W(0x00320007), W(0x1B000000), W(12), W(0)};
    // Five bytes end inside the second word, so one read can't complete the header. The thread
    // sends the other 11 after 50 ms, and the reader must keep asking until it has 16.
    ASSERT_EQ(write(sv[1], in.data(), 5), 5);
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(write(sv[1], in.data() + 5, in.size() - 5), static_cast<ssize_t>(in.size() - 5));
    });
    char buf[hdrBufSize];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof(buf), XDR_DECODE);
    VAKHeader hdr{};
    EXPECT_EQ(readDecodeHdr_(static_cast<uintptr_t>(sv[0]), buf, nullptr, &xdrs, &hdr), 0);
    late.join();
    EXPECT_EQ(hdr.opCode, 50);
    EXPECT_EQ(hdr.refCode, 7);
    EXPECT_EQ(hdr.version, 27);
    EXPECT_EQ(hdr.length, 12u);

    // A peer that closes after part of a header: -2 with zrerrno 2, nothing decoded.
    ASSERT_EQ(write(sv[1], in.data(), 10), 10);
    close(sv[1]);
    xdrmem_create(&xdrs, buf, sizeof(buf), XDR_DECODE);
    VAKHeader untouched{};
    untouched.opCode = 77;
    EXPECT_EQ(readDecodeHdr_(static_cast<uintptr_t>(sv[0]), buf, nullptr, &xdrs, &untouched), -2);
    EXPECT_EQ(zrerrno, ZRE_MSG_SYS);
    EXPECT_EQ(untouched.opCode, 77);
    close(sv[0]);
}

// A reader that hands out at most three bytes per call from a fixed block.
struct Trickle {
    const uint8_t* data;
    int size;
    int pos;
    int calls;
};
Trickle trickle;
// Hands out the smallest of what is asked, three bytes and what is left, so it never overfills the
// caller's buffer and returns 0 once the block is used up. Its state is global because the
// callback receives no context pointer.
int trickleRead(uintptr_t, char* buf, int count)
{
    trickle.calls++;
    const int n = std::min({count, 3, trickle.size - trickle.pos});
    memcpy(buf, trickle.data + trickle.pos, static_cast<size_t>(n));
    trickle.pos += n;
    return n;
}

TEST_F(Header, ReaderLoopsOverTheCallersShortReads)
{
    const Bytes in = {W(0x00010002), W(0x1A000000), W(0), W(0), W(0xDEAD)};
    trickle = {in.data(), static_cast<int>(in.size()), 0, 0};
    char buf[hdrBufSize];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof(buf), XDR_DECODE);
    VAKHeader hdr{};
    EXPECT_EQ(readDecodeHdr_(0, buf, trickleRead, &xdrs, &hdr), 0);
    EXPECT_EQ(trickle.pos, 16);   // exactly the header, never the next bytes
    // Sixteen bytes in threes take five full calls and a last one for 1 byte: 3 + 3 + 3 + 3 + 3 +
    // 1. The reader must ask for the remainder only, or the last call would run into the fifth
    // word.
    EXPECT_EQ(trickle.calls, 6);
    EXPECT_EQ(hdr.refCode, 2);
}

// A frame around one int.
TEST_F(Header, LengthPrefixedElement)
{
    int32_t v = 0x0A0B0C0D;
    char buf[64];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof(buf), XDR_ENCODE);
    ASSERT_TRUE(xdr_lenPrefixedElem(&xdrs, &v, nullptr, xdr_int));
    EXPECT_EQ(Bytes(buf, buf + xdr_getpos(&xdrs)), Bytes({W(8), W(0x0A0B0C0D)}));

    struct FrameCase {
        const char* name;
        Bytes in;
        bool ok;
        u_int endPos;
    };
    // A length counts its own word, so 8 is the frame of one int. A length of 16 also covers two
    // unknown words, and decoding must end at byte 16, where the next int is 6. A length of 4
    // leaves no room for an element, and 20 exceeds the 12 bytes present.
    const FrameCase cases[] = {
        {"exact", {W(8), W(5), W(6)}, true, 8},
        {"unknown fields skipped", {W(16), W(5), W(0xEE), W(0xEE), W(6)}, true, 16},
        {"length below its own word", {W(3), W(5), W(6)}, false, 0},
        {"length beyond the stream", {W(20), W(5), W(6)}, false, 0},
        {"element larger than its frame", {W(4), W(5), W(6)}, false, 0},
        {"negative length", {W(-8), W(5), W(6)}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in(c.in);
        xdrmem_create(&xdrs, reinterpret_cast<char*>(in.data()), in.size(), XDR_DECODE);
        int32_t got = 0;
        ASSERT_EQ(xdr_lenPrefixedElem(&xdrs, &got, nullptr, xdr_int), c.ok ? TRUE : FALSE);
        if (c.ok) {
            EXPECT_EQ(got, 5);
            EXPECT_EQ(xdr_getpos(&xdrs), c.endPos);
            int32_t next = 0;
            EXPECT_TRUE(xdr_int(&xdrs, &next));
            EXPECT_EQ(next, 6);
        }
    }
}

// Element routine with a fourth argument, showing that the frame function passes on both the
// header and the caller's extra pointer.
bool_t withExtra(XDR* xdrs, int32_t* v, VAKHeader* hdr, int32_t* extra)
{
    EXPECT_EQ(hdr->opCode, 9);
    return xdr_int(xdrs, v) && xdr_int(xdrs, extra);
}

TEST_F(Header, LengthPrefixedElementPassesHeaderAndExtra)
{
    VAKHeader hdr{};
    hdr.opCode = 9;
    int32_t v = 1, extra = 2;
    char buf[64];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof(buf), XDR_ENCODE);
    ASSERT_TRUE(xdr_lenPrefixedElem(&xdrs, &v, &hdr, withExtra, &extra));
    EXPECT_EQ(Bytes(buf, buf + xdr_getpos(&xdrs)), Bytes({W(12), W(1), W(2)}));
}

// A frame whose element decodes but overruns it releases what the element took.
TEST_F(Header, OverrunElementIsReleased)
{
    // The frame length of 4 covers just its own word, while the string takes 4 length bytes, 5
    // letters and 3 of padding. It can be decoded from the stream but lies outside its frame.
    Bytes in = {W(4), W(5), 'a', 'b', 'c', 'd', 'e', 0, 0, 0};
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char*>(in.data()), in.size(), XDR_DECODE);
    char* s = nullptr;
    EXPECT_FALSE(xdr_lenPrefixedElem(&xdrs, &s, nullptr, xdr_varString));
    EXPECT_EQ(s, nullptr);
}

int readCalls = 0;
int countingRead(uintptr_t, char*, int)
{
    readCalls++;
    return 0;
}

TEST_F(Header, BodyLengthAboveTheBufferIsRefusedBeforeReading)
{
    VAKHeader hdr{};
    hdr.version = 26;
    // One byte more than the buffer holds. The function has no size argument, so the limit comes
    // from the stream set up over the buffer.
    hdr.length = 65;
    char buf[64];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof(buf), XDR_DECODE);
    int32_t body = 0;
    EXPECT_EQ(readDecodeBody_(0, buf, &hdr, countingRead, &xdrs, &body, xdrBodyInt, nullptr), -1);
    EXPECT_EQ(zrerrno, ZRE_PROTOCOL);
    EXPECT_EQ(readCalls, 0);

    hdr.length = 8;
    EXPECT_EQ(readDecodeBody_(0, buf, &hdr, countingRead, &xdrs, &body, xdrBodyInt, nullptr), -2);
    EXPECT_EQ(zrerrno, ZRE_MSG_SYS);
}

// The body must lie within the announced length, though the caller's stream
// reaches further: an announced 0 (or 2) leaves the 4-byte record undecodable,
// whatever stale bytes the buffer holds past it.
TEST_F(Header, BodyIsDecodedWithinTheAnnouncedLengthOnly)
{
    for (uint32_t length : {0u, 2u, 4u}) {
        SCOPED_TRACE(length);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // The first 0 or 2 of these bytes are zeros at most, so decoding past them would pick up
        // the stale byte and yield 9. Only the full four bytes give 7.
        const unsigned char sent[4] = {0, 0, 0, 7};
        ASSERT_EQ(write(sv[1], sent, length), static_cast<ssize_t>(length));
        VAKHeader hdr{};
        hdr.version = 26;
        hdr.length = length;
        char buf[16];
        std::memset(buf, 0, sizeof buf);
        buf[3] = 9; // stale: not part of this message
        XDR xdrs;
        xdrmem_create(&xdrs, buf, sizeof(buf), XDR_DECODE);
        int32_t body = -1;
        const int rc = readDecodeBody_(static_cast<uintptr_t>(sv[0]), buf, &hdr, nullptr, &xdrs, &body, xdrBodyInt,
                                       nullptr);
        if (length == 4) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(body, 7);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(zrerrno, ZRE_BAD_XDR);
        }
        close(sv[0]);
        close(sv[1]);
    }
}

TEST_F(Header, SendAndReadAWholeMessage)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    VAKHeader hdr = newHdr(26);
    hdr.opCode = 32;
    hdr.refCode = 3;
    int32_t body = 42;
    char out[64];
    ASSERT_EQ(encodeSendMsg_(static_cast<uintptr_t>(sv[1]), out, sizeof(out), &hdr, &body, nullptr, xdrBodyInt, 0), 0);
    ASSERT_EQ(encodeSendHdr_(static_cast<uintptr_t>(sv[1]), &hdr, nullptr), 0);
    char tiny[8];
    EXPECT_EQ(encodeSendMsg_(static_cast<uintptr_t>(sv[1]), tiny, sizeof(tiny), &hdr, &body, nullptr, xdrBodyInt, 0), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_XDR);

    char hbuf[hdrBufSize];
    XDR hx;
    xdrmem_create(&hx, hbuf, sizeof(hbuf), XDR_DECODE);
    VAKHeader in{};
    ASSERT_EQ(readDecodeHdr_(static_cast<uintptr_t>(sv[0]), hbuf, nullptr, &hx, &in), 0);
    EXPECT_EQ(in.opCode, 32);
    ASSERT_EQ(in.length, 4u);
    char bbuf[16];
    XDR bx;
    // The body has its own buffer and stream, and the length just decoded tells how many bytes to
    // take. It must be read before the second header, which sits right behind it in the socket.
    xdrmem_create(&bx, bbuf, sizeof(bbuf), XDR_DECODE);
    int32_t got = 0;
    ASSERT_EQ(readDecodeBody_(static_cast<uintptr_t>(sv[0]), bbuf, &in, nullptr, &bx, &got, xdrBodyInt, nullptr), 0);
    EXPECT_EQ(got, 42);
    xdrmem_create(&hx, hbuf, sizeof(hbuf), XDR_DECODE);
    ASSERT_EQ(readDecodeHdr_(static_cast<uintptr_t>(sv[0]), hbuf, nullptr, &hx, &in), 0);
    // The lone header announces no body, although the same record served a 4-byte body just
    // before.
    EXPECT_EQ(in.length, 0u);

    // hdrToBuf_ gives the same bytes as the encoder.
    char hb[hdrBufSize];
    hdr.length = 0;
    ASSERT_EQ(hdrToBuf_(hb, &hdr), 1);
    EXPECT_EQ(Bytes(hb, hb + 16), Bytes({W(0x00200003), W(0x1A000000), W(0), W(0)}));

    // A closed peer makes the write short.
    close(sv[0]);
    EXPECT_EQ(encodeSendHdr_(static_cast<uintptr_t>(sv[1]), &hdr, nullptr), -2);
    EXPECT_EQ(zrerrno, ZRE_MSG_SYS);
    close(sv[1]);
}

}  // namespace

// Both request header flavours start cleared but for the caller's operation code,
// with their version and the calling process's id.
TEST(Headers, VersionPidAndZeroFields)
{
    struct {
        const char* name;
        VAKHeader* (*init)(VAKHeader*);
        uint8_t fill;
        int16_t opCode;
        uint8_t version;
    } cases[] = {{"request", initReqHdr_, 0xa5, 19, 26}, {"command", initCmdHdr_, 0x5a, 3, 27}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VAKHeader hdr;
        // The junk makes a field that was left alone show up. The operation code is set after the
        // fill, because it is the one value the functions must keep.
        std::memset(&hdr, c.fill, sizeof hdr);
        hdr.opCode = c.opCode;
        EXPECT_EQ(c.init(&hdr), &hdr);
        EXPECT_EQ(hdr.opCode, c.opCode);
        EXPECT_EQ(hdr.version, c.version);
        EXPECT_EQ(hdr.refCode, 0);
        EXPECT_EQ(hdr.reserved0, 0);
        EXPECT_EQ(hdr.reserved1, 0);
        EXPECT_EQ(hdr.length, 0u);
        EXPECT_EQ(hdr.flags, 0u);
        EXPECT_EQ(hdr.pid, static_cast<uint32_t>(getpid()));
        EXPECT_EQ(hdr.checksum, 0u);
        EXPECT_EQ(c.init(nullptr), nullptr);
    }
}
