/*
 * Runs the service functions against a file-based service database in a temporary directory,
 * mostly by starting a real test service process and watching it from outside. A case writes a
 * `.service` entry, starts it through `startService_` or `restartService_`, then polls the
 * `.state` file and sends controls with `sendServiceControl_`. What the service did is read back
 * from its record file and its own log directory, while this process's log shows what the starting
 * side did. The fixture remembers the processes it sees in the state files, so that TearDown can
 * end them even when a case stops halfway.
 */
#include "nt/service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/log/debug.h"
#include "base/log/syslog.h"
#include "tests/unit/childexit.h"
#include "tests/unit/serviceproc.h"
#include "tests/unit/testutil.h"
#include "win/lasterror.h"
#include "win/service.h"
#include "win/svcdb.h"
#include "win/user32.h"

namespace {

namespace fs = std::filesystem;
using win::DWORD;

// Written as the `image=` of each entry that `define` makes, so those entries all run the same
// program and differ only in name, arguments and environment.
const std::string serviceImage = std::string(ZOR_BINARY_DIR) + "/zrtestservice";

// Each case has its own state root with a service database, the test service's
// record file and log directory, and this process's log read back.
class Services : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        // All later paths hang off this root, and ZORWIN_ROOT must name it before the first call
        // that looks up a service, a registry value or a host.
        root = tmp.path();
        ::setenv("ZORWIN_ROOT", root.c_str(), 1);
        fs::create_directories(root + "/services");
        fs::create_directories(root + "/log");
        fs::create_directories(root + "/svclog");
        ::setenv("ZRSERVICE_OUT", (root + "/record").c_str(), 1);
        ::setenv("ZRSERVICE_LOGDIR", (root + "/svclog").c_str(), 1);
        // Environment changes outlast a case when several run in one process. Cases here leave
        // such values behind, for example VAK_CLUSTER_ID=c2 and ZRSERVICE_EXIT=5, and a service
        // started later would work with them.
        for (const char* v : {"ZRSERVICE_EXIT", "ZRSERVICE_NO_POWER", "ZRSERVICE_DELAY", "VAK_CONFDIR",
                              "ZOR_ENVDIR", "VAK_CLUSTER_ID"})
            ::unsetenv(v);
        ASSERT_EQ(zr_openlog("servicetest", (root + "/log").c_str(), 0, "LOG_DEBUG"), 0);
        zrDebugClass = LC_TRACE;
    }
    void TearDown() override
    {
        zrDebugClass = 0;
        clearLogPath_();
        // Ends every test service this case started, those whose state still
        // names them and those seen running that have reported their stop and
        // may still be on their way out, and waits for each to end.
        for (const auto& e : fs::directory_iterator(root + "/services")) {
            // The directory also holds the `.service` entries and the `.ctl` control sockets,
            // which are no states.
            if (e.path().extension() != ".state")
                continue;
            win::serviceState st;
            if (win::readServiceState_(e.path().string(), &st) == win::ERROR_SUCCESS)
                noteProcess(st);
        }
        // The list is needed besides the scan above because a stopped service's state has pid 0
        // and no longer leads to its process.
        for (const auto& st : processes)
            EXPECT_TRUE(testutil::endServiceProcess(st)) << "service process " << st.pid << " still runs";
    }
    // Keeps the service process a state names, if it is one this case started
    // (a start time recorded; the tests' own states name this process).
    void noteProcess(const win::serviceState& st)
    {
        // Without the pid test, TearDown would try to end the test runner itself, since some cases
        // write its pid into a state.
        if (st.pid <= 0 || st.pid == ::getpid() || st.startTime == 0)
            return;
        // Polling reads the same state many times, so a known process is not added twice. Pid and
        // start time are compared together: a reused pid with another start time counts as a new
        // process.
        for (const auto& p : processes)
            if (p.pid == st.pid && p.startTime == st.startTime)
                return;
        processes.push_back(st);
    }
    // `extra` is appended as it stands, so each of its lines needs its own newline. A failed
    // ASSERT in this helper returns from the helper only; the calling case goes on.
    void define(const std::string& name, const std::string& extra = "")
    {
        ASSERT_TRUE(testutil::writeFile(root + "/services/" + name + ".service",
                                        "image=" + serviceImage + "\n" + extra));
    }
    void writeState(const std::string& name, const std::string& text)
    {
        ASSERT_TRUE(testutil::writeFile(root + "/services/" + name + ".state", text));
    }
    // For services whose state file must already exist: a failed read fails the case but still
    // returns a default state. Each read also notes the process, which has to happen while the
    // state still carries its pid.
    win::serviceState state(const std::string& name)
    {
        win::serviceState st;
        EXPECT_EQ(win::readServiceState_(root + "/services/" + name + ".state", &st), win::ERROR_SUCCESS);
        noteProcess(st);
        return st;
    }
    // Waits up to 10 s for the service to reach `want`; the last state seen.
    win::serviceState waitState(const std::string& name, DWORD want)
    {
        // On a timeout the last state is returned without a failure, so callers must compare it
        // themselves. The poll comes every 10 ms, so a state held for a shorter time can be
        // missed.
        win::serviceState st;
        for (int i = 0; i < 1000; ++i) {
            st = state(name);
            if (st.state == want)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return st;
    }
    std::vector<std::string> record() { return testutil::lines(testutil::readFile(root + "/record")); }
    // Waits up to 10 s for the record to hold `line`.
    bool waitRecord(const std::string& line)
    {
        // The whole line must match. Use this for lines the service may write after its state has
        // already changed, such as "end 5" after STOPPED.
        for (int i = 0; i < 1000; ++i) {
            for (const auto& l : record())
                if (l == line)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    int countRecord(const std::string& line)
    {
        // Reads the record once without waiting, so the caller must first have waited for
        // something that comes after the counted line. Each match adds 1.
        int n = 0;
        for (const auto& l : record())
            n += l == line;
        return n;
    }
    static std::string logOf(const std::string& dir)
    {
        // The files are joined in whatever order the directory gives them, so search the result
        // for text within one line, not for an order across files.
        std::string text;
        for (const auto& e : fs::directory_iterator(dir))
            text += testutil::readFile(e.path().string());
        return text;
    }
    std::string log() { return logOf(root + "/log"); }
    std::string serviceLog() { return logOf(root + "/svclog"); }
    // Sends a control to the running service; false with the last error when it is refused.
    bool control(const char* name, DWORD c, win::SERVICE_STATUS* st, bool monitorOff = false)
    {
        // `monitorOff` matters for the power event alone; other controls go out without event type
        // or data.
        if (c != win::SERVICE_CONTROL_POWEREVENT)
            return win::sendServiceControl_(name, c, 0, nullptr, 0, st);
        win::POWERBROADCAST_SETTING setting{};
        setting.PowerSetting = win::GUID_MONITOR_POWER_ON;
        setting.DataLength = 4;
        // The setting ends in a variable-length data field, so the message is built in a byte
        // buffer: the header up to `Data`, then 4 data bytes. The zeroed buffer makes those bytes
        // 1,0,0,0 for monitor on and 0,0,0,0 for off, and the length sent is the offset of `Data`
        // plus 4, not the padded struct size.
        unsigned char data[sizeof setting + 4] = {};
        std::memcpy(data, &setting, offsetof(win::POWERBROADCAST_SETTING, Data));
        data[offsetof(win::POWERBROADCAST_SETTING, Data)] = monitorOff ? 0 : 1;
        return win::sendServiceControl_(name, c, win::PBT_POWERSETTINGCHANGE, data,
                                        offsetof(win::POWERBROADCAST_SETTING, Data) + 4, st);
    }
    // Starts the service and waits until it runs.
    void startRunning(const char* name, const char* entry)
    {
        // `name` is what the caller asks for and `entry` is the spelling in the database. They
        // differ for "qev" and "QEV", and the state file carries the entry's spelling.
        ASSERT_EQ(startService_(nullptr, name, 0, nullptr), 1) << log();
        ASSERT_EQ(waitState(entry, win::SERVICE_RUNNING).state, win::SERVICE_RUNNING) << testutil::readFile(root + "/record");
    }

    testutil::TempDir tmp{"svcnt"};
    std::string root;
    // Service processes seen so far, without duplicates; filled by `noteProcess` and ended in
    // TearDown.
    std::vector<win::serviceState> processes;
};

TEST_F(Services, StartOfARunningOrStartPendingServiceCallsNoStart)
{
    define("QEV");
    for (DWORD s : {win::SERVICE_RUNNING, win::SERVICE_START_PENDING}) {
        SCOPED_TRACE(s);
        // The pid is this process's own, so the state names a process that is alive. With no start
        // time given, `noteProcess` passes it over.
        writeState("QEV", "state=" + std::to_string(s) + "\npid=" + std::to_string(::getpid()) + "\n");
        // The counter is compared with its value before the call, so starts made earlier in the
        // same process do not matter.
        const int before = win::serviceStartCalls_();
        EXPECT_EQ(startService_(nullptr, "QEV", 0, nullptr), 1);
        EXPECT_EQ(win::serviceStartCalls_(), before);
    }
    EXPECT_NE(log().find("startService_: Starting service \"QEV\" on machine \"(null)\""), std::string::npos);
}

// A stopped service starts detached with the database's and the start's
// arguments, reports START_PENDING (check point 1, wait hint 10000), then RUNNING;
// a stop control gives STOP_PENDING (wait hint 1000) and runs the stop callback
// once; interrogate reports again; an unknown control is logged; control 13 with
// the monitor off reaches the extended handler of "QEV"; endService_(5) ends
// STOPPED with 1066 and 5.
TEST_F(Services, StoppedServiceRunsAndTakesItsControls)
{
    define("QEV", "arg=-d\narg=two words\n");
    ::setenv("ZRSERVICE_DELAY", "1500", 1);
    ::setenv("ZRSERVICE_EXIT", "5", 1);
    const char* args[] = {"first", "second arg"};
    ASSERT_EQ(startService_(nullptr, "QEV", 2, args), 1) << log();
    win::serviceState st = waitState("QEV", win::SERVICE_START_PENDING);
    // The state can read START_PENDING before the service has reported anything itself. The check
    // point and wait hint are its own, so this waits up to 5 s for the first report.
    for (int i = 0; i < 500 && st.reports == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        st = state("QEV");
    }
    EXPECT_EQ(st.state, win::SERVICE_START_PENDING);
    EXPECT_EQ(st.checkPoint, 1u);
    EXPECT_EQ(st.waitHint, 10000u);
    st = waitState("QEV", win::SERVICE_RUNNING);
    ASSERT_EQ(st.state, win::SERVICE_RUNNING);
    EXPECT_EQ(st.controls, 5u);
    EXPECT_EQ(st.checkPoint, 0u);
    // The database's arguments arrive as the program's argv; the service main gets the service
    // name first and then the start's arguments. Only the beginning of the record is compared,
    // because further lines may follow.
    const std::vector<std::string> want = {"argv -d", "argv two words", "main QEV", "main first",
                                           "main second arg", "init 1"};
    std::vector<std::string> rec = record();
    // Must be fatal: with a shorter record, `rec.begin() + want.size()` below would run past the
    // end.
    ASSERT_GE(rec.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(rec.begin(), rec.begin() + want.size()), want);
    EXPECT_NE(log().find("startService_: Service \"QEV\" started"), std::string::npos);

    win::SERVICE_STATUS ss{};
    // Taken just before the control, so that exactly one further report can be put down to the
    // interrogate.
    const DWORD reports = state("QEV").reports;
    ASSERT_TRUE(control("QEV", win::SERVICE_CONTROL_INTERROGATE, &ss));
    EXPECT_EQ(ss.dwCurrentState, win::SERVICE_RUNNING);
    EXPECT_EQ(state("QEV").reports, reports + 1);
    EXPECT_EQ(state("QEV").state, win::SERVICE_RUNNING);

    ASSERT_TRUE(control("QEV", 200, &ss));
    EXPECT_NE(serviceLog().find("powerSettingNotificaionHandler: Unexpected control 200"), std::string::npos)
        << serviceLog();
    // Sent before the stop, because the stop callback records the monitor state it last learned:
    // this event is what makes the line below read "stop monitor=0" and not "stop monitor=1".
    ASSERT_TRUE(control("QEV", win::SERVICE_CONTROL_POWEREVENT, &ss, true));

    ASSERT_TRUE(control("QEV", win::SERVICE_CONTROL_STOP, &ss));
    EXPECT_EQ(ss.dwCurrentState, win::SERVICE_STOP_PENDING);
    EXPECT_EQ(ss.dwWaitHint, 1000u);
    EXPECT_EQ(ss.dwCheckPoint, 0u);
    EXPECT_EQ(ss.dwControlsAccepted, 0u);
    st = waitState("QEV", win::SERVICE_STOPPED);
    ASSERT_EQ(st.state, win::SERVICE_STOPPED);
    // 1066 is the Windows code for a service-specific error and points to the second value. An
    // exit of 5 thus gives 1066 and 5, whereas an exit of 0 gives 0 and 0, as the next case
    // checks.
    EXPECT_EQ(st.win32Exit, 1066u);
    EXPECT_EQ(st.specificExit, 5u);
    EXPECT_EQ(st.pid, 0);
    EXPECT_EQ(countRecord("stop monitor=0"), 1);
    EXPECT_TRUE(waitRecord("end 5"));
}

// Which handler a service gets: the extended one (monitor-power notifications)
// for QEV in any case on Windows above 5, the plain one otherwise; without
// RegisterPowerSettingNotification the extended handler runs without them.
struct HandlerCase {
    // The name in the database, which also names the state file.
    const char* entry;
    // The name given to the start and to the controls; its case may differ from the entry's.
    const char* started;
    // The text of the root's `version` file, or nullptr to have no such file.
    const char* version;
    bool noPower;
    // Whether control 13 is accepted and so whether the monitor state reaches the service.
    bool notified;
    // The function name that begins the log line about an unexpected control, which tells the two
    // handlers apart.
    const char* handler;
};

TEST_F(Services, QevOnNewerWindowsGetsTheExtendedHandler)
{
    const HandlerCase cases[] = {
        {"QEV", "QEV", nullptr, false, true, "powerSettingNotificaionHandler"},
        {"QEV", "qev", nullptr, false, true, "powerSettingNotificaionHandler"},
        {"QEV-c1", "QEV-c1", nullptr, false, false, "serviceHandler"},
        {"QEV", "QEV", "major=5\nminor=2\n", false, false, "serviceHandler"},
        {"QEV", "QEV", nullptr, true, false, "powerSettingNotificaionHandler"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.started) + (c.version ? " 5.2" : "") + (c.noPower ? " no power" : ""));
        // The rows share one root, so the traces of the row before must go. An old record would
        // spoil the count of exactly one stop line, an old log could show the wrong handler, and
        // an old version file would carry 5.2 into the next row.
        fs::remove(root + "/record");
        fs::remove_all(root + "/svclog");
        fs::create_directories(root + "/svclog");
        fs::remove(root + "/version");
        if (c.version != nullptr) {
            ASSERT_TRUE(testutil::writeFile(root + "/version", c.version));
        }
        testutil::setEnv("ZRSERVICE_NO_POWER", c.noPower ? "1" : nullptr);
        define(c.entry);
        startRunning(c.started, c.entry);
        win::SERVICE_STATUS ss{};
        EXPECT_EQ(control(c.started, win::SERVICE_CONTROL_POWEREVENT, &ss, true), c.notified);
        if (!c.notified) {
            // Reads the error of the `control` call just above, so no other call that sets the
            // last error may come between them.
            EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_SERVICE_CONTROL);
        }
        // Every row takes this control, so the log shows which handler runs even where control 13
        // is refused: the last row has the extended handler without notifications.
        ASSERT_TRUE(control(c.started, 200, &ss));
        ASSERT_TRUE(control(c.started, win::SERVICE_CONTROL_SHUTDOWN, &ss));
        // The service has to be down before the next row, since starting a running service reports
        // success without starting anything.
        win::serviceState st = waitState(c.entry, win::SERVICE_STOPPED);
        EXPECT_EQ(st.state, win::SERVICE_STOPPED);
        EXPECT_EQ(st.win32Exit, 0u);
        EXPECT_EQ(st.specificExit, 0u);
        // The event sent above said monitor off. A service that took it records 0; one that
        // refused it still has 1.
        EXPECT_EQ(countRecord(std::string("stop monitor=") + (c.notified ? "0" : "1")), 1);
        EXPECT_TRUE(waitRecord("end 0"));
        EXPECT_NE(serviceLog().find(std::string(c.handler) + ": Unexpected control 200"), std::string::npos)
            << serviceLog();
        if (c.noPower) {
            EXPECT_NE(serviceLog().find("registerPowerSettingNotification: GetProcAddress "
                                        "RegisterPowerSettingNotification failed"),
                      std::string::npos);
        }
    }
}

