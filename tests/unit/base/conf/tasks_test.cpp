// Task lists: loading over the installation's, the cluster's and the user's
// task files, the separator, bad files, listing, the written form (golden file)
// read back, the add calls with a stand-in for QEV's answer, and the clean-up.
// Each test case runs in its own process, so the lists load afresh in each.
#include "base/conf/tasks.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/log/errors.h"
#include "base/util/libhooks.h"
#include "tests/unit/testutil.h"

namespace {

namespace fs = std::filesystem;

// What the stand-in for the QEV client was asked, and how it answers.
std::vector<std::string> sentTexts;
int refuseWith = 0;
const char* clusterNameAnswer = nullptr;

// Records the text before choosing the answer, so a refused request lands in sentTexts too. A test
// must clear the vector before it checks that nothing more was sent.
int stubSendTask(const char* text)
{
    sentTexts.emplace_back(text != nullptr ? text : "(null)");
    if (refuseWith != 0) {
        zrerrno = refuseWith;
        return -1;
    }
    return 0;
}

// The service's signature wants a plain char*, so the const is cast away. The answer can be a
// string literal, which must not be written to.
char* stubClusterName()
{
    return const_cast<char*>(clusterNameAnswer);
}

const char remoteCmd[] = "Begin RemoteTasks\n\"cmd/order[r1m]\"\nEnd RemoteTasks\n";

// A configuration directory (zor.conf found through ZOR_ENVDIR, the task files)
// and a home directory, with the QEV client replaced by the stand-in.
class TaskLists : public ::testing::Test {
protected:
    testutil::TempDir conf{"tasks-conf."};
    testutil::TempDir home{"tasks-home."};

    // The first task call loads the lists, so the whole environment has to be in place before the
    // test body starts.
    void SetUp() override
    {
        testutil::writeFile(conf.path() + "/zor.conf", "ZOR_CONFDIR=" + conf.path() + "\nZOR_SERVERDIR=" +
                                                           conf.path() + "\nZOR_ENABLE_VAK=N\n");
        setenv("ZOR_ENVDIR", conf.path().c_str(), 1);
        setenv("HOME", home.path().c_str(), 1);
        // Values from the shell that runs the tests would change the results: HOMEDRIVE with
        // HOMEPATH replaces HOME, and ZOR_TRS changes the separator and keeps paths in command
        // names.
        unsetenv("HOMEDRIVE");
        unsetenv("HOMEPATH");
        unsetenv("ZOR_TRS");
        sentTexts.clear();
        refuseWith = 0;
        clusterNameAnswer = nullptr;
        const taskQevService stub = {stubSendTask, stubClusterName};
        registerTaskQev_(&stub);
    }

    // A fatal assertion returns only from this helper. After a failed write the test is marked as
    // failed, but its body goes on.
    void confFile(const std::string& name, const std::string& text)
    {
        ASSERT_TRUE(testutil::writeFile(conf.path() + "/" + name, text));
    }
    void userFile(const std::string& text) { ASSERT_TRUE(testutil::writeFile(home.path() + "/.zortask", text)); }
};

// Copies the strings, so a test can sort the result without touching the library's array. The
// array needs n + 1 slots, since the closing null at list[n] is read too.
std::vector<std::string> listOf(char** list, int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.emplace_back(list[i]);
    EXPECT_EQ(list[n], nullptr) << "the list ends with a null";
    return out;
}

// A set-up task table and its contents as name -> requirement ("-" for none).
struct Table {
    taskTable t{};
    Table() { EXPECT_EQ(h_initTab_(&t, 0), 0); }
    ~Table() { h_freeTab_(&t, nullptr); }
    // The map is sorted, so two tables compare equal whatever order the walk visits them in. Null
    // data becomes "-", which keeps such an entry apart from one whose requirement is an empty
    // string.
    std::map<std::string, std::string> contents()
    {
        std::map<std::string, std::string> out;
        hWalk w{};
        for (hEnt* e = h_firstEnt_(&t, &w); e != nullptr; e = h_nextEnt_(&w))
            out[e->keyname] = e->hData != nullptr ? static_cast<const char*>(e->hData) : "-";
        return out;
    }
};

}  // namespace

