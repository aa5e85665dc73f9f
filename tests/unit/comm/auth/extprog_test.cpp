// External programs run from the server directory with the stand-ins of
// tests/peers/bin: output collection whole at the buffer-step edges, abort exit
// codes, the file forms of the submission programs, input fed to yexo, nalvo's
// output and its absence text; the user-name comparison over domain cases, the
// port rule of the request check, and the host-attribute lists over installed
// queries. Each test case runs in its own process.
#include "comm/auth/extprog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/conf/confenv.h"
#include "base/log/errors.h"
#include "comm/auth/auth.h"
#include "tests/unit/comm/extenv.h"

using namespace exttest;

namespace {

// Keeps the configuration directory and any program directories of a case alive until the case is
// over. start() has to come first, as the cases read the log through conf.
struct ExtEnv : ::testing::Test {
    std::unique_ptr<ConfDir> conf;
    std::vector<std::unique_ptr<TagDir>> dirs;   // those of dirWith
    void start(const std::string& extra = "", const std::string& serverDir = standinDir)
    {
        conf = std::make_unique<ConfDir>("ext", extra, serverDir);
        ASSERT_EQ(initenv_(nullptr, nullptr), 0) << zr_errtext();
    }
    // A directory holding links to the named stand-ins only.
    std::string dirWith(std::initializer_list<const char*> progs)
    {
        // emplace_back() returns the new element; the vector owns the directory while the caller
        // gets a copy of its path.
        const std::string d = dirs.emplace_back(std::make_unique<TagDir>("extdir"))->path();
        for (const char* p : progs) {
            // EXPECT and not ASSERT, because a failing ASSERT returns without a value, which does
            // not compile in a function returning a string.
            EXPECT_EQ(symlink((standinDir + "/" + p).c_str(), (d + "/" + p).c_str()), 0);
        }
        return d;
    }
};

std::string pattern(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s.push_back(static_cast<char>('a' + i % 26));
    }
    return s;
}

}  // namespace

TEST_F(ExtEnv, OutputComesBackWholeAtTheBufferSteps)
{
    start();
    // One byte, then each side of 8192 and the step itself, two full steps, and 40000, which is
    // four steps and 7232 bytes more.
    const size_t sizes[] = {1, 8191, 8192, 8193, 16384, 40000};
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        setenv("ZRSTUB_QIPA_OUTPUT_BYTES", std::to_string(n).c_str(), 1);
        // A named string that can be written to, since argv takes char* and the text has to last
        // through the call; the null after it ends the list.
        std::string path = standinDir + "/qipa";
        char* argv[] = {path.data(), nullptr};
        progOutput out{-1, nullptr};
        ASSERT_EQ(getEData(&out, argv), 0) << zr_errtext();
        ASSERT_EQ(out.length, static_cast<int32_t>(n));
        ASSERT_NE(out.data, nullptr);
        EXPECT_EQ(out.data[n], '\0');
        EXPECT_EQ(std::string(out.data, n), pattern(n));
        // The buffer belongs to the caller, so each round frees its own.
        std::free(out.data);
    }
}

TEST_F(ExtEnv, NoOutputGivesNullData)
{
    start();
    setenv("ZRSTUB_QIPA_OUTPUT", "", 1);
    std::string path = standinDir + "/qipa";
    char* argv[] = {path.data(), nullptr};
    // Both members start with values that are wrong for an empty result, so the checks prove that
    // getEData() writes them. The pointer is only compared, never followed.
    progOutput out{-1, reinterpret_cast<char*>(1)};
    ASSERT_EQ(getEData(&out, argv), 0);
    EXPECT_EQ(out.length, 0);
    EXPECT_EQ(out.data, nullptr);
}