// The service's configuration directories come from the registry: the cluster
// id's subkeys of the current maker's keys, then of the former maker's; the
// product keys themselves without a cluster id; no ZOR_ENVDIR value removes it.
TEST_F(Services, ServiceTakesItsDirectoriesFromTheRegistry)
{
    fs::create_directories(root + "/registry");
    // The current maker's ZOR\c1 key is there but holds no value, so the lookup must go on to the
    // former maker's key. There are no c2 keys at all.
    ASSERT_TRUE(testutil::writeFile(root + "/registry/hklm",
                                    "[SOFTWARE\\Quillon Corvane\\VAK]\n\"VAK_CONFDIR\"=sz:\"/vak\"\n"
                                    "[SOFTWARE\\Quillon Corvane\\ZOR]\n\"ZOR_ENVDIR\"=sz:\"/zor\"\n"
                                    "[SOFTWARE\\Quillon Corvane\\VAK\\c1]\n\"VAK_CONFDIR\"=sz:\"/vak/c1\"\n"
                                    "[SOFTWARE\\Quillon Corvane\\ZOR\\c1]\n"
                                    "[SOFTWARE\\Corvane Computing Corporation\\ZOR\\c1]\n"
                                    "\"ZOR_ENVDIR\"=sz:\"/old/zor/c1\"\n"));
    struct Row { const char* name; const char* confDir; const char* envDir; };
    // The part after the hyphen is the cluster id. DOK-c1 finds one value under each maker, DOK
    // reads the product keys, and DOK-c2 finds nothing and does not fall back to the product keys,
    // so even the "/stale" set below ends up unset.
    const Row rows[] = {
        {"DOK-c1", "/vak/c1", "/old/zor/c1"},
        {"DOK", "/vak", "/zor"},
        {"DOK-c2", "unset", "unset"},
    };
    ::setenv("ZOR_ENVDIR", "/stale", 1);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Otherwise `waitRecord` could be satisfied by a line of the row before.
        fs::remove(root + "/record");
        define(r.name);
        startRunning(r.name, r.name);
        EXPECT_TRUE(waitRecord(std::string("env VAK_CONFDIR ") + r.confDir));
        EXPECT_TRUE(waitRecord(std::string("env ZOR_ENVDIR ") + r.envDir));
        win::SERVICE_STATUS ss{};
        ASSERT_TRUE(control(r.name, win::SERVICE_CONTROL_STOP, &ss));
        EXPECT_EQ(waitState(r.name, win::SERVICE_STOPPED).state, win::SERVICE_STOPPED);
    }
}