// The user's file is applied after the installation's, so its "-cmd" line deletes the entry that
// zor.task added and the remote list ends up empty.
TEST_F(TaskLists, TheUserFileTakesBackWhatTheInstallationAdds)
{
    confFile("zor.task", remoteCmd);
    userFile("Begin RemoteTasks\n-cmd\nEnd RemoteTasks\n");
    // The non-zero start value shows that the lookup resets zrerrno: null with 0 means no such
    // entry, while null with ZRE_BAD_TASKF means the lists could not be loaded.
    zrerrno = 5;
    EXPECT_EQ(zr_remotetaskreq("/x/bin/cmd"), nullptr);
    EXPECT_EQ(zrerrno, 0);
    char** list = nullptr;
    EXPECT_EQ(zr_remotetasklist(&list, 1), 0);
}

TEST_F(TaskLists, WithoutTheUserFileTheRequirementIsFoundWhateverThePath)
{
    confFile("zor.task", remoteCmd);
    // With the default separator the directory part is dropped before the lookup, so all three
    // spellings reach the entry cmd.
    for (const char* command : {"/x/bin/cmd", "cmd", "bin/cmd"}) {
        SCOPED_TRACE(command);
        const char* req = zr_remotetaskreq(command);
        ASSERT_NE(req, nullptr);
        EXPECT_STREQ(req, "order[r1m]");
    }
    EXPECT_EQ(zr_remotetaskreq("other"), nullptr);
    EXPECT_EQ(zr_remotetaskreq(nullptr), nullptr);
}

TEST_F(TaskLists, HomeDriveAndPathNameTheUserFileWhenBothAreSet)
{
    confFile("zor.task", remoteCmd);
    // HOME's file would remove cmd; the file under HOMEDRIVE + HOMEPATH adds one.
    userFile("Begin RemoteTasks\n-cmd\nEnd RemoteTasks\n");
    fs::create_directories(conf.path() + "/winhome");
    ASSERT_TRUE(testutil::writeFile(conf.path() + "/winhome/.zortask", "Begin LocalTasks\nls\nEnd LocalTasks\n"));
    setenv("HOMEDRIVE", conf.path().c_str(), 1);
    setenv("HOMEPATH", "/winhome", 1);
    // Finding cmd proves that HOME's file was skipped, and ls in the local list proves that the
    // file under /winhome was read.
    EXPECT_STREQ(zr_remotetaskreq("cmd"), "order[r1m]");
    char** list = nullptr;
    ASSERT_EQ(zr_localtasklist(&list, 0), 1);
    EXPECT_STREQ(list[0], "ls");
}

TEST_F(TaskLists, TheClusterFileIsReadWithTheClusterName)
{
    confFile("zor.task", remoteCmd);
    confFile("zor.task.democl", "Begin RemoteTasks\n\"cmd/select[cs]\"\n+ \"cc/x y\"\nEnd RemoteTasks\n");
    clusterNameAnswer = "democl";
    EXPECT_STREQ(zr_remotetaskreq("cmd"), "select[cs]") << "the later file wins";
    EXPECT_STREQ(zr_remotetaskreq("cc"), "x y");
}

TEST_F(TaskLists, ASeparatorFromTheEnvironmentKeepsSlashesInNames)
{
    setenv("ZOR_TRS", ":", 1);
    // The name ends at the colon: a/b:req gives the name a/b with the requirement req. An entry
    // without a separator has an empty requirement, not a null one.
    confFile("zor.task", "Begin RemoteTasks\na/b:req\nplain\nEnd RemoteTasks\n");
    EXPECT_STREQ(zr_remotetaskreq("a/b"), "req");
    EXPECT_STREQ(zr_remotetaskreq("plain"), "");
    EXPECT_EQ(zr_remotetaskreq("/x/a/b"), nullptr) << "with ZOR_TRS set the path stays";
    char** list = nullptr;
    ASSERT_EQ(zr_remotetasklist(&list, 1), 2);
    EXPECT_EQ(listOf(list, 2), (std::vector<std::string>{"a/b:req", "plain"}));
}

