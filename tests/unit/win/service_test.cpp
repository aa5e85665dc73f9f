/*
 * Tests the service calls against a database kept as files: a ".service" file defines a service
 * and a ".state" file beside it records its last known state. Opening a manager picks the
 * directory, of this machine or of a host below "hosts"; opening a service finds its definition,
 * and queries and starts work on the state file. A local start launches a real process, so a query
 * also checks whether the recorded process still lives. The last tests cover the program's side of
 * the connection and the built-in user32 module.
 */
#include "win/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/unit/serviceproc.h"
#include "tests/unit/testutil.h"
#include "win/lasterror.h"
#include "win/library.h"
#include "win/svcctrl.h"
#include "win/svcdb.h"
#include "win/system.h"
#include "win/user32.h"

namespace {

namespace fs = std::filesystem;
using namespace win;

class Service : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        root = tmp.path();
        ::setenv("ZORWIN_ROOT", root.c_str(), 1);
        fs::create_directories(root + "/services");
    }
    void TearDown() override
    {
        // Ends a test child this case started and left running, and waits for
        // it to end.
        for (const serviceState& st : started)
            EXPECT_TRUE(testutil::endServiceProcess(st)) << "service process " << st.pid << " still runs";
    }
    // The name becomes the file's name, so it fixes the spelling of the service. Defining it again
    // replaces the text, which lets a test go through several definitions.
    void define(const std::string& dir, const std::string& name, const std::string& text)
    {
        fs::create_directories(root + "/" + dir);
        ASSERT_TRUE(testutil::writeFile(root + "/" + dir + "/" + name + ".service", text));
    }
    // Reads the record straight from the file, past the service calls, so a test can see the pid
    // and arguments that QueryServiceStatus does not return.
    serviceState state(const std::string& rel)
    {
        serviceState st;
        EXPECT_EQ(readServiceState_(root + "/" + rel, &st), ERROR_SUCCESS);
        return st;
    }
    // Opens `name` of this machine's database with every right.
    SC_HANDLE open(const char* name)
    {
        SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        EXPECT_NE(m, nullptr);
        // The handle carries the status and start rights, and it stays usable after the manager's
        // handle is closed.
        SC_HANDLE s = OpenServiceA(m, name, SERVICE_QUERY_STATUS | SERVICE_START);
        CloseServiceHandle(m);
        return s;
    }

    testutil::TempDir tmp{"svc"};
    std::string root;
    // A test that starts a real process must add its state here soon after the start, or TearDown
    // will not know which process to end.
    std::vector<serviceState> started;
};

TEST(ServiceFiles, StateTextReadsBackAndBadTextsAreRefused)
{
    serviceState st;
    st.state = 3;
    st.pid = 77;
    st.startTime = 123456789012ULL;
    st.controls = 5;
    st.win32Exit = 1066;
    st.specificExit = 5;
    st.checkPoint = 4;
    st.waitHint = 1000;
    st.reports = 9;
    // Arguments that need care in a file of lines: a space, a tab, a quote and an empty text. Each
    // must come back unchanged and in order.
    st.args = {"QEV", "a b", "tab\there", "quote\"", ""};
    serviceState back;
    ASSERT_EQ(parseServiceState_(formatServiceState_(st), &back), ERROR_SUCCESS);
    EXPECT_EQ(back.state, 3u);
    EXPECT_EQ(back.pid, 77);
    EXPECT_EQ(back.startTime, 123456789012ULL);
    EXPECT_EQ(back.win32Exit, 1066u);
    EXPECT_EQ(back.specificExit, 5u);
    EXPECT_EQ(back.checkPoint, 4u);
    EXPECT_EQ(back.waitHint, 1000u);
    EXPECT_EQ(back.reports, 9u);
    EXPECT_EQ(back.args, st.args);

    using namespace std::string_view_literals;
    // States run from 1 to 7, so 0 and 8 fall just outside; the pid is one above the signed 32-bit
    // range and the checkpoint one above the unsigned. The last text needs its sv suffix: made
    // from a plain pointer, the view would end before the NUL and read as a valid "state=1".
    const std::string_view bad[] = {"state=0\n"sv, "state=8\n", "pid=-1\n", "pid=2147483648\n",
                         "checkpoint=4294967296\n", "colour=blue\n", "arg=\"open\n",
                         "arg=\"a\" b\n", "state\n", "state=1\n\0"sv};
    for (std::string_view text : bad) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseServiceState_(text, &back), ERROR_INVALID_DATA);
    }
}

