// User context switching: one logon per user, the registered password's
// failures, the logon type, profiles and sessions, tokens for the process start,
// and the process start as the switched user.
#include "nt/usercontext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <set>
#include <string>
#include <vector>
#include <unistd.h>

#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "nt/jobctl.h"
#include "nt/passwd.h"
#include "nt/procman.h"
#include "nt/procstart.h"
#include "nt/procwait.h"
#include "nt/pwcipher.h"
#include "tests/unit/jobchild.h"
#include "tests/unit/nt/pwtestkeys.h"
#include "tests/unit/testutil.h"
#include "win/handle.h"
#include "win/logon.h"
#include "win/privilege.h"

namespace {

// Switches the process to the account ".\daemon" on a fake Windows layer whose state lives in a
// fresh temporary directory, and checks the result code, the log text, the logon count and the
// stored token. The fixture writes the accounts, the keys and the password file, then opens the
// log that the cases search. A switch stores a token in process-wide state; later steps reuse it,
// lend it to a plain start or hand it over to a job. The later cases start a test child and
// compare the identity it wrote to a file with the system's own record of daemon. Several cases
// run only as root and others only without it, so no single run covers them all.
struct UserContext : testing::Test {
    testutil::TempDir tmp{"usercontext"};
    std::string dir;
    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        dir = tmp.path();
        ::setenv("ZORWIN_ROOT", dir.c_str(), 1);
        ::setenv("ZOR_PASSWD_DIR", dir.c_str(), 1);
        ::unsetenv("ZOR_MASTER_LIST");
        ::unsetenv("VAK_MASTER_LIST");
        // The key file must be the administrators'. Without root the store names
        // the running uid an administrator, so the test's own file passes.
        std::ofstream accounts(dir + "/accounts");
        // The digest is of the same text that passwords() registers below. If the two differ, the
        // logon fails with error 1326, which is what the "fake-wrong" row of PasswordFailures
        // provokes.
        accounts << "local daemon 1 password=" << win::passwordDigest_("fake-daemon") << "\n";
        if (::geteuid() != 0)
            accounts << "adminuid " << ::geteuid() << "\n";
        // Closing flushes the buffered lines, so the accounts are on disk before anything reads
        // them.
        accounts.close();
        pwtest::writeKeys(dir);
        ASSERT_EQ(zr_openlog("usercontext", dir.c_str(), 0, "LOG_DEBUG"), 0);
        passwords({{".\\daemon", "fake-daemon"}});
    }
    void TearDown() override
    {
        // Drops the stored user and token. The three variables removed below are those that single
        // cases set; the directory variables stay, as SetUp overwrites them.
        resetUserContext_();
        clearLogPath_();
        for (const char* v : {"ZR_LOGON_SVC", "ZOR_LOAD_USER_PROFILE", "ZOR_SERVICEISADMIN"})
            ::unsetenv(v);
    }
    std::string log() { return testutil::readFile(getLogPath_()); }
    // The password file with the DES texts of (user, password), or a raw text when the password starts with '!'.
    void passwords(const std::vector<std::pair<std::string, std::string>>& recs)
    {
        // The file is built whole and written once, so it holds just the given records.
        // PasswordFailures needs that: its first row registers "other" alone to make the record of
        // .\daemon disappear.
        std::string bytes;
        for (const auto& [u, p] : recs) {
            // Zero-filled, so the name keeps a terminator after the copy of at most size - 1
            // bytes, and a short password text is followed by zeros.
            userPassEntry e{};
            std::strncpy(e.userName, u.c_str(), sizeof e.userName - 1);
            // Both branches give a malloc'd text, which the free() below releases. The '!' is kept
            // in the raw text: "!!!!" goes into the record as those four characters.
            char* text = p[0] == '!' ? strdup(p.c_str()) : encryptPasswd_(p.c_str());
            ASSERT_NE(text, nullptr);
            // The field is fixed-width: a text that fills it has no terminator.
            std::memcpy(e.passwd, text, std::min(std::strlen(text), sizeof e.passwd));
            std::free(text);
            // Records lie back to back as raw structs with no separator, so a change to the layout
            // of userPassEntry changes this file too.
            bytes.append(reinterpret_cast<const char*>(&e), sizeof e);
        }
        testutil::writeFile(dir + "/" + passwdFileName, bytes);
    }
    static std::string userName()
    {
        char name[64];
        // In and out: the buffer's size on entry, which GetUserNameA may overwrite. A failed call
        // gives "", which matches no expected name.
        win::DWORD size = sizeof name;
        return win::GetUserNameA(name, &size) ? name : "";
    }
};