TEST_F(Services, SetEnvDirsUsesTheClusterIdVariableAndKeepsTheEnvDir)
{
    fs::create_directories(root + "/registry");
    // The two lengths lie on either side of the limit: 1100 characters are passed over in favour
    // of the former maker's value, while 1023, which make 1024 bytes with the terminator, are
    // taken whole.
    const std::string tooLong(1100, 'x');
    const std::string justFits(1023, 'y');
    ASSERT_TRUE(testutil::writeFile(root + "/registry/hklm",
                                    "[SOFTWARE\\Quillon Corvane\\VAK\\c2]\n\"VAK_CONFDIR\"=sz:\"" + tooLong +
                                        "\"\n[SOFTWARE\\Corvane Computing Corporation\\VAK\\c2]\n"
                                        "\"VAK_CONFDIR\"=sz:\"/old/vak/c2\"\n"
                                        "[SOFTWARE\\Quillon Corvane\\ZOR\\c3]\n\"ZOR_ENVDIR\"=sz:\"" +
                                        justFits + "\"\n"));
    ::setenv("VAK_CLUSTER_ID", "c2", 1);
    ::setenv("ZOR_ENVDIR", "/keep", 1);
    // Without an argument the id comes from VAK_CLUSTER_ID, here c2. No ZOR key exists for c2, and
    // a direct call then leaves ZOR_ENVDIR as it was.
    EXPECT_EQ(setEnvDirsFromRegistry_(nullptr), 1);
    EXPECT_STREQ(std::getenv("VAK_CONFDIR"), "/old/vak/c2");
    EXPECT_STREQ(std::getenv("ZOR_ENVDIR"), "/keep");
    // The argument wins over the variable, which still says c2. There is no VAK key for c3, so
    // VAK_CONFDIR keeps the value of the first call.
    EXPECT_EQ(setEnvDirsFromRegistry_("c3"), 1);
    EXPECT_EQ(std::getenv("ZOR_ENVDIR"), justFits);
    EXPECT_STREQ(std::getenv("VAK_CONFDIR"), "/old/vak/c2");
}

