/*
 * Tests the socket address helpers: conversion to and from text, comparison, special and mapped
 * addresses, ports, address look-up and the probes for IPv4 and IPv6. Most tests walk a table of
 * rows, build each input with Addr through the system's inet_pton, and read results back as text,
 * so the expected values stay legible. The IPv6 switch, the forced probe answers and the probe
 * look-up hold for the whole process. Tests that depend on them therefore set them first instead
 * of relying on the test before.
 */
#include "naming/sockaddr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// One socket address of either family, built from numeric text.
struct Addr {
    // Large and aligned enough for either family, and zeroed, so fields that the constructor does
    // not set are 0.
    sockaddr_storage ss{};
    // A colon in the text selects IPv6, so the port is passed separately and never inside the
    // text. Port and scope are in host order, and the scope is ignored for IPv4. EXPECT is used
    // because the fatal ASSERT forms cannot be used in a constructor.
    Addr(const char* text, uint16_t port = 0, uint32_t scope = 0)
    {
        if (std::strchr(text, ':') != nullptr) {
            auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
            s->sin6_family = AF_INET6;
            s->sin6_port = htons(port);
            s->sin6_scope_id = scope;
            EXPECT_EQ(inet_pton(AF_INET6, text, &s->sin6_addr), 1) << text;
        } else {
            auto* s = reinterpret_cast<sockaddr_in*>(&ss);
            s->sin_family = AF_INET;
            s->sin_port = htons(port);
            EXPECT_EQ(inet_pton(AF_INET, text, &s->sin_addr), 1) << text;
        }
    }
    // Points into this object, so it is valid only as long as the Addr lives.
    sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
};

// Renders with the port, which sockaddr_ntop leaves out when it is 0. A null result becomes a
// marker text, since a std::string must not be built from null.
std::string text(const sockaddr* sa)
{
    char buf[128];
    const char* t = sockaddr_ntop(sa, buf, sizeof buf, 1);
    return t != nullptr ? t : "<null>";
}

TEST(SockaddrNtop, WithAndWithoutPortAndBufferSizes) {
    struct Row { const char* addr; uint16_t port; uint32_t scope; int withPort; int size; const char* want; };
    // The size limit follows the bracketed form with port, even when the port is then dropped. For
    // the longest address that is 39 characters, 11 for the scope, 2 brackets and 6 for the port:
    // 58 plus the null. So 58 bytes are refused and 59 accepted, although the text returned
    // without the port has just 50 characters.
    const Row rows[] = {
        {"10.0.0.1", 80, 0, 1, 64, "10.0.0.1:80"},
        {"10.0.0.1", 0, 0, 1, 64, "10.0.0.1"},
        {"10.0.0.1", 80, 0, 0, 64, "10.0.0.1"},
        // The system text "10.0.0.1:80" needs 12 bytes: an 11-byte buffer is refused
        // whether the port is wanted or not; without a port the address fits.
        {"10.0.0.1", 80, 0, 1, 11, nullptr},
        {"10.0.0.1", 80, 0, 0, 11, nullptr},
        {"10.0.0.1", 0, 0, 1, 11, "10.0.0.1"},
        {"10.0.0.1", 80, 0, 1, 12, "10.0.0.1:80"},
        {"10.0.0.1", 0, 0, 1, 8, nullptr},
        {"10.0.0.1", 0, 0, 1, 9, "10.0.0.1"},
        {"fe80::1", 80, 0, 1, 64, "fe80::1:80"},
        {"fe80::1", 80, 0, 0, 64, "fe80::1"},
        {"fe80::1", 0, 3, 1, 64, "fe80::1%3"},
        {"fe80::1", 80, 3, 1, 64, "fe80::1%3:80"},
        {"::ffff:10.1.2.3", 0, 0, 1, 64, "::ffff:10.1.2.3"},
        // The longest IPv6 form with scope and port is longer than 46 characters.
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, 4294967295u, 1, 128,
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295:65535"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, 4294967295u, 1, 58, nullptr},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, 4294967295u, 0, 59,
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.addr) + " port " + std::to_string(r.port) + " size " +
                     std::to_string(r.size) + " withPort " + std::to_string(r.withPort));
        Addr a(r.addr, r.port, r.scope);
        char buf[128];
        // The claimed size must not exceed the real buffer, or a row with a wrong number would let
        // the call write past it.
        ASSERT_LE(r.size, static_cast<int>(sizeof buf));
        const char* got = sockaddr_ntop(a.sa(), buf, r.size, r.withPort);
        if (r.want == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, r.want);
        }
    }
}

