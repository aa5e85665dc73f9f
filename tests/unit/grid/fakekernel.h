// Test fixture of the kernel client: the fake kernel daemon
// (tests/peers/fakepuxkd.py) playing masters on loopback addresses, the test's
// configuration directory (VAK_CONFDIR and VAK_ENVDIR: the hosts file naming the
// masters, vak.conf) and TEMP, and the fake's JSON request log read back.
//
//   testutil::TempDir dir{"kd"};
//   kdtest::FakeKernel fake(dir.path());
//   fake.masters[2].role = "refuse";
//   fake.replies = R"({"11": [{"status": 19}]})";   // opcode -> steps
//   ASSERT_TRUE(fake.start());                     // hosts file, env, the fake
//   fake.writeConf();                              // vak.conf for its masters
//   puxHandle* h = pux_openconf(nullptr);
//   ... fake.requests(92), kdtest::jsonField(line, "user") ...
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/unit/peerstop.h"
#include "tests/unit/testutil.h"

namespace kdtest {

inline const std::string peersDir = std::string(ZOR_SOURCE_DIR) + "/tests/peers";
inline const std::string pluginDir = std::string(ZOR_BINARY_DIR) + "/plugins";

struct Master {
    std::string name;
    std::string addr;
    std::string role = "listen";  // "listen", "refuse" or "silent"
    std::string tlsCert;          // with a certificate and key, the master speaks TLS
    std::string tlsKey;
};

// The value of `key` in one log line of the fake (json.dumps with sorted keys):
// a string without its quotes, a number, true/false/null, or "" when absent.
inline std::string jsonField(const std::string& line, const std::string& key)
{
    const std::string tag = "\"" + key + "\": ";
    const size_t at = line.find(tag);
    if (at == std::string::npos) {
        return "";
    }
    size_t p = at + tag.size();
    if (p < line.size() && line[p] == '"') {
        std::string out;
        for (++p; p < line.size() && line[p] != '"'; ++p) {
            if (line[p] == '\\' && p + 1 < line.size()) {
                ++p;
            }
            out += line[p];
        }
        return out;
    }
    if (p < line.size() && line[p] == '[') {
        const size_t end = line.find(']', p);
        return line.substr(p, end == std::string::npos ? std::string::npos : end - p + 1);
    }
    const size_t end = line.find_first_of(",}", p);
    return line.substr(p, end == std::string::npos ? std::string::npos : end - p);
}

class FakeKernel {
public:
    // Masters kda, kdb, kdc on 127.0.0.2, .3, .4, all listening.
    explicit FakeKernel(const std::string& dir) : dir_(dir) {}
    ~FakeKernel() { stop(); }
    FakeKernel(const FakeKernel&) = delete;
    FakeKernel& operator=(const FakeKernel&) = delete;

    std::vector<Master> masters = {{"kda", "127.0.0.2", "listen", "", ""},
                                   {"kdb", "127.0.0.3", "listen", "", ""},
                                   {"kdc", "127.0.0.4", "listen", "", ""}};
    std::string replies = "{}";                    // JSON object: opcode text -> list of steps
    std::string users = R"({"alice": "secret"})";  // the logon's users and passwords
    std::string extra;                             // more top-level members: "\"handlers\": []"

    const std::string& dir() const { return dir_; }
    std::string logPath() const { return dir_ + "/puxkd.log"; }
    int port() const { return port_; }