TEST_F(Services, UnknownServiceAndAnotherHost)
{
    EXPECT_EQ(startService_(nullptr, "NOPE", 0, nullptr), 0);
    EXPECT_NE(log().find("startService_: OpenService(NOPE) failed: error 1060: "
                         "The specified service does not exist as an installed service."),
              std::string::npos)
        << log();

    // Another machine is a directory below `hosts` with its own service database. "hostb" gets one
    // and can be reached; "hostc" has none, which gives error 1722 below.
    fs::create_directories(root + "/hosts/hostb/services");
    ASSERT_TRUE(testutil::writeFile(root + "/hosts/hostb/services/QEV-c1.service", ""));
    const char* args[] = {"-f"};
    EXPECT_EQ(startService_("hostb", "QEV-c1", 1, args), 1);
    win::serviceState st;
    // Read directly because `state` looks only in the local database.
    ASSERT_EQ(win::readServiceState_(root + "/hosts/hostb/services/QEV-c1.state", &st), win::ERROR_SUCCESS);
    EXPECT_EQ(st.state, win::SERVICE_RUNNING);
    EXPECT_EQ(st.args, (std::vector<std::string>{"QEV-c1", "-f"}));

    EXPECT_EQ(startService_("hostc", "QEV", 0, nullptr), 0);
    EXPECT_NE(log().find("startService_: OpenSCManager failed: error 1722: The RPC server is unavailable."), std::string::npos);
}

