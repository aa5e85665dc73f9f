/*
 * Checks the conversions between socket addresses and their text in both directions, for IPv4 and
 * IPv6. Small builders make the address records, and a shared helper turns a record into text or
 * into an error marker, so the table tests compare plain strings. The parsing tests use the same
 * helper to print what was parsed, and therefore depend on the formatting direction being right.
 * Separate tests pin down the error codes and the sizes reported when a buffer or record is too
 * short.
 */
#include "win/winsock_addr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "win/lasterror.h"

namespace {

// Takes the port in host order and stores it in network order, as the socket structures require.
sockaddr_in v4(const char* addr, uint16_t port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sin.sin_addr);
    return sin;
}

// Like v4, but with a scope id, which stays in host order; 0 stands for no scope.
sockaddr_in6 v6(const char* addr, uint16_t port, uint32_t scope)
{
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    sin6.sin6_scope_id = scope;
    inet_pton(AF_INET6, addr, &sin6.sin6_addr);
    return sin6;
}

// Failure comes back as text, so a mismatch in a table row prints the error code beside the wanted
// string.
std::string toText(sockaddr* sa, win::DWORD len)
{
    char buf[128];
    win::DWORD size = sizeof buf;
    if (win::WSAAddressToStringA(sa, len, nullptr, buf, &size) != 0)
        return "<error " + std::to_string(win::WSAGetLastError()) + ">";
    // On success the size is the length with the NUL counted.
    EXPECT_EQ(size, std::strlen(buf) + 1);
    return buf;
}

TEST(WSAAddressToString, WindowsTextForms) {
    struct Row { const char* addr; uint16_t port; uint32_t scope; bool six; const char* want; };
    // A port or scope of 0 is left out of the text. Brackets appear only together with a port,
    // where they keep the port apart from the colons of an IPv6 address. The last row has the
    // longest possible groups, scope and port.
    const Row rows[] = {
        {"10.0.0.1", 0, 0, false, "10.0.0.1"},
        {"10.0.0.1", 80, 0, false, "10.0.0.1:80"},
        {"255.255.255.255", 65535, 0, false, "255.255.255.255:65535"},
        {"fe80::1", 0, 0, true, "fe80::1"},
        {"fe80::1", 80, 0, true, "[fe80::1]:80"},
        {"fe80::1", 0, 3, true, "fe80::1%3"},
        {"fe80::1", 80, 3, true, "[fe80::1%3]:80"},
        {"::ffff:10.1.2.3", 0, 0, true, "::ffff:10.1.2.3"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, 4294967295u, true,
         "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295]:65535"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.want);
        if (r.six) {
            sockaddr_in6 a = v6(r.addr, r.port, r.scope);
            EXPECT_EQ(toText(reinterpret_cast<sockaddr*>(&a), sizeof a), r.want);
        } else {
            sockaddr_in a = v4(r.addr, r.port);
            EXPECT_EQ(toText(reinterpret_cast<sockaddr*>(&a), sizeof a), r.want);
        }
    }
}

TEST(WSAAddressToString, ShortBufferGivesFaultAndNeededLength) {
    sockaddr_in a = v4("10.0.0.1", 80);  // "10.0.0.1:80", 12 bytes with the NUL
    char buf[12];
    // One byte less than needed, to hit the exact boundary.
    win::DWORD size = 11;
    // The fill lets the check on buf[0] show that a failed call does not leave a partial text.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(win::WSAAddressToStringA(reinterpret_cast<sockaddr*>(&a), sizeof a, nullptr, buf, &size),
              win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), 10014);
    // The needed length replaces the caller's size, so a caller can allocate that much and call
    // again, as done next.
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(buf[0], 'x');
    size = 12;
    ASSERT_EQ(win::WSAAddressToStringA(reinterpret_cast<sockaddr*>(&a), sizeof a, nullptr, buf, &size), 0);
    EXPECT_STREQ(buf, "10.0.0.1:80");
}

TEST(WSAAddressToString, RefusesShortRecordsAndOtherFamilies) {
    char buf[64];
    win::DWORD size = sizeof buf;
    sockaddr_in6 a6 = v6("::1", 0, 0);
    // 16 bytes would do for an IPv4 record but fall short of the 28 of sockaddr_in6, so the length
    // is judged by the family.
    EXPECT_EQ(win::WSAAddressToStringA(reinterpret_cast<sockaddr*>(&a6), 16, nullptr, buf, &size),
              win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), 10014);
    sockaddr_in a4 = v4("10.0.0.1", 0);
    // Only the family is changed; the rest is still a valid IPv4 record, so the refusal comes from
    // the family alone.
    a4.sin_family = AF_UNIX;
    EXPECT_EQ(win::WSAAddressToStringA(reinterpret_cast<sockaddr*>(&a4), sizeof a4, nullptr, buf, &size),
              win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), 10022);
}