TEST(ServiceFiles, DefinitionTakesImageAndArgumentsInOrder)
{
    serviceDefinition d;
    // Blanks around a key and its value are dropped, while quotes keep them, as in " two words ".
    // Only the first equals sign splits a line, so "arg=x=y" gives "x=y".
    ASSERT_EQ(parseServiceDefinition_("# QEV\nimage = /opt/zor/qev \narg=-d\narg=\" two words \"\n\narg=x=y\n", &d),
              ERROR_SUCCESS);
    EXPECT_EQ(d.image, "/opt/zor/qev");
    EXPECT_EQ(d.args, (std::vector<std::string>{"-d", " two words ", "x=y"}));
    // A second image is an error and does not replace the first.
    EXPECT_EQ(parseServiceDefinition_("image=/a\nimage=/b\n", &d), ERROR_INVALID_DATA);
    EXPECT_EQ(parseServiceDefinition_("program=/a\n", &d), ERROR_INVALID_DATA);
}

// An error of 0 means that the manager must open; any other value is the exact last error
// expected.
struct ManagerCase { const char* machine; const char* database; DWORD error; };

TEST_F(Service, ManagerOfThisMachineAnotherHostOrNone)
{
    // The directory is what makes a host known: hostb opens, while hostc, which has none, gets
    // 1722.
    fs::create_directories(root + "/hosts/hostb");
    char me[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof me;
    ASSERT_TRUE(GetComputerNameA(me, &size));
    // The machine's own name must work in capitals and with leading backslashes too. The table
    // keeps pointers into these strings, so they must outlive it.
    const std::string meUpper = [&] { std::string s = me; for (char& c : s) c = static_cast<char>(std::toupper(c)); return s; }();
    const std::string meUnc = std::string("\\\\") + me;
    const ManagerCase cases[] = {
        {nullptr, nullptr, 0}, {".", "ServicesActive", 0}, {me, nullptr, 0}, {meUpper.c_str(), nullptr, 0},
        {meUnc.c_str(), nullptr, 0}, {"hostb", nullptr, 0}, {"hostc", nullptr, 1722},
        {"..", nullptr, 123}, {"a/b", nullptr, 123}, {nullptr, "ServicesFailed", 1065},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.machine != nullptr ? c.machine : "(null)");
        // Cleared so that an error left by an earlier row can't pass for this row's.
        SetLastError(0);
        SC_HANDLE m = OpenSCManagerA(c.machine, c.database, SC_MANAGER_CONNECT);
        if (c.error == 0) {
            EXPECT_NE(m, nullptr);
            EXPECT_TRUE(CloseServiceHandle(m));
        } else {
            EXPECT_EQ(m, nullptr);
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
}

TEST_F(Service, ServiceNamesCompareWithoutCase)
{
    define("services", "DOK-c1", "image=/bin/true\n");
    SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(m, nullptr);
    SC_HANDLE s = OpenServiceA(m, "dok-C1", SERVICE_QUERY_STATUS);
    ASSERT_NE(s, nullptr);
    SERVICE_STATUS st{};
    ASSERT_TRUE(QueryServiceStatus(s, &st));
    EXPECT_EQ(st.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    // No state file has been written, and a defined service without one reads as stopped.
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    // Opened without the start right.
    EXPECT_FALSE(StartServiceA(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseServiceHandle(s);
    // The whole name must match: neither a leading part nor the file name with its extension will
    // do. A slash is refused as an invalid name, so a name can't lead out of the directory.
    for (const char* name : {"DOK", "DOK-c1.service", "../services/DOK-c1"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(OpenServiceA(m, name, SERVICE_QUERY_STATUS), nullptr);
        EXPECT_EQ(GetLastError(), std::strchr(name, '/') ? ERROR_INVALID_NAME : ERROR_SERVICE_DOES_NOT_EXIST);
    }
    CloseServiceHandle(m);
}

TEST_F(Service, RecordedProcessThatIsGoneReadsStopped)
{
    define("services", "QEV", "image=/bin/true\n");
    // A record's state counts while its process is alive. The start time, when given, must match
    // as well, because a pid alone may have been given to a new process. With pid 0 there is no
    // process to check and the state stands as written.
    struct Row { std::string text; DWORD want; };
    const std::string self = "pid=" + std::to_string(::getpid()) + "\n";
    uint64_t myStart = 0;
    ASSERT_TRUE(processStartTime_(::getpid(), &myStart));
    const Row rows[] = {
        {"state=4\n" + self, SERVICE_RUNNING},
        {"state=4\n" + self + "starttime=" + std::to_string(myStart) + "\n", SERVICE_RUNNING},
        // Same pid, another start time: the pid was taken again by another process.
        {"state=4\n" + self + "starttime=" + std::to_string(myStart + 1) + "\n", SERVICE_STOPPED},
        {"state=2\npid=2147483646\ncheckpoint=3\nwaithint=50\n", SERVICE_STOPPED},
        {"state=4\npid=0\n", SERVICE_RUNNING},
    };
    // One handle serves all rows, so each query must read the state file again.
    SC_HANDLE s = open("QEV");
    ASSERT_NE(s, nullptr);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        ASSERT_TRUE(testutil::writeFile(root + "/services/QEV.state", r.text));
        SERVICE_STATUS st{};
        ASSERT_TRUE(QueryServiceStatus(s, &st));
        EXPECT_EQ(st.dwCurrentState, r.want);
        if (r.want == SERVICE_STOPPED) {
            // Progress left by a process that died is dropped: the row with checkpoint=3 reads 0.
            EXPECT_EQ(st.dwCheckPoint, 0u);
        }
    }
    // An unreadable record fails the query and is not taken for a stopped service.
    ASSERT_TRUE(testutil::writeFile(root + "/services/QEV.state", "state=9\n"));
    SERVICE_STATUS st{};
    EXPECT_FALSE(QueryServiceStatus(s, &st));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    CloseServiceHandle(s);
}

// The start of a local service runs its program detached: a new session, the
// standard handles on /dev/null, every signal at its default, no shell, and the
// definition's arguments; the state names the new process until it ends.
TEST_F(Service, LocalStartRunsTheProgramDetached)
{
    const std::string child = std::string(ZOR_BINARY_DIR) + "/zrtestchild";
    const std::string out = root + "/child.out";
    // Had a shell handled the arguments, the first one would create the file "shell", which is
    // looked for further down.
    define("services", "TVR", "image=" + child + "\narg=$(touch " + root + "/shell)\narg=two words\n");
    ::setenv("ZRCHILD_OUT", out.c_str(), 1);
    ::setenv("ZRCHILD_SLEEP", "3000", 1);
    ::signal(SIGUSR1, SIG_IGN);
    // An ignored signal and a blocked one both pass to a child through fork and exec. SIGUSR1 and
    // SIGUSR2 are set this way so that the zero masks checked later prove that the start resets
    // them.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ::sigprocmask(SIG_BLOCK, &block, &old);
    SC_HANDLE s = open("tvr");
    ASSERT_NE(s, nullptr);
    const int before = serviceStartCalls_();
    LPCSTR args[] = {"start1"};
    // The result is kept and checked later, since a failing ASSERT returns at once and would leave
    // the signal mask, the handler and the variables changed for later tests.
    bool ok = StartServiceA(s, 1, args);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::signal(SIGUSR1, SIG_DFL);
    ::unsetenv("ZRCHILD_OUT");
    ::unsetenv("ZRCHILD_SLEEP");
    ASSERT_TRUE(ok) << GetLastError();
    EXPECT_EQ(serviceStartCalls_(), before + 1);
    serviceState st = state("services/TVR.state");
    started.push_back(st);
    EXPECT_EQ(st.state, SERVICE_START_PENDING);
    // The first argument is the name as it was opened, "tvr", whereas the environment gets the
    // definition's spelling, "TVR".
    EXPECT_EQ(st.args, (std::vector<std::string>{"tvr", "start1"}));
    ASSERT_GT(st.pid, 0);
    EXPECT_NE(st.startTime, 0u);

    // Its record: the arguments as given, the service's name in its environment.
    std::string rec;
    // The child writes its record in its own time, so this polls for up to 200 * 10 ms, about two
    // seconds, until "cwd" appears.
    for (int i = 0; i < 200 && rec.find("cwd") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rec = testutil::readFile(out);
    }
    // The child records values in hex, so "two words" is sought as 74776f20776f726473. The
    // unsigned char keeps bytes above 127 from widening to more than two digits.
    auto hex = [](const std::string& s) {
        std::string h;
        char b[3];
        for (unsigned char c : s) { std::snprintf(b, sizeof b, "%02x", c); h += b; }
        return h;
    };
    EXPECT_NE(rec.find("arg " + hex("$(touch " + root + "/shell)") + "\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("arg " + hex("two words") + "\n"), std::string::npos);
    EXPECT_NE(rec.find("env " + hex("ZORWIN_SERVICE=TVR") + "\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(root + "/shell"));

    const std::string proc = "/proc/" + std::to_string(st.pid);
    for (int fd = 0; fd < 3; ++fd)
        EXPECT_EQ(fs::read_symlink(proc + "/fd/" + std::to_string(fd)).string(), "/dev/null") << fd;
    std::string status = testutil::readFile(proc + "/status");
    EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
    EXPECT_NE(status.find("SigIgn:\t0000000000000000"), std::string::npos) << status;
    EXPECT_NE(::getsid(st.pid), ::getsid(0));

    // A second start while it runs is refused; once it ended it reads stopped.
    EXPECT_FALSE(StartServiceA(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    ::kill(st.pid, SIGKILL);
    SERVICE_STATUS ss{};
    // SIGKILL leaves the child no chance to report its end, so the stopped state must come from
    // finding the process gone. That takes a moment, hence the wait of up to about three seconds.
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(QueryServiceStatus(s, &ss));
        if (ss.dwCurrentState == SERVICE_STOPPED)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ss.dwCurrentState, SERVICE_STOPPED);
    CloseServiceHandle(s);
}

TEST_F(Service, ProgramThatCannotRunIsTheStartsErrorAndStaysStopped)
{
    const std::string notExec = root + "/plain";
    ASSERT_TRUE(testutil::writeFile(notExec, "not a program\n"));
    struct Row { std::string definition; DWORD error; };
    // The first two rows fail when the program is launched, the last two when the definition is
    // read. Opening the service works in all four, so the definition's faults show at the start
    // and not before.
    const Row rows[] = {
        {"image=" + root + "/missing\n", ERROR_FILE_NOT_FOUND},
        {"image=" + notExec + "\n", ERROR_ACCESS_DENIED},
        {"arg=-d\n", ERROR_INVALID_DATA},
        {"image=/bin/true\nflavour=x\n", ERROR_INVALID_DATA},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.definition);
        define("services", "QEV", r.definition);
        SC_HANDLE s = open("QEV");
        ASSERT_NE(s, nullptr);
        EXPECT_FALSE(StartServiceA(s, 0, nullptr));
        EXPECT_EQ(GetLastError(), r.error);
        SERVICE_STATUS st{};
        ASSERT_TRUE(QueryServiceStatus(s, &st));
        EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
        // No pid may remain from the failed start, or a later query could judge the service by an
        // unrelated process.
        EXPECT_EQ(state("services/QEV.state").pid, 0);
        CloseServiceHandle(s);
    }
}

TEST_F(Service, AnotherHostsStartIsRecorded)
{
    // An empty definition is enough here, because no program is run for another host; a local
    // start would refuse it for lack of an image.
    define("hosts/hostb/services", "DOK", "");
    SC_HANDLE m = OpenSCManagerA("hostb", nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(m, nullptr);
    SC_HANDLE s = OpenServiceA(m, "DOK", SERVICE_QUERY_STATUS | SERVICE_START);
    ASSERT_NE(s, nullptr);
    LPCSTR args[] = {"-x", "y z"};
    ASSERT_TRUE(StartServiceA(s, 2, args));
    SERVICE_STATUS st{};
    ASSERT_TRUE(QueryServiceStatus(s, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
    serviceState rec = state("hosts/hostb/services/DOK.state");
    // With pid 0 the record is never compared with the processes of this machine, so the service
    // goes on reading as running.
    EXPECT_EQ(rec.pid, 0);
    EXPECT_EQ(rec.args, (std::vector<std::string>{"DOK", "-x", "y z"}));
    EXPECT_FALSE(StartServiceA(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    EXPECT_FALSE(fs::exists(root + "/services/DOK.state"));
    CloseServiceHandle(s);
    CloseServiceHandle(m);
}

TEST_F(Service, ServiceSideRefusesAProgramTheStandInDidNotStart)
{
    // Static, so the lambda in the table can set it without a capture and still convert to a plain
    // function pointer.
    static bool ran = false;
    char name[] = "";
    SERVICE_TABLE_ENTRYA table[] = {{name, [](DWORD, LPSTR*) { ran = true; }}, {nullptr, nullptr}};
    define("services", "QEV", "image=/bin/true\n");
    ::unsetenv(serviceNameVariable_);
    EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    // Named, but the state file records another process.
    ::setenv(serviceNameVariable_, "QEV", 1);
    // The dispatcher needs both the name in the environment and a record with this process's own
    // pid; pid 1 is another process.
    ASSERT_TRUE(testutil::writeFile(root + "/services/QEV.state", "state=2\npid=1\n"));
    EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    ::unsetenv(serviceNameVariable_);
    EXPECT_FALSE(ran);
    EXPECT_EQ(RegisterServiceCtrlHandlerA("QEV", [](DWORD) {}), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    SERVICE_STATUS st{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
    // The address of a local stands in for a handle that was never issued, and must be refused.
    EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(&st), &st));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(sendServiceControl_("QEV", SERVICE_CONTROL_INTERROGATE, 0, nullptr, 0, &st));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
}

TEST(User32, BuiltInModuleGivesThePowerRegistrationUntilRemoved)
{
    HMODULE m = LoadLibraryA("USER32.dll");
    ASSERT_NE(m, nullptr);
    FARPROC p = GetProcAddress(m, "RegisterPowerSettingNotification");
    EXPECT_EQ(p, reinterpret_cast<FARPROC>(&RegisterPowerSettingNotification));
    EXPECT_EQ(GetProcAddress(m, "MessageBoxA"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    removeUser32Proc_("RegisterPowerSettingNotification");
    EXPECT_EQ(GetProcAddress(m, "RegisterPowerSettingNotification"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // A null name brings back what was removed, so later tests find the module whole.
    removeUser32Proc_(nullptr);
    EXPECT_NE(GetProcAddress(m, "RegisterPowerSettingNotification"), nullptr);
    EXPECT_TRUE(FreeLibrary(m));
    // Outside a service there is no recipient to register.
    EXPECT_EQ(RegisterPowerSettingNotification(&m, &GUID_MONITOR_POWER_ON, DEVICE_NOTIFY_SERVICE_HANDLE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The flags are judged before the recipient: with 0 the same pointer gives
    // ERROR_NOT_SUPPORTED, not an invalid handle.
    EXPECT_EQ(RegisterPowerSettingNotification(&m, &GUID_MONITOR_POWER_ON, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

} // namespace
