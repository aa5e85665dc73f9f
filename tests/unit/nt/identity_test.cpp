/*
 * Exercises the mapping between system accounts and cluster user names, uids and user records,
 * with a made-up account store in a temporary directory. IdentityTest clears the variables that
 * steer the mapping, and a case picks the calling account by replacing the token's user, which
 * TearDown undoes. IdLibTest builds on it with a server directory where a shared library may take
 * over the identity operations, and checks when such a library is accepted or refused. The last
 * cases follow the user cache through its expiry with a pinned clock and time the pauses between
 * retries.
 */
#include "nt/identity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log/errors.h"
#include "nt/secdesc.h"
#include "win/accounts.h"
#include "win/clock.h"
#include "win/message.h"
#include "win/security.h"
#include "tests/unit/testutil.h"

namespace {

class IdentityTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        root = tmp.path();
        setenv("ZORWIN_ROOT", root.c_str(), 1);
        for (const char* v : {"ZOR_USER_DOMAIN", "ZOR_ACCOUNT_MAP", "ZOR_EXECUTE_DOMAIN", "ZOR_SERVERDIR",
                              "ZOR_GETPWNAM_RETRY", "ZOR_WIN_USE_THREAD_TOKEN"})
            unsetenv(v);
        // The number on a user line is the relative id, which also ends the account's SID: Alice
        // is S-1-5-21-10-20-30-1200 and her uid is 1200. bob exists only in DOM and carol only in
        // OTHER, so a search through several domains has one right answer.
        testutil::writeFile(root + "/accounts", "domain DOM S-1-5-21-10-20-30\n"
                                                "user DOM\\Alice 1200\n"
                                                "user DOM\\bob 1201\n"
                                                "domain OTHER S-1-5-21-40-50-60\n"
                                                "user OTHER\\carol 1300\n");
        host = win::computerName_();
    }
    void TearDown() override
    {
        // These settings live outside the fixture, so whatever a case replaced has to be put back
        // before the next case in the same process.
        win::setProcessTokenUser_(nullptr);
        win::setThreadTokenUser_(nullptr);
        win::setProcessTokenDenied_(false);
        win::setSystemFileTime_(nullptr);
    }
    // The process token's user becomes the account of `sidText`.
    static void runAs(const std::string& sidText)
    {
        win::PSID sid = nullptr;
        ASSERT_TRUE(win::ConvertStringSidToSidA(sidText.c_str(), &sid));
        win::setProcessTokenUser_(sid);
        win::LocalFree(sid);
    }
    // A name operation's result `rc` with `buf`: the name `want`, or for a null
    // `want` -1 with zrerrno `err` and an empty buffer.
    static void expectNameOrError(int rc, const char* buf, const char* want, int err)
    {
        // Callers clear zrerrno before the operation; otherwise a number left by an earlier row
        // could satisfy the check.
        if (want == nullptr) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(zrerrno, err);
            EXPECT_STREQ(buf, "");
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_STREQ(buf, want);
        }
    }
    static std::string machineSidText()
    {
        auto m = win::machineSid_();
        char* t = nullptr;
        // The conversion allocates the text, so it is copied into a string before LocalFree
        // releases it. Tests append a relative id to the result, as in "-0" for the local root
        // account.
        win::ConvertSidToStringSidA(m.data(), &t);
        std::string s = t;
        win::LocalFree(t);
        return s;
    }

    testutil::TempDir tmp{"zrid"};  // the stand-in's state root, removed with the case
    std::string root, host;
};