TEST_F(UserContext, SameUserTwiceLogsOnOnce)
{
    // "_lastuser_" stands for the user of the last switch. With none made yet the call succeeds
    // without a logon, as the count of 0 shows.
    EXPECT_EQ(procChangeUser_("_lastuser_"), 0);  // a fresh process: nothing to do
    EXPECT_EQ(win::logonUserCalls_(), 0u);
    ASSERT_EQ(procChangeUser_(".\\daemon"), 0) << log();
    EXPECT_EQ(win::logonUserCalls_(), 1u);
    EXPECT_EQ(userName(), "daemon");
    // Ends the impersonation but leaves the stored token. The next switch therefore has to
    // impersonate again from that token: the name is daemon once more while the logon count stays
    // 1.
    win::RevertToSelf();
    EXPECT_EQ(procChangeUser_(".\\daemon"), 0);
    EXPECT_EQ(procChangeUser_("_lastuser_"), 0);
    EXPECT_EQ(win::logonUserCalls_(), 1u);
    EXPECT_EQ(userName(), "daemon");
    // Each clear password in these cases starts with "fake-", so one search shows that none of
    // them reached the log.
    EXPECT_EQ(log().find("fake-"), std::string::npos);
}

TEST_F(UserContext, PasswordFailures)
{
    struct row {
        const char* text;  // the record of .\daemon; null: no record
        int want;
        const char* line;
    };
    // The rows fail one stage later each time: no record, a record that does not decrypt, and a
    // password that decrypts but is refused by the logon. The first two share the code 92, so the
    // log line is what tells them apart.
    const row rows[] = {
        {nullptr, 92, "procChangeUser_: Unable to get passwd entry for user <.\\daemon>"},
        {"!!!!", 92, "procChangeUser_: Unable to decrypt passwd for user <.\\daemon>"},
        {"fake-wrong", 87, "procChangeUser_: LogonUser(daemon,.) failed error=1326: error 1326: The user name or password is incorrect."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.want);
        if (r.text == nullptr)
            passwords({{"other", "fake-x"}});
        else
            passwords({{".\\daemon", r.text}});
        EXPECT_EQ(procChangeUser_(".\\daemon"), r.want);
        EXPECT_NE(log().find(r.line), std::string::npos) << log();
        // A failed switch stores no token. That is also why the rows need no reset between them.
        EXPECT_EQ(userContextToken_(nullptr), nullptr);
    }
    EXPECT_EQ(log().find("fake-"), std::string::npos);
}

TEST_F(UserContext, ServiceLogonOnTheListedVersionOnly)
{
    ::setenv("ZR_LOGON_SVC", "NT6.1", 1);
    ASSERT_EQ(procChangeUser_(".\\daemon"), 0);
    // Logon type 5 is a service logon and type 4, expected below, a batch logon.
    EXPECT_EQ(win::lastLogonType_(), 5u);
    EXPECT_NE(log().find("Logon as service, ZR_LOGON_SVC=NT6.1"), std::string::npos);
    // Without the reset the second switch would reuse the stored logon of the same user, and the
    // last logon type would still read 5.
    resetUserContext_();
    // The variable still says NT6.1, but the system now reports 6.2, so the listed version no
    // longer matches and the logon falls back to type 4.
    testutil::writeFile(dir + "/version", "major=6\nminor=2\n");
    ASSERT_EQ(procChangeUser_(".\\daemon"), 0);
    EXPECT_EQ(win::lastLogonType_(), 4u);
}

TEST_F(UserContext, DefaultFlagUnloadsAProfileAtOnce)
{
    ::setenv("ZOR_LOAD_USER_PROFILE", "local", 1);
    ::setenv("ZOR_SERVICEISADMIN", "yes", 1);
    setUserProfileFlag_(8);
    clearUserProfileFlag_(2);
    // Taken as bit operations, the two calls would turn 3 into 3 | 8 = 11 and then 11 & ~2 = 9; a
    // result of 3 shows that neither took effect.
    EXPECT_EQ(userProfileFlag_(), 3);  // "local": the setters change nothing
    // The class and the mask let the debug messages through. Without them the searches below for
    // absent lines would pass on a silent log; the "Changing to user" line proves that the
    // messages do arrive.
    zrDebugClass |= LC_EXEC;
    const char* maskMsg = nullptr;
    setLogMask_(getLogMask_(&maskMsg, "LOG_DEBUG3"));
    ASSERT_EQ(procChangeUser_(".\\daemon"), 0) << log();
    EXPECT_NE(log().find("procChangeUser_: Changing to user .\\daemon"), std::string::npos) << log();
    EXPECT_EQ(log().find("Will not load profile"), std::string::npos) << log();
    EXPECT_EQ(log().find("will unload it later"), std::string::npos) << log();
    // No profile remains loaded after the switch, and the flag below carries no mark of one kept
    // for later.
    EXPECT_EQ(win::loadedProfiles_(), 0u);
    EXPECT_EQ(userProfileFlag_() & userProfileKept, 0);
    EXPECT_EQ(log().find("LoadUserProfile(.\\daemon) failed"), std::string::npos) << log();
}

