// Fakes for the older host-entry layer's tests: a resolver that answers from maps
// and counts its calls, the host name and a clock the test moves, installed through
// setHostentSystem_; and a configuration directory (zor.conf and hosts) that
// initenv_ reads. Each test case runs in its own process, so initenv_ reads once.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/conf/confenv.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/strutil.h"
#include "naming/hostentcache.h"
#include "naming/hostentfile.h"
#include "tests/unit/testutil.h"

// A hostent with its own storage.
struct FakeRecord {
    FakeRecord() = default;
    FakeRecord(std::string n, std::vector<std::string> a, std::vector<in_addr_t> ad)
        : name(std::move(n)), aliases(std::move(a)), addrs(std::move(ad)) {}
    std::string name;
    std::vector<std::string> aliases;
    std::vector<in_addr_t> addrs;
    hostent h{};
    std::vector<char*> aliasPtrs;
    std::vector<char*> addrPtrs;
    hostent* build()
    {
        aliasPtrs.clear();
        for (auto& a : aliases)
            aliasPtrs.push_back(a.data());
        aliasPtrs.push_back(nullptr);
        addrPtrs.clear();
        for (auto& a : addrs)
            addrPtrs.push_back(reinterpret_cast<char*>(&a));
        addrPtrs.push_back(nullptr);
        h.h_name = name.data();
        h.h_aliases = aliasPtrs.data();
        h.h_addrtype = AF_INET;
        h.h_length = 4;
        h.h_addr_list = addrPtrs.data();
        return &h;
    }
};

inline in_addr_t ip(const char* text)
{
    return inet_addr(text);
}

inline std::string dottedOf(const char* addr)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, addr, text, sizeof text);
    return text;
}

inline std::vector<std::string> addrsOf(const hostent* h)
{
    std::vector<std::string> out;
    for (char** a = h != nullptr ? h->h_addr_list : nullptr; a != nullptr && *a != nullptr; ++a)
        out.push_back(dottedOf(*a));
    return out;
}

inline std::vector<std::string> aliasesOf(const hostent* h)
{
    std::vector<std::string> out;
    for (char** a = h != nullptr ? h->h_aliases : nullptr; a != nullptr && *a != nullptr; ++a)
        out.emplace_back(*a);
    return out;
}

struct HostentWorld {
    std::map<std::string, FakeRecord> byName;     // forward answers by the name asked
    std::map<std::string, FakeRecord> byAddr;     // reverse answers by dotted address
    int forwardCalls = 0;
    int reverseCalls = 0;
    std::string hostName = "myhost";
    int64_t clock = 1700000000;
};
inline HostentWorld world;

inline hostent* fakeByName(const char* name)
{
    ++world.forwardCalls;
    auto it = world.byName.find(name);
    return it == world.byName.end() ? nullptr : it->second.build();
}

inline hostent* fakeByAddr(const void* addr, int, int)
{
    ++world.reverseCalls;
    auto it = world.byAddr.find(dottedOf(static_cast<const char*>(addr)));
    return it == world.byAddr.end() ? nullptr : it->second.build();
}

inline int fakeHostName(char* buf, int size)
{
    std::snprintf(buf, static_cast<size_t>(size), "%s", world.hostName.c_str());
    return 0;
}

inline int64_t fakeClock()
{
    return world.clock;
}

inline const hostentSystem fakeHostentSystem = {fakeByName, fakeByAddr, fakeHostName, fakeClock};

// A configuration directory with zor.conf (its own directory as ZOR_CONFDIR plus
// `extra` lines) and, when `hosts` is given, a hosts file; initenv_ has read it.
class HostentFixture : public ::testing::Test {
protected:
    std::unique_ptr<testutil::TempDir> dir;
    std::string confDir;

    void SetUp() override
    {
        world = HostentWorld{};
        setHostentSystem_(&fakeHostentSystem);
        unsetenv("VIRTUAL_HOSTNAME");
        unsetenv("DISABLE_HNAME_SERVER");
        dir = std::make_unique<testutil::TempDir>("hostent");
        confDir = dir->path();
    }
    void TearDown() override
    {
        resetHostNSCache_();
        resetHostentFile_();
        setHostentSystem_(nullptr);
        setHostNSFlagsCallbackForTest_(nullptr);
    }
    void start(const std::string* hosts, const std::string& extra = "")
    {
        if (hosts != nullptr) {
            ASSERT_TRUE(testutil::writeFile(confDir + "/hosts", *hosts));
        }
        ASSERT_TRUE(testutil::writeFile(confDir + "/zor.conf", "ZOR_CONFDIR=" + confDir + "\nZOR_SERVERDIR=" +
                                                                   confDir + "\nZOR_LOGDIR=" + confDir +
                                                                   "\nZOR_ENABLE_VAK=N\n" + extra));
        setenv("ZOR_ENVDIR", confDir.c_str(), 1);
        ASSERT_EQ(initenv_(nullptr, nullptr), 0) << zrerrno;
    }
    void startWith(const std::string& hosts, const std::string& extra = "") { start(&hosts, extra); }
    // The fixture file tests/fixtures/<name>/hosts as the hosts file.
    void startWithFixture(const char* name, const std::string& extra = "")
    {
        startWith(testutil::readFile(std::string(ZOR_SOURCE_DIR) + "/tests/fixtures/" + name + "/hosts"), extra);
    }
    static void setConf(int row, const char* value)
    {
        std::free(confEnvParams[row].value);
        confEnvParams[row].value = value != nullptr ? putstr_(value) : nullptr;
    }
};

// Everything the library logs on standard error while `body` runs (levels up to
// LOG_DEBUG).
template <class Body>
std::string stderrOf(Body body)
{
    zr_openlog("hostenttest", nullptr, 1, "LOG_DEBUG");
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
}
