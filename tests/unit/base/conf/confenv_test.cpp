// Configuration environment: the KEY=VALUE line parser and file reader, the
// precedence of zor.conf, vak.conf, the registry and the environment, VAK mode,
// the twins' mirroring, the defaults, zor.sudoers and its owner check, the start-up
// failures and the fetch from the master. Start-ups run in the zrinitenv driver,
// each in a process of its own with an environment made for the case; the
// in-process cases run under CTest one process per case.
#include "base/conf/confenv.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/conf/master.h"
#include "base/log/errors.h"
#include "comm/wire/header.h"
#include "comm/net/socket.h"
#include "nt/identity.h"
#include "tests/unit/testutil.h"

namespace {

namespace fs = std::filesystem;

const fs::path fixtures = fs::path(ZOR_SOURCE_DIR) / "tests/fixtures";

// A fresh directory for one case, removed with the case: the stand-in's state
// root, the system root (so that no machine file is found) and the temporary
// directory live in it.
class TempTree {
public:
    TempTree() : root_(dir_.path())
    {
        if (dir_.ok()) {
            fs::create_directories(root_ / "zorwin/registry");
            fs::create_directories(root_ / "sysroot");
        }
    }
    const fs::path& root() const { return root_; }
    // Puts a fixture in place as the machine hive under the state root that runInitenv hands to
    // the driver. Call it before runInitenv, and once per tree: copy_file throws when the target
    // already exists.
    void installHive(const char* fixture) const
    {
        fs::copy_file(fixtures / fixture, root_ / "zorwin/registry/hklm");
    }
    // Returns the path even when the temporary directory could not be made, so the caller sees a
    // failing file operation and not an empty path.
    fs::path write(const char* name, const std::string& text) const
    {
        if (dir_.ok())
            testutil::writeFile(root_ / name, text);
        return root_ / name;
    }

private:
    // Must stay declared before root_: members are initialised in declaration order, and the
    // constructor builds root_ from dir_.path().
    testutil::TempDir dir_{"zrconfenv-"};
    fs::path root_;
};

// What one driver process printed. results and errors run in parallel, one entry for each initenv
// call in the order of the calls; rows holds the KEY=VALUE lines, where a repeated key keeps its
// last value.
struct DriverRun {
    std::vector<int> results;
    std::vector<int> errors;
    std::map<std::string, std::string> rows;  // "KEY", "sudoers KEY", "table KEY", confErr...
    std::string out;
    bool has(const std::string& key) const { return rows.count(key) != 0; }
    // Gives a marker for a missing row, so that a test can tell a key without a value ("<unset>")
    // from a key whose value is the empty text ("").
    std::string get(const std::string& key) const
    {
        auto it = rows.find(key);
        return it != rows.end() ? it->second : "<unset>";
    }
};

// Runs the driver with exactly the given environment (besides the tree's state
// root, system root and temporary directory) and parses what it prints.
DriverRun runInitenv(const TempTree& tree, std::vector<std::string> env, std::vector<std::string> args = {})
{
    // The tree's own settings go in before any pointer is taken. The envp array further down
    // points into these strings, so env must not grow once that array is being built.
    env.push_back("ZORWIN_ROOT=" + (tree.root() / "zorwin").string());
    env.push_back("SYSTEMROOT=" + (tree.root() / "sysroot").string());
    env.push_back("TMPDIR=" + tree.root().string());
    // The child gets no other variable of this process. The sanitizer options are handed on by
    // name so that a sanitizer build runs the driver under the same settings as the test.
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
        env.push_back(std::string("ASAN_OPTIONS=") + asan);
    const std::string prog = std::string(ZOR_BINARY_DIR) + "/zrinitenv";
    std::vector<char*> argv{const_cast<char*>(prog.c_str())};
    for (auto& a : args)
        argv.push_back(a.data());
    // posix_spawn finds the end of the argument array, and of the environment array below, by a
    // null pointer.
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const fs::path outPath = tree.root() / "driver.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the driver's standard output (descriptor 1) to a file in the tree. O_TRUNC matters
    // when a case starts the driver twice in one tree: the second run must not leave lines of the
    // first behind.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn returns the error number itself and does not search PATH, so prog has to be the
    // full path of the binary.
    const int rc = posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    DriverRun run;
    EXPECT_EQ(rc, 0) << "cannot start " << prog;
    // With no child there is nothing to wait for. The empty run has no results, so a caller that
    // compares them with a list of return codes fails there too.
    if (rc != 0)
        return run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "driver status " << status;

    // Read after waitpid, when the driver has ended and its output is complete.
    run.out = testutil::readFile(outPath);
    for (const std::string& line : testutil::lines(run.out)) {
        int call = 0, result = 0, err = 0;
        // Has to be tried before the split at '=', because a call line contains '=' as well. "call
        // 1: result=-1 zrerrno=68" adds -1 to results and 68 to errors; without the continue it
        // would also become a row named "call 1: result".
        if (std::sscanf(line.c_str(), "call %d: result=%d zrerrno=%d", &call, &result, &err) == 3) {
            run.results.push_back(result);
            run.errors.push_back(err);
            continue;
        }
        // Splits at the first '=', so a value may hold more of them: "A=b=c" gives the key "A" and
        // the value "b=c". A line without '=' makes no row but can still be seen in out.
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            run.rows[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return run;
}

std::string fixture(const char* dir)
{
    return (fixtures / dir).string();
}

}  // namespace

// ---- the line parser and the file reader ----------------------------------------

struct KeyValueCase {
    // One input line with its outcome. err is compared when rc is -1, key and value when rc is 0,
    // which is why the failing cases leave both null.
    const char* line;
    int rc;
    int err;
    const char* key;
    const char* value;
};

TEST(ParseKeyValue, LinesAndSyntaxErrors)
{
    // Unquoted values may not contain a blank, and a space next to '=' is an error. Inside double
    // quotes, blanks at the ends go and inner runs fold to one space, so " a\tb " becomes "a b".
    // After the closing quote nothing but blanks may follow. An empty key or an empty value is
    // accepted.
    const KeyValueCase cases[] = {
        {"ZOR_LOGDIR=c:\\logs", 0, 0, "ZOR_LOGDIR", "c:\\logs"},
        {"ZOR_LOGDIR =c:\\logs", -1, 68, nullptr, nullptr},
        {"ZOR_LOGDIR= c:\\logs", -1, 68, nullptr, nullptr},
        {"ZOR_LOGDIR=a b", -1, 68, nullptr, nullptr},
        {"ZOR_LOGDIR=", 0, 0, "ZOR_LOGDIR", ""},
        {"ZOR_MASTER_LIST=\"hostA  hostB\"", 0, 0, "ZOR_MASTER_LIST", "hostA hostB"},
        {"ZOR_MASTER_LIST=\"hostA hostB", -1, 68, nullptr, nullptr},
        {"ZOR_MASTER_LIST=\"hostA\" hostB", -1, 68, nullptr, nullptr},
        {"JUSTAWORD", -1, 68, nullptr, nullptr},
        {"A=b=c", 0, 0, "A", "b=c"},
        // Blanks around the pair and before a value that is not a space or a tab.
        {"  K=v \t", 0, 0, "K", "v"},
        {"K=\vv\r", 0, 0, "K", "v"},
        {"K==v", 0, 0, "K", "=v"},
        {"=v", 0, 0, "", "v"},
        {"K=\" a\tb \"  ", 0, 0, "K", "a b"},
        {"K=\"\"", 0, 0, "K", ""},
        {"K=\"", -1, 68, nullptr, nullptr},
        {"K=\"a\"b", -1, 68, nullptr, nullptr},
        {"K=v\v w", -1, 68, nullptr, nullptr},
        {" \t", -1, 68, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        char* key = nullptr;
        char* value = nullptr;
        // Cleared for each case, so that the 68 checked below must come from this call and not
        // from the case before.
        zrerrno = 0;
        ASSERT_EQ(parseKeyValue_(c.line, &key, &value), c.rc);
        if (c.rc == 0) {
            EXPECT_STREQ(key, c.key);
            EXPECT_STREQ(value, c.value);
        } else {
            EXPECT_EQ(zrerrno, c.err);
        }
    }
}

TEST(ParseKeyValue, LineOf4095CharactersIsTooLong)
{
    // "ZOR_AUTH=" has 9 characters, so 9 + 4086 makes a line of exactly 4095, the shortest length
    // that fails with 25. Dropping one character gives 4094, the longest length that passes.
    std::string line = "ZOR_AUTH=" + std::string(4095 - 9, 'x');
    char* key = nullptr;
    char* value = nullptr;
    EXPECT_EQ(parseKeyValue_(line.c_str(), &key, &value), -1);
    EXPECT_EQ(zrerrno, 25);
    line.pop_back();
    EXPECT_EQ(parseKeyValue_(line.c_str(), &key, &value), 0);
}

// A file with bad lines is read whole: the good lines take effect in both tables,
// then the read fails with the first bad line's error and number.
TEST(ReadFileConfEnv, BadLinesFailAfterTheGoodOnesTookEffect)
{
    // A table is an array of name and value pairs ended by a null name. A null value means that
    // the key has not been set yet.
    confParam table[] = {{"ZOR_CONFDIR", nullptr}, {"ZOR_SERVERDIR", nullptr}, {"ZOR_LOGDIR", nullptr},
                         {nullptr, nullptr}};
    confParam caller[] = {{"ZOR_SERVERDIR", nullptr}, {nullptr, nullptr}};
    const std::string path = fixture("confenv-bad-line") + "/zor.conf";
    // The first table stands for the full configuration, the second for the rows a caller asked
    // for. With a null prefix no key is skipped because of its name.
    EXPECT_EQ(readfileconfenv(table, caller, path.c_str(), nullptr), -1);
    EXPECT_EQ(zrerrno, 68);
    EXPECT_EQ(confErrLine, 3);
    EXPECT_STREQ(table[0].value, "/zor/conf");
    EXPECT_STREQ(table[1].value, "/zor/server");
    EXPECT_EQ(table[2].value, nullptr);
    EXPECT_STREQ(caller[0].value, "/zor/server");
    // Both tables are freed row by row, ZOR_SERVERDIR in each of them: every row owns its own heap
    // copy. If the reader stored one pointer in both tables, this loop would free it twice.
    for (auto* t : {table, caller})
        for (confParam* row = t; row->name != nullptr; ++row)
            std::free(row->value);
}

TEST(ReadFileConfEnv, MissingFileAndSkippedPrefix)
{
    confParam table[] = {{"ZOR_AUTH", nullptr}, {"VAK_QEV_PORT", nullptr}, {nullptr, nullptr}};
    // The caller's table may be null. A file that cannot be found gives 24, unlike the 68 of a
    // file that was read but has a bad line.
    EXPECT_EQ(readfileconfenv(table, nullptr, "/nonexistent/zor.conf", nullptr), -1);
    EXPECT_EQ(zrerrno, 24);
    const std::string vakConf = fixture("confenv-layers") + "/vak.conf";
    // The last argument is a prefix of keys to ignore, here "ZOR_". ZOR_AUTH therefore stays null
    // while VAK_QEV_PORT is taken from the same file.
    EXPECT_EQ(readfileconfenv(table, nullptr, vakConf.c_str(), "ZOR_"), 0);
    EXPECT_EQ(table[0].value, nullptr);
    EXPECT_STREQ(table[1].value, "2222");
    std::free(table[1].value);
}

TEST(Rows, SettersAndNames)
{
    // The name "A" stands twice on purpose: a setter has to fill every row of that name, not stop
    // at the first.
    confParam table[] = {{"A", nullptr}, {"B", nullptr}, {"A", nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(setParamValue_("A", "x", table), 1);
    EXPECT_STREQ(table[0].value, "x");
    EXPECT_STREQ(table[2].value, "x");
    // With a last argument of 0 a value that is already there stays, and the call still reports 1.
    // "x" therefore survives the attempt to store "y".
    EXPECT_EQ(putParamValue_("A", "y", table, 0), 1);
    EXPECT_STREQ(table[0].value, "x");
    // A null value is stored as the empty text, so the row counts as set from then on.
    EXPECT_EQ(putParamValue_("B", nullptr, table, 0), 1);
    EXPECT_STREQ(table[1].value, "");
    // A name without a row is no error for the setter: it returns 1 and changes nothing.
    // isConfParam_ is the call that tells whether a row exists.
    EXPECT_EQ(setParamValue_("C", "z", table), 1);
    EXPECT_EQ(isConfParam_("B", table), 1);
    EXPECT_EQ(isConfParam_("C", table), 0);
    EXPECT_EQ(isVakOnlyParam_("VAK_WORKDIR"), 1);
    EXPECT_EQ(isVakOnlyParam_("VAK_MASTER_LIST"), 0);
    for (confParam* row = table; row->name != nullptr; ++row)
        std::free(row->value);
    // The enumerators are used as indexes into the tables, so enumeration and table must keep the
    // same order. The null name at CONF_ENV_ROWS ends the table for loops that walk it by name.
    EXPECT_STREQ(confEnvParams[ZOR_ENABLE_VAK].name, "ZOR_ENABLE_VAK");
    EXPECT_STREQ(confEnvParams[ZRQ_CGROUP_MEMSWAP_USAGE].name, "ZRQ_CGROUP_MEMSWAP_USAGE");
    EXPECT_EQ(confEnvParams[CONF_ENV_ROWS].name, nullptr);
    EXPECT_STREQ(sudoersParams[ZOR_VAK_ADMIN_PASSWD].name, "ZOR_VAK_ADMIN_PASSWD");
}

// ---- precedence and VAK mode ------------------------------------------------------

struct RowCase {
    const char* key;
    const char* want;  // "<unset>" for a row without a value
};

TEST(Initenv, EnvironmentOverRegistryOverVakConfOverZorConf)
{
    TempTree tree;
    tree.installHive("confenv-layers/hklm");
    // Each key below is set in a chosen set of layers, and its value names the layer it came from.
    // ZOR_DOK_PORT is passed as an empty variable, which must still count as set and hide the
    // lower layers.
    const DriverRun run = runInitenv(tree, {"ZOR_ENVDIR=" + fixture("confenv-layers"),
                                      "VAK_ENVDIR=" + fixture("confenv-layers"),
                                      "ZOR_SERVERDIR=/zor/server-from-env", "ZOR_DOK_PORT="});
    // Stops the case when the start-up failed, since the rows would then all be missing. The
    // driver's whole output is added to the message.
    ASSERT_EQ(run.results, std::vector<int>{0}) << run.out;
    const RowCase cases[] = {
        {"ZOR_AUTH", "from-zor.conf"},                    // zor.conf only (vak.conf's ZOR_ ignored)
        {"ZRQ_SHAREDIR", "/share/from-vak.conf"},         // vak.conf over zor.conf
        {"VAK_SERVERDIR", "/vak/server-from-registry"},   // registry over vak.conf
        {"ZOR_LOGDIR", "/log/from-registry"},             // registry over zor.conf
        {"ZOR_SERVERDIR", "/zor/server-from-env"},        // environment over registry
        {"ZOR_DOK_PORT", ""},                             // an empty variable overrides
        {"ZOR_TMPDIR", "/tmp/from-zor.conf"},             // an empty registry text changes nothing
        {"VAK_MASTER_LIST", "<unset>"},                   // VAK_ keys of zor.conf are dropped
        {"ZOR_MASTER_LIST", "<unset>"},                   // ZOR_ keys of vak.conf are ignored
        {"VAK_PREDEFINED_RESOURCES", "kept"},             // except the VAK-only ones
        {"ZOR_MLS_LOG", "second value"},                  // a later line wins
        {"VAK_CONFDIR", "/vak/conf"},
        {"UNKNOWN_KEY", "<unset>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(run.get(c.key), c.want);
    }
    EXPECT_EQ(run.get("vakModeFlags"), "1 1");
}

TEST(Initenv, EnableVakNoSkipsVakConfAndVakVariables)
{
    TempTree tree;
    tree.installHive("confenv-layers/hklm");
    // The VAK file and both VAK_ variables are supplied although the mode is off; a value from one
    // of them in the table would show that the mode was not respected.
    const DriverRun run = runInitenv(tree, {"ZOR_ENVDIR=" + fixture("confenv-no-vak"),
                                      "VAK_ENVDIR=" + fixture("confenv-layers"), "VAK_LOG_MASK=LOG_DEBUG",
                                      "VAK_RSH=from-env"});
    ASSERT_EQ(run.results, std::vector<int>{0}) << run.out;
    EXPECT_EQ(run.get("vakModeFlags"), "0 1");
    EXPECT_EQ(run.get("ZRQ_SHAREDIR"), "/share/from-zor.conf");
    EXPECT_EQ(run.get("VAK_CONFDIR"), "<unset>");
    EXPECT_EQ(run.get("VAK_LOG_MASK"), "<unset>");
    EXPECT_EQ(run.get("VAK_RSH"), "<unset>");
    // Outside VAK mode the ZOR value wins and fills its twin.
    EXPECT_EQ(run.get("VAK_MASTER_LIST"), "hostA hostB");
    // The same hive gives VAK_SERVERDIR "/vak/server-from-registry" in the VAK mode case above.
    // Here the mirroring replaces it with the ZOR twin's value.
    EXPECT_EQ(run.get("VAK_SERVERDIR"), "/zor/server-from-registry");
    EXPECT_EQ(run.get("VAK_LOGDIR"), "/log/from-registry");
}

// The first successful read hands the table to the layers that read
// configuration values (identity, message headers, sockets, event log); before
// it they see the environment only.
TEST(Initenv, OtherLayersReadTheTableOnceItIsRead)
{
    ::unsetenv("ZOR_KRB_SERVICE");
    ::setenv("ZOR_ENVDIR", fixture("confenv-no-vak").c_str(), 1);
    ::setenv("ZRQ_SHAREDIR", "/share/from-env", 1);
    // Before the first successful read the table lookup has no answer even for a variable that
    // exists; confValueOrEnv_ falls back to the environment.
    EXPECT_EQ(confValue_("ZRQ_SHAREDIR"), nullptr);
    EXPECT_STREQ(confValueOrEnv_("ZRQ_SHAREDIR"), "/share/from-env");
    ::unsetenv("ZRQ_SHAREDIR");
    EXPECT_STREQ(idConfigValue_("ZOR_KRB_SERVICE"), nullptr);
    // ZRQ_SHAREDIR had to leave the environment before this call. The environment outranks
    // zor.conf, so the table would otherwise hold "/share/from-env" and the check of the file's
    // value below would fail.
    ASSERT_EQ(initenv_(nullptr, nullptr), 0) << zrerrno;
    EXPECT_STREQ(idConfigValue_("ZOR_KRB_SERVICE"), "krb-from-zor.conf");
    EXPECT_STREQ(hdrConfValue_("ZOR_KRB_SERVICE"), "krb-from-zor.conf");
    EXPECT_STREQ(commConf_()->confValue("ZOR_KRB_SERVICE"), "krb-from-zor.conf");
    EXPECT_STREQ(confValue_("ZRQ_SHAREDIR"), "/share/from-zor.conf");
    // The table answers from now on, also for what the environment holds.
    ::setenv("ZRQ_SHAREDIR", "/share/from-env", 1);
    EXPECT_STREQ(confValueOrEnv_("ZRQ_SHAREDIR"), "/share/from-zor.conf");
    ::unsetenv("ZRQ_SHAREDIR");
}

// confValue_ finds every row of the table by its name, and nothing for a name
// that is not a row (a prefix or an extension of one, another case, the empty name).
TEST(Initenv, ConfValueFindsEveryRowByItsName)
{
    ::setenv("ZOR_ENVDIR", fixture("confenv-no-vak").c_str(), 1);
    // The read comes first because confValue_ answers null until the table has been read; the
    // values it loads are replaced below.
    ASSERT_EQ(initenv_(nullptr, nullptr), 0) << zrerrno;
    auto mark = [](int row) { return "row " + std::to_string(row); };
    for (int r = 0; r < CONF_ENV_ROWS; ++r) {
        // The old value is released and the new one made with strdup, because the values in the
        // table are heap memory owned by their row.
        std::free(confEnvParams[r].value);
        confEnvParams[r].value = strdup(mark(r).c_str());
    }
    // A second loop, run when all rows carry their own number: a lookup that lands on the wrong
    // row then returns that row's mark and not an old or missing value.
    for (int r = 0; r < CONF_ENV_ROWS; ++r) {
        SCOPED_TRACE(confEnvParams[r].name);
        EXPECT_STREQ(confValue_(confEnvParams[r].name), mark(r).c_str());
    }
    // ZOR_STARTUP_USERS is a real name, but a row of sudoersParams, so the lookup in the main
    // table must not find it.
    for (const char* key : {"", "ZOR_AUT", "ZOR_AUTH_", "zor_auth", "ZOR_AUTHX", "ZOR_STARTUP_USERS", "NOT_A_ROW"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(confValue_(key), nullptr);
    }
}

TEST(Initenv, MissingVakConfInVakModeNamesTheFile)
{
    TempTree tree;
    const DriverRun run = runInitenv(tree, {"ZOR_ENVDIR=" + fixture("confenv-layers")});
    ASSERT_EQ(run.results, std::vector<int>{-1}) << run.out;
    EXPECT_EQ(run.errors[0], 113);
    // No VAK_ENVDIR is given, so the search ends in the system root, and the reported path lies
    // there.
    EXPECT_EQ(run.get("confErrFile"), (tree.root() / "sysroot/vak.conf").string());
    EXPECT_EQ(run.get("ZOR_CONFDIR"), "<unset>");  // the process stays unread
}

TEST(Initenv, SyntaxErrorGives68WithTheLine)
{
    TempTree tree;
    const DriverRun run = runInitenv(tree, {"ZOR_ENVDIR=" + fixture("confenv-bad-line")});
    ASSERT_EQ(run.results, std::vector<int>{-1}) << run.out;
    EXPECT_EQ(run.errors[0], 68);
    EXPECT_EQ(run.get("confErrLine"), "3");
}

TEST(Initenv, MissingZorConfNamesTheFile)
{
    TempTree tree;
    const DriverRun run = runInitenv(tree, {"ZOR_ENVDIR=" + (tree.root() / "nowhere").string()});
    ASSERT_EQ(run.results, std::vector<int>{-1}) << run.out;
    EXPECT_EQ(run.errors[0], 24);
    // The reported file is the one in the system root, not the one in the directory ZOR_ENVDIR
    // names: that is where the search ended.
    EXPECT_EQ(run.get("confErrFile"), (tree.root() / "sysroot/zor.conf").string());
}

// A first call that failed on missing directories stays failed for later calls
// without a table.
TEST(Initenv, MissingConfDirFailsEveryLaterCall)
{
    TempTree tree;
    // "-n 2" makes the driver call initenv twice in one process; the second call must repeat the
    // -1 and 25 of the first and not pass as already done.
    const DriverRun run = runInitenv(tree, {"ZOR_ENVDIR=" + fixture("confenv-no-confdir"), "ZOR_ENABLE_VAK=n"},
                               {"-n", "2"});
    EXPECT_EQ(run.results, (std::vector<int>{-1, -1})) << run.out;
    EXPECT_EQ(run.errors, (std::vector<int>{25, 25}));
}

TEST(Initenv, LaterCallsFillOnlyTheCallersTable)
{
    TempTree tree;
    // "-t" names the rows of the caller's table. The values reported for it come after precedence
    // has been applied: ZOR_AUTH is "env" from the environment, ZOR_CONFDIR comes from the file,
    // and a key without a value stays unset.
    const DriverRun run = runInitenv(tree, {"ZOR_ENVDIR=" + fixture("confenv-no-vak"), "ZOR_AUTH=env"},
                               {"-n", "2", "-t", "ZOR_AUTH,ZOR_CONFDIR,ZOR_CMD_LOGDIR"});
    EXPECT_EQ(run.results, (std::vector<int>{0, 0})) << run.out;
    EXPECT_EQ(run.get("table ZOR_AUTH"), "env");
    EXPECT_EQ(run.get("table ZOR_CONFDIR"), "/zor/conf");
    EXPECT_EQ(run.get("table ZOR_CMD_LOGDIR"), "<unset>");
}

// ---- mirroring, defaults, quotes ----------------------------------------------------

TEST(Initenv, MirroringInVakMode)
{
    TempTree tree;
    // No hive is installed, so the values come from the two files and the variables given here.
    // The empty VAK_LOGDIR tests the one pair below where an empty VAK value gives way to the ZOR
    // value.
    const DriverRun run = runInitenv(tree, {"ZOR_ENVDIR=" + fixture("confenv-layers"),
                                      "VAK_ENVDIR=" + fixture("confenv-layers"), "VAK_LOGDIR=",
                                      "ZOR_RSH=zor-rsh", "VAK_RSH=vak-rsh"});
    ASSERT_EQ(run.results, std::vector<int>{0}) << run.out;
    const RowCase cases[] = {
        {"ZOR_QEV_PORT", "2222"},  {"VAK_QEV_PORT", "2222"},                  // VAK wins
        {"ZOR_RSH", "vak-rsh"},    {"VAK_RSH", "vak-rsh"},
        {"VAK_LOGDIR", "/log/from-zor.conf"},                                  // empty VAK value filled
        {"ZOR_SERVERDIR", "/zor/server-from-zor.conf"},                        // not mirrored
        {"VAK_SERVERDIR", "/vak/server-from-vak.conf"},
        {"VAK_ZOR_CONFDIR", "<unset>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(run.get(c.key), c.want);
    }
}

TEST(Initenv, DefaultsAndQuotesInLists)
{
    TempTree tree;
    // ZOR_CONFDIR has to come from the environment: with the same fixture and no such variable the
    // start-up fails with 25, as the case of the missing directory shows.
    const DriverRun run = runInitenv(tree, {"ZOR_ENVDIR=" + fixture("confenv-no-confdir"), "ZOR_ENABLE_VAK=N",
                                      "ZOR_CONFDIR=/c", "ZOR_MASTER_LIST=\"hostA hostB\"",
                                      "ZOR_SERVER_HOSTS=\"hostC\""});
    ASSERT_EQ(run.results, std::vector<int>{0}) << run.out;
    EXPECT_EQ(run.get("ZOR_KRB_SERVICE"), "zord");
    EXPECT_EQ(run.get("ZOR_KRB_SRVTAB_FILE"), "/etc/krb-srvtab");
    // Each double quote in a host list is replaced by a space and not removed, so the text keeps
    // its length and gains a blank at both ends.
    EXPECT_EQ(run.get("ZOR_MASTER_LIST"), " hostA hostB ");
    EXPECT_EQ(run.get("ZOR_SERVER_HOSTS"), " hostC ");

    // The default "zord" is a fallback: a service name set in zor.conf is kept.
    const DriverRun kept = runInitenv(tree, {"ZOR_ENVDIR=" + fixture("confenv-no-vak")});
    EXPECT_EQ(kept.get("ZOR_KRB_SERVICE"), "krb-from-zor.conf");
}

// One pair of twin rows before and after mirroring. Null means unset and "" means set but empty;
// the two differ for the VAK log directory.
struct MirrorCase {
    const char* name;
    int vakMode;
    int zorRow, vakRow;
    const char* zor;
    const char* vak;
    const char* wantZor;
    const char* wantVak;
};

TEST(Mirror, EachKindOfPairInBothModes)
{
    const MirrorCase cases[] = {
        {"vak wins", 1, ZOR_QEV_PORT, VAK_QEV_PORT, "1", "2", "2", "2"},
        {"vak unset", 1, ZOR_QEV_PORT, VAK_QEV_PORT, "1", nullptr, "1", "1"},
        {"empty vak logdir", 1, ZOR_LOGDIR, VAK_LOGDIR, "/z", "", "/z", "/z"},
        {"set vak logdir", 1, ZOR_LOGDIR, VAK_LOGDIR, "/z", "/v", "/z", "/v"},
        {"serverdir not mirrored", 1, ZOR_SERVERDIR, VAK_SERVERDIR, "/z", "/v", "/z", "/v"},
        {"zor wins", 0, ZOR_QEV_PORT, VAK_QEV_PORT, "1", "2", "1", "1"},
        {"zor unset", 0, ZOR_QEV_PORT, VAK_QEV_PORT, nullptr, "2", "2", "2"},
        {"serverdir zor wins", 0, ZOR_SERVERDIR, VAK_SERVERDIR, "/z", "/v", "/z", "/z"},
        {"both unset", 0, ZOR_RSH, VAK_RSH, nullptr, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the tables so that no value of the previous case takes part. The values are set
        // with strdup because this same call releases them.
        freeConfEnv_();
        vakModeFlags[0] = c.vakMode;
        confEnvParams[c.zorRow].value = c.zor != nullptr ? strdup(c.zor) : nullptr;
        confEnvParams[c.vakRow].value = c.vak != nullptr ? strdup(c.vak) : nullptr;
        // The mode picks the direction: in VAK mode the VAK value is copied to its ZOR twin,
        // otherwise the ZOR value to its VAK twin. An unset source is filled from the other side,
        // as "vak unset" and "zor unset" show.
        EXPECT_EQ(c.vakMode != 0 ? mirrorVakToZor_() : mirrorZorToVak_(), 0);
        EXPECT_STREQ(confEnvParams[c.zorRow].value, c.wantZor);
        EXPECT_STREQ(confEnvParams[c.vakRow].value, c.wantVak);
    }
    freeConfEnv_();
    sudoersParams[VAK_STARTUP_USERS].value = strdup("vak1");
    sudoersParams[ZOR_STARTUP_USERS].value = strdup("zor1 zor2");
    EXPECT_EQ(mirrorVakToZor_(), 0);
    // The start-up users are merged and not replaced: the ZOR names are appended to the VAK names
    // after a space.
    EXPECT_STREQ(sudoersParams[VAK_STARTUP_USERS].value, "vak1 zor1 zor2");
    freeConfEnv_();
    vakModeFlags[0] = 1;
}

// ---- zor.sudoers ----------------------------------------------------------------------

class Sudoers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so the chown calls there are not
        // reached without root.
        if (::geteuid() != 0)
            GTEST_SKIP() << "giving a file another owner needs root";
    }
};

TEST_F(Sudoers, OwnedByAdministratorsIsRead)
{
    TempTree tree;
    // The file is created by root, which the owner check accepts. Its three lines cover a key that
    // is taken, a VAK_ key that is skipped, and a key of the main table that must not get in
    // through this file.
    tree.write("zor.sudoers", "ZOR_STARTUP_USERS=alice\nVAK_STARTUP_PATH=/skipped\nZOR_AUTH=not-a-sudoers-key\n");
    const DriverRun run = runInitenv(tree, {"ZOR_ENVDIR=" + fixture("confenv-layers"),
                                      "VAK_ENVDIR=" + fixture("confenv-layers"),
                                      "ZOR_SECUREDIR=" + tree.root().string()});
    ASSERT_EQ(run.results, std::vector<int>{0}) << run.out;
    EXPECT_EQ(run.get("sudoers ZOR_STARTUP_USERS"), "alice");
    EXPECT_EQ(run.get("sudoers VAK_STARTUP_USERS"), "alice");  // merged in VAK mode
    EXPECT_EQ(run.get("sudoers VAK_STARTUP_PATH"), "<unset>");
    EXPECT_EQ(run.get("ZOR_AUTH"), "from-zor.conf");
}

TEST_F(Sudoers, OtherOwnerOrMissingFileLeavesItUnread)
{
    TempTree tree;
    const fs::path file = tree.write("zor.sudoers", "ZOR_STARTUP_USERS=alice\n");
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    // The order matters: the file with the other owner is tried first and then deleted for the
    // second pass. In both passes the start-up still succeeds with zrerrno 0, and the sudoers rows
    // stay unset.
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present ? "other owner" : "missing");
        if (!present)
            fs::remove(file);
        const DriverRun run = runInitenv(tree, {"ZOR_ENVDIR=" + fixture("confenv-no-vak"),
                                          "ZOR_SECUREDIR=" + tree.root().string()});
        EXPECT_EQ(run.results, std::vector<int>{0}) << run.out;
        EXPECT_EQ(run.errors, std::vector<int>{0});
        EXPECT_EQ(run.get("sudoers ZOR_STARTUP_USERS"), "<unset>");
        EXPECT_EQ(run.get("ZOR_CONFDIR"), "/zor/conf");
    }
}

TEST_F(Sudoers, OwnerCheckResults)
{
    TempTree tree;
    ::setenv("ZORWIN_ROOT", (tree.root() / "zorwin").c_str(), 1);
    // ZORWIN_ROOT is set in this process because the reader is called directly here, without the
    // driver that would get it from runInitenv.
    const fs::path file = tree.write("zor.sudoers", "ZOR_STARTUP_USERS=alice\n");
    confParam table[] = {{"ZOR_STARTUP_USERS", nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(readfileconfenv(table, nullptr, file.c_str(), "VAK_"), 0);
    EXPECT_STREQ(table[0].value, "alice");
    std::free(table[0].value);
    // Set back to null after the free, so that the check after the refused read shows that nothing
    // was stored, and no stale pointer remains.
    table[0].value = nullptr;

    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(readfileconfenv(table, nullptr, file.c_str(), "VAK_"), -1);
    EXPECT_EQ(zrerrno, 94);
    EXPECT_EQ(table[0].value, nullptr);

    fs::remove(file);
    EXPECT_EQ(readfileconfenv(table, nullptr, file.c_str(), "VAK_"), -1);
    // A missing zor.sudoers has its own error, 93, where another missing configuration file gives
    // 24; 94 stands for the refused owner.
    EXPECT_EQ(zrerrno, 93);
}

// ---- configuration from the master --------------------------------------------------

namespace {
int fetchCalls = 0;
int sleeps = 0;
std::string fetchedName;
// The text the fake master answers with; null makes every fetch fail. These variables are not
// reset between cases, so the exact counts below rely on each case having its own process.
const char* masterText = nullptr;
int fakeFetch(const char* fileName, char** text)
{
    ++fetchCalls;
    fetchedName = fileName;
    if (masterText == nullptr) {
        // An error of the fetch itself, different from the 109 that initenv_ reports after its
        // last try.
        zrerrno = 12;
        return -1;
    }
    *text = strdup(masterText);
    return 0;
}
const confFetchService fakeFetchService = {fakeFetch};
// Takes the place of the real wait: it checks the requested 10000 ms and returns at once, so the
// six waits of the retry case cost no time.
void countSleep(int ms)
{
    EXPECT_EQ(ms, 10000);
    ++sleeps;
}
}  // namespace

TEST(FromMaster, WithoutQevClientFailsAtOnce)
{
    TempTree tree;
    const DriverRun run = runInitenv(tree, {"ZOR_ENVDIR=" + fixture("confenv-from-master")});
    EXPECT_EQ(run.results, std::vector<int>{-1}) << run.out;
    EXPECT_EQ(run.errors, std::vector<int>{109});
}

TEST(FromMaster, RetriesThenGivesUp)
{
    ::setenv("ZOR_ENVDIR", fixture("confenv-from-master").c_str(), 1);
    // The fake fetch and the fake sleep must be in place before initenv_, which uses both while it
    // reads.
    registerConfFetch_(&fakeFetchService);
    setConfSleepFn_(countSleep);
    masterText = nullptr;
    EXPECT_EQ(initenv_(nullptr, nullptr), -1);
    EXPECT_EQ(zrerrno, 109);
    // One first try and six more, with a wait between two tries and none after the last: 7
    // fetches, 6 sleeps.
    EXPECT_EQ(fetchCalls, 7);
    EXPECT_EQ(sleeps, 6);
    EXPECT_EQ(fetchedName, "zor.conf");
}

TEST(FromMaster, FillsOnlyUnsetKeysAndChecksTheMastersMode)
{
    ::setenv("ZOR_ENVDIR", fixture("confenv-from-master").c_str(), 1);
    registerConfFetch_(&fakeFetchService);
    setConfSleepFn_(countSleep);
    masterText = "ZOR_AUTH=from-master\nZOR_LOGDIR=/log/master\n";
    // The master runs in VAK mode, this host does not: the text is applied, then
    // the start-up fails.
    EXPECT_EQ(initenv_(nullptr, nullptr), -1);
    EXPECT_EQ(zrerrno, 109);
    EXPECT_EQ(fetchCalls, 1);
    EXPECT_EQ(sleeps, 0);
    EXPECT_STREQ(confEnvParams[ZOR_AUTH].value, nullptr);  // a failed read leaves the table unread
}

TEST(FromMaster, AppliedWhenTheModesAgree)
{
    ::setenv("ZOR_ENVDIR", fixture("confenv-from-master").c_str(), 1);
    registerConfFetch_(&fakeFetchService);
    setConfSleepFn_(countSleep);
    // The same text as in the case before plus ZOR_ENABLE_VAK=N, which makes the master's mode
    // equal to this host's and lets the start-up succeed.
    masterText = "ZOR_AUTH=from-master\nZOR_LOGDIR=/log/master\nZOR_ENABLE_VAK=N\n";
    ASSERT_EQ(initenv_(nullptr, nullptr), 0) << zrerrno;
    EXPECT_STREQ(confEnvParams[ZOR_AUTH].value, "from-master");
    // The master's text also has ZOR_LOGDIR=/log/master, but the key already had a local value,
    // and the master fills just the gaps.
    EXPECT_STREQ(confEnvParams[ZOR_LOGDIR].value, "/log/local");
    EXPECT_STREQ(confEnvParams[ZOR_SERVER_HOSTS].value, "hostA hostB");
}