TEST_F(UserContext, SessionIdNeedsTheSuperUser)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "the refusal shows only without root";
    // Must come before the switch, which puts the session into the new token. Without root that
    // step is refused with 1314, a privilege not held, and the switch returns 83.
    setLogonSessionId_(2);
    EXPECT_EQ(procChangeUser_(".\\daemon"), 83);
    EXPECT_NE(log().find("procChangeUser_: SetTokenInformation() failed error=1314"), std::string::npos);
}

TEST_F(UserContext, TokensForOtherStarts)
{
    // The baseline for the failed lookup: a user without a registered password must leave no
    // handle behind.
    const size_t open = win::openHandleCount_();
    EXPECT_EQ(getTokenForUser_(".\\root"), nullptr);  // no registered password
    EXPECT_EQ(win::openHandleCount_(), open);
    win::HANDLE* cell = getTokenForUser_(".\\daemon");
    ASSERT_NE(cell, nullptr);
    // The caller owns two things here, the handle and the malloc'd cell that holds it, and each
    // needs its own release.
    win::CloseHandle(*cell);
    std::free(cell);
    ASSERT_EQ(procChangeUser_(".\\daemon"), 0);
    // Starts at 1 so that the 0 expected below proves the call wrote it.
    int hasSession = 1;
    EXPECT_NE(userContextToken_(&hasSession), nullptr);
    EXPECT_EQ(hasSession, 0);
    // Unlike userContextToken_, which leaves the token stored, this moves it out: the store is
    // empty afterwards and the caller has to close the handle.
    win::HANDLE taken = takeUserContextToken_();
    EXPECT_NE(taken, nullptr);
    EXPECT_EQ(userContextToken_(nullptr), nullptr);
    win::CloseHandle(taken);
    time_t boot = 0;
    EXPECT_EQ(getBootTime(&boot), 0);
    EXPECT_LE(boot, std::time(nullptr));
    EXPECT_GT(boot, 0);
}

// The test child's record of its identity and environment.
struct childIdentity {
    // A missing file or line leaves -1, which equals no real uid or gid in the comparisons, so a
    // child that wrote nothing fails the case.
    long uid = -1, gid = -1;
    // A set, since neither the order of the groups nor a repeated one matters to the comparison.
    std::set<unsigned> groups;
    std::vector<std::string> env;
};

childIdentity readIdentity(const std::string& path)
{
    childIdentity id;
    std::istringstream in(testutil::readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string tag;
        words >> tag;
        if (tag == "uid")
            words >> id.uid;
        else if (tag == "gid")
            words >> id.gid;
        else if (tag == "groups") {
            for (unsigned g; words >> g;)
                id.groups.insert(g);
        } else if (tag == "env") {
            std::string hex, text;
            words >> hex;
            // Two hex digits make one byte: "c3a9" gives 0xc3 and 0xa9, the UTF-8 form of é. The
            // hex form keeps a value with spaces in one word. A last digit without a partner is
            // ignored.
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            id.env.push_back(text);
        }
    }
    return id;
}

// Starts the test child (`child`, the built one by default) through the process
// start with an options record (the start that takes the stored user's token);
// its result and wait status.
int startChild(const std::string& out, const char* envText, int* status,
               const std::string& child = jobchild::childPath())
{
    std::vector<const char*> args = {child.c_str(), "-o", out.c_str(), nullptr};
    std::vector<const char*> env = {envText, nullptr};
    procStartInfo info{};
    info.priority = -1;
    procEntry pe;
    const int rc = procStart_(const_cast<char* const*>(args.data()), const_cast<char* const*>(env.data()), 0,
                              &info, &pe);
    // Only a child that started is waited for. On a failed start *status keeps the caller's value,
    // hence the -1 that callers put there.
    if (rc == 0) {
        EXPECT_EQ(procWaitChld_(static_cast<int>(pe.pid), status, nullptr, 0), static_cast<int>(pe.pid));
    }
    return rc;
}