TEST_F(ExtEnv, AbortExitCodeDropsTheOutput)
{
    start();
    struct Case {
        const char* abortValue;   // null: unset
        const char* exitCode;
        int want;
    };
    // Only an exit code equal to the variable's value drops the output. A 9 with the variable
    // unset, or an 8 or a 0 while it holds "9", returns the data as usual.
    const Case cases[] = {
        {nullptr, "9", 0},
        {"9", "9", -1},
        {"9", "8", 0},
        {"9", "0", 0},
    };
    setenv("ZRSTUB_QIPA_OUTPUT", "data", 1);
    std::string path = standinDir + "/qipa";
    char* argv[] = {path.data(), nullptr};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.abortValue != nullptr ? c.abortValue : "-") + "/" + c.exitCode);
        if (c.abortValue != nullptr) {
            setenv("ZRQ_SUB_ABORT_VALUE", c.abortValue, 1);
        } else {
            // Removed explicitly, so that a value from the environment of the test run cannot
            // reach the row that expects none.
            unsetenv("ZRQ_SUB_ABORT_VALUE");
        }
        setenv("ZRSTUB_QIPA_EXIT", c.exitCode, 1);
        progOutput out{};
        EXPECT_EQ(getEData(&out, argv), c.want);
        if (c.want == 0) {
            EXPECT_STREQ(out.data, "data");
        } else {
            EXPECT_EQ(out.data, nullptr);
            EXPECT_EQ(out.length, 0);
        }
        // Also reached with a null pointer after an abort, which free() accepts.
        std::free(out.data);
    }
}

TEST_F(ExtEnv, SubmissionProgramForms)
{
    start();
    // One directory has dqipa but no qipa, the other has neither, so each failure below comes from
    // the one program that is absent.
    const std::string onlyD = dirWith({"dqipa"});
    const std::string none = dirWith({});
    setenv("ZRSTUB_OUTPUT", "sub", 1);

    progOutput out{};
    // Server directory form: no arguments.
    ASSERT_EQ(runQipa(&out, nullptr), 0);
    EXPECT_STREQ(out.data, "sub");
    std::free(out.data);
    auto starts = matching(conf->log, {"\"prog\": \"qipa\"", "\"argv\": []"});
    EXPECT_EQ(starts.size(), 1u);

    // A named directory: "-r".
    ASSERT_EQ(runDqipa_(&out, onlyD.c_str()), 0);
    std::free(out.data);
    EXPECT_EQ(matching(conf->log, {"\"prog\": \"dqipa\"", "\"argv\": [\"-r\"]", "\"argv0\": \"" + onlyD + "/dqipa\""})
                  .size(),
              1u);
    zrerrno = 0;
    // The named directory alone is searched: qipa is there in the server directory, yet this call
    // fails.
    EXPECT_EQ(runQipa(&out, onlyD.c_str()), -1);
    EXPECT_EQ(zrerrno, ZRE_ESUB);
    zrerrno = 0;
    EXPECT_EQ(runDqipa_(&out, none.c_str()), -1);
    EXPECT_EQ(zrerrno, ZRE_ESUB);

    // The empty directory is the current one.
    char cwd[4096];
    // The working directory is saved and put back, so that the change below does not reach the
    // checks after it.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(onlyD.c_str()), 0);
    EXPECT_EQ(runDqipa_(&out, ""), 0);
    std::free(out.data);
    EXPECT_EQ(runQipa(&out, ""), -1);
    ASSERT_EQ(chdir(cwd), 0);
    // The working directory and the "./" form tell this start from the earlier one, which ran the
    // same link by its full path.
    EXPECT_EQ(matching(conf->log, {"\"prog\": \"dqipa\"", "\"argv\": [\"-r\"]", "\"argv0\": \"./dqipa\"",
                                   "\"cwd\": \"" + onlyD + "\""})
                  .size(),
              1u);
}

