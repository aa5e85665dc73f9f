// Request authentication: the kinds ZOR_AUTH gives, the client-side run of the
// stand-in vuzok (its command line, environment and whole output as the
// credential), the request line of the server child, and the persistent server
// child's protocol with its restart. Each test case runs in its own process.
#include "comm/auth/auth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "base/conf/confenv.h"
#include "base/log/errors.h"
#include "tests/unit/comm/extenv.h"
#include "tests/unit/pollfor.h"
#include "nt/identity.h"
#include "nt/posix.h"

using namespace exttest;

namespace {

// Builds the peer address that the request line and the checks read. The ip must be dotted IPv4
// text, and the port is stored in network byte order, as sockaddr_in requires.
sockaddr_in clientAddr(const char* ip, int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &sa.sin_addr);
    return sa;
}

struct AuthEnv : ::testing::Test {
    std::unique_ptr<ConfDir> conf;
    void start(const std::string& extra = "", const std::string& serverDir = standinDir)
    {
        conf = std::make_unique<ConfDir>("auth", extra, serverDir);
        ASSERT_EQ(initenv_(nullptr, nullptr), 0) << zr_errtext();
    }
    // GoogleTest runs this before it destroys the fixture, so the server child is reset while the
    // configuration directory object still exists.
    void TearDown() override { resetVuzokChild_(); }
};

struct KindCase {
    const char* zorAuth;
    int32_t kind;
};

}  // namespace

TEST_F(AuthEnv, KindComesFromZorAuthExactly)
{
    start();
    setenv("ZRSTUB_VUZOK_OUTPUT", "token", 1);
    // The value has to match to the letter: a capital or a trailing blank gives kind 0, the same
    // as no value at all.
    const KindCase cases[] = {{nullptr, 0}, {"ident", 1}, {"vuzok", 3}, {"Vuzok", 0}, {"IDENT", 0}, {"vuzok ", 0}};
    char me[256];
    ASSERT_EQ(getZORUser_(me, sizeof me), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zorAuth != nullptr ? c.zorAuth : "(unset)");
        setConf(ZOR_AUTH, c.zorAuth);
        // The log is removed in each round so that the check for an empty log speaks of this round
        // alone; the start logged for "vuzok" would otherwise fail the rows after it.
        std::remove(conf->log.c_str());
        authRecord rec;
        // Filled with a non-zero pattern so that a field getAuth() leaves unwritten shows up,
        // above all the ones expected to be 0 or null.
        std::memset(&rec, 0x5a, sizeof rec);
        ASSERT_EQ(getAuth(&rec, "hostB"), 0) << zr_errtext();
        EXPECT_EQ(rec.kind, c.kind);
        EXPECT_EQ(rec.uid, zr::getuid());
        EXPECT_EQ(rec.gid, 0);
        EXPECT_STREQ(rec.userName, me);
        if (c.kind == 3) {
            ASSERT_EQ(rec.cred.length, 5);
            EXPECT_STREQ(rec.cred.data, "token");
        } else {
            // No program runs and no credential is made for the other kinds.
            EXPECT_EQ(rec.cred.length, 0);
            EXPECT_EQ(rec.cred.data, nullptr);
            EXPECT_TRUE(readFile(conf->log).empty());
        }
        freeAuthCred_(&rec);
    }
}