    // Writes the hosts file, sets VAK_CONFDIR, VAK_ENVDIR and TEMP (a "tmp" folder
    // of the directory), starts the fake and waits until it listens.
    bool start()
    {
        std::string hosts;
        std::string list;
        for (const auto& m : masters) {
            hosts += m.addr + " " + m.name + "\n";
            std::string tls;
            if (!m.tlsCert.empty()) {
                tls = R"(, "tls": {"cert": ")" + m.tlsCert + R"(", "key": ")" + m.tlsKey + "\"}";
            }
            list += std::string(list.empty() ? "" : ", ") + R"({"name": ")" + m.name + R"(", "addr": ")" + m.addr +
                    R"(", "role": ")" + m.role + "\"" + tls + "}";
        }
        const std::string tmp = dir_ + "/tmp";
        ::mkdir(tmp.c_str(), 0700);
        testutil::writeFile(dir_ + "/hosts", hosts);
        testutil::setEnv("VAK_CONFDIR", dir_.c_str());
        testutil::setEnv("VAK_ENVDIR", dir_.c_str());
        testutil::setEnv("TEMP", tmp.c_str());
        const std::string script = dir_ + "/puxkd.json";
        testutil::writeFile(script, "{\"port\": 0, \"masters\": [" + list + "], \"users\": " + users +
                                        ", \"replies\": " + replies + (extra.empty() ? "" : ", " + extra) + "}");
        const std::string ready = dir_ + "/puxkd.ready";
        pid_ = fork();
        if (pid_ == 0) {
            const std::string prog = peersDir + "/fakepuxkd.py";
            const int devnull = ::open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                dup2(devnull, 1);
            }
            execl(ZOR_PYTHON, ZOR_PYTHON, prog.c_str(), "--script", script.c_str(), "--log", logPath().c_str(),
                   "--ready-file", ready.c_str(), "--max-time", "120", static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 600 && port_ == 0; i++) {
            const std::string text = testutil::readFile(ready);
            if (text.rfind("ready ", 0) == 0) {
                port_ = std::atoi(text.c_str() + 6);
            } else {
                usleep(20000);
            }
        }
        return port_ > 0;
    }

    // vak.conf in the directory: the masters in order, the fake's port, time-outs of
    // 1 s, then `more` (further KEY=VALUE lines).
    void writeConf(const std::string& more = "") const
    {
        std::string list;
        for (const auto& m : masters) {
            list += (list.empty() ? "" : " ") + m.name;
        }
        testutil::writeFile(dir_ + "/vak.conf", "VAK_MASTER_LIST=\"" + list + "\"\nVAK_KD_PORT=" +
                                                    std::to_string(port_) +
                                                    "\nVAK_CONNECT_TIMEOUT=1\nVAK_READ_TIMEOUT=1\n" + more);
    }

    // Stops the fake (testutil::stopPeer: a fake that SIGTERM does not end
    // within a few seconds is killed and fails the case).
    void stop() { testutil::stopPeerOrFail(pid_, "fake kernel (fakepuxkd.py)"); }

    // Log lines of an event ("connect", "request", "close", "tls_failed") that
    // contain every one of `parts`.
    std::vector<std::string> events(const std::string& event, const std::vector<std::string>& parts = {}) const
    {
        std::vector<std::string> out;
        for (const auto& line : testutil::lines(testutil::readFile(logPath()))) {
            if (jsonField(line, "event") != event) {
                continue;
            }
            bool all = true;
            for (const auto& p : parts) {
                all = all && line.find(p) != std::string::npos;
            }
            if (all) {
                out.push_back(line);
            }
        }
        return out;
    }
    // The logged requests of opcode `op` (every opcode for -1).
    std::vector<std::string> requests(int op = -1) const
    {
        std::vector<std::string> out;
        for (const auto& line : events("request")) {
            if (op < 0 || jsonField(line, "op") == std::to_string(op)) {
                out.push_back(line);
            }
        }
        return out;
    }
    // The masters connected to, in order, once `n` connects are logged (waiting up
    // to 3 s: the fake logs from its connection threads).
    std::vector<std::string> connects(size_t n = 0) const
    {
        std::vector<std::string> out;
        for (int i = 0; i < 150; i++) {
            out.clear();
            for (const auto& line : events("connect")) {
                out.push_back(jsonField(line, "master"));
            }
            if (out.size() >= n) {
                break;
            }
            usleep(20000);
        }
        return out;
    }
    // Waits up to 3 s until `n` requests are logged.
    std::vector<std::string> waitRequests(size_t n, int op = -1) const
    {
        for (int i = 0; i < 150; i++) {
            auto got = requests(op);
            if (got.size() >= n) {
                return got;
            }
            usleep(20000);
        }
        return requests(op);
    }
    // Every logged request kept the header rules (version 6, reserved words 0, its length).
    bool allRequestsWellFormed() const
    {
        for (const auto& line : requests()) {
            if (jsonField(line, "bad") != "[]") {
                ADD_FAILURE() << "malformed request: " << line;
                return false;
            }
        }
        return true;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace kdtest