TEST(SockaddrNtop, RefusesBadArguments) {
    Addr a("10.0.0.1");
    char buf[32];
    EXPECT_EQ(sockaddr_ntop(nullptr, buf, sizeof buf, 1), nullptr);
    EXPECT_EQ(sockaddr_ntop(a.sa(), nullptr, sizeof buf, 1), nullptr);
    EXPECT_EQ(sockaddr_ntop(a.sa(), buf, 0, 1), nullptr);
    // The family asked for must agree with the family of the address; here IPv6 is requested for
    // an IPv4 address.
    EXPECT_EQ(addrToNumericText_(AF_INET6, a.sa(), buf, sizeof buf), nullptr);
    a.ss.ss_family = AF_UNIX;
    EXPECT_EQ(sockaddr_ntop(a.sa(), buf, sizeof buf, 1), nullptr);
}

TEST(SockaddrPton, IPv6TextFollowsTheSwitch) {
    struct Row { const char* text; int ipv6; int rc; int family; const char* back; };
    // With the switch off, IPv6 text is refused while IPv4 text still works. Brackets are accepted
    // on input but do not come back: "[fe80::1]:80" returns as "fe80::1:80". A host name is
    // refused, not resolved.
    const Row rows[] = {
        {"10.1.2.3", 0, 0, AF_INET, "10.1.2.3"},
        {"10.1.2.3:8080", 0, 0, AF_INET, "10.1.2.3:8080"},
        {"fe80::1", 0, -1, 0, nullptr},
        {"fe80::1", 1, 0, AF_INET6, "fe80::1"},
        {"[fe80::1]:80", 1, 0, AF_INET6, "fe80::1:80"},
        {"fe80::1%2", 1, 0, AF_INET6, "fe80::1%2"},
        {"node1", 1, -1, 0, nullptr},
        {"", 1, -1, 0, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.text) + " ipv6 " + std::to_string(r.ipv6));
        // Set for each row, because the switch keeps its value between calls.
        setIPv6Enabled_(r.ipv6);
        sockaddr_storage ss{};
        ASSERT_EQ(sockaddr_pton(reinterpret_cast<sockaddr*>(&ss), r.text), r.rc);
        if (r.rc == 0) {
            EXPECT_EQ(ss.ss_family, r.family);
            EXPECT_EQ(text(reinterpret_cast<sockaddr*>(&ss)), r.back);
        }
    }
    sockaddr_storage ss{};
    EXPECT_EQ(sockaddr_pton(nullptr, "10.1.2.3"), -1);
    EXPECT_EQ(sockaddr_pton(reinterpret_cast<sockaddr*>(&ss), nullptr), -1);
    EXPECT_EQ(isIPv4Text_("10.1.2.3"), 1);
    EXPECT_EQ(isIPv4Text_("fe80::1"), 0);
    EXPECT_EQ(isIPv6Text_("fe80::1"), 1);
    EXPECT_EQ(isIPv6Text_("10.1.2.3"), 0);
}

// IPv4 texts on both sides of the plain dotted quad: leading zeros read as octal,
// hex parts, fewer parts, a port, and texts that are no address. The whole
// 16-byte address is written (family, port, address, zeros), nothing behind it,
// and errno stays as it was either way.
TEST(SockaddrPton, IPv4TextFormsAndTheirAddresses) {
    struct Row { const char* text; int rc; uint32_t addr; uint16_t port; };
    const Row rows[] = {
        {"1.2.3.4", 0, 0x01020304, 0},
        {"0.0.0.0", 0, 0, 0},
        {"255.255.255.255", 0, 0xffffffff, 0},
        {"10.200.30.4", 0, 0x0ac81e04, 0},
        {"01.2.3.4", 0, 0x01020304, 0},
        {"010.0.0.1", 0, 0x08000001, 0},
        {"1.2.3.0255", 0, 0x010203ad, 0},
        {"0x7f.0.0.1", 0, 0x7f000001, 0},
        {"1.2.3", 0, 0x01020003, 0},
        {"4294967295", 0, 0xffffffff, 0},
        {"1.2.3.4:80", 0, 0x01020304, 80},
        {"08.0.0.1", -1, 0, 0},
        {"256.1.1.1", -1, 0, 0},
        {"1.2.3.256", -1, 0, 0},
        {"1234.1.1.1", -1, 0, 0},
        {"1.2.3.4 ", -1, 0, 0},
        {" 1.2.3.4", -1, 0, 0},
        {"1.2.3.4.", -1, 0, 0},
        {"1.2.3.4.5", -1, 0, 0},
        {"1..2.3", -1, 0, 0},
        {"1.2.3.4x", -1, 0, 0},
    };
    setIPv6Enabled_(1);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        sockaddr_storage ss;
        // Both blocks start with the same filler. After a refusal they must still be equal, which
        // shows that nothing was written. After a success only the first 16 bytes of the expected
        // block differ from the filler, so a write beyond them is caught.
        std::memset(&ss, 0xa5, sizeof ss);
        sockaddr_storage want;
        std::memset(&want, 0xa5, sizeof want);
        if (r.rc == 0) {
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(r.port);
            sin.sin_addr.s_addr = htonl(r.addr);
            std::memcpy(&want, &sin, sizeof sin);
        }
        // An arbitrary value that must survive the call, whether it succeeds or fails.
        errno = 4321;
        EXPECT_EQ(sockaddr_pton(reinterpret_cast<sockaddr*>(&ss), r.text), r.rc);
        EXPECT_EQ(errno, 4321);
        EXPECT_EQ(std::memcmp(&ss, &want, sizeof ss), 0);
    }
}