TEST_F(ExtEnv, YexoGetsTheDataOnItsInput)
{
    start();
    // 20004 bytes, well past one 8192 step, with a last word that breaks the a to z order, so that
    // a cut tail would show.
    const std::string data = pattern(20000) + "\nend";
    // The cast is needed because the member is a plain char*, though the data is only meant to be
    // read here.
    progOutput in{static_cast<int32_t>(data.size()), const_cast<char*>(data.c_str())};
    ASSERT_EQ(runYexo("-r", 42, &in, standinDir.c_str()), 0);
    // Neither data nor a directory: the program still runs, with no arguments, and finds its input
    // empty at once.
    ASSERT_EQ(runYexo("-p", 43, nullptr, nullptr), 0);
    const auto starts = matching(conf->log, {"\"prog\": \"yexo\""});
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_NE(starts[0].find("\"argv\": [\"-r\"]"), std::string::npos) << starts[0];
    EXPECT_EQ(jsonInt(starts[0], "stdin_len"), static_cast<long long>(data.size()));
    // The closing quote of the log's text directly after "end" shows that nothing follows the last
    // byte sent.
    EXPECT_NE(starts[0].find("end\""), std::string::npos);
    EXPECT_NE(starts[1].find("\"argv\": []"), std::string::npos) << starts[1];
    EXPECT_EQ(jsonInt(starts[1], "stdin_len"), 0);

    const std::string none = dirWith({});
    zrerrno = 0;
    EXPECT_EQ(runYexo("-r", 44, &in, none.c_str()), -1);
    EXPECT_EQ(zrerrno, ZRE_ESUB);
}

TEST_F(ExtEnv, NalvoOutputAndAbsence)
{
    start();
    setenv("ZRSTUB_NALVO_OUTPUT", "grp1 grp2", 1);
    char* err = nullptr;
    // The first argument holds a blank and must arrive as one argument, as the log check below
    // confirms.
    char* out = runNalvo("first arg", "second", &err);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "grp1 grp2");
    std::free(out);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(matching(conf->log, {"\"prog\": \"nalvo\"", "\"argv\": [\"first arg\", \"second\"]"}).size(), 1u);

    setenv("ZRSTUB_NALVO_OUTPUT", "", 1);
    // Empty output is returned as null, not as an empty string; the caller may also pass no place
    // for the error text.
    EXPECT_EQ(runNalvo("a", "b", nullptr), nullptr);

    const std::string none = dirWith({});
    setConf(ZOR_SERVERDIR, none.c_str());
    // An absent program also gives null, so only the error text tells it from empty output. The
    // caller frees that text, just like the output.
    EXPECT_EQ(runNalvo("a", "b", &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(err), "Checking file " + none + "/nalvo, No such file or directory");
    std::free(err);
}

TEST_F(ExtEnv, UserNamesOverDomainCases)
{
    start("ZOR_USER_DOMAIN=\"CORP LAB\"\n");
    struct Case {
        const char* a;
        const char* b;
        int equal;
    };
    const Case cases[] = {
        {"alice", "alice", 1},
        {"Alice", "ALICE", 1},
        {"alice", "bob", 0},
        {"CORP\\alice", "alice", 1},      // listed domain counts as its user part
        {"corp\\Alice", "ALICE", 1},      // in any case
        {"alice", "LAB\\alice", 1},
        {"OTHER\\alice", "alice", 0},     // unlisted domain stays whole
        {"CORP\\alice", "LAB\\alice", 0}, // two domains: whole names differ
        {"CORP\\alice", "corp\\ALICE", 1},
        {"CORP\\alice", "CORP\\bob", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        // userEqual() gives 0 for equal names, as strcmp() does, so both sides are turned into a
        // yes or no before they are compared.
        EXPECT_EQ(userEqual(c.a, c.b) == 0, c.equal == 1);
        // Asked the other way round too, since the domain may stand on either side.
        EXPECT_EQ(userEqual(c.b, c.a) == 0, c.equal == 1);
    }
    // Without ZOR_USER_DOMAIN a domain is always part of the name.
    setConf(ZOR_USER_DOMAIN, nullptr);
    // The variable goes along with the setting, so that neither of them can supply a list of
    // domains.
    unsetenv("ZOR_USER_DOMAIN");
    EXPECT_NE(userEqual("CORP\\alice", "alice"), 0);
}

TEST_F(ExtEnv, RequestCheckPortRuleWithoutAuthentication)
{
    start("ZOR_NON_PRIVILEGED_PORTS=N\n");
    struct Case {
        const char* ip;
        int port;
        int singleUser;
        int want;
    };
    // Ports 512 to 1023 are accepted, for IPv4 and IPv6 alike; 511 and 1024 are the nearest ones
    // outside and are refused.
    const Case cases[] = {
        {"127.0.0.1", 512, 0, 1}, {"127.0.0.1", 1023, 0, 1}, {"127.0.0.1", 511, 0, 0},
        {"127.0.0.1", 1024, 0, 0}, {"::1", 600, 0, 1},        {"::1", 40000, 0, 0},
    };
    authRecord rec{};
    std::snprintf(rec.userName, sizeof rec.userName, "%s", "alice");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + ":" + std::to_string(c.port));
        // Large enough and suitably aligned for both address families, so one object serves either
        // cast.
        sockaddr_storage ss{};
        // Only IPv6 text contains a colon, which makes it enough to choose the family.
        if (std::strchr(c.ip, ':') != nullptr) {
            auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
            s6->sin6_family = AF_INET6;
            s6->sin6_port = htons(static_cast<uint16_t>(c.port));
            inet_pton(AF_INET6, c.ip, &s6->sin6_addr);
        } else {
            auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
            s4->sin_family = AF_INET;
            s4->sin_port = htons(static_cast<uint16_t>(c.port));
            inet_pton(AF_INET, c.ip, &s4->sin_addr);
        }
        EXPECT_EQ(userok(-1, reinterpret_cast<sockaddr*>(&ss), "hostB", &rec, c.singleUser), c.want);
    }
    // A PC client host must use vuzok; an unknown family is refused.
    sockaddr_in s4{};
    s4.sin_family = AF_INET;
    // A port that the rule above accepts, so the refusal comes from the uid.
    s4.sin_port = htons(600);
    rec.uid = -11;
    EXPECT_EQ(userok(-1, reinterpret_cast<sockaddr*>(&s4), "hostB", &rec, 0), 0);
    // An ordinary uid again, so that the address family is left as the reason for the next
    // refusal.
    rec.uid = 5;
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_EQ(userok(-1, &other, "hostB", &rec, 0), 0);
}

