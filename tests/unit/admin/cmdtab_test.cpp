// The dispatcher and its command table are built into the zradmin program, not
// into a library, so the test compiles their sources directly. The handler groups
// are replaced by recorders: each row must reach its own handler with its own
// operation code, and the dispatcher's usage line and result must follow.
#include "admin/cmdtab.cpp"
#include "admin/framework.cpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct HandlerCall {
    std::string handler;
    std::string word;  // argv[zr::optind - 1] when the handler started
    int optind;
    int op;
};

std::vector<HandlerCall> calls;
int handlerResult = 0;

// Notes what a handler saw on entry and returns what the test put in handlerResult, so a test can
// choose the outcome the dispatcher has to act on.
int record(const char* handler, int argc, char** argv, int op)
{
    const int at = zr::optind - 1;
    // A prompt line starts its handler with optind 1, so the word is argv[0]; one-shot mode has 2,
    // so it is argv[1]. For an index outside argv an empty word is recorded and nothing is read.
    calls.push_back({handler, at >= 0 && at < argc ? argv[at] : "", zr::optind, op});
    return handlerResult;
}

// No configuration anywhere: the cluster name asked for by the control rows is
// not found, and nothing is sent.
void noConfiguration()
{
    const char* dir = "/nonexistent-zradmin-cmdtab-test";
    ::setenv("ZOR_ENVDIR", dir, 1);
    ::setenv("SYSTEMROOT", dir, 1);
}

}  // namespace

// The handler groups, recorded. An op of -100 marks a handler that takes none.
int qevCtrl(int argc, char** argv, int op) { return record("qevCtrl", argc, argv, op); }
// The recorders stand outside the unnamed namespace because the included sources refer to global
// functions of these names; inside it they would be different functions.
int qevLock(int argc, char** argv) { return record("qevLock", argc, argv, -100); }
int qevUnlock(int argc, char** argv) { return record("qevUnlock", argc, argv, -100); }
int checkConfFiles(int /*verbose*/, int /*type*/) { return 0; }
int dokCtrl(int argc, char** argv, int op) { return record("dokCtrl", argc, argv, op); }
int zradminDebug(int argc, char** argv, int op) { return record("zradminDebug", argc, argv, op); }
int startup(int argc, char** argv, int op) { return record("startup", argc, argv, op); }
int showConf(int argc, char** argv) { return record("showConf", argc, argv, -100); }

namespace {

struct RowCase {
    const char* line;
    const char* handler;
    int op;
    const char* usageLine;  // what a usage error prints
};

// Several rows share a handler, and sometimes its code too: reconfig and qevrestart both give
// qevCtrl with 1, so the recorded word is what tells them apart. startup gets 3 for qevstartup and
// 8 for dokstartup.
const RowCase rowCases[] = {
    {"reconfig -f", "qevCtrl", 1, "Usage:    reconfig    [-v] [-f]\n"},
    {"qevrestart all", "qevCtrl", 1, "Usage:    qevrestart  [-v] [-f] [ host_name ... | all ]\n"},
    {"qevstartup", "startup", 3, "Usage:    qevstartup  [-f] [ host_name ... | all ]\n"},
    {"qevshutdown -f all", "qevCtrl", 2, "Usage:    qevshutdown [-f] [ host_name ... | all ]\n"},
    {"qevlock -l 60", "qevLock", -100, "Usage:    qevlock     [-l time_seconds] \n"},
    {"qevunlock", "qevUnlock", -100, "Usage:    qevunlock   \n"},
    {"dokrestart hostA", "dokCtrl", 1, "Usage:    dokrestart  [-f] [ host_name ... | all ]\n"},
    {"dokstartup", "startup", 8, "Usage:    dokstartup  [-f] [ host_name ... | all ]\n"},
    {"dokshutdown", "dokCtrl", 2, "Usage:    dokshutdown [-f] [ host_name ... | all ]\n"},
    {"doklogon -c 5", "dokCtrl", 3, "Usage:    doklogon    [-c cpu_time] [ host_name ... | all ]\n"},
    {"doklogoff", "dokCtrl", 4, "Usage:    doklogoff   [ host_name ... | all ]\n"},
    {"qevdebug -l 3", "zradminDebug", 5,
     "Usage:    qevdebug    [-c class_name] [-l debug_level] [-f logfile_name] [-o] [host_name ...]\n"},
    {"qevtime", "zradminDebug", 6, "Usage:    qevtime     [-l timing_level] [-f logfile_name] [-o] [host_name ...]\n"},
    {"dokdebug", "zradminDebug", 7,
     "Usage:    dokdebug    [-c class_name] [-l debug_level] [-f logfile_name] [-o] [host_name ...]\n"},
    {"doktime", "zradminDebug", 8, "Usage:    doktime     [-l timing_level] [-f logfile_name] [-o] [host_name ...]\n"},
    {"showconf qev", "showConf", -100, "Usage:    showconf    qev [ host_name ... | all ]\n"},
};

// Splits `line` as the prompt does and dispatches it.
int dispatchLine(const char* line)
{
    std::string buf = line;
    return parseCmdLine(buf.data(), doAdminCmd);
}

std::string firstWord(const char* line)
{
    const std::string text = line;
    // Without a blank, find returns npos and substr takes the whole text, so "dokstartup" comes
    // back unchanged.
    return text.substr(0, text.find(' '));
}

}  // namespace