// The contract differs from sockaddr_pton in two ways: success is 1 instead of 0, and a failure
// does change errno.
TEST(SockaddrNumericText, FailureLeavesTheSocketErrorInErrno) {
    sockaddr_storage ss{};
    errno = 0;
    EXPECT_EQ(numericTextToAddr_(AF_INET, "not-an-address", reinterpret_cast<sockaddr*>(&ss)), -1);
    EXPECT_EQ(errno, 10022);
    EXPECT_EQ(numericTextToAddr_(AF_INET, "10.0.0.1", reinterpret_cast<sockaddr*>(&ss)), 1);
}

TEST(SockaddrCompare, MappedFormEqualsOnlyForCmpaddr46) {
    // The ports differ on purpose, so equality under sockaddr_cmpaddr46 also shows that the port
    // is ignored. The plain sockaddr_cmpaddr does not look inside the mapped form and gives -1 for
    // the two families.
    Addr v4("10.1.2.3", 80), mapped("::ffff:10.1.2.3", 81), other("::ffff:10.1.2.4");
    EXPECT_EQ(sockaddr_cmpaddr46(v4.sa(), mapped.sa()), 0);
    EXPECT_EQ(sockaddr_cmpaddr46(mapped.sa(), v4.sa()), 0);
    EXPECT_EQ(sockaddr_cmpaddr(v4.sa(), mapped.sa()), -1);
    EXPECT_NE(sockaddr_cmpaddr46(v4.sa(), other.sa()), 0);
    EXPECT_EQ(sockaddr_cmpaddr46(nullptr, v4.sa()), -1);

    // Ports, flow and scope are not part of the address comparison.
    Addr a("fe80::1", 1, 5), b("fe80::1", 2, 6), c("fe80::2");
    EXPECT_EQ(sockaddr_cmpaddr(a.sa(), b.sa()), 0);
    // The sign gives an order within one family: fe80::1 sorts before fe80::2, and swapping the
    // arguments swaps the sign.
    EXPECT_LT(sockaddr_cmpaddr(a.sa(), c.sa()), 0);
    EXPECT_GT(sockaddr_cmpaddr(c.sa(), a.sa()), 0);
    // The port comparison tells equal from different but gives no order: port 1 against port 2
    // yields 1. Different families yield -1 before the ports matter.
    EXPECT_EQ(sockaddr_cmpport(a.sa(), b.sa()), 1);
    EXPECT_EQ(sockaddr_cmpport(a.sa(), a.sa()), 0);
    EXPECT_EQ(sockaddr_cmpport(v4.sa(), mapped.sa()), -1);
    EXPECT_EQ(sockaddr_cmpaddr(nullptr, a.sa()), -1);
}

