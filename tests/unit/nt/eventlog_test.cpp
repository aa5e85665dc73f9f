/*
 * Checks how syslog messages become event-log entries, how event sources are registered, and how
 * requests reach a password service through a pipe. The fixture replaces the parameter lookup,
 * mode, program name and user with fakes that mostly read file-level variables. A logging case
 * sets those, calls zr::syslog and compares the lines written under its own state root. That log
 * grows through a case, so the expected list grows with it. For the password service, a small
 * socket server on a thread takes one request and sends a fixed reply.
 */
#include "nt/eventlog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

#include "base/conf/confenv.h"
#include "base/log/syslog.h"
#include "win/registry.h"
#include "tests/unit/testutil.h"

namespace {

// What the fake functions below report. They are free functions without a context argument, so
// their data lives here, and SetUp resets it for each case.
std::map<std::string, std::string> params;
std::string binary = "qev";
int vakMode = 1;

// Null stands for a parameter that is not set. The pointer leads into the map's own string, so it
// holds only until that entry is changed or erased.
const char* fakeParam(const char* key)
{
    auto it = params.find(key);
    return it == params.end() ? nullptr : it->second.c_str();
}
int fakeVakMode() { return vakMode; }
int fakeBinary(char* buf, int size)
{
    std::snprintf(buf, size, "%s", binary.c_str());
    return 1;
}

class EventLog : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        root = tmp.path();
        setenv("ZORWIN_ROOT", root.c_str(), 1);
        // Either variable marks the process as part of a job, which turns event reports off. They
        // are removed in case the tests themselves run with them set.
        unsetenv("ZR_JOBPID");
        unsetenv("ZRQ_JOBID");
        params.clear();
        binary = "qev";
        vakMode = 1;
        eventLogOps o{fakeParam, fakeVakMode, fakeBinary, nullptr};
        o.userSid = [] { return static_cast<void*>(nullptr); };
        setEventLogOps_(&o);
    }
    void TearDown() override { setEventLogOps_(nullptr); }
    // The event log's lines without their time field.
    std::vector<std::string> events()
    {
        std::vector<std::string> out;
        for (const std::string& line : testutil::lines(testutil::readFile(root + "/eventlog/Application.log")))
            out.push_back(line.substr(line.find('\t') + 1));
        return out;
    }
    testutil::TempDir tmp{"ntevent"};  // the stand-in's state root, removed with the case
    std::string root;
};

TEST_F(EventLog, ErrorsOfEachDaemonWithAndWithoutClusterId) {
    struct Case { const char* exe; const char* clusterId; const char* source; };
    // The source is the daemon's display name, a space and the cluster id. Without an id the space
    // remains, hence the trailing blank in "Corvane QEV ".
    const Case cases[] = {
        {"qev", nullptr, "Corvane QEV "},
        {"qev", "cl1", "Corvane QEV cl1"},
        {"dok", nullptr, "Corvane DOK "},
        {"dok", "cl1", "Corvane DOK cl1"},
        {"tovrak", nullptr, "Corvane TVR "},
        {"kovrak", "east 2", "Corvane KVR east 2"},
        {"Nebrovil", nullptr, "Corvane Terminal Services Jobs Helper "},
        {"Nebrovil", "cl1", "Corvane Terminal Services Jobs Helper cl1"},
    };
    std::vector<std::string> want;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.exe) + "/" + (c.clusterId ? c.clusterId : "-"));
        binary = c.exe;
        params.erase("VAK_CLUSTER_ID");
        if (c.clusterId)
            params["VAK_CLUSTER_ID"] = c.clusterId;
        zr::syslog(LOG_ERR, "main: cannot open the log file");
        want.push_back(std::string(c.source) + "\terror\t0xC0000003\tmain: cannot open the log file");
        // Compares the whole log after each message, so an extra entry fails the case as well as a
        // missing one.
        EXPECT_EQ(events(), want);
    }
}