TEST_F(AuthEnv, VuzokClientModeSeesHostAndVariablesAndItsWholeOutputIsTheCredential)
{
    start("ZOR_AUTH=vuzok\n");
    // Bytes a shell or a line reader would change: blanks, a newline, quotes.
    const std::string output = "ab c\n\"d\" $HOME\n";
    // The variables are set before getAuth() because a program gets its copy of the environment
    // when it is started.
    setenv("ZRSTUB_VUZOK_OUTPUT", output.c_str(), 1);
    ASSERT_EQ(setVuzokClient_("user"), 0);
    ASSERT_EQ(setVuzokServer_("qev"), 0);
    authRecord rec{};
    ASSERT_EQ(getAuth(&rec, "hostB"), 0) << zr_errtext();
    // The length is 15 here: it counts both newlines, the one at the end included, but not the
    // terminating zero that follows the data.
    ASSERT_EQ(rec.cred.length, static_cast<int32_t>(output.size()));
    EXPECT_EQ(std::string(rec.cred.data, static_cast<size_t>(rec.cred.length)), output);
    EXPECT_EQ(rec.cred.data[rec.cred.length], '\0');
    freeAuthCred_(&rec);

    const auto starts = matching(conf->log, {"\"event\": \"start\"", "\"prog\": \"vuzok\""});
    ASSERT_EQ(starts.size(), 1u);
    const std::string& s = starts[0];
    EXPECT_NE(s.find("\"argv\": [\"-c\", \"hostB\"]"), std::string::npos) << s;
    EXPECT_NE(s.find("\"argv0\": \"" + standinDir + "/vuzok\""), std::string::npos) << s;
    EXPECT_NE(s.find("\"ZOR_VUZOK_CLIENT\": \"user\""), std::string::npos) << s;
    EXPECT_NE(s.find("\"ZOR_VUZOK_SERVER\": \"qev\""), std::string::npos) << s;
    // Its standard input is at end of file from the start.
    EXPECT_EQ(jsonInt(s, "stdin_len"), 0) << s;
}

TEST_F(AuthEnv, VuzokFailuresGiveExternalAuthenticationError)
{
    // A directory with no programs in it, used as the server directory for the row where vuzok is
    // absent.
    const TagDir emptyDir("noprog");
    const std::string empty = emptyDir.path();
    struct Case {
        const char* name;
        const char* output;
        const char* exitCode;
        bool programThere;
    };
    // Empty output is a failure even with exit code 0, since there is no credential to send. The
    // "x" of the last row is never printed, because nothing runs.
    const Case cases[] = {
        {"prints nothing", "", "0", true},
        {"prints nothing and fails", "", "3", true},
        {"program absent", "x", "0", false},
    };
    start("ZOR_AUTH=vuzok\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setConf(ZOR_SERVERDIR, c.programThere ? standinDir.c_str() : empty.c_str());
        setenv("ZRSTUB_VUZOK_OUTPUT", c.output, 1);
        setenv("ZRSTUB_VUZOK_EXIT", c.exitCode, 1);
        authRecord rec{};
        // Cleared in each round, or the error left by the round before would satisfy the check
        // below.
        zrerrno = 0;
        EXPECT_EQ(getAuth(&rec, "hostB"), -1);
        EXPECT_EQ(zrerrno, ZRE_EAUTH);
        EXPECT_EQ(rec.cred.data, nullptr);
        EXPECT_EQ(rec.cred.length, 0);
    }
}

