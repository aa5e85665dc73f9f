/*
 * Table-driven checks of three text helpers: the port read from "host:port" text with a service id
 * added, a host name cut at its first dot, and an IPv4 socket address printed with its port. The
 * port table runs with captureLog installed as the log callback, so a row can compare the returned
 * number and also the message left in the shared vector.
 */
#include "naming/hosttext.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "base/log/syslog.h"

namespace {

std::vector<std::pair<int, std::string>> logged;

int captureLog(int level, const char* fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    logged.emplace_back(level, buf);
    return 0;
}

TEST(Getportbyhost, PortPlusServiceId) {
    setHostTextLog_(captureLog);
    struct Row { const char* text; unsigned id; int want; const char* log; };
    // The first colon starts the port, and ids up to 3 are added to it: 80 with id 3 gives 83,
    // while id 4 gives the bare 80 and an error line. Without a colon the result is -1 and even a
    // bad id logs nothing.
    const Row rows[] = {
        {"host:80", 0, 80, nullptr},
        {"host:80", 1, 81, nullptr},
        {"host:80", 3, 83, nullptr},
        {"host", 1, -1, nullptr},
        {"host:x", 0, 0, nullptr},
        {"host:", 2, 2, nullptr},
        {"a:1:2", 0, 1, nullptr},
        {"host: -5", 0, -5, nullptr},
        {"host:99999999999999999999", 1, 2147483647, nullptr},
        {"host:80", 4, 80, "Getportbyhost_(): Invalid service ID 4"},
        {"host:80", static_cast<unsigned>(-1), 80, "Getportbyhost_(): Invalid service ID -1"},
        {"host", 4, -1, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.text) + " id " + std::to_string(r.id));
        logged.clear();
        EXPECT_EQ(Getportbyhost_(r.text, r.id), r.want);
        if (r.log == nullptr) {
            EXPECT_TRUE(logged.empty());
        } else {
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0].first, LOG_ERR);
            EXPECT_EQ(logged[0].second, r.log);
        }
    }
    EXPECT_EQ(Getportbyhost_(nullptr, 0), -1);
    setHostTextLog_(nullptr);
}

TEST(CutAtFirstDot, EndsTheNameAtItsFirstDot) {
    struct Row { const char* in; const char* want; };
    const Row rows[] = {
        {"node1.example.com", "node1"}, {"node1", "node1"}, {".a", ""}, {"", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        std::string s = r.in;
        // The cut is made in place, so the helper gets a writable copy; c_str() then reads up to
        // the new end while size() keeps the old length.
        cutAtFirstDot_(s.data());
        EXPECT_STREQ(s.c_str(), r.want);
    }
    cutAtFirstDot_(nullptr);
}

TEST(SockAddrToStr, AddressAndHostOrderPort) {
    struct Row { const char* addr; uint16_t port; const char* want; };
    const Row rows[] = {
        {"10.1.2.3", 80, "10.1.2.3:80"},
        {"255.255.255.255", 65535, "255.255.255.255:65535"},
        {"0.0.0.0", 0, "0.0.0.0:0"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.want);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(r.port);
        inet_pton(AF_INET, r.addr, &sin.sin_addr);
        EXPECT_STREQ(sockAddrToStr_(&sin), r.want);
    }
}

} // namespace