TEST(SockaddrSpecial, LoopbackAndWildcard) {
    struct Row { const char* addr; int kind; int want; };
    const Row rows[] = {
        {"::ffff:127.0.0.1", 1, 1}, {"::", 2, 1}, {"0.0.0.0", 1, 0}, {"0.0.0.0", 2, 1},
        {"127.0.0.1", 1, 1}, {"127.0.0.2", 1, 0}, {"::1", 1, 1}, {"::1", 2, 0},
        {"::ffff:0.0.0.0", 2, 0}, {"10.0.0.1", 1, 0}, {"127.0.0.1", 3, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.addr) + " kind " + std::to_string(r.kind));
        Addr a(r.addr);
        EXPECT_EQ(sockaddr_isspecial(a.sa(), r.kind), r.want);
    }
    EXPECT_EQ(sockaddr_isspecial(nullptr, 1), 0);

    // Port and scope are set to show that sockaddr_setspecial replaces the address alone: fe80::1
    // with scope 4 and port 81 becomes "::1%4:81".
    Addr a4("10.0.0.1", 80), a6("fe80::1", 81, 4);
    ASSERT_EQ(sockaddr_setspecial(a4.sa(), 1), 0);
    EXPECT_EQ(text(a4.sa()), "127.0.0.1:80");
    ASSERT_EQ(sockaddr_setspecial(a4.sa(), 2), 0);
    EXPECT_EQ(text(a4.sa()), "0.0.0.0:80");
    ASSERT_EQ(sockaddr_setspecial(a6.sa(), 1), 0);
    EXPECT_EQ(text(a6.sa()), "::1%4:81");
    ASSERT_EQ(sockaddr_setspecial(a6.sa(), 2), 0);
    EXPECT_EQ(sockaddr_isspecial(a6.sa(), 2), 1);
    EXPECT_EQ(sockaddr_setspecial(a6.sa(), 3), -1);
    EXPECT_EQ(sockaddr_setspecial(nullptr, 1), -1);
    a4.ss.ss_family = AF_UNIX;
    EXPECT_EQ(sockaddr_setspecial(a4.sa(), 1), -1);
}

TEST(SockaddrMapped, ConversionsBothWays) {
    Addr mapped("::ffff:10.1.2.3", 80), loop("::1"), v4("10.1.2.3", 80);
    EXPECT_EQ(text(sockaddr_mappedtov4(mapped.sa())), "10.1.2.3:80");
    // The conversion takes the last four bytes of an IPv6 address without requiring the mapped
    // prefix, so ::1 gives 0.0.0.1. A caller that needs a truly mapped address must check that
    // beforehand.
    EXPECT_EQ(text(sockaddr_mappedtov4(loop.sa())), "0.0.0.1");
    EXPECT_EQ(sockaddr_mappedtov4(v4.sa()), nullptr);
    EXPECT_EQ(text(sockaddr_v4tomapped(v4.sa())), "::ffff:10.1.2.3:80");
    EXPECT_EQ(sockaddr_v4tomapped(mapped.sa()), nullptr);
    // The lengths are those of sockaddr_in and sockaddr_in6, not of the larger storage they sit
    // in, as calls such as bind expect.
    EXPECT_EQ(sockaddr_len(v4.sa()), 16);
    EXPECT_EQ(sockaddr_len(mapped.sa()), 28);
    EXPECT_EQ(sockaddr_len(nullptr), -1);
}

// Ports go in and come out in network order, unconverted, so callers apply htons themselves; the
// text form then shows 80. The error value -1 cannot be mistaken for a port, since ports run from
// 0 to 65535.
TEST(SockaddrPort, PassesNetworkOrderThrough) {
    Addr a4("10.0.0.1"), a6("::1");
    ASSERT_EQ(sockaddr_setport(a4.sa(), htons(80)), 0);
    EXPECT_EQ(sockaddr_getport(a4.sa()), htons(80));
    EXPECT_EQ(text(a4.sa()), "10.0.0.1:80");
    ASSERT_EQ(sockaddr_setport(a6.sa(), htons(443)), 0);
    EXPECT_EQ(sockaddr_getport(a6.sa()), htons(443));
    EXPECT_EQ(sockaddr_setport(a4.sa(), -1), -1);
    EXPECT_EQ(sockaddr_setport(nullptr, 1), -1);
    EXPECT_EQ(sockaddr_getport(nullptr), -1);
    a4.ss.ss_family = AF_UNIX;
    EXPECT_EQ(sockaddr_setport(a4.sa(), 1), -1);
    EXPECT_EQ(sockaddr_getport(a4.sa()), -1);
}

TEST(SockaddrGlobal, OnlyGlobalIPv6Addresses) {
    struct Row { const char* addr; int want; };
    // The refused rows cover unspecified, loopback, multicast, link-local, site-local, mapped and
    // IPv4-compatible addresses, and plain IPv4. The documentation address counts as global, which
    // the probe test below relies on.
    const Row rows[] = {
        {"2001:db8::1", 1}, {"::", 0}, {"::1", 0}, {"ff02::1", 0}, {"fe80::1", 0},
        {"fec0::1", 0}, {"::ffff:10.1.2.3", 0}, {"::10.1.2.3", 0}, {"10.1.2.3", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.addr);
        Addr a(r.addr);
        EXPECT_EQ(isGlobalIPv6Addr_(a.sa()), r.want);
    }
    EXPECT_EQ(isGlobalIPv6Addr_(nullptr), 0);
}