TEST_F(AuthEnv, RequestLineOfTheServerChild)
{
    start();
    // A variable that is not set is written as NULL in the line, so the first expected line needs
    // all four of them absent, whatever the environment of the test run holds.
    unsetenv("ZOR_VUZOK_CLIENT");
    unsetenv("ZOR_VUZOK_SERVER");
    unsetenv("ZOR_VUZOK_AUX_DATA");
    unsetenv("ZOR_VUZOK_AUX_STATUS");
    authRecord rec{};
    rec.uid = 1001;
    rec.gid = 0;
    // Blanks separate the fields of the line, so those inside the name are sent as bars, one for
    // one: two blanks become two bars.
    std::snprintf(rec.userName, sizeof rec.userName, "%s", "ann  lee");
    char cred[] = "secret";
    // The 6 is the length of "secret" without its terminating zero; it is the sixth field of the
    // line, after the port.
    rec.cred = {6, cred};
    const sockaddr_in from = clientAddr("127.0.0.5", 1022);
    char line[vuzokHeaderSize];
    ASSERT_EQ(vuzokHeaderLine_(&rec, reinterpret_cast<const sockaddr*>(&from), line, sizeof line), 0);
    EXPECT_STREQ(line, "1001 0 ann||lee 127.0.0.5 1022 6 NULL NULL NULL NULL\n");

    setVuzokClient_("user");
    setVuzokServer_(nullptr);   // set, but empty
    setVuzokAuxData_("d1");
    setVuzokAuxStatus_("s1");
    // Without an address the address field is empty and the port is 0, which leaves two blanks
    // before the 0. The empty server variable does the same between "user" and "d1", where an
    // unset one would read NULL.
    ASSERT_EQ(vuzokHeaderLine_(&rec, nullptr, line, sizeof line), 0);
    EXPECT_STREQ(line, "1001 0 ann||lee  0 6 user  d1 s1\n");

    // A line that does not fit is refused, not cut.
    const std::string big(vuzokHeaderSize, 'x');
    setVuzokAuxData_(big.c_str());
    EXPECT_EQ(vuzokHeaderLine_(&rec, nullptr, line, sizeof line), -1);
    EXPECT_EQ(verifyVuzok(&rec, nullptr), -1);
}

TEST(AuthText, BlanksAndBars)
{
    // A writable array, as both functions change the text in place. The round trip is not exact: a
    // bar that was in the text from the start comes back as a blank.
    char text[] = "a b  c|d";
    blankToBar_(text);
    EXPECT_STREQ(text, "a|b||c|d");
    barToBlank_(text);
    EXPECT_STREQ(text, "a b  c d");
}

// The program's variables are set again for every request: the environment is
// rewritten only when the value differs from what it holds (kept text otherwise),
// whoever set it last; null and "" both give a set, empty variable.
TEST(AuthText, VuzokVariablesAreRewrittenOnlyWhenTheyChange)
{
    struct Setter {
        const char* name;
        int (*set)(const char*);
    };
    const Setter setters[] = {
        {"ZOR_VUZOK_CLIENT", setVuzokClient_},     {"ZOR_VUZOK_SERVER", setVuzokServer_},
        {"ZOR_VUZOK_STARTMODE", setVuzokStartMode_}, {"ZOR_VUZOK_AUX_DATA", setVuzokAuxData_},
        {"ZOR_VUZOK_AUX_STATUS", setVuzokAuxStatus_},
    };
    for (const auto& s : setters) {
        SCOPED_TRACE(s.name);
        unsetenv(s.name);
        ASSERT_EQ(s.set("one"), 0);
        // The pointer itself is kept, not just the text: getenv() points into the environment, so
        // the same pointer after the second call shows that the entry was not written again.
        const char* first = std::getenv(s.name);
        ASSERT_NE(first, nullptr);
        EXPECT_STREQ(first, "one");
        EXPECT_EQ(s.set("one"), 0);
        EXPECT_EQ(std::getenv(s.name), first);  // the same text stays in place
        EXPECT_EQ(s.set("two"), 0);
        EXPECT_STREQ(std::getenv(s.name), "two");
        // The setter's own last text is still "two", so a comparison with that instead of the
        // environment would wrongly skip the next write.
        setenv(s.name, "three", 1);  // another writer
        EXPECT_EQ(s.set("two"), 0);
        EXPECT_STREQ(std::getenv(s.name), "two");
        EXPECT_EQ(s.set(nullptr), 0);
        EXPECT_STREQ(std::getenv(s.name), "");
        // With the variable gone, "" must still create it; treating a missing variable as equal to
        // an empty one would leave it unset.
        unsetenv(s.name);
        EXPECT_EQ(s.set(""), 0);
        ASSERT_NE(std::getenv(s.name), nullptr);
        EXPECT_STREQ(std::getenv(s.name), "");
    }
}

