// Test environment of the authentication, external-program and control-request
// tests: a temporary directory with zor.conf (found through ZOR_ENVDIR) and a
// cluster hosts file, the stand-in programs of tests/peers/bin, their JSON log,
// and a fake QEV playing hostA (master) and hostB (slave) on loopback.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/conf/confenv.h"
#include "base/util/strutil.h"
#include "tests/unit/peerstop.h"
#include "tests/unit/testutil.h"

namespace exttest {

inline const std::string peersDir = std::string(ZOR_SOURCE_DIR) + "/tests/peers";
inline const std::string standinDir = peersDir + "/bin";

using testutil::readFile;
using testutil::writeFile;

// A fresh directory "<TMPDIR>/zr<tag>.XXXXXX", removed with all it holds when
// it goes out of scope.
struct TagDir : testutil::TempDir {
    explicit TagDir(const char* tag) : testutil::TempDir(std::string("zr") + tag + ".") {}
};

// The non-empty lines of `text`.
inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    for (auto& line : testutil::lines(text)) {
        if (!line.empty()) {
            out.push_back(std::move(line));
        }
    }
    return out;
}

// Lines of a JSON-lines log that contain every one of `parts`.
inline std::vector<std::string> matching(const std::string& path, const std::vector<std::string>& parts)
{
    std::vector<std::string> out;
    for (const auto& l : lines(readFile(path))) {
        bool all = true;
        for (const auto& p : parts) {
            all = all && l.find(p) != std::string::npos;
        }
        if (all) {
            out.push_back(l);
        }
    }
    return out;
}

// The integer value of "key": N in a JSON line, or INT32_MIN.
inline long long jsonInt(const std::string& line, const std::string& key)
{
    const std::string k = "\"" + key + "\": ";
    const size_t at = line.find(k);
    if (at == std::string::npos) {
        return INT32_MIN;
    }
    return std::strtoll(line.c_str() + at + k.size(), nullptr, 10);
}

// Sets a row of the configuration table as a configuration file would.
inline void setConf(int row, const char* value)
{
    std::free(confEnvParams[row].value);
    confEnvParams[row].value = value != nullptr ? putstr_(value) : nullptr;
}

// The temporary directory with zor.conf and hosts, ZOR_ENVDIR pointing at it,
// and the stand-ins' log file in it.
struct ConfDir {
    TagDir tmp;
    std::string dir;
    std::string log;
    explicit ConfDir(const char* tag, const std::string& extraConf = "", const std::string& serverDir = standinDir)
        : tmp(tag), dir(tmp.path())
    {
        log = dir + "/standin.log";
        writeFile(dir + "/hosts",
                  "127.0.0.2 hostA\n"
                  "127.0.0.3 hostB\n"
                  "127.0.0.4 hostC\n");
        writeFile(dir + "/zor.conf", "ZOR_CONFDIR=" + dir + "\nZOR_SERVERDIR=" + serverDir +
                                         "\nZOR_LOGDIR=" + dir + "\nZOR_ENABLE_VAK=N\nZOR_API_RECVTIMEOUT=1\n" + extraConf);
        setenv("ZOR_ENVDIR", dir.c_str(), 1);
        setenv("ZRSTUB_LOG", log.c_str(), 1);
        setenv("ZOR_API_RECVTIMEOUT", "1", 1);
    }
};

// A fake QEV on 127.0.0.2 (hostA, master) and 127.0.0.3 (hostB, slave).
struct FakeQev {
    pid_t pid = -1;
    int port = 0;
    std::string log;
    // `rules` is the JSON text of the scenario's rule list.
    FakeQev(const std::string& dir, const std::string& rules = "[]")
    {
        log = dir + "/qev.log";
        const std::string scen = dir + "/scenario.json";
        const std::string ready = dir + "/qev.ready";
        writeFile(scen, "{\"cluster\": \"testcl\", \"master\": \"hostA\", \"hosts\": ["
                        "{\"name\": \"hostA\", \"addr\": \"127.0.0.2\", \"role\": \"master\"},"
                        "{\"name\": \"hostB\", \"addr\": \"127.0.0.3\", \"role\": \"slave\"}],"
                        "\"rules\": " + rules + "}");
        pid = fork();
        if (pid == 0) {
            const std::string script = peersDir + "/fakeqev.py";
            int devnull = ::open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                dup2(devnull, 1);
            }
            execl(ZOR_PYTHON, ZOR_PYTHON, script.c_str(), "--scenario", scen.c_str(), "--log", log.c_str(),
                   "--ready-file", ready.c_str(), "--max-time", "120", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Up to 30 s: a loaded machine can take several seconds to start Python.
        for (int i = 0; i < 600 && port == 0; i++) {
            const std::string text = readFile(ready);
            if (text.rfind("ready ", 0) == 0) {
                port = std::atoi(text.c_str() + 6);
            } else {
                usleep(50000);
            }
        }
        EXPECT_GT(port, 0) << "fake QEV did not start";
    }
    ~FakeQev() { testutil::stopPeerOrFail(pid, "fake QEV (fakeqev.py)"); }
    FakeQev(const FakeQev&) = delete;
    FakeQev& operator=(const FakeQev&) = delete;
};

}  // namespace exttest