TEST_F(TaskLists, NoReadableTaskFileFailsEveryCallWithNine)
{
    // A made-up address that is not followed. If a failing call stored a list here, the comparison
    // below would show it.
    char** list = reinterpret_cast<char**>(0x1);
    // A braced list is evaluated from left to right, so zrerrno afterwards belongs to the last
    // call, zr_localtasklist. The lookup has no return code, so its null is turned into -1.
    const std::vector<std::pair<const char*, int>> calls = {
        {"zr_remotetaskreq", zr_remotetaskreq("cmd") == nullptr ? -1 : 0},
        {"zr_addremotetask", zr_addremotetask("cmd")},
        {"zr_addlocaltask", zr_addlocaltask("cmd")},
        {"zr_dropremotetask", zr_dropremotetask("cmd")},
        {"zr_droplocaltask", zr_droplocaltask("cmd")},
        {"zr_remotetasklist", zr_remotetasklist(&list, 0)},
        {"zr_localtasklist", zr_localtasklist(&list, 0)},
    };
    for (const auto& [name, rc] : calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(rc, -1);
    }
    EXPECT_EQ(zrerrno, ZRE_BAD_TASKF);
    EXPECT_EQ(zr_remotetaskreq("cmd"), nullptr);
    EXPECT_EQ(zrerrno, ZRE_BAD_TASKF);
    EXPECT_EQ(list, reinterpret_cast<char**>(0x1));
    EXPECT_TRUE(sentTexts.empty());
    // A bad file is no readable file either.
    confFile("zor.task", "Begin LocalTasks\nls\n");
    // A failed load is not remembered. The next call tries the files again, which is why the
    // repaired file works below without a reset.
    EXPECT_EQ(zr_addlocaltask("cmd"), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_TASKF);
    // Once a file reads, the calls work.
    confFile("zor.task", "Begin LocalTasks\nls\nEnd LocalTasks\n");
    EXPECT_EQ(zr_addlocaltask("cmd"), 0);
}