TEST_F(IdentityTest, ClusterUserNameOfTheCallingAccount)
{
    struct Case {
        const char* account;   // SID text; "local" for the local root account
        const char* domains;   // ZOR_USER_DOMAIN
        int keep;              // keep-domain switch
        const char* map;       // ZOR_ACCOUNT_MAP
        int size;
        const char* want;      // null: error 3
    };
    // A domain listed in ZOR_USER_DOMAIN, matched without regard to case and split by colon or
    // space, is left off the name unless the keep switch is 1. LOWERCASE changes the user part and
    // not the domain, and an incomplete word changes nothing. The size must cover the terminator:
    // DOM\Alice has 9 characters, so 10 passes and 9 fails, while the stripped Alice needs 6.
    const Case cases[] = {
        {"S-1-5-21-10-20-30-1200", nullptr, 0, nullptr, 64, "DOM\\Alice"},
        {"S-1-5-21-10-20-30-1200", "dom", 0, nullptr, 64, "Alice"},
        {"S-1-5-21-10-20-30-1200", "OTHER:DOM", 0, nullptr, 64, "Alice"},
        {"S-1-5-21-10-20-30-1200", "OTHER DOM", 1, nullptr, 64, "DOM\\Alice"},
        {"S-1-5-21-10-20-30-1200", "OTHER", 0, nullptr, 64, "DOM\\Alice"},
        {"S-1-5-21-10-20-30-1200", nullptr, 0, "LOWERCASE", 64, "DOM\\alice"},
        {"S-1-5-21-10-20-30-1200", nullptr, 0, "lowe", 64, "DOM\\Alice"},
        {"S-1-5-21-10-20-30-1200", nullptr, 0, nullptr, 10, "DOM\\Alice"},
        {"S-1-5-21-10-20-30-1200", nullptr, 0, nullptr, 9, nullptr},
        {"S-1-5-21-10-20-30-1200", "DOM", 0, nullptr, 6, "Alice"},
        {"S-1-5-21-10-20-30-1200", "DOM", 0, nullptr, 5, nullptr},
        {"local", nullptr, 0, nullptr, 64, ".\\root"},
        {"local", "x .", 0, nullptr, 64, "root"},
        {"local", ".", 1, nullptr, 64, ".\\root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.account) + " " + (c.domains ? c.domains : "-") + " " + std::to_string(c.keep) +
                     " " + (c.map ? c.map : "-") + " " + std::to_string(c.size));
        runAs(std::strcmp(c.account, "local") == 0 ? machineSidText() + "-0" : c.account);
        testutil::setEnv("ZOR_USER_DOMAIN", c.domains);
        testutil::setEnv("ZOR_ACCOUNT_MAP", c.map);
        setKeepDomain4BaseCmd(c.keep);
        char buf[64];
        // Filling the buffer with x proves that a failing call really writes the empty string,
        // since leftover bytes would show.
        std::memset(buf, 'x', sizeof buf);
        zrerrno = 0;
        expectNameOrError(getZORUser_(buf, c.size), buf, c.want, ZRE_BAD_ARGS);
        // The account's domain, "." for this computer, is left for the split.
        EXPECT_STREQ(std::getenv("ZOR_EXECUTE_DOMAIN"), std::strcmp(c.account, "local") == 0 ? "." : "DOM");
    }
}