TEST_F(EventLog, LevelsWithinTheMaskOnly) {
    struct Case { const char* mask; int level; const char* kind; };
    // An unset mask works like LOG_ERR. Only error, warning and information are reported: LOG_CRIT
    // and LOG_NOTICE stay out under LOG_INFO although their numbers, 2 and 5, are below its 6.
    // LOG_DEBUG and the lower-case name are not known as masks and hold back even errors.
    const Case cases[] = {
        {nullptr, LOG_ERR, "error\t0xC0000003"},
        {nullptr, LOG_WARNING, nullptr},
        {"LOG_ERR", LOG_INFO, nullptr},
        {"LOG_WARNING", LOG_WARNING, "warning\t0x80000004"},
        {"LOG_WARNING", LOG_ERR, "error\t0xC0000003"},
        {"LOG_INFO", LOG_INFO, "information\t0x40000005"},
        {"LOG_INFO", LOG_NOTICE, nullptr},
        {"LOG_INFO", LOG_CRIT, nullptr},
        {"LOG_INFO", LOG_DEBUG, nullptr},
        {"LOG_DEBUG", LOG_ERR, nullptr},
        {"log_err", LOG_ERR, nullptr},
    };
    std::vector<std::string> want;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mask ? c.mask : "unset") + " " + std::to_string(c.level));
        // Removes the previous row's mask, so that a row with null really runs without one.
        params.erase("ZOR_LOG_MASK_WIN");
        if (c.mask)
            params["ZOR_LOG_MASK_WIN"] = c.mask;
        zr::syslog(c.level, "text");
        // A row without a kind adds nothing, so the log has to stay as it was.
        if (c.kind)
            want.push_back(std::string("Corvane QEV \t") + c.kind + "\ttext");
        EXPECT_EQ(events(), want);
    }
}

// Without replaced settings the writer reads the configuration table once the
// configuration read has installed it, the environment before that, and the
// configuration's VAK-mode word.
TEST_F(EventLog, DefaultSettingsComeFromTheConfiguration) {
    eventLogOps o {};
    // Only the program name is replaced; the null members make the writer use its own sources for
    // the rest.
    o.binaryName = fakeBinary;
    setEventLogOps_(&o);
    setenv("ZOR_LOG_MASK_WIN", "LOG_ERR", 1);
    unsetenv("ZOR_CLUSTER_ID");
    setenv("VAK_CLUSTER_ID", "envcl", 1);
    zr::syslog(LOG_INFO, "a");   // the environment's mask holds it back
    zr::syslog(LOG_ERR, "b");

    // From here on the configuration table counts. The environment still says LOG_ERR and "envcl",
    // so the entries "c" and "d", at information level and with other ids, can come only from the
    // table.
    setenv("ZOR_ENVDIR", ZOR_SOURCE_DIR "/tests/fixtures/confenv-no-vak", 1);
    ASSERT_EQ(initenv_(nullptr, nullptr), 0);
    const std::pair<int, const char*> rows[] = {
        {ZOR_LOG_MASK_WIN, "LOG_INFO"}, {ZOR_CLUSTER_ID, "zcl"}, {VAK_CLUSTER_ID, "vcl"}};
    for (const auto& [row, text] : rows) {
        // The table's values are heap strings, so the old one is freed and a strdup copy takes its
        // place.
        std::free(confEnvParams[row].value);
        confEnvParams[row].value = strdup(text);
    }
    // With the flag at 1 the id comes from VAK_CLUSTER_ID, "vcl"; with 0 it comes from
    // ZOR_CLUSTER_ID, "zcl".
    vakModeFlags[0] = 1;
    zr::syslog(LOG_INFO, "c");
    vakModeFlags[0] = 0;
    zr::syslog(LOG_INFO, "d");
    vakModeFlags[0] = 1;
    unsetenv("ZOR_LOG_MASK_WIN");
    unsetenv("VAK_CLUSTER_ID");
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "Corvane QEV envcl\terror\t0xC0000003\tb",
                            "Corvane QEV vcl\tinformation\t0x40000005\tc",
                            "Corvane QEV zcl\tinformation\t0x40000005\td",
                        }));
}

TEST_F(EventLog, OtherProgramsAndJobsReportNothing) {
    // The program name has to match exactly: other case, an ending or an extra letter all keep the
    // log empty.
    for (const char* exe : {"zradmin", "QEV", "qev.exe", "qevx"}) {
        SCOPED_TRACE(exe);
        binary = exe;
        zr::syslog(LOG_ERR, "text");
    }
    binary = "qev";
    setenv("ZRQ_JOBID", "12", 1);
    zr::syslog(LOG_ERR, "text");
    unsetenv("ZRQ_JOBID");
    // An empty value is enough: it counts that the variable exists, not what it holds.
    setenv("ZR_JOBPID", "", 1);
    zr::syslog(LOG_ERR, "text");
    EXPECT_TRUE(events().empty());
}