TEST_F(TaskLists, BadFilesAreRejectedWithTheirError)
{
    const std::string longEntry(512, 'e');
    // keptLocal is what the reader had stored when it met the error, as nothing is rolled back.
    // The good case covers keywords in mixed letter case, leading blanks, a trailing comment and
    // the optional "+".
    const struct {
        const char* name;
        std::string text;
        int err;
        std::map<std::string, std::string> keptLocal;
    } cases[] = {
        {"LocalTasks without End", "Begin LocalTasks\nls\n", ZRE_BAD_TASKF, {{"ls", "-"}}},
        {"End of the other section", "Begin LocalTasks\nls\nEnd RemoteTasks\n", ZRE_BAD_RESREQ, {{"ls", "-"}}},
        {"End alone", "Begin LocalTasks\nEnd\n", ZRE_BAD_RESREQ, {}},
        {"lone plus", "Begin LocalTasks\n+\nEnd LocalTasks\n", ZRE_BAD_RESREQ, {}},
        {"lone minus", "Begin RemoteTasks\n -\nEnd RemoteTasks\n", ZRE_BAD_RESREQ, {}},
        {"stray line", "ls\n", ZRE_BAD_TASKF, {}},
        {"unknown section", "Begin OtherTasks\nEnd OtherTasks\n", ZRE_BAD_TASKF, {}},
        {"Begin alone", "Begin\n", ZRE_BAD_TASKF, {}},
        {"unterminated quote", "Begin RemoteTasks\n\"cc/x y\nEnd RemoteTasks\n", ZRE_BAD_RESREQ, {}},
        {"entry of 512 characters", "Begin LocalTasks\nls\n+" + longEntry + "\nEnd LocalTasks\n", ZRE_BAD_RESREQ,
         {{"ls", "-"}}},
        {"good", "# comment\nbegin localtasks\n  +ls # note\n\nend LOCALTASKS\n", 0, {{"ls", "-"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = conf.path() + "/case";
        ASSERT_TRUE(testutil::writeFile(path, c.text));
        Table local, remote;
        zrerrno = 0;
        EXPECT_EQ(readTaskFile_(path.c_str(), nullptr, nullptr, &local.t, &remote.t, 0), c.err == 0 ? 0 : -1);
        EXPECT_EQ(zrerrno, c.err);
        EXPECT_EQ(local.contents(), c.keptLocal) << "entries before the error stay";
    }
    Table local, remote;
    // The reader itself reports a missing file as ZRE_FILE_SYS; the public calls turn "no file
    // could be read" into ZRE_BAD_TASKF.
    EXPECT_EQ(readTaskFile_((conf.path() + "/missing").c_str(), nullptr, nullptr, &local.t, &remote.t, 0), -1);
    EXPECT_EQ(zrerrno, ZRE_FILE_SYS);
    EXPECT_EQ(taskOpenError_(71), ZRE_NO_CAL);
    EXPECT_EQ(taskOpenError_(2), ZRE_FILE_SYS);
}

TEST_F(TaskLists, ListingsAreEmptyOrInStrcmpOrder)
{
    confFile("zor.task", "Begin LocalTasks\nEnd LocalTasks\n");
    char** list = reinterpret_cast<char**>(0x1);
    EXPECT_EQ(zr_localtasklist(&list, 1), 0);
    // The file has no RemoteTasks section, which counts as an empty list and not as an error.
    EXPECT_EQ(zr_remotetasklist(&list, 0), 0);
    EXPECT_EQ(list, reinterpret_cast<char**>(0x1)) << "an empty table leaves the pointer alone";
    // Chosen for byte order: capitals sort before small letters, and "a/x" before "ab" because '/'
    // is a smaller byte than 'b'.
    for (const char* e : {"b", "B", "a/x", "ab", "Z/q r"})
        ASSERT_EQ(zr_addlocaltask(e), 0) << e;
    ASSERT_EQ(zr_localtasklist(&list, 1), 5);
    EXPECT_EQ(listOf(list, 5), (std::vector<std::string>{"B", "Z/q r", "a/x", "ab", "b"}));
    ASSERT_EQ(zr_localtasklist(&list, 0), 5);
    auto unsorted = listOf(list, 5);
    std::sort(unsorted.begin(), unsorted.end());
    EXPECT_EQ(unsorted, (std::vector<std::string>{"B", "Z/q r", "a/x", "ab", "b"}));
    EXPECT_EQ(zr_localtasklist(nullptr, 0), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
}

TEST_F(TaskLists, LookupByMode)
{
    confFile("zor.task", "Begin LocalTasks\nls\nboth\nEnd LocalTasks\n"
                         "Begin RemoteTasks\n\"cc/select[cs]\"\njob\nboth/x\nEnd RemoteTasks\n");
    ASSERT_NE(zr_remotetaskreq("job"), nullptr) << zrerrno;  // loads the lists
    // Mode 1 gives 1 just for names in the remote list. Mode 2 gives 1 unless the local list has
    // the name, so "nothing" gives 1, while "both", which stands in both lists, gives 0 and no
    // requirement.
    const struct {
        const char* command;
        int mode;
        int want;
        const char* req;
    } cases[] = {
        {"/bin/cc", 1, 1, "select[cs]"}, {"job", 1, 1, ""},  {"ls", 1, 0, ""},
        {"nothing", 1, 0, ""},           {"ls", 2, 0, ""},   {"both", 2, 0, ""},
        {"cc", 2, 1, "select[cs]"},      {"nothing", 2, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " mode " + std::to_string(c.mode));
        // The old text shows that the buffer is emptied even when there is no requirement to copy.
        char out[taskReqSize] = "stale";
        EXPECT_EQ(lookupTask_(c.command, out, c.mode), c.want);
        EXPECT_STREQ(out, c.req);
    }
}

TEST_F(TaskLists, AddAsksQevFirstAndKeepsOnlyWhatItAccepts)
{
    confFile("zor.task", "Begin LocalTasks\nEnd LocalTasks\n");
    EXPECT_EQ(zr_addremotetask("job/select[mem>100]"), 0);
    // Just the part after the separator goes to QEV, without the task name.
    EXPECT_EQ(sentTexts, (std::vector<std::string>{"select[mem>100]"}));
    EXPECT_STREQ(zr_remotetaskreq("job"), "select[mem>100]");

    refuseWith = ZRE_BAD_RESREQ;
    EXPECT_EQ(zr_addremotetask("job/select[bad"), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_RESREQ);
    EXPECT_STREQ(zr_remotetaskreq("job"), "select[mem>100]") << "a refused entry changes nothing";
    EXPECT_EQ(zr_addremotetask("other/x"), -1);
    EXPECT_EQ(zr_remotetaskreq("other"), nullptr);

    sentTexts.clear();
    EXPECT_EQ(zr_addremotetask("plain"), 0) << "no separator, no request";
    EXPECT_TRUE(sentTexts.empty());
    EXPECT_STREQ(zr_remotetaskreq("plain"), "");

    // Too long: refused before anything is sent.
    const std::string tooLong = "job/" + std::string(508, 'r');
    // 4 + 508 characters make 512, one too many. refuseWith is still set, so getting ZRE_BAD_ARGS
    // and not ZRE_BAD_RESREQ shows that the length is checked before the client is asked.
    EXPECT_EQ(zr_addremotetask(tooLong.c_str()), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    EXPECT_EQ(zr_addlocaltask(tooLong.c_str()), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    EXPECT_TRUE(sentTexts.empty());
    refuseWith = 0;
    EXPECT_EQ(zr_addremotetask(tooLong.substr(0, 511).c_str()), 0) << "511 characters fit";

    // Without the QEV client an entry with a requirement cannot be added.
    registerTaskQev_(nullptr);
    EXPECT_EQ(zr_addremotetask("x/y"), -1);
    EXPECT_EQ(zrerrno, ZRE_MASTR_UNKNW);
    EXPECT_EQ(zr_addremotetask("x"), 0);
}

TEST_F(TaskLists, DropRemovesTheNameOrFailsWithThree)
{
    confFile("zor.task", "Begin LocalTasks\nls\nEnd LocalTasks\nBegin RemoteTasks\njob/x\nEnd RemoteTasks\n");
    // The requirement in the argument plays no part: job goes although it was stored with x.
    EXPECT_EQ(zr_dropremotetask("job/anything"), 0);
    EXPECT_EQ(zr_remotetaskreq("job"), nullptr);
    EXPECT_EQ(zr_dropremotetask("job"), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    EXPECT_EQ(zr_droplocaltask("ls"), 0);
    EXPECT_EQ(zr_droplocaltask("ls"), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
}

TEST_F(TaskLists, WrittenFileMatchesTheGoldenFileAndReadsBackTheSameTables)
{
    Table localRemove, remoteRemove, localAdd, remoteAdd;
    for (const char* e : {"make/rusage[mem=10]", "ls"})
        ASSERT_EQ(putTask_(e, &localAdd.t), 0);
    ASSERT_EQ(putTask_("rm", &localRemove.t), 0);
    for (const char* e : {"job", "cc/select[mem>100 && swp>50]", "ar/order[r1m]"})
        ASSERT_EQ(putTask_(e, &remoteAdd.t), 0);
    ASSERT_EQ(putTask_("old", &remoteRemove.t), 0);

    const std::string path = conf.path() + "/written";
    ASSERT_EQ(writeTaskFile_(path.c_str(), &localRemove.t, &remoteRemove.t, &localAdd.t, &remoteAdd.t), 0);
    EXPECT_EQ(testutil::readFile(path),
              testutil::readFile(std::string(ZOR_SOURCE_DIR) + "/tests/fixtures/tasks/written-tables"));

    Table lr, rr, la, ra;
    // With four tables and 1 as the last argument, the "-" entries are collected in the removal
    // tables, so rm and old can be compared too.
    ASSERT_EQ(readTaskFile_(path.c_str(), &lr.t, &rr.t, &la.t, &ra.t, 1), 0);
    EXPECT_EQ(lr.contents(), localRemove.contents());
    EXPECT_EQ(rr.contents(), remoteRemove.contents());
    EXPECT_EQ(la.contents(), localAdd.contents());
    EXPECT_EQ(ra.contents(), remoteAdd.contents());

    // Written again over the old file: the same bytes, nothing left over.
    Table empty;
    // Null tables count as empty, and both section frames are still written. The new text is
    // shorter than the old, so bytes left from the first write would show.
    ASSERT_EQ(writeTaskFile_(path.c_str(), nullptr, nullptr, &empty.t, nullptr), 0);
    EXPECT_EQ(testutil::readFile(path), "Begin LocalTasks\nEnd LocalTasks\n\nBegin RemoteTasks\nEnd RemoteTasks\n\n");
}

TEST_F(TaskLists, WriterNeverFollowsALinkNorWritesAnythingButAPlainFile)
{
    Table add;
    ASSERT_EQ(putTask_("ls", &add.t), 0);
    const std::string target = conf.path() + "/target";
    ASSERT_TRUE(testutil::writeFile(target, "keep\n"));
    const std::string link = conf.path() + "/link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string hard = conf.path() + "/hard";
    ASSERT_EQ(::link(target.c_str(), hard.c_str()), 0);
    // A symbolic link, a second name of the same file and a directory are refused alike. The hard
    // link is in the list because writing through it would change target.
    for (const std::string& path : {link, hard, conf.path()}) {
        SCOPED_TRACE(path);
        zrerrno = 0;
        EXPECT_EQ(writeTaskFile_(path.c_str(), nullptr, nullptr, &add.t, nullptr), -1);
        EXPECT_EQ(zrerrno, ZRE_FILE_SYS);
    }
    EXPECT_EQ(testutil::readFile(target), "keep\n");
}

TEST_F(TaskLists, CleanupFreesBothTablesAndTheListsAreNotReadAgain)
{
    confFile("zor.task", "Begin LocalTasks\nls\nEnd LocalTasks\nBegin RemoteTasks\njob/x\nEnd RemoteTasks\n");
    char** list = nullptr;
    ASSERT_EQ(zr_localtasklist(&list, 0), 1);
    ASSERT_EQ(zr_cleanup(), 0);
    // With the file gone, a second load would fail and set zrerrno. The clean-up thus empties the
    // tables but does not make the next call load them again.
    ASSERT_EQ(::unlink((conf.path() + "/zor.task").c_str()), 0);
    zrerrno = 0;
    EXPECT_EQ(zr_remotetaskreq("job"), nullptr);
    EXPECT_EQ(zrerrno, 0) << "no reload, so no error 9";
    list = reinterpret_cast<char**>(0x1);
    EXPECT_EQ(zr_localtasklist(&list, 0), 0);
    EXPECT_EQ(zr_remotetasklist(&list, 0), 0);
    EXPECT_EQ(zr_addlocaltask("vi"), 0) << "the emptied tables take entries again";
    EXPECT_EQ(zr_localtasklist(&list, 0), 1);
}