TEST_F(UserContext, ChildRunsAsTheSwitchedUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a child of another uid needs root";
    const passwd* daemon = ::getpwnam("daemon");
    ASSERT_NE(daemon, nullptr);
    gid_t list[256];
    // In and out: the room in the list on entry, the number of groups found on return. More than
    // 256 groups make the call return -1, which stops the case.
    int n = 256;
    ASSERT_GE(::getgrouplist("daemon", daemon->pw_gid, list, &n), 0);
    const std::set<unsigned> wantGroups(list, list + n);
    // The child runs as daemon and has to create its output file in this directory, which belongs
    // to the user running the test.
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    const std::string child = testutil::programFor(daemon->pw_uid, daemon->pw_gid, jobchild::childPath(), dir);
    if (child.empty())
        GTEST_SKIP() << "the user daemon cannot run the test child, here or in " << dir;
    ASSERT_EQ(procManInit_(), 0);
    struct row {
        win::DWORD session;  // 0: a plain start as the user; else in that session (the UTF-16 start)
    };
    for (const row r : {row{0}, row{2}}) {
        SCOPED_TRACE(r.session);
        // Each row needs a logon of its own, made after its session is set; the token left by the
        // previous row would otherwise be reused.
        resetUserContext_();
        setLogonSessionId_(r.session);
        ASSERT_EQ(procChangeUser_(".\\daemon"), 0) << log();
        const std::string out = dir + "/child" + std::to_string(r.session);
        int status = -1;
        // The text has a two-byte and a four-byte UTF-8 character. The second needs a surrogate
        // pair in UTF-16, so the session row checks the conversion both ways.
        ASSERT_EQ(startChild(out, "ZRTEST_TEXT=caf\xc3\xa9 \xf0\x9f\x98\x80", &status, child), 0) << log();
        EXPECT_EQ(status, 0);
        const childIdentity id = readIdentity(out);
        EXPECT_EQ(id.uid, static_cast<long>(daemon->pw_uid));
        EXPECT_EQ(id.gid, static_cast<long>(daemon->pw_gid));
        EXPECT_EQ(id.groups, wantGroups);
        EXPECT_EQ(id.env, std::vector<std::string>{"ZRTEST_TEXT=caf\xc3\xa9 \xf0\x9f\x98\x80"});
        EXPECT_NE(userContextToken_(nullptr), nullptr) << "the start keeps the token stored";
    }
    // In the session the texts go to UTF-16: bytes that are no text stop the start.
    std::vector<const char*> args = {child.c_str(), "caf\xe9", nullptr};
    procStartInfo info{};
    info.priority = -1;
    procEntry pe;
    // The token of the last row, session 2, is still stored, so this start converts its texts too.
    // The byte 0xe9 opens a three-byte UTF-8 sequence that the end of the string cuts short.
    EXPECT_EQ(procStart_(const_cast<char* const*>(args.data()), nullptr, 0, &info, &pe), 83);
    EXPECT_NE(log().find("procStart_: Failed convert to Unicode: error 1113: No mapping for the Unicode character"),
              std::string::npos)
        << log();
    // The conversion failed before the process creation was tried.
    EXPECT_EQ(log().find("CreateProcessAsUserW failed"), std::string::npos) << log();
    procManShutdown_();
}

TEST_F(UserContext, ChildOfAnotherUserNeedsTheSuperUser)
{
    const passwd* daemon = ::getpwnam("daemon");
    ASSERT_NE(daemon, nullptr);
    if (::geteuid() == 0 || ::geteuid() == daemon->pw_uid)
        GTEST_SKIP() << "the refusal shows only for another user without root";
    ASSERT_EQ(procManInit_(), 0);
    // The switch itself succeeds without root; it is the later process creation that is refused.
    ASSERT_EQ(procChangeUser_(".\\daemon"), 0) << log();
    int status = -1;
    const std::string out = dir + "/child";
    EXPECT_EQ(startChild(out, "ZRTEST_TEXT=x", &status), 75);
    EXPECT_NE(log().find("procStart_: CreateProcessAsUser failed error 1314: A required privilege is not held by "
                         "the client."),
              std::string::npos)
        << log();
    struct stat st;
    EXPECT_NE(::stat(out.c_str(), &st), 0) << "no child ran";
    procManShutdown_();
}