TEST(SockaddrGetaddrinfo, ResultsAndWindowsCodes) {
    setIPv6Enabled_(0);
    addrinfo* res = nullptr;
    // IPv6 is requested while the switch is off, yet the numeric IPv4 address is found and comes
    // back as AF_INET. The port is given in host order here, and -1 in the calls below means none.
    // A successful result must be released with freeaddrinfo.
    ASSERT_EQ(my_getaddrinfo_("127.0.0.1", 80, AI_NUMERICHOST, AF_INET6, SOCK_STREAM, &res), 0);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->ai_family, AF_INET);
    EXPECT_EQ(text(res->ai_addr), "127.0.0.1:80");
    freeaddrinfo(res);
    // With the switch off, IPv6 is never asked for.
    res = nullptr;
    EXPECT_NE(my_getaddrinfo_("::1", -1, AI_NUMERICHOST, AF_INET6, SOCK_STREAM, &res), 0);
    EXPECT_EQ(res, nullptr);
    setIPv6Enabled_(1);
    ASSERT_EQ(my_getaddrinfo_("::1", -1, AI_NUMERICHOST, AF_INET6, SOCK_STREAM, &res), 0);
    EXPECT_EQ(res->ai_family, AF_INET6);
    EXPECT_EQ(text(res->ai_addr), "::1");
    freeaddrinfo(res);
    // A name that is no number, looked up as numeric: "no such host".
    res = nullptr;
    EXPECT_EQ(my_getaddrinfo_("node1.invalid", -1, AI_NUMERICHOST, AF_UNSPEC, 0, &res), 11001);
    EXPECT_EQ(res, nullptr);
}

TEST(SockaddrProbes, ForcedAnswersAndTheIPv6Switch) {
    // The arguments are the forced answers for IPv4 and IPv6; -1 forces nothing and lets the real
    // probe run.
    setIPProbesForTest_(0, 1);
    EXPECT_EQ(isIPv4Available_(), 0);
    // The switch has the last word: IPv6 is reported as missing although its probe is forced to 1.
    setIPv6Enabled_(0);
    EXPECT_EQ(isIPv6Available_(), 0);
    setIPv6Enabled_(1);
    EXPECT_EQ(isIPv6Available_(), 1);
    setIPProbesForTest_(-1, 0);
    EXPECT_EQ(isIPv6Available_(), 0);
    EXPECT_EQ(isIPv4Available_(), 1);  // this machine makes IPv4 sockets
}

// Shared by the two replacement look-ups below, so it must be zeroed before each part of the test
// that counts.
int probeCalls = 0;

// Succeeds with a real address list, which takes the probe past the look-up to the point where
// binding fails. AI_NUMERICHOST keeps the name service out of it, so the test needs no network.
int unbindableGlobal(const char*, addrinfo** res)
{
    ++probeCalls;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    // A documentation address: global, but no interface of this host holds it.
    return getaddrinfo("2001:db8::1", nullptr, &hints, res);
}

// The other way to fail: the look-up itself gives an error and leaves no list to release.
int failingLookup(const char*, addrinfo** res)
{
    ++probeCalls;
    *res = nullptr;
    return EAI_NONAME;
}

TEST(SockaddrProbes, IPv6ProbeWithNothingBindableRunsOnce) {
    setIPv6Enabled_(1);
    setIPv6ProbeLookup_(unbindableGlobal);
    // Forgets the stored answers so that the next question runs the probe. Without the same call
    // in the second half, the 0 from the first half would be returned and the new look-up never
    // called, leaving the count at 0 instead of 1.
    setIPProbesForTest_(-1, -1);
    probeCalls = 0;
    EXPECT_EQ(isIPv6Available_(), 0);
    // Asked twice on purpose: a negative answer must be remembered like a positive one, so the
    // count stays at 1.
    EXPECT_EQ(isIPv6Available_(), 0);
    EXPECT_EQ(probeCalls, 1);

    setIPv6ProbeLookup_(failingLookup);
    setIPProbesForTest_(-1, -1);
    probeCalls = 0;
    EXPECT_EQ(isIPv6Available_(), 0);
    EXPECT_EQ(isIPv6Available_(), 0);
    EXPECT_EQ(probeCalls, 1);
    // Takes the replacement out again, since it would otherwise stay in place for probes that
    // later tests start.
    setIPv6ProbeLookup_(nullptr);
}

} // namespace