TEST_F(Services, RestartWaitsForAStopThatProgressesOnly)
{
    define("QEV");
    const std::string self = "pid=" + std::to_string(::getpid()) + "\n";
    // State 4 is RUNNING. A restart does not stop the service itself, so it fails when no stop is
    // under way.
    writeState("QEV", "state=4\n" + self);
    EXPECT_EQ(restartService_(nullptr, "QEV", 0, nullptr), 0);
    EXPECT_NE(log().find("restartService_: Service not stopped"), std::string::npos);

    // Stuck in STOP_PENDING: one wait of its hint, then the same failure.
    writeState("QEV", "state=3\ncheckpoint=2\nwaithint=400\n" + self);
    // The check point in the state stays at 2 throughout, so after the first wait there is no
    // progress that would earn a second one.
    const int before = win::serviceStartCalls_();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(restartService_(nullptr, "QEV", 0, nullptr), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 400);
    EXPECT_LT(ms, 790);   // a second wait would make it 800
    EXPECT_EQ(win::serviceStartCalls_(), before);

    // State 1 is STOPPED. The exit codes left by the previous run do not keep the service from
    // being restarted.
    writeState("QEV", "state=1\nwin32exit=1066\nspecificexit=3\n");
    EXPECT_EQ(restartService_(nullptr, "QEV", 0, nullptr), 1);
    EXPECT_EQ(waitState("QEV", win::SERVICE_RUNNING).state, win::SERVICE_RUNNING);
    EXPECT_NE(log().find("restartService_: Service \"QEV\" restarted"), std::string::npos);
    win::SERVICE_STATUS ss{};
    ASSERT_TRUE(control("QEV", win::SERVICE_CONTROL_STOP, &ss));
    EXPECT_EQ(waitState("QEV", win::SERVICE_STOPPED).state, win::SERVICE_STOPPED);
}

