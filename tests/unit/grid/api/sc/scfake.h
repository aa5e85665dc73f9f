// Test environment of the service-controller client: a temporary directory
// with vak.conf (found through VAK_ENVDIR), the fake service controller
// (tests/peers/fakevaksc.py) started over a JSON configuration, its JSON log
// read back, and the test plug-in zrtestsec.so as the configured plug-in.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/unit/peerstop.h"
#include "tests/unit/testutil.h"

namespace sctest {

using testutil::readFile;
using testutil::writeFile;

inline const std::string peersDir = std::string(ZOR_SOURCE_DIR) + "/tests/peers";
inline const std::string pluginDir = std::string(ZOR_BINARY_DIR) + "/plugins";

// The users the fake knows, and the one the tests log on as.
inline const char kUser[] = "admin";
inline const char kPassword[] = "s3cret-pw";
inline const std::string kUsers = std::string("{\"") + kUser + "\": \"" + kPassword + "\"}";

// The lines of the fake's log that contain every one of `parts`.
inline std::vector<std::string> matching(const std::string& path, const std::vector<std::string>& parts)
{
    std::vector<std::string> out;
    for (const auto& line : testutil::lines(readFile(path))) {
        bool all = true;
        for (const auto& p : parts)
            all = all && line.find(p) != std::string::npos;
        if (all)
            out.push_back(line);
    }
    return out;
}

// The fake controller; `config` is the JSON text of its configuration
// (without "users", which is always kUsers).
struct FakeSc {
    pid_t pid = -1;
    int port = 0;
    std::string log;
    // Each fake of a test has files of its own (sc1.log, sc2.log, ...).
    FakeSc(const std::string& dir, const std::string& config)
    {
        static int made = 0;
        const std::string name = "sc" + std::to_string(++made);
        log = dir + "/" + name + ".log";
        const std::string conf = dir + "/" + name + ".json";
        const std::string ready = dir + "/" + name + ".ready";
        std::string body = config;
        body.insert(1, "\"users\": " + kUsers + (config == "{}" ? "" : ", "));
        writeFile(conf, body);
        pid = fork();
        if (pid == 0) {
            const std::string script = peersDir + "/fakevaksc.py";
            execl(ZOR_PYTHON, ZOR_PYTHON, script.c_str(), "--config", conf.c_str(), "--log", log.c_str(),
                   "--ready-file", ready.c_str(), "--max-time", "120", static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 600 && port == 0; i++) {
            const std::string text = readFile(ready);
            if (text.rfind("ready ", 0) == 0)
                port = std::atoi(text.c_str() + 6);
            else
                usleep(20000);
        }
        EXPECT_GT(port, 0) << "the fake service controller did not start";
    }
    ~FakeSc() { testutil::stopPeerOrFail(pid, "fake service controller (fakevaksc.py)"); }
    FakeSc(const FakeSc&) = delete;
    FakeSc& operator=(const FakeSc&) = delete;

    std::vector<std::string> requests(int op, const std::string& part = "") const
    {
        std::vector<std::string> parts = {"\"event\": \"request\"", "\"op\": " + std::to_string(op) + ","};
        if (!part.empty())
            parts.push_back(part);
        return matching(log, parts);
    }
    std::vector<std::string> events(const std::string& event) const
    {
        return matching(log, {"\"event\": \"" + event + "\""});
    }
    // Waits up to 3 s for n lines of an event (the fake logs a close after
    // the client has gone).
    std::vector<std::string> waitEvents(const std::string& event, size_t n) const
    {
        for (int i = 0; i < 150; i++) {
            auto got = events(event);
            if (got.size() >= n)
                return got;
            usleep(20000);
        }
        return events(event);
    }
};

// vak.conf in a fresh directory named by VAK_ENVDIR, and the controller's
// place in VAK_SC_HOST / VAK_SC_PORT.
struct ScEnv {
    testutil::TempDir dir{"zrsc."};
    std::string path() const { return dir.path(); }
    // Writes vak.conf: short time-outs, the test plug-in (unless `plugin`
    // says otherwise: "" for none configured) with `pluginConf`, and `extra`.
    void writeConf(const std::string& extra = "", const std::string& plugin = "zrtestsec",
                   const std::string& pluginConf = "")
    {
        std::string text = "VAK_CONNECT_TIMEOUT=1\nVAK_READ_TIMEOUT=2\nVAK_LIBDIR=" + pluginDir + "\n";
        if (!plugin.empty())
            text += "VAK_SEC_PLUGIN=" + plugin + "\n";
        if (!pluginConf.empty())
            text += "VAK_SEC_CONF=\"" + pluginConf + "\"\n";
        writeFile(path() + "/vak.conf", text + extra);
        setenv("VAK_ENVDIR", path().c_str(), 1);
        unsetenv("VAK_CONFDIR");
        unsetenv("VAK_LIBDIR");
    }
    void place(const std::string& host, int port)
    {
        setenv("VAK_SC_HOST", host.c_str(), 1);
        setenv("VAK_SC_PORT", std::to_string(port).c_str(), 1);
    }
};

}  // namespace sctest
