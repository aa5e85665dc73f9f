// Test fixture for the QEV client: a temporary configuration tree (zor.conf
// found through ZOR_ENVDIR, a cluster hosts file mapping the test hosts to
// loopback addresses) and the fake QEV (tests/peers/fakeqev.py) started on it,
// with its JSON request log read back as simple records.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/unit/peerstop.h"
#include "tests/unit/testutil.h"

extern char** environ;

namespace qevtest {

// One line of the fake's log.
struct LogEntry {
    std::string event;      // "request" or "connect"
    std::string host;
    std::string transport;
    std::string action;
    int opcode = -1;
    int refcode = -1;
    int port = -1;
    int sport = -1;
    double time = 0;
    std::vector<std::string> names;   // body names of a host-list request
    std::string line;
};

inline std::string strField(const std::string& line, const char* key)
{
    std::smatch m;
    const std::regex re(std::string("\"") + key + "\": \"([^\"]*)\"");
    return std::regex_search(line, m, re) ? m[1].str() : std::string();
}

inline double numField(const std::string& line, const char* key, double fallback = -1)
{
    std::smatch m;
    const std::regex re(std::string("\"") + key + "\": (-?[0-9.]+)");
    return std::regex_search(line, m, re) ? std::stod(m[1].str()) : fallback;
}

class FakeQev {
    testutil::TempDir tmp_{"qevtest."};   // the fake's directory, removed at the end

public:
    FakeQev() : dir(tmp_.ok() ? tmp_.path() : "/tmp") {}
    ~FakeQev()
    {
        stop();
        if (std::getenv("QEVTEST_KEEP") != nullptr)
            tmp_.keep();
    }

    // Writes the scenario, starts the fake and waits for its "ready <port>" line.
    ::testing::AssertionResult start(const std::string& scenarioJson)
    {
        const std::string scen = dir + "/scenario.json";
        testutil::writeFile(scen, scenarioJson);
        logPath = dir + "/qev.log";
        portsPath = dir + "/ports.json";
        const std::string script = std::string(ZOR_SOURCE_DIR) + "/tests/peers/fakeqev.py";
        int fds[2];
        if (pipe(fds) != 0)
            return ::testing::AssertionFailure() << "pipe";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<std::string> args = {ZOR_PYTHON, script, "--scenario", scen, "--log", logPath,
                                         "--ports-file", portsPath, "--max-time", "120"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, ZOR_PYTHON, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            pid_ = -1;
            return ::testing::AssertionFailure() << "spawn failed";
        }
        std::string out;
        // Up to 30 s: a loaded machine can take several seconds to start Python.
        for (int waited = 0; waited < 600 && out.find('\n') == std::string::npos; ++waited) {
            struct pollfd p = {fds[0], POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[256];
                const ssize_t n = read(fds[0], buf, sizeof buf);
                if (n <= 0)
                    break;
                out.append(buf, static_cast<size_t>(n));
            }
        }
        close(fds[0]);
        if (out.rfind("ready ", 0) != 0)
            return ::testing::AssertionFailure() << "fake QEV did not start: " << out;
        port = std::atoi(out.c_str() + 6);
        return ::testing::AssertionSuccess();
    }

    void stop() { testutil::stopPeerOrFail(pid_, "fake QEV (fakeqev.py)"); }

    // The cluster hosts file: one "address name" pair per host.
    void writeHosts(const std::vector<std::pair<std::string, std::string>>& hosts)
    {
        std::ofstream f(dir + "/hosts");
        for (const auto& h : hosts)
            f << h.first << " " << h.second << "\n";
    }

    // zor.conf with the directories, the fake's port and `extra` lines, and the
    // environment of a client process on host `localHost`.
    void writeConf(const std::string& localHost, const std::string& extra = "", bool withPort = true)
    {
        std::ofstream f(dir + "/zor.conf");
        f << "ZOR_CONFDIR=" << dir << "\n"
          << "ZOR_SERVERDIR=" << dir << "\n"
          << "ZOR_ENABLE_VAK=N\n";
        if (withPort)
            f << "ZOR_QEV_PORT=" << port << "\n";
        f << extra;
        f.close();
        setenv("ZOR_ENVDIR", dir.c_str(), 1);
        setenv("VIRTUAL_HOSTNAME", localHost.c_str(), 1);
        setenv("ZOR_API_RECVTIMEOUT", "1", 1);
        setenv("ZOR_API_CONNTIMEOUT", "1", 1);
    }

    // The fake's requests and connects, in arrival order.
    std::vector<LogEntry> log() const
    {
        std::vector<LogEntry> out;
        for (const std::string& line : testutil::lines(testutil::readFile(logPath))) {
            LogEntry e;
            e.line = line;
            e.event = strField(line, "event");
            e.host = strField(line, "host");
            e.transport = strField(line, "transport");
            e.action = strField(line, "action");
            e.opcode = static_cast<int>(numField(line, "opcode"));
            e.refcode = static_cast<int>(numField(line, "refcode"));
            e.port = static_cast<int>(numField(line, "port"));
            e.sport = static_cast<int>(numField(line, "sport"));
            e.time = numField(line, "time", 0);
            std::smatch m;
            if (std::regex_search(line, m, std::regex("\"names\": \\[([^\\]]*)\\]"))) {
                const std::string list = m[1].str();
                std::regex item("\"([^\"]*)\"");
                for (auto it = std::sregex_iterator(list.begin(), list.end(), item); it != std::sregex_iterator(); ++it)
                    e.names.push_back((*it)[1].str());
            }
            out.push_back(e);
        }
        return out;
    }

    // Requests with the given code, in order.
    std::vector<LogEntry> requests(int opcode) const
    {
        std::vector<LogEntry> out;
        for (const auto& e : log()) {
            if (e.event == "request" && e.opcode == opcode)
                out.push_back(e);
        }
        return out;
    }

    // The TCP port of a host from the fake's ports file.
    int tcpPortOf(const std::string& host) const
    {
        const std::string text = testutil::readFile(portsPath);
        std::smatch m;
        const std::regex re("\"" + host + "\": \\{[^}]*\"tcp\": ([0-9]+)");
        return std::regex_search(text, m, re) ? std::stoi(m[1].str()) : -1;
    }

    std::string dir;
    std::string logPath;
    std::string portsPath;
    int port = 0;

private:
    pid_t pid_ = -1;
};

}  // namespace qevtest
