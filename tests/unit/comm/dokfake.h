// Test fixture for the DOK client: the fake DOK (tests/peers/fakedok.py) on
// loopback addresses, started over a scenario in the test's configuration
// directory, with its JSON log read back line by line.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/unit/comm/extenv.h"
#include "tests/unit/peerstop.h"

namespace doktest {

using exttest::matching;
using exttest::readFile;
using exttest::writeFile;

// hostA (with the second name aliasA), hostB and hostC answer; hostD accepts
// and never answers; hostE has no listener.
inline const char hostsFile[] =
    "127.0.0.2 hostA aliasA\n"
    "127.0.0.3 hostB\n"
    "127.0.0.4 hostC\n"
    "127.0.0.5 hostD\n"
    "127.0.0.6 hostE\n";

struct FakeDok {
    pid_t pid = -1;
    int port = 0;
    std::string log;
    // `rules` is the JSON text of the scenario's DOK rules; `port` 0 picks one;
    // `strict` makes it read and write strict headers.
    FakeDok(const std::string& dir, const std::string& rules = "[]", int wantPort = 0, bool strict = false)
    {
        log = dir + "/dok.log";
        const std::string scen = dir + "/dokscen.json";
        const std::string ready = dir + "/dok.ready";
        writeFile(scen, "{\"hosts\": ["
                        "{\"name\": \"hostA\", \"addr\": \"127.0.0.2\"},"
                        "{\"name\": \"hostB\", \"addr\": \"127.0.0.3\"},"
                        "{\"name\": \"hostC\", \"addr\": \"127.0.0.4\"},"
                        "{\"name\": \"hostD\", \"addr\": \"127.0.0.5\", \"role\": \"silent\"},"
                        "{\"name\": \"hostE\", \"addr\": \"127.0.0.6\", \"role\": \"absent\"}],"
                        "\"strict\": " + std::string(strict ? "true" : "false") + ", \"dok_port\": " +
                        std::to_string(wantPort) + ", \"dok_rules\": " + rules + "}");
        pid = fork();
        if (pid == 0) {
            const std::string script = exttest::peersDir + "/fakedok.py";
            const int devnull = ::open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                dup2(devnull, 1);
            }
            execl(ZOR_PYTHON, ZOR_PYTHON, script.c_str(), "--scenario", scen.c_str(), "--log", log.c_str(),
                   "--ready-file", ready.c_str(), "--max-time", "120", static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 600 && port == 0; i++) {
            const std::string text = readFile(ready);
            if (text.rfind("ready ", 0) == 0) {
                port = std::atoi(text.c_str() + 6);
            } else {
                usleep(50000);
            }
        }
        EXPECT_GT(port, 0) << "fake DOK did not start";
    }
    ~FakeDok() { testutil::stopPeerOrFail(pid, "fake DOK (fakedok.py)"); }
    FakeDok(const FakeDok&) = delete;
    FakeDok& operator=(const FakeDok&) = delete;

    // Log lines of an event ("connect", "request", "close") that contain `part`.
    std::vector<std::string> events(const std::string& event, const std::string& part = "") const
    {
        std::vector<std::string> parts = {"\"event\": \"" + event + "\""};
        if (!part.empty()) {
            parts.push_back(part);
        }
        return matching(log, parts);
    }
    std::vector<std::string> requests(int opcode) const
    {
        return events("request", "\"opcode\": " + std::to_string(opcode) + ",");
    }
    // Waits up to 5 s for at least n lines of an event.
    std::vector<std::string> waitEvents(const std::string& event, size_t n, const std::string& part = "") const
    {
        for (int i = 0; i < 250; i++) {
            auto got = events(event, part);
            if (got.size() >= n) {
                return got;
            }
            usleep(20000);
        }
        return events(event, part);
    }
};

}  // namespace doktest