TEST(WSAStringToAddress, TextsOfEachFamily) {
    // want: the address's text back through WSAAddressToStringA, or null when refused.
    struct Row { const char* text; int family; const char* want; };
    // IPv4 parts follow the old inet_aton rules: in 10.1 the last part fills the remaining 24
    // bits, 0x0a and 012 are 10 in hex and octal, and 167772161 is 10 * 2^24 + 1. 08 is refused
    // since 8 is no octal digit. Without brackets the 80 in fe80::1:80 is the last group of the
    // address and not a port.
    const Row rows[] = {
        {"10.0.0.1", AF_INET, "10.0.0.1"},
        {"10.0.0.1:80", AF_INET, "10.0.0.1:80"},
        {"10.1", AF_INET, "10.0.0.1"},
        {"0x0a.0.0.1", AF_INET, "10.0.0.1"},
        {"012.0.0.1", AF_INET, "10.0.0.1"},
        {"167772161", AF_INET, "10.0.0.1"},
        {"10.0.0.256", AF_INET, nullptr},
        {"10.0.0.1:65536", AF_INET, nullptr},
        {"10.0.0.1:", AF_INET, nullptr},
        {"10.0.0.1 ", AF_INET, nullptr},
        {"1.2.3.4.5", AF_INET, nullptr},
        {"08.0.0.1", AF_INET, nullptr},
        {"node1", AF_INET, nullptr},
        {"", AF_INET, nullptr},
        {"fe80::1", AF_INET, nullptr},
        {"fe80::1", AF_INET6, "fe80::1"},
        {"fe80::1%3", AF_INET6, "fe80::1%3"},
        {"[fe80::1]", AF_INET6, "fe80::1"},
        {"[fe80::1]:80", AF_INET6, "[fe80::1]:80"},
        {"[fe80::1%3]:80", AF_INET6, "[fe80::1%3]:80"},
        {"::ffff:10.1.2.3", AF_INET6, "::ffff:10.1.2.3"},
        {"fe80::1:80", AF_INET6, "fe80::1:80"},
        {"[fe80::1", AF_INET6, nullptr},
        {"[fe80::1]x", AF_INET6, nullptr},
        {"[fe80::1]:", AF_INET6, nullptr},
        {"fe80::1%", AF_INET6, nullptr},
        {"fe80::1%x", AF_INET6, nullptr},
        {"[]:80", AF_INET6, nullptr},
        {"10.0.0.1", AF_INET6, nullptr},
        {"10.0.0.1", AF_UNIX, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        sockaddr_storage ss;
        // Filled with a nonzero pattern so that a port or scope the call forgot to set would show
        // up in the text compared below.
        std::memset(&ss, 0x5a, sizeof ss);
        int len = sizeof ss;
        int rc = win::WSAStringToAddressA(const_cast<char*>(r.text), r.family, nullptr,
                                          reinterpret_cast<sockaddr*>(&ss), &len);
        if (r.want == nullptr) {
            EXPECT_EQ(rc, win::SOCKET_ERROR);
            EXPECT_EQ(win::WSAGetLastError(), 10022);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(ss.ss_family, r.family);
        // The length is cut down from the whole storage to the size of the family's own record, 16
        // bytes for IPv4 and 28 for IPv6.
        EXPECT_EQ(len, r.family == AF_INET ? 16 : 28);
        // Comparing the text of the result checks address, port and scope in one step.
        EXPECT_EQ(toText(reinterpret_cast<sockaddr*>(&ss), static_cast<win::DWORD>(len)), r.want);
    }
}

TEST(WSAStringToAddress, ShortAreaGivesFaultAndNeededSize) {
    sockaddr_storage ss{};
    // One byte short of an IPv6 record; further down, 15 is one short of an IPv4 record. Both
    // calls put the needed size in len.
    int len = 27;
    EXPECT_EQ(win::WSAStringToAddressA(const_cast<char*>("::1"), AF_INET6, nullptr,
                                       reinterpret_cast<sockaddr*>(&ss), &len),
              win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), 10014);
    EXPECT_EQ(len, 28);
    len = 15;
    EXPECT_EQ(win::WSAStringToAddressA(const_cast<char*>("10.0.0.1"), AF_INET, nullptr,
                                       reinterpret_cast<sockaddr*>(&ss), &len),
              win::SOCKET_ERROR);
    EXPECT_EQ(len, 16);
}

} // namespace