TEST_F(EventLog, TextIsDataNotAFormat) {
    // Taken as a format, %s and %n would reach for arguments that were not passed; the entry has
    // to show them unchanged.
    zr::syslog(LOG_ERR, "disk 100%s full %n %d");
    EXPECT_EQ(events(), std::vector<std::string>{"Corvane QEV \terror\t0xC0000003\tdisk 100%s full %n %d"});
}

TEST_F(EventLog, ClusterIdTwinsAgreeByMode) {
    params["ZOR_CLUSTER_ID"] = "zor1";
    params["VAK_CLUSTER_ID"] = "vak1";
    vakMode = 1;
    zr::syslog(LOG_ERR, "a");
    vakMode = 0;
    zr::syslog(LOG_ERR, "b");
    // The mode is still 0, but the id it prefers is gone, so the other one is used and "c" is
    // reported under vak1.
    params.erase("ZOR_CLUSTER_ID");
    zr::syslog(LOG_ERR, "c");
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "Corvane QEV vak1\terror\t0xC0000003\ta",
                            "Corvane QEV zor1\terror\t0xC0000003\tb",
                            "Corvane QEV vak1\terror\t0xC0000003\tc",
                        }));
    EXPECT_EQ(reportEvent("x", ZR_EVENT_ERROR, 99, "src"), 0);  // not an event type
}

TEST(WinLogMask, Names) {
    // The known names give the syslog numbers 3, 4 and 6. Null counts as unset and gives the
    // default 3, while an unknown or empty name gives 0, which lets no error through.
    EXPECT_EQ(winLogMaskLevel_(nullptr), 3);
    EXPECT_EQ(winLogMaskLevel_("LOG_ERR"), 3);
    EXPECT_EQ(winLogMaskLevel_("LOG_WARNING"), 4);
    EXPECT_EQ(winLogMaskLevel_("LOG_INFO"), 6);
    EXPECT_EQ(winLogMaskLevel_("LOG_NOTICE"), 0);
    EXPECT_EQ(winLogMaskLevel_(""), 0);
}

TEST_F(EventLog, EventSourceKeysAreCreatedAndDeleted) {
    const char* base = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
    const char* displays[] = {"Corvane QEV", "Corvane DOK", "Corvane TVR", "Corvane KVR",
                              "Corvane Terminal Services Jobs Helper"};
    for (const char* name : {"cluster1", ""}) {
        SCOPED_TRACE(name);
        // The third argument chooses the action: 1 creates the keys of all five sources, 0 further
        // down deletes them.
        ASSERT_EQ(setupEventSource(win::HKEY_LOCAL_MACHINE, name, 1, "/opt/zor/zormsg"), 1);
        for (const char* d : displays) {
            // With a cluster name the key ends in "ZOR cluster1 Corvane QEV", without one in "ZOR
            // Corvane QEV".
            std::string key = std::string(base) + "ZOR " + (*name ? std::string(name) + " " : "") + d;
            SCOPED_TRACE(key);
            win::HKEY hk = nullptr;
            ASSERT_EQ(win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, key.c_str(), 0, win::KEY_READ, &hk), 0);
            char file[64] = {0};
            win::DWORD type = 0, size = sizeof file;
            EXPECT_EQ(win::RegQueryValueExA(hk, "EventMessageFile", nullptr, &type,
                                            reinterpret_cast<win::BYTE*>(file), &size), 0);
            EXPECT_EQ(type, win::REG_EXPAND_SZ);
            EXPECT_STREQ(file, "/opt/zor/zormsg");
            win::DWORD types = 0;
            // The size is both input and output: the query above left the length of the file name
            // in it.
            size = sizeof types;
            EXPECT_EQ(win::RegQueryValueExA(hk, "TypesSupported", nullptr, &type,
                                            reinterpret_cast<win::BYTE*>(&types), &size), 0);
            EXPECT_EQ(type, win::REG_DWORD);
            // Error 1, warning 2 and information 4 add up to 7.
            EXPECT_EQ(types, 7u);
            win::RegCloseKey(hk);
        }
        ASSERT_EQ(setupEventSource(win::HKEY_LOCAL_MACHINE, name, 0, nullptr), 1);
        for (const char* d : displays) {
            std::string key = std::string(base) + "ZOR " + (*name ? std::string(name) + " " : "") + d;
            win::HKEY hk = nullptr;
            // 2 is the Windows code for a key that is not found.
            EXPECT_EQ(win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, key.c_str(), 0, win::KEY_READ, &hk), 2)
                << key;
        }
    }
}