// Starts `program` as a job with `vars` (and the leak checker's tracer kept
// out: it would show as one more process of the job): procStart_'s result.
int startJobOf(const char* program, const std::vector<std::string>& vars, procEntry* pe)
{
    std::vector<std::string> env = {"ASAN_OPTIONS=detect_leaks=0"};
    env.insert(env.end(), vars.begin(), vars.end());
    // The pointers are taken after the last insertion, because a growing vector would move the
    // strings and leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& v : env)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<const char*> args = {program, nullptr};
    procStartInfo info{};
    info.priority = -1;
    return procStart_(const_cast<char* const*>(args.data()), envp.data(), PROC_JOB_START, &info, pe);
}

// A job started after a switch runs as the switched user; the job took the
// token over and closes it when it ends.
TEST_F(UserContext, JobRunsAsTheSwitchedUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a job of another uid needs root";
    const passwd* daemon = ::getpwnam("daemon");
    ASSERT_NE(daemon, nullptr);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    const std::string child = testutil::programFor(daemon->pw_uid, daemon->pw_gid, jobchild::childPath(), dir);
    if (child.empty())
        GTEST_SKIP() << "the user daemon cannot run the test child, here or in " << dir;
    resetJobControlForTest_();
    ASSERT_EQ(procManInit_(), 0);
    ASSERT_EQ(procChangeUser_(".\\daemon"), 0) << log();
    // Noted before the start, since the store is empty afterwards and the closing can then be
    // checked by this value alone.
    const win::HANDLE token = userContextToken_(nullptr);
    ASSERT_NE(token, nullptr);
    const std::string out = dir + "/jobchild";
    procEntry pe;
    ASSERT_EQ(startJobOf(child.c_str(), {"ZRCHILD_OUT=" + out}, &pe), 0) << log();
    EXPECT_EQ(userContextToken_(nullptr), nullptr) << "the job takes the token over";
    int status = -1;
    // Waits by job id, where success is 0; the plain wait in startChild goes by pid and gives the
    // pid back.
    ASSERT_EQ(procWaitChld_(static_cast<int>(pe.jobId), &status, nullptr, PROC_WAIT_JOB), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(jobStateNow_(), JOB_FINISHED);
    const childIdentity id = readIdentity(out);
    EXPECT_EQ(id.uid, static_cast<long>(daemon->pw_uid));
    EXPECT_EQ(id.gid, static_cast<long>(daemon->pw_gid));
    EXPECT_EQ(win::lookupHandle_(token), nullptr) << "the ended job left its user's token open";
    procManShutdown_();
}

// Every job start that fails after the token was taken closes it: a second job
// of the process (3) and a root that cannot be created (86).
TEST_F(UserContext, FailedJobStartClosesTheTakenToken)
{
    resetJobControlForTest_();
    ASSERT_EQ(procManInit_(), 0);
    procEntry first;
    // Started before any switch, so it takes no token, and it sleeps long enough to be still
    // running when the first row asks for a second job.
    ASSERT_EQ(startJobOf(jobchild::childPath(), {"ZRCHILD_SLEEP=20000"}, &first), 0) << log();
    struct row {
        const char* name;
        const char* program;
        int want;
    };
    // The order matters: the first row needs the first job alive, the second needs it gone.
    const row rows[] = {
        {"second job", jobchild::childPath(), ZRE_BAD_ARGS},
        {"root not created", "/nonexistent/zr-no-such-program", ZRE_MISC_SYS},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Before the second row the first job is killed, waited for and forgotten. Otherwise the
        // start would be refused as a second job, with 3, and never reach the program that cannot
        // be created.
        if (r.want != ZRE_BAD_ARGS) {
            ::kill(static_cast<pid_t>(first.pid), SIGKILL);
            int status = -1;
            ASSERT_EQ(procWaitChld_(static_cast<int>(first.jobId), &status, nullptr, PROC_WAIT_JOB), 0);
            resetJobControlForTest_();
        }
        // Each row needs a fresh token, because the failed start of the row before has used up the
        // stored one.
        ASSERT_EQ(procChangeUser_(".\\daemon"), 0) << log();
        const win::HANDLE token = userContextToken_(nullptr);
        ASSERT_NE(token, nullptr);
        procEntry pe;
        EXPECT_EQ(startJobOf(r.program, {}, &pe), r.want) << log();
        EXPECT_EQ(userContextToken_(nullptr), nullptr);
        // The job-control thread may let the record go just after procStart_ has.
        EXPECT_TRUE(jobchild::waitFor([&] { return win::lookupHandle_(token) == nullptr; }, 5000))
            << "the token of a failed job start is left open";
        // Back to the process's own identity, so the next row's kill, wait and switch do not run
        // while impersonating daemon.
        win::RevertToSelf();
    }
    procManShutdown_();
}

} // namespace
