/*
 * Tests the vakns copy of the name service: its lock, how it reads options, how it caches and how
 * far it is separate from the default instance. GridTest points both instances at one fake system,
 * so the lookups of either move the same call counters, and a test tells a cached answer from a
 * fresh one by whether forwardCalls grew. Checks that need an unused lock or a stopped Winsock run
 * in a forked child, since that state belongs to the whole process. The child reports back through
 * its exit code alone.
 */
#include "naming/nsgrid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "naming/nsinstance.h"
#include "tests/unit/childexit.h"
#include "tests/unit/naming/nsfake.h"
#include "win/sync.h"
#include "win/winsock.h"

namespace {

// The grid copy on the fake system (the base instance too, for comparisons).
class GridTest : public NsFixture {
protected:
    void SetUp() override
    {
        // The base set-up comes first because it replaces the whole fake world; hosts or counters
        // set before it would be lost.
        NsFixture::SetUp();
        vakns::gridInstance_().sys = &fakeSystem;
    }
    void TearDown() override
    {
        // The copy is reset while its system is still installed, then detached, the same order the
        // base fixture keeps for the default instance.
        nsi::resetInstance_(vakns::gridInstance_());
        vakns::gridInstance_().sys = nullptr;
        NsFixture::TearDown();
    }
};

// Runs `body` in a child process (the lock's set-up and Winsock are once per
// process); the child's exit code is the number of failed checks (-1 when the
// child did not end by itself; a leak in it fails the case).
template <class Body>
int inChild(Body body)
{
    // The child works on its own copy of memory, so the lock, the forced mutex errors and the fake
    // hosts it sets never reach the parent or later tests.
    pid_t pid = fork();
    if (pid == 0)
        testutil::childExit(body());
    int status = 0;
    // A child ended by a signal has no exit code; -1 can't be mistaken for the 0 that the callers
    // expect.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    EXPECT_TRUE(testutil::childLeakFree(status));
    return WEXITSTATUS(status);
}

// Whatever becomes of the named mutex, two racing first calls must give one set-up and one
// resolver call. A second set-up, or two lookups running side by side, would show up in the
// counts.
TEST(GridLock, FirstCallsOfTwoThreadsSetTheLockUpOnce)
{
    struct LockCase {
        const char* name;
        bool mutexExists;      // the named mutex is there before the first call
        win::DWORD createError;
        win::DWORD openError;
    };
    const LockCase cases[] = {
        {"mutex created", false, 0, 0},
        {"access denied, mutex opened", true, win::ERROR_ACCESS_DENIED, 0},
        {"mutex neither created nor opened", false, win::ERROR_ACCESS_DENIED, win::ERROR_ACCESS_DENIED},
        {"creation fails otherwise", false, win::ERROR_NOT_ENOUGH_MEMORY, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int failures = inChild([&] {
            // Created before the failures are armed, so that the forced creation error hits the
            // service's own attempt and not this one.
            win::HANDLE held = c.mutexExists ? win::CreateMutexA(nullptr, win::FALSE_, vakns::hostCacheMutexName)
                                             : nullptr;
            win::setNamedMutexFailures_(c.createError, c.openError);
            vakns::gridInstance_().sys = &fakeSystem;
            fake.hosts["hosta"] = {"hosta", {"10.1.1.1"}};
            std::atomic<int> waiting{2};
            std::atomic<int> done{0};
            auto first = [&] {
                // Each thread counts itself in and spins until the other has arrived, so both
                // enter their first call as close together as possible.
                waiting.fetch_sub(1);
                while (waiting.load() > 0) {
                }
                addrinfo* list = vakns::ns_getAddrinfoByName_("hosta");
                if (list != nullptr)
                    done.fetch_add(1);
                vakns::ns_freeAddrinfo_(list);
            };
            std::thread a(first);
            std::thread b(first);
            a.join();
            b.join();
            int bad = 0;
            // Each broken expectation adds one, so the exit code runs from 0 to 3 here.
            bad += done.load() != 2;
            bad += vakns::hostCacheLockSetUps_() != 1;
            bad += fake.forwardCalls != 1;  // the second call found the first's answer
            if (held != nullptr)
                win::CloseHandle(held);
            return bad;
        });
        EXPECT_EQ(failures, 0);
    }
}

TEST(GridLock, CallsAreExclusiveAndTheLockIsReentrant)
{
    vakns::lockHostCache_();
    vakns::lockHostCache_();  // the holder may take it again
    std::atomic<bool> entered{false};
    std::thread other([&] {
        (void)vakns::ns_getLastError_();
        entered = true;
    });
    // Two locks less one unlock leaves this thread as holder, so the other thread's call must
    // still be waiting.
    vakns::unlockHostCache_();
    // Gives the other thread time to get through if the lock wrongly let it; without the pause the
    // check below could pass just because the thread had not started.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(entered.load());  // still held once
    // The join has to follow this last unlock, or both threads would wait for each other.
    vakns::unlockHostCache_();
    other.join();
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(vakns::hostCacheLockSetUps_(), 1);
}

TEST_F(GridTest, InitReadsTheFirstTenWordsOnlyAndReturnsZero)
{
    // Words 10 to 12 point where any read crashes.
    nsOptions opts{.hostCachePttl = "5",
                   .hostCacheNttl = "7",
                   .preferredIpMask = "10.0.0.0/8",
                   .logFn = captureLog,
                   .debugFlags = 0x4,
                   .reserved = reinterpret_cast<const void*>(1),
                   .workDir = reinterpret_cast<const char*>(1),
                   .regHostsCache = reinterpret_cast<const char*>(1)};
    EXPECT_EQ(vakns::ns_init_(&opts), 0);
    const nsInstance& g = vakns::gridInstance_();
    EXPECT_EQ(g.posTtl, 5);
    EXPECT_EQ(g.negTtl, 7);
    EXPECT_STREQ(g.maskText, "10.0.0.0/8");
    EXPECT_EQ(g.debugFlags, 0x4);
    // The bad pointer was not even copied: the field stays null.
    EXPECT_EQ(g.workDir, nullptr);
    EXPECT_EQ(g.regHostsCache, 0);
    // The options went to the copy alone; the default instance keeps its own lifetime of 86400 and
    // not 5.
    EXPECT_EQ(nsDefaultInstance().posTtl, 86400);
    EXPECT_EQ(vakns::ns_init_(nullptr), 0);
}

TEST_F(GridTest, MalformedMaskIsDroppedSilently)
{
    // An IPv4 prefix has at most 32 bits, so /99 can't be valid. The log function is set so that
    // any message would land in fake.logs.
    nsOptions opts{.preferredIpMask = "10.0.0.0/99", .logFn = captureLog, .debugFlags = 0};
    EXPECT_EQ(vakns::ns_init_(&opts), 0);
    EXPECT_EQ(vakns::gridInstance_().maskText, nullptr);
    EXPECT_EQ(vakns::gridInstance_().invalidSetting, nullptr);
    EXPECT_EQ(ns_getInvalidSetting_(), nullptr);
    EXPECT_TRUE(fake.logs.empty());
}

// The callback lambda captures nothing, so it takes its answer from this variable.
int hostFlagsAnswer = 0;

TEST_F(GridTest, DhcpLifetimesFollowTheHostFlags)
{
    // Two calls mean the second lookup was resolved again, one that the cache answered it. Flags 0
    // and 2 give two; 1, 8 and 9 (8 + 1) give one.
    struct DhcpCase { int flags; int wantCalls; };
    const DhcpCase cases[] = {{0, 2}, {2, 2}, {1, 1}, {8, 1}, {9, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        // Starts each case with an empty cache; otherwise the entry kept under flags 1 would
        // answer the first lookup under flags 8 and the count would be 0, not 1.
        nsi::resetInstance_(vakns::gridInstance_());
        fake.forwardCalls = 0;
        fake.hosts["hosta"] = {"hosta", {"10.1.1.1"}};
        hostFlagsAnswer = c.flags;
        nsOptions opts{.dhcpEnv = "Y"};
        vakns::ns_init_(&opts);
        vakns::ns_setHostFlagsCallback_([](const char*, int) { return hostFlagsAnswer; });
        for (int i = 0; i < 2; ++i) {
            addrinfo* list = vakns::ns_getAddrinfoByName_("hosta");
            EXPECT_NE(list, nullptr);
            vakns::ns_freeAddrinfo_(list);
        }
        EXPECT_EQ(fake.forwardCalls, c.wantCalls);
    }
}

TEST(GridHostName, NullBeforeWinsockStartsThenResolvedAfterInit)
{
    int failures = inChild([] {
        // Start-ups are counted, so clean-up is repeated until none is left.
        while (win::wsaStartupCount_() > 0)
            win::WSACleanup();
        // The production host name, a fake forward resolver.
        static nsSystem sys = fakeSystem;
        sys.getHostName = nsProductionSystem_()->getHostName;
        nsInstance& g = vakns::gridInstance_();
        g.sys = &sys;
        char me[256] = "";
        gethostname(me, sizeof me);
        // Keyed by the machine's real name, with a different canonical name, so "me.example" can
        // only have come through the forward resolver.
        fake.hosts[me] = {"me.example", {"10.9.9.9"}};
        int bad = 0;
        vakns::lockHostCache_();
        // Called directly, not through a public function, hence the explicit lock around it.
        bad += nsi::getmyhostname(g) != nullptr;
        bad += win::WSAGetLastError() != static_cast<int>(win::WSANOTINITIALISED);
        bad += win::wsaStartupCount_() != 0;  // the copy did not start Winsock
        vakns::unlockHostCache_();
        vakns::ns_init_(nullptr);
        vakns::lockHostCache_();
        const char* name = nsi::getmyhostname(g);
        bad += name == nullptr || std::strcmp(name, "me.example") != 0;
        vakns::unlockHostCache_();
        return bad;
    });
    EXPECT_EQ(failures, 0);
}

TEST_F(GridTest, LoopbackAddressAnswersTheLocalOfficialName)
{
    fake.hostName = "myhost";
    fake.hosts["myhost"] = {"myhost.example.com", {"10.0.0.5"}};
    vakns::ns_init_(nullptr);
    sockaddr_in lo = ipv4("127.0.0.1");
    char buf[nsNameMax + 1];
    // fake.reverse is empty, so a reverse query would have failed; the name comes from looking up
    // "myhost" forward and taking its canonical name.
    ASSERT_NE(vakns::ns_getHostNameBySockaddr_(sa(lo), buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "myhost.example.com");
    EXPECT_EQ(fake.reverseCalls, 0);
}

TEST_F(GridTest, TheTwoInstancesShareNoCacheNorError)
{
    fake.hosts["hosta"] = {"hosta", {"10.1.1.1"}};
    vakns::ns_freeAddrinfo_(vakns::ns_getAddrinfoByName_("hosta"));
    EXPECT_EQ(fake.forwardCalls, 1);
    // The copy already holds hosta, yet the default instance has to ask for itself, taking the
    // count from 1 to 2. The repeats below are served from the two caches and leave it at 2.
    ns_freeAddrinfo_(ns_getAddrinfoByName_("hosta"));
    EXPECT_EQ(fake.forwardCalls, 2);
    vakns::ns_freeAddrinfo_(vakns::ns_getAddrinfoByName_("hosta"));
    ns_freeAddrinfo_(ns_getAddrinfoByName_("hosta"));
    EXPECT_EQ(fake.forwardCalls, 2);

    EXPECT_EQ(vakns::ns_getAddrinfoByName_("nohost"), nullptr);
    EXPECT_EQ(vakns::ns_getLastError_(), 11001);
    EXPECT_EQ(ns_getLastError_(), 0);

    // The copy always resolves, whatever a no-name-service switch says.
    ns_setNoNameService_();
    // Set on the copy directly as well, so its lookup below can't be explained by the switch being
    // off there.
    vakns::gridInstance_().noNameService = 1;
    fake.hosts["hostb"] = {"hostb.example.com", {"10.1.1.2"}};
    fake.forwardCalls = 0;
    char buf[nsNameMax + 1];
    // With the switch on, the default instance returns the name as asked, without a resolver call;
    // the copy then makes one call and returns the canonical name.
    ASSERT_NE(ns_getHostNameByName_("hostb", buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "hostb");
    EXPECT_EQ(fake.forwardCalls, 0);
    ASSERT_NE(vakns::ns_getHostNameByName_("hostb", buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "hostb.example.com");
    EXPECT_EQ(fake.forwardCalls, 1);
}

} // namespace