TEST_F(ExtEnv, RequestCheckWithVuzokVerifiesThroughTheServerChild)
{
    start("ZOR_AUTH=vuzok\n");
    setenv("ZRSTUB_VUZOK_ACCEPT", "tok", 1);
    sockaddr_in s4{};
    s4.sin_family = AF_INET;
    // The port is outside 512 to 1023, so an accepted request owes it to the credential and not to
    // the port.
    s4.sin_port = htons(40000);
    inet_pton(AF_INET, "127.0.0.7", &s4.sin_addr);
    authRecord rec{};
    std::snprintf(rec.userName, sizeof rec.userName, "%s", "alice");
    char good[] = "tok";
    char bad[] = "nop";
    struct Case {
        int32_t kind;
        char* cred;
        int want;
    };
    // With ZOR_AUTH set to vuzok, a request of kind 0 or 1 is refused, and one of kind 3 goes by
    // the child's answer.
    const Case cases[] = {{3, good, 1}, {3, bad, 0}, {0, nullptr, 0}, {1, nullptr, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        rec.kind = c.kind;
        // Both credentials are 3 bytes long, so the length cannot be what tells them apart.
        rec.cred = {c.cred != nullptr ? 3 : 0, c.cred};
        EXPECT_EQ(userok(-1, reinterpret_cast<sockaddr*>(&s4), "hostB", &rec, 0), c.want);
    }
    // This fixture has no TearDown() that does it, so the case resets the server child itself.
    resetVuzokChild_();
}

// ---- host attributes over installed queries ----

namespace {

// Counts the calls of fakeHostsFn(), which is how the tests tell a refresh from an answer out of
// the kept list.
int queries = 0;
// The time that nowFn() reports; it moves only when a test changes it, so the age of a list is
// exact.
int32_t fakeNow = 1000;
// The expected bits follow from the two numbers: a first number above 0 gives 1 and a 0 gives 2,
// and a second number of 1 adds 4. So hostB is 2 | 4 and hostC is 1 | 4.
const hostAttrHost fakeHosts[] = {{"hostA", 1, 0}, {"hostB", 0, 1}, {"hostC", 2, 1}};

int lastOptions = -1;

// Stands in for the host query. The array it hands out is static, so the pointer stays valid after
// the return, and the count has to be kept equal to the array's length.
int fakeHostsFn(int options, const hostAttrHost** hosts, int* count)
{
    queries++;
    lastOptions = options;
    *hosts = fakeHosts;
    *count = 3;
    return 0;
}
const char* fakeCluster() { return "testcl"; }
int known() { return 1; }
int32_t nowFn() { return fakeNow; }

}  // namespace

TEST(HostAttrs, BitsRefreshAndClusterNames)
{
    hostAttrQueryOps ops{fakeCluster, fakeHostsFn, known};
    setHostAttrQueryOps_(&ops);
    setHostAttrClock_(nowFn);
    EXPECT_EQ(getHostAttr_("hostA", 60), 1);
    EXPECT_EQ(getHostAttr_("hostB", 60), 2 | 4);
    EXPECT_EQ(getHostAttr_("hostC", 60), 1 | 4);
    // A host that is not in the list gets a bit of its own, 8, while a null name gives 0.
    EXPECT_EQ(getHostAttr_("hostZ", 60), 8);
    EXPECT_EQ(getHostAttr_(nullptr, 60), 0);
    EXPECT_EQ(queries, 1);   // one refresh served all of them
    // The clock goes from 1000 to 1060, so the list is exactly 60 old: reaching the limit is
    // enough for a refresh.
    fakeNow += 60;
    EXPECT_EQ(getHostAttr_("hostA", 60), 1);
    EXPECT_EQ(queries, 2);
    resetHostAttrs_();
    // The right answer without another query shows that resetHostAttrs_() leaves the hosts in the
    // list.
    EXPECT_EQ(getHostAttr_("hostA", -1), 1);   // -1 never refreshes
    EXPECT_EQ(queries, 2);

    // The cluster's own name counts as well as its hosts, and host names match in any case.
    EXPECT_EQ(isClusterHost_("testcl"), 1);
    EXPECT_EQ(isClusterHost_("HOSTB"), 1);
    EXPECT_EQ(isClusterHost_("nohost"), 0);
    // Emptied first, or the kept list could still answer once the fake queries are taken away.
    clearHostAttrs_();

    // The QEV client's own queries: no master known yet, no answer.
    setHostAttrQueryOps_(nullptr);
    // The -1 for no answer differs from the 8 for a host the list does not hold, and the unchanged
    // count shows that the fake was not asked.
    EXPECT_EQ(getHostAttr_("hostA", 60), -1);
    EXPECT_EQ(queries, 2);
    setHostAttrClock_(nullptr);
}

TEST(HostAttrs, OptionWordFollowsTheFlags)
{
    hostAttrQueryOps ops{fakeCluster, fakeHostsFn, known};
    setHostAttrQueryOps_(&ops);
    setHostAttrClock_(nowFn);
    // The option word of the host query follows the list's flags: 0x200 wins
    // over 0x20, and neither asks with 0x80.
    struct OptionCase {
        unsigned flags;
        int options;
    };
    // 128, 32 and 512 are 0x80, 0x20 and 0x200. The last row shows that the cluster flag has no
    // effect on the option word.
    const OptionCase optionCases[] = {{0, 128}, {HATTR_Q_OPT20, 32}, {HATTR_Q_OPT200, 512},
                                      {HATTR_Q_OPT20 | HATTR_Q_OPT200, 512}, {HATTR_Q_CLUSTER | HATTR_Q_OPT20, 32}};
    for (const auto& c : optionCases) {
        SCOPED_TRACE(c.flags);
        // Each round starts from an empty list, so that the call has to query and the option word
        // is this round's own.
        clearHostAttrs_();
        // No row expects -1, so a round that sent no query would fail the check below.
        lastOptions = -1;
        EXPECT_EQ(getAttribOfHosts(&hostAttrsA, c.flags, 0), 0);
        EXPECT_EQ(lastOptions, c.options);
    }
    clearHostAttrs_();

    // The hooks are taken out before ops goes out of scope, and the fake clock with them.
    setHostAttrQueryOps_(nullptr);
    setHostAttrClock_(nullptr);
}