// The control socket takes controls from the super-user and the service's own
// user only: another user's stop is refused and the service runs on.
TEST_F(Services, ControlFromAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    define("DOK");
    startRunning("DOK", "DOK");
    // Past the file modes, so that the socket's own peer check is what refuses.
    for (const std::string& p : {root, root + "/services"})
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    // Connecting to a Unix socket needs write permission on its file, so without this the other
    // user would fail before reaching the service.
    fs::permissions(root + "/services/DOK.ctl", fs::perms::all);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group. Exit code 2 marks a failed switch, as opposed to 1 for a wrong answer from the
        // service.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            testutil::childExit(2);
        win::SERVICE_STATUS ss{};
        // The child must leave through `childExit`. If it returned, a second copy of the test
        // would run on into TearDown.
        bool ok = win::sendServiceControl_("DOK", win::SERVICE_CONTROL_STOP, 0, nullptr, 0, &ss);
        // Closed unanswered by the service.
        testutil::childExit(!ok && win::GetLastError() == win::ERROR_SERVICE_REQUEST_TIMEOUT ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(testutil::childLeakFree(status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(state("DOK").state, win::SERVICE_RUNNING);
    // No power event was sent, so a stop that got through would have been recorded with monitor=1.
    EXPECT_EQ(countRecord("stop monitor=1"), 0);
    win::SERVICE_STATUS ss{};
    // The same control from the super-user is accepted, which shows that the sender made the
    // difference, and it also ends the service.
    ASSERT_TRUE(control("DOK", win::SERVICE_CONTROL_STOP, &ss));
    EXPECT_EQ(waitState("DOK", win::SERVICE_STOPPED).state, win::SERVICE_STOPPED);
}

TEST_F(Services, OutsideServiceModeReportsDoNothing)
{
    EXPECT_EQ(reportStartPending_(10000), 1);
    EXPECT_EQ(reportRunning_(), 1);
    EXPECT_EQ(reportStopPending_(100), 1);
    EXPECT_EQ(reportStopped_(5), 1);
    EXPECT_EQ(setServiceState_(win::SERVICE_RUNNING, 5, 0, 0, 0), 1);
    EXPECT_EQ(endService_(0), 1);
    // A report returns 1 here although nothing is written; the empty directory proves that no
    // state file was made.
    EXPECT_TRUE(fs::is_empty(root + "/services"));
    // Outside the dispatcher no handler can be registered, so no service mode either.
    EXPECT_EQ(initService_("DOK", nullptr), 0);
    EXPECT_EQ(win::GetLastError(), win::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

TEST_F(Services, PortInUseSeesAListener)
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    // The address was bound with port 0, so the kernel picked a free port, and only this call
    // tells which. The socket holds that port through both checks.
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const int port = ntohs(sa.sin_port);
    // Bound but not listening: nobody listens there.
    EXPECT_EQ(portInUse_(port), 0);
    EXPECT_NE(log().find("portInUse_: connection refused=10061"), std::string::npos);
    ASSERT_EQ(::listen(s, 4), 0);
    // No accept is needed: the kernel completes the connection from the listen queue.
    EXPECT_EQ(portInUse_(port), 1);
    EXPECT_NE(log().find("portInUse_: service port " + std::to_string(port) + " is in use or failed to connect"),
              std::string::npos);
    ::close(s);
}

} // namespace