TEST(Dispatch, EachRowReachesItsHandlerWithItsOpCode) {
    noConfiguration();
    // 0 and -1 must both come back unchanged and without a usage line; -2, which brings that line
    // out, has its own test.
    for (const int result : {0, -1}) {
        for (const auto& c : rowCases) {
            SCOPED_TRACE(std::string(c.line) + ", handler result " + std::to_string(result));
            calls.clear();
            handlerResult = result;
            CaptureStderr();
            EXPECT_EQ(dispatchLine(c.line), result);
            EXPECT_EQ(GetCapturedStderr(), "");
            // An ASSERT, since calls[0] below does not exist when no handler was reached.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].handler, c.handler);
            EXPECT_EQ(calls[0].op, c.op);
            EXPECT_EQ(calls[0].word, firstWord(c.line));
            EXPECT_EQ(calls[0].optind, 1);
        }
    }
}

TEST(Dispatch, UsageErrorPrintsTheRowsUsageLine) {
    noConfiguration();
    handlerResult = -2;
    for (const auto& c : rowCases) {
        SCOPED_TRACE(c.line);
        calls.clear();
        CaptureStderr();
        // The -2 is passed on to the caller as well as causing the line. The handler has run once
        // by then: it is the handler that finds the usage error, and the dispatcher that prints
        // the text.
        EXPECT_EQ(dispatchLine(c.line), -2);
        EXPECT_EQ(GetCapturedStderr(), c.usageLine);
        EXPECT_EQ(calls.size(), 1u);
    }
}

TEST(Dispatch, OneShotModeFindsTheWordAfterTheProgram) {
    noConfiguration();
    handlerResult = 0;
    calls.clear();
    char prog[] = "/opt/zor/bin/zradmin";
    char word[] = "doklogoff";
    char host[] = "hostB";
    char* argv[] = {prog, word, host, nullptr};
    // In one-shot mode argv begins with the program, and the index already stands behind the
    // command word: 2 makes argv[1] the command and argv[2] its first argument.
    zr::optind = 2;
    EXPECT_EQ(doAdminCmd(3, argv), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].handler, "dokCtrl");
    EXPECT_EQ(calls[0].word, "doklogoff");
    EXPECT_EQ(calls[0].optind, 2);
    EXPECT_EQ(calls[0].op, 4);
}

TEST(Dispatch, UnknownWordsReachNoHandler) {
    // These words rule out loose matching: Quit differs from a real name in case, qevlockx is
    // longer than one and dok is shorter. The message quotes the first word alone, so "nosuch x"
    // gives <nosuch>.
    for (const char* line : {"nosuch x", "trvckconfig", "Quit", "qevlockx", "dok"}) {
        SCOPED_TRACE(line);
        calls.clear();
        CaptureStderr();
        EXPECT_EQ(dispatchLine(line), -1);
        EXPECT_EQ(GetCapturedStderr(), "Invalid command <" + firstWord(line) + ">. Try help\n");
        EXPECT_TRUE(calls.empty());
    }
}

TEST(Dispatch, HelpListsTheRowsInTheirOrder) {
    calls.clear();
    CaptureStderr();
    // The alias q is resolved before printing, so its entry appears under quit. No recorder is
    // called for help.
    EXPECT_EQ(dispatchLine("? doklogon q"), 0);
    EXPECT_EQ(GetCapturedStderr(),
              "Usage:    doklogon    [-c cpu_time] [ host_name ... | all ]\n"
              "Function: Log tasks executed by DOK\n\n"
              "Usage:    quit        \n"
              "Function: Quit\n\n");
    EXPECT_TRUE(calls.empty());
}

TEST(DispatchDeathTest, QuitEndsTheProcessWithZero) {
    // EXPECT_EXIT runs the line in a child process, as quitting would otherwise end the test
    // program. Further words do not prevent it: "q now" quits too.
    for (const char* line : {"quit", "q now"}) {
        SCOPED_TRACE(line);
        EXPECT_EXIT(dispatchLine(line), testing::ExitedWithCode(0), "");
    }
}

TEST(CommandTable, ColumnsFollowTheRows) {
    // The count is fixed here, so adding or removing a command means changing this number along
    // with the table.
    ASSERT_EQ(adminCmdCount, 20);
    for (int i = 0; i < adminCmdCount; ++i) {
        SCOPED_TRACE(adminCmdTab[i].name);
        EXPECT_STREQ(adminCmdNames[i], adminCmdTab[i].name);
        EXPECT_STREQ(adminCmdUsages[i], adminCmdTab[i].usage);
        EXPECT_STREQ(adminCmdDescriptions[i], adminCmdTab[i].description);
        // Comparing addresses shows that the lookup finds this very row; if two rows had the same
        // name, one of them would fail here.
        EXPECT_EQ(findAdminCmd(adminCmdTab[i].name), &adminCmdTab[i]);
    }
    // The name list needs a null behind its last row, because adminCmdIndex() is given no length.
    EXPECT_EQ(adminCmdNames[adminCmdCount], nullptr);
    EXPECT_EQ(findAdminCmd("q"), findAdminCmd("quit"));
    EXPECT_EQ(findAdminCmd("nosuch"), nullptr);
    EXPECT_EQ(findAdminCmd(nullptr), nullptr);
}