TEST_F(IdentityTest, CallingAccountFromTheProcessOrTheThreadToken)
{
    struct Case {
        const char* name;
        const char* process;   // SID text of the process token's user
        bool denied;           // the process token cannot be opened
        const char* thread;    // SID text of the thread token's user, or null
        const char* want;      // null: error 86
    };
    // The process token's user counts unless the token cannot be opened or its user is
    // LocalSystem, S-1-5-18; in those two cases the thread token's user is taken. With the process
    // token denied and no thread token there is nobody to name, and the call fails.
    const Case cases[] = {
        {"process token", "S-1-5-21-10-20-30-1200", false, nullptr, "DOM\\Alice"},
        {"an ordinary process keeps its own user", "S-1-5-21-10-20-30-1200", false, "S-1-5-21-10-20-30-1201",
         "DOM\\Alice"},
        {"LocalSystem takes its thread's user", "S-1-5-18", false, "S-1-5-21-10-20-30-1201", "DOM\\bob"},
        {"denied process token, thread token", "S-1-5-21-10-20-30-1200", true, "S-1-5-21-10-20-30-1201", "DOM\\bob"},
        {"denied process token, no thread token", "S-1-5-21-10-20-30-1200", true, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runAs(c.process);
        win::setProcessTokenDenied_(c.denied);
        win::PSID threadSid = nullptr;
        if (c.thread != nullptr) {
            ASSERT_TRUE(win::ConvertStringSidToSidA(c.thread, &threadSid));
        }
        win::setThreadTokenUser_(threadSid);
        if (threadSid != nullptr)
            win::LocalFree(threadSid);
        char buf[64];
        zrerrno = 0;
        expectNameOrError(getZORUser_(buf, sizeof buf), buf, c.want, ZRE_MISC_SYS);
    }
}

TEST_F(IdentityTest, FailedLookUpsSetTheirErrorNumber)
{
    char buf[64];
    zrerrno = 0;
    EXPECT_EQ(getZORUserByName_("bob", "DOM", buf, 7), -1);  // DOM\bob needs 8 bytes
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    EXPECT_STREQ(buf, "");
    ASSERT_EQ(getZORUserByName_("bob", "DOM", buf, 8), 0);
    EXPECT_STREQ(buf, "DOM\\bob");

    struct Case { const char* user; const char* domain; int err; };
    const Case cases[] = {
        {"ghost", "DOM", ZRE_MISC_SYS},  // the sizing look-up fails: no such account
        {"ghost", ".", ZRE_MISC_SYS},
        {nullptr, "DOM", ZRE_BAD_ARGS},
        {"bob", nullptr, ZRE_BAD_ARGS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user ? c.user : "-") + "@" + (c.domain ? c.domain : "-"));
        zrerrno = 0;
        EXPECT_EQ(GetSIDUser(c.user, c.domain), nullptr);
        EXPECT_EQ(zrerrno, c.err);
    }
}

TEST_F(IdentityTest, KeepDomainSwitchTakesOnlyZeroOrOne)
{
    EXPECT_EQ(setKeepDomain4BaseCmd(1), 0);
    // A refused value returns 3; an accepted one returns the setting it replaces, which is how the
    // next line can show that the refusal changed nothing.
    EXPECT_EQ(setKeepDomain4BaseCmd(2), 3);
    EXPECT_EQ(setKeepDomain4BaseCmd(0), 1);  // 2 left the switch at 1
    EXPECT_EQ(setKeepDomain4BaseCmd(-1), 3);
}