// A one-shot pipe server: accepts one client, records its request, sends `reply`.
class PipeServer {
public:
    PipeServer(const std::string& path, std::string reply) : reply_(std::move(reply))
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // A SOCK_SEQPACKET socket keeps message boundaries, so a single recv takes the whole
        // request.
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        // The thread starts only after bind and listen, so a client can connect as soon as the
        // constructor returns.
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            // This is the way out when no client came and the destructor shuts the socket down.
            if (c < 0)
                return;
            char buf[2048];
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n > 0)
                request_.assign(buf, static_cast<size_t>(n));
            ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            ::close(c);
        });
    }
    ~PipeServer()
    {
        ::shutdown(fd_, SHUT_RDWR);
        // The shutdown before it wakes a thread still waiting in accept; without that this join
        // could wait forever.
        thread_.join();
        ::close(fd_);
    }
    // Waits until the client has been served, since request_ is written by the thread and may be
    // read only after the join. An empty thread then takes its place, because the destructor joins
    // again and needs a joinable one.
    std::string request() { thread_.join(); thread_ = std::thread([] {}); return request_; }

private:
    int fd_ = -1;
    std::string reply_;
    std::string request_;
    std::thread thread_;
};

TEST_F(EventLog, PasswordServiceRepliesAndPipeNames) {
    struct Case { int type; const char* pipe; const char* reply; int want; };
    // Types 3 and 30 go to the passwdnpp pipe and type 5 to srvnpp, and the space in "ZOR svc"
    // becomes an underscore. After a leading 4 the second number decides: 8 gives 0, while 31 is
    // returned as it is. The replies "5 8" and "ok" give 11.
    const Case cases[] = {
        {3, "pipe/ZOR_svc.passwdnpp", "4 8 registered", 0},
        {30, "pipe/ZOR_svc.passwdnpp", "4 31", 31},
        {5, "pipe/ZOR_svc.srvnpp", "5 8", 11},
        {5, "pipe/ZOR_svc.srvnpp", "ok", 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.reply);
        std::string path = root + "/" + c.pipe;
        PipeServer server(path, std::string(c.reply) + '\0');
        char reply[1024] = "unchanged";
        EXPECT_EQ(passwdServiceRequest_(nullptr, "ZOR svc", c.type, "alice s3cret", reply), c.want);
        // The request is the type, a space, the text and a terminating zero, as in "3 alice
        // s3cret".
        EXPECT_EQ(server.request(), std::to_string(c.type) + " alice s3cret" + '\0');
        EXPECT_STREQ(reply, c.reply);
        // bind fails on a path that exists, and the next row may use the same one.
        std::filesystem::remove(path);
    }
}

TEST_F(EventLog, PasswordServiceFailures) {
    char reply[1024] = "unchanged";
    EXPECT_EQ(passwdServiceRequest_(nullptr, "svc", 3, "x", reply), 9);  // nobody listens
    EXPECT_EQ(passwdServiceRequest_("../..", "svc", 3, "x", reply), 9);  // no pipe name
    // "3 ", 1021 letters and the zero make 1024 bytes, one more than the longest request sent
    // below, and the result is 12.
    EXPECT_EQ(passwdServiceRequest_(nullptr, "svc", 3, std::string(1021, 'a').c_str(), reply), 12);
    EXPECT_STREQ(reply, "unchanged");
    {
        // A host name leads to the pipe directory under hosts/hostB. This server answers with an
        // empty message, which gives 10, and the null reply buffer shows that a caller may do
        // without the text.
        PipeServer server(root + "/hosts/hostB/pipe/svc.srvnpp", "");
        EXPECT_EQ(passwdServiceRequest_("hostB", "svc", 5, std::string(1020, 'a').c_str(), nullptr), 10);
        // "5 " and the terminating zero add 3 bytes to the 1020 letters: 1023 bytes arrive uncut.
        EXPECT_EQ(server.request().size(), 1020u + 3u);
    }
}

} // namespace