TEST_F(AuthEnv, ServerChildAnswersAndIsKeptAcrossRejections)
{
    start("ZOR_AUTH=vuzok\n");
    // Set before the first verification, which starts the child; the child would not see a later
    // change to the environment.
    setenv("ZRSTUB_VUZOK_ACCEPT", "good", 1);
    setVuzokClient_("user");
    setVuzokServer_("dok");
    const sockaddr_in from = clientAddr("127.0.0.9", 700);
    authRecord rec{};
    rec.uid = 7;
    std::snprintf(rec.userName, sizeof rec.userName, "%s", "bob");
    rec.kind = 3;
    char good[] = "good";
    char bad[] = "bad!";
    struct Step {
        char* cred;
        int want;
    };
    // The rejection stands in the middle so that the third step shows the same child still
    // answering after it.
    const Step steps[] = {{good, 0}, {bad, -1}, {good, 0}};
    for (const auto& st : steps) {
        SCOPED_TRACE(st.cred);
        // Both credentials are 4 bytes long, so only their content can decide the answer.
        rec.cred = {4, st.cred};
        EXPECT_EQ(verifyVuzok(&rec, reinterpret_cast<const sockaddr*>(&from)), st.want);
    }
    // One child served all three, the rejection included.
    EXPECT_EQ(matching(conf->log, {"\"event\": \"start\"", "\"argv\": [\"-s\"]"}).size(), 1u);
    const auto reqs = matching(conf->log, {"\"event\": \"request\""});
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_NE(reqs[0].find("\"line\": \"7 0 bob 127.0.0.9 700 4 user dok NULL NULL\\n\""), std::string::npos)
        << reqs[0];
    // The second request is the rejected one; its credential reached the child in full length all
    // the same.
    EXPECT_EQ(jsonInt(reqs[1], "cred_len"), 4);
}

TEST_F(AuthEnv, ServerChildThatExitedIsRestarted)
{
    start("ZOR_AUTH=vuzok\n");
    // Each child answers one request and ends.
    setenv("ZRSTUB_VUZOK_SERVER_MAX", "1", 1);
    authRecord rec{};
    rec.uid = 7;
    std::snprintf(rec.userName, sizeof rec.userName, "%s", "bob");
    rec.kind = 3;
    char cred[] = "c1";
    rec.cred = {2, cred};
    ASSERT_EQ(verifyVuzok(&rec, nullptr), 0);
    // Read before the second verification, which replaces the child that vuzokChild describes.
    const int firstPid = static_cast<int>(vuzokChild.proc.pid);
    // Wait for the first child to end (gone, or a zombie) before the second verification.
    const auto firstEnded = [&] {
        std::ifstream in("/proc/" + std::to_string(firstPid) + "/stat");
        std::string stat;
        if (!std::getline(in, stat))
            return true;
        // The second field of the stat line is the command name in parentheses and may itself hold
        // blanks or parentheses, so the search is for the last one. The state letter stands two
        // characters on: in "123 (vuzok) Z" the parenthesis is at 10 and the Z at 12.
        const size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    };
    // Without this wait the second request could meet the first child while it is still ending,
    // and the outcome would depend on timing.
    ASSERT_TRUE(testutil::pollFor(firstEnded));
    EXPECT_EQ(verifyVuzok(&rec, nullptr), 0);
    EXPECT_NE(static_cast<int>(vuzokChild.proc.pid), firstPid);
    EXPECT_EQ(matching(conf->log, {"\"event\": \"start\"", "\"argv\": [\"-s\"]"}).size(), 2u);
    EXPECT_EQ(matching(conf->log, {"\"event\": \"request\""}).size(), 2u);
}

TEST_F(AuthEnv, ServerChildNotStartedWithoutVuzokSetting)
{
    start();
    authRecord rec{};
    // The record claims kind 3, but ZOR_AUTH is not set: the request is refused with no program
    // started and no connection made.
    rec.kind = 3;
    EXPECT_EQ(verifyVuzok(&rec, nullptr), -1);
    EXPECT_EQ(vuzokChild.connected, 0);
    EXPECT_TRUE(readFile(conf->log).empty());
}