TEST_F(IdentityTest, SplittingClusterUserNames)
{
    struct Case { const char* name; const char* domains; const char* exec; int userLen; int rc; const char* user; const char* domain; };
    // rc is the number expected in zrerrno; the function itself returns just 0 or -1. A name with
    // a backslash must have text on both sides, and a bare name needs a listed domain. The row
    // with OTHER as executing domain gives OTHER and bob although the store has no such account,
    // so a listed executing domain is taken without checking the account. bob needs 4 bytes, so a
    // length of 3 fails and leaves both outputs empty, the domain too.
    const Case cases[] = {
        {"DOM\\bob", nullptr, nullptr, 40, 0, "bob", "DOM"},
        {"\\bob", nullptr, nullptr, 40, ZRE_BADUSER, "", ""},
        {"DOM\\", nullptr, nullptr, 40, ZRE_BADUSER, "", ""},
        {"bob", nullptr, nullptr, 40, ZRE_BADUSER, "", ""},
        {"bob", "OTHER:DOM", nullptr, 40, 0, "bob", "DOM"},     // the first domain that has the account
        {"carol", "OTHER:DOM", nullptr, 40, 0, "carol", "OTHER"},
        {"bob", "OTHER:DOM", "OTHER", 40, 0, "bob", "OTHER"},   // the listed executing domain wins
        {"bob", "OTHER:DOM", "ELSE", 40, 0, "bob", "DOM"},      // an unlisted one does not
        {"root", "DOM .", nullptr, 40, 0, "root", "."},
        {"nobody-here", "DOM:OTHER", nullptr, 40, ZRE_BADUSER, "", ""},
        {"DOM\\bob", nullptr, nullptr, 3, ZRE_BAD_ARGS, "", ""},
        {"DOM\\bob", nullptr, nullptr, 4, 0, "bob", "DOM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::setEnv("ZOR_USER_DOMAIN", c.domains);
        testutil::setEnv("ZOR_EXECUTE_DOMAIN", c.exec);
        char user[40], domain[40];
        zrerrno = 0;
        int rc = getOSUserName_(c.name, user, c.userLen, domain, sizeof domain);
        EXPECT_EQ(rc, c.rc == 0 ? 0 : -1);
        EXPECT_EQ(zrerrno, c.rc);
        EXPECT_STREQ(user, c.user);
        EXPECT_STREQ(domain, c.domain);
    }
}

TEST_F(IdentityTest, UidsAreRelativeIdsBothWays)
{
    int32_t uid = 0;
    ASSERT_EQ(getOSUid_("DOM\\Alice", &uid), 0);
    EXPECT_EQ(uid, 1200);
    ASSERT_EQ(getOSUid_(".\\root", &uid), 0);
    EXPECT_EQ(uid, 0);
    EXPECT_EQ(getOSUid_("DOM\\nobody", &uid), -1);
    EXPECT_EQ(zrerrno, ZRE_BADUSER);
    EXPECT_EQ(uid, -1);

    char buf[64];
    EXPECT_EQ(getZORUserByUid_(1200, buf, sizeof buf), -1);  // no domains to search
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    // A uid carries no domain, so the listed ones are searched in order. 1200 is not in OTHER and
    // is found in DOM; since DOM is listed, the name comes back bare.
    setenv("ZOR_USER_DOMAIN", "OTHER:DOM", 1);
    ASSERT_EQ(getZORUserByUid_(1200, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "Alice");  // found in the second domain, which is listed
    ASSERT_EQ(getZORUserByUid_(1300, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "carol");
    EXPECT_EQ(getZORUserByUid_(4242, buf, sizeof buf), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    // An unknown domain in the list is passed over and does not end the search, so uid 0 is still
    // found on this computer.
    setenv("ZOR_USER_DOMAIN", "nosuch:.", 1);
    ASSERT_EQ(getZORUserByUid_(0, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "root");

    EXPECT_EQ(getZORUserByName_("bob", nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    ASSERT_EQ(getZORUserByName_("bob", "DOM", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "DOM\\bob");

    // The SID from GetSIDUser belongs to the caller and is released with std::free, unlike the
    // text from ConvertSidToStringSidA, which needs LocalFree.
    win::PSID sid = GetSIDUser("root", ".");
    ASSERT_NE(sid, nullptr);
    char* text = nullptr;
    ASSERT_TRUE(win::ConvertSidToStringSidA(sid, &text));
    EXPECT_EQ(std::string(text), machineSidText() + "-0");
    win::LocalFree(text);
    std::free(sid);
    EXPECT_EQ(GetSIDUser("ghost", "DOM"), nullptr);
}

TEST_F(IdentityTest, ListedDomainsAndStrippedNames)
{
    setenv("ZOR_USER_DOMAIN", "DOM .", 1);
    struct Case { const char* name; int listed; const char* stripped; };
    // A name without a backslash is compared whole against the list, so "DOM" counts as listed
    // although it has no user part, and stripping leaves it as it is. An unlisted domain stays on
    // the name.
    const Case cases[] = {
        {"DOM\\bob", 1, "bob"}, {"dom\\bob", 1, "bob"}, {".\\root", 1, "root"},
        {"OTHER\\bob", 0, "OTHER\\bob"}, {"DOM", 1, "DOM"}, {"bob", 0, "bob"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isUserDomainListed_(c.name), c.listed);
        EXPECT_STREQ(stripUserDomain_(c.name), c.stripped);
    }
    unsetenv("ZOR_USER_DOMAIN");
    EXPECT_EQ(isUserDomainListed_("DOM\\bob"), 0);
    EXPECT_STREQ(stripUserDomain_("DOM\\bob"), "DOM\\bob");
}

// ---- the identity library ----

class IdLibTest : public IdentityTest {
protected:
    void SetUp() override
    {
        // The base SetUp has to run first: it creates root and clears ZOR_SERVERDIR, which is set
        // again here. The directory starts without a library, and the cases that want one put it
        // there.
        IdentityTest::SetUp();
        libDir = root + "/serverdir";
        std::filesystem::create_directory(libDir);
        setenv("ZOR_SERVERDIR", libDir.c_str(), 1);
        lib = libDir + "/vakid.so";
        if (geteuid() != 0) {
            // Our files must read as the administrators' for the library to pass.
            std::ofstream(root + "/accounts", std::ios::app) << "adminuid " << geteuid() << "\n";
        }
    }
    // Builds the test identity library from C source with the system compiler.
    bool buildLibrary(bool withAllExports = true)
    {
        // Each stub gives an answer the built-in operations would not, such as LIB\tester or uid
        // 4711, so a test can see who answered. The uid-to-name stub returns 29 to stand for a
        // failure inside the library. Without all exports, getOSUid_ is the one left out.
        std::string src = root + "/idlib.c";
        std::ofstream(src) << "#include <stdio.h>\n#include <string.h>\n"
                              "int getZORUser_(char* b, int n) { snprintf(b, n, \"LIB\\\\tester\"); return 0; }\n"
                              "int getZORUserByName_(const char* u, const char* d, char* b, int n)"
                              " { snprintf(b, n, \"LIB:%s:%s\", d, u); return 0; }\n"
                              "int getZORUserByUid_(int uid, char* b, int n) { (void)uid; (void)b; (void)n; return 29; }\n"
                              "int getOSUserName_(const char* z, char* u, int ul, char* d, int dl)"
                              " { snprintf(u, ul, \"%s\", z); snprintf(d, dl, \"LIB\"); return 0; }\n"
                           << (withAllExports ? "int getOSUid_(const char* z, int* uid) { (void)z; *uid = 4711; return 0; }\n"
                                              : "");
        // False means the compiler is absent or failed; its messages are dropped, so the callers'
        // ASSERT text is what reports it.
        std::string cmd = "cc -shared -fPIC -o '" + lib + "' '" + src + "' 2>/dev/null";
        if (std::system(cmd.c_str()) != 0)
            return false;
        chmod(lib.c_str(), 0755);
        return true;
    }
    // Every identity operation fails with 83.
    void expectAllUnusable()
    {
        char buf[64], user[40], domain[40];
        int32_t uid = 0;
        zrerrno = 0;
        EXPECT_EQ(getZORUser_(buf, sizeof buf), -1);
        EXPECT_EQ(zrerrno, ZRE_INTERNAL);
        zrerrno = 0;
        EXPECT_EQ(getZORUserByName_("bob", "DOM", buf, sizeof buf), -1);
        EXPECT_EQ(zrerrno, ZRE_INTERNAL);
        zrerrno = 0;
        EXPECT_EQ(getZORUserByUid_(1200, buf, sizeof buf), -1);
        EXPECT_EQ(zrerrno, ZRE_INTERNAL);
        zrerrno = 0;
        EXPECT_EQ(getOSUserName_("DOM\\bob", user, sizeof user, domain, sizeof domain), -1);
        EXPECT_EQ(zrerrno, ZRE_INTERNAL);
        zrerrno = 0;
        EXPECT_EQ(getOSUid_("DOM\\bob", &uid), -1);
        EXPECT_EQ(zrerrno, ZRE_INTERNAL);
        EXPECT_EQ(idLibOps.failed, 1);
    }

    std::string libDir, lib;
};

TEST_F(IdLibTest, NoLibraryGivesTheBuiltInOperations)
{
    runAs("S-1-5-21-10-20-30-1201");
    char buf[64];
    ASSERT_EQ(getZORUser_(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "DOM\\bob");
    // loaded is 1 although there was no library to open, so it says that the choice is made; the
    // null handle shows that the built-in operations are in use.
    EXPECT_EQ(idLibOps.loaded, 1);
    EXPECT_EQ(idLibOps.failed, 0);
    EXPECT_EQ(idLibOps.handle, nullptr);
}

TEST_F(IdLibTest, NoServerDirGivesTheBuiltInOperations)
{
    unsetenv("ZOR_SERVERDIR");
    int32_t uid = 0;
    ASSERT_EQ(getOSUid_("DOM\\bob", &uid), 0);
    EXPECT_EQ(uid, 1201);
}

TEST_F(IdLibTest, LibraryOfAnOrdinaryUserMakesEveryOperationFail)
{
    std::ofstream(lib) << "not even a library";
    chmod(lib.c_str(), 0755);
    // Root gives the file to another uid. An ordinary user cannot, so the store is rewritten
    // without the adminuid line and the file's owner stops counting as an administrator. That also
    // removes DOM's users, which does not matter here, as every operation is expected to fail
    // anyway.
    if (geteuid() == 0)
        ASSERT_EQ(chown(lib.c_str(), 65534, 0), 0);
    else
        std::ofstream(root + "/accounts", std::ios::trunc) << "domain DOM S-1-5-21-10-20-30\n";  // no adminuid
    expectAllUnusable();
}

TEST_F(IdLibTest, LibraryBehindALinkIsNotUsed)
{
    ASSERT_TRUE(buildLibrary()) << "cc -shared could not build the test library";
    // The library itself stays as built, with the same owner and mode, so the link in its place is
    // the only reason left to refuse it.
    std::string real = root + "/real.so";
    std::filesystem::rename(lib, real);
    ASSERT_EQ(symlink(real.c_str(), lib.c_str()), 0);
    expectAllUnusable();
}

TEST_F(IdLibTest, LibraryOthersMayWriteIsNotUsed)
{
    ASSERT_TRUE(buildLibrary()) << "cc -shared could not build the test library";
    chmod(lib.c_str(), 0757);
    expectAllUnusable();
}

TEST_F(IdLibTest, LibraryWithoutAccessListIsNotUsed)
{
    ASSERT_TRUE(buildLibrary()) << "cc -shared could not build the test library";
    win::PSECURITY_DESCRIPTOR sd = initSD();
    // Under Windows rules an object without an access list is open to everyone, writers included,
    // so it is refused like a file with loose mode bits.
    ASSERT_EQ(initSdAcl(sd, 1, nullptr, 0), 1);
    ASSERT_EQ(setObjectSD_(lib.c_str(), secObjFile, win::DACL_SECURITY_INFORMATION, sd), 1);
    freeSD_(sd);
    expectAllUnusable();
}

TEST_F(IdLibTest, LibraryMissingAnExportIsNotUsed)
{
    ASSERT_TRUE(buildLibrary(false)) << "cc -shared could not build the test library";
    // Only getOSUid_ is missing, yet the operations the library does export must fail too: library
    // and built-in answers are not mixed.
    expectAllUnusable();
}

TEST_F(IdLibTest, LibraryThatPassesTheCheckServesEveryOperation)
{
    ASSERT_TRUE(buildLibrary()) << "cc -shared could not build the test library";
    char buf[64], user[40], domain[40];
    int32_t uid = 0;
    ASSERT_EQ(getZORUser_(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "LIB\\tester");
    EXPECT_NE(idLibOps.handle, nullptr);
    ASSERT_EQ(getZORUserByName_("bob", "DOM", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "LIB:DOM:bob");
    EXPECT_EQ(getZORUserByUid_(1, buf, sizeof buf), -1);
    EXPECT_EQ(zrerrno, ZRE_BADUSER);  // the library's own result
    ASSERT_EQ(getOSUserName_("who", user, sizeof user, domain, sizeof domain), 0);
    EXPECT_STREQ(domain, "LIB");
    ASSERT_EQ(getOSUid_("who", &uid), 0);
    EXPECT_EQ(uid, 4711);
    // The POSIX user calls go through the library too.
    EXPECT_EQ(zr::getuid(), 4711);
    zr::passwd* pw = getpwzoruser_("someone");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_name, "someone");
    EXPECT_EQ(pw->pw_uid, 4711);
}

// ---- user records and their cache ----

win::FILETIME fileTimeAt(int64_t seconds)
{
    // FILETIME counts 100-nanosecond ticks, so a second is 10000000 of them, added to the tick
    // value of the Unix epoch. The 64-bit sum is then split into its low and high 32-bit halves.
    uint64_t t = win::fileTimeUnixEpoch + static_cast<uint64_t>(seconds) * 10000000ULL;
    return win::FILETIME{static_cast<win::DWORD>(t & 0xFFFFFFFFu), static_cast<win::DWORD>(t >> 32)};
}

TEST_F(IdentityTest, UserCacheKeepsHitsForADayAndMissesForAMinute)
{
    win::FILETIME t0 = fileTimeAt(1700000000);
    win::setSystemFileTime_(&t0);
    zr::passwd* pw = getpwzoruserEnh("DOM\\bob");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->pw_uid, 1201);
    EXPECT_NE(pw->pw_dir, nullptr);  // a fresh look-up: the full record

    // The store loses bob; the cache still knows him, with name, uid and gid only.
    std::ofstream(root + "/accounts", std::ios::trunc) << "domain DOM S-1-5-21-10-20-30\n";
    // A cached record is thinner than a fresh one: pw_dir is null here, so callers must not take a
    // home directory from this function for granted.
    zr::passwd* cached = getpwzoruserEnh("DOM\\bob");
    ASSERT_NE(cached, nullptr);
    EXPECT_STREQ(cached->pw_name, "bob");
    EXPECT_EQ(cached->pw_uid, 1201);
    EXPECT_EQ(cached->pw_gid, 0);
    EXPECT_EQ(cached->pw_dir, nullptr);
    win::FILETIME day = fileTimeAt(1700000000 + 86399);
    win::setSystemFileTime_(&day);
    EXPECT_EQ(getpwzoruserEnh("DOM\\bob"), cached);
    // One second earlier the entry still served; at exactly 86400 seconds it has expired, and the
    // lookup that follows records a miss at this new time.
    win::FILETIME later = fileTimeAt(1700000000 + 86400);
    win::setSystemFileTime_(&later);
    zrerrno = 0;
    EXPECT_EQ(getpwzoruserEnh("DOM\\bob"), nullptr);  // asked again: gone
    EXPECT_EQ(zrerrno, ZRE_BADUSER);

    // A miss is answered from the cache for a minute, without a new error.
    std::ofstream(root + "/accounts", std::ios::trunc) << "domain DOM S-1-5-21-10-20-30\nuser DOM\\bob 1201\n";
    zrerrno = 0;
    EXPECT_EQ(getpwzoruserEnh("DOM\\bob"), nullptr);
    EXPECT_EQ(zrerrno, 0);
    // The minute runs from when the miss was recorded, at 86400, and not from the first lookup.
    win::FILETIME minute = fileTimeAt(1700000000 + 86400 + 60);
    win::setSystemFileTime_(&minute);
    pw = getpwzoruserEnh("DOM\\bob");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->pw_uid, 1201);
}

TEST_F(IdentityTest, RetriesFollowTheConfiguredCount)
{
    // 0 means no repeats after the first try, not no tries at all.
    setenv("ZOR_GETPWNAM_RETRY", "0", 1);
    auto start = std::chrono::steady_clock::now();
    zrerrno = 0;
    EXPECT_EQ(getpwzoruserRetry("DOM\\ghost", "test"), nullptr);
    EXPECT_EQ(zrerrno, ZRE_BADUSER);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));  // one try, no pause
    ASSERT_NE(getpwzoruserRetry("DOM\\bob", "test"), nullptr);
    EXPECT_NE(getpwzoruserTwice_("DOM\\Alice"), nullptr);
    EXPECT_EQ(getpwzoruserTwice_("DOM\\ghost"), nullptr);
}

TEST_F(IdentityTest, RetryCountThatIsNotANumberKeepsThree)
{
    setenv("ZOR_GETPWNAM_RETRY", "3x", 1);  // keeps 3: four tries, three pauses
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(getpwzoruserRetry("DOM\\ghost", "test"), nullptr);
    auto took = std::chrono::steady_clock::now() - start;
    // Three pauses of about a second fit between 2.9 and 3.9 seconds, while two would end too soon
    // and four too late.
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_LT(took, std::chrono::milliseconds(3900));
}

} // namespace
