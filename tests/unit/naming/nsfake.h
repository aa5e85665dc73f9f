// A fake system for the host-name service tests: a resolver that counts its calls
// and can fail with a given code, a reverse resolver, the host name and a clock
// the test moves. Installed on the default instance by NsFixture.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "naming/nsinstance.h"
#include "naming/sockaddr.h"
#include "win/lasterror.h"

struct FakeHost {
    std::string canon;               // canonical name the resolver answers
    std::vector<std::string> addrs;  // IPv4 addresses in answer order
};

struct FakeWorld {
    std::map<std::string, FakeHost> hosts;         // forward answers by name as asked
    std::map<std::string, std::string> reverse;    // address text -> name
    int forwardError = 11001;                      // code for unknown names
    int reverseError = EAI_NONAME;                 // getnameinfo code for unknown addresses
    int forwardCalls = 0;
    int reverseCalls = 0;
    std::string hostName = "myhost";
    int hostNameError = 0;                         // Windows Sockets code gethostname fails with
    int64_t clock = 1700000000;
    std::vector<std::pair<int, std::string>> logs;
};

inline FakeWorld fake;

inline addrinfo* fakeNode(const std::string& addr, const char* canon)
{
    auto* node = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo)));
    auto* sin = static_cast<sockaddr_in*>(std::calloc(1, sizeof(sockaddr_in)));
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, addr.c_str(), &sin->sin_addr);
    node->ai_family = AF_INET;
    node->ai_socktype = SOCK_STREAM;
    node->ai_addrlen = sizeof(sockaddr_in);
    node->ai_addr = reinterpret_cast<sockaddr*>(sin);
    node->ai_canonname = canon != nullptr ? strdup(canon) : nullptr;
    return node;
}

inline int fakeGetAddrinfo(const char* node, int, int, int, addrinfo** result)
{
    ++fake.forwardCalls;
    *result = nullptr;
    auto it = fake.hosts.find(node);
    if (it == fake.hosts.end())
        return fake.forwardError;
    addrinfo** tail = result;
    for (size_t i = 0; i < it->second.addrs.size(); ++i) {
        *tail = fakeNode(it->second.addrs[i], i == 0 ? it->second.canon.c_str() : nullptr);
        tail = &(*tail)->ai_next;
    }
    return 0;
}

inline void fakeFreeAddrinfo(addrinfo* list)
{
    ns_freeAddrinfo_(list);
}

inline int fakeGetNameinfo(const sockaddr* sa, socklen_t, char* host, socklen_t hostSize, char*, socklen_t, int)
{
    ++fake.reverseCalls;
    char text[64] = "";
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    auto it = fake.reverse.find(text);
    if (it == fake.reverse.end())
        return fake.reverseError;
    std::snprintf(host, hostSize, "%s", it->second.c_str());
    return 0;
}

inline int fakeGetHostByAddr(const void*, int, int, char*, int)
{
    return -1;
}

inline int fakeGetHostName(char* buf, int size)
{
    if (fake.hostNameError != 0) {
        win::WSASetLastError(fake.hostNameError);
        return -1;
    }
    std::snprintf(buf, static_cast<size_t>(size), "%s", fake.hostName.c_str());
    return 0;
}

inline int64_t fakeNow()
{
    return fake.clock;
}

inline const nsSystem fakeSystem = {fakeGetAddrinfo, fakeFreeAddrinfo, fakeGetNameinfo,
                                    fakeGetHostByAddr, fakeGetHostName, fakeNow};

inline void captureLog(int level, const char* text)
{
    fake.logs.emplace_back(level, text);
}

// The addresses of a list in order, as text.
inline std::vector<std::string> addrsOf(const addrinfo* list)
{
    std::vector<std::string> out;
    for (; list != nullptr; list = list->ai_next) {
        char text[64];
        out.push_back(list->ai_addr != nullptr ? sockaddr_ntop(list->ai_addr, text, sizeof text, 0) : "-");
    }
    return out;
}

inline sockaddr_in ipv4(const char* text)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, text, &sin.sin_addr);
    return sin;
}

inline const sockaddr* sa(const sockaddr_in& sin)
{
    return reinterpret_cast<const sockaddr*>(&sin);
}

class NsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake = FakeWorld{};
        nsDefaultInstance().sys = &fakeSystem;
        setIPProbesForTest_(1, 0);
        unsetenv("VIRTUAL_HOSTNAME");
    }
    void TearDown() override
    {
        nsi::resetInstance_(nsDefaultInstance());
        nsDefaultInstance().sys = nullptr;
    }
    // ns_init_ with the given settings (null words elsewhere).
    static void init(nsOptions opts)
    {
        opts.logFn = captureLog;
        ns_init_(&opts);
    }
};
