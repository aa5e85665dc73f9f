// Test fixture of the kernel request operations: the scripted kernel of
// tests/peers/puxkd_ops.py started on a free port of 127.0.0.1, a connection
// to it, the script table written per request opcode, and the requests it
// received read back from its log (opcode, body length, body bytes).
#pragma once
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "grid/api/kernel/puxconn.h"
#include "tests/unit/testutil.h"

extern char** environ;

namespace opsfake {

using Bytes = std::vector<uint8_t>;

struct Request {
    int op = -1;
    int length = -1;
    Bytes body;
};

inline std::string hex(const Bytes& b)
{
    std::string out;
    char two[3];
    for (uint8_t c : b) {
        snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// The number after "key": in a log line, or -1.
inline int intField(const std::string& line, const char* key)
{
    const size_t at = line.find(std::string("\"") + key + "\": ");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + strlen(key) + 4);
}

class Kernel {
    testutil::TempDir tmp_{"kernelops."};
    std::string dir_;
    pid_t pid_ = -1;
    puxHandle* h_ = nullptr;

public:
    Kernel() : dir_(tmp_.ok() ? tmp_.path() : "/tmp")
    {
        setenv("FAKEPUXKD_OPS_TABLE", (dir_ + "/table.json").c_str(), 1);
        setenv("FAKEPUXKD_OPS_LOG", (dir_ + "/requests.log").c_str(), 1);
        const int port = start();
        if (port <= 0)
            return;
        auto* conf = static_cast<puxConf*>(calloc(1, sizeof(puxConf)));
        conf->masterList = strdup("127.0.0.1");
        conf->port = port;
        conf->connectTimeout = 1;
        conf->readTimeout = 1;
        h_ = pux_open2(conf);
    }
    ~Kernel()
    {
        // No logoff: the scripted kernel knows no logon.
        freeConnection(h_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    puxHandle* handle() const { return h_; }

    // The kernel's one row from now on: `op` answered with `replyOp`, `status`
    // and `body`; the request log starts again.
    void script(int op, int replyOp, int status, const Bytes& body)
    {
        testutil::writeFile(dir_ + "/table.json", "{\"" + std::to_string(op) + "\": {\"reply\": " +
                                                      std::to_string(replyOp) + ", \"status\": " +
                                                      std::to_string(status) + ", \"body\": \"" + hex(body) + "\"}}");
        unlink((dir_ + "/requests.log").c_str());
    }

    // The requests answered since the last script().
    std::vector<Request> requests() const
    {
        std::vector<Request> out;
        std::ifstream f(dir_ + "/requests.log");
        for (std::string line; std::getline(f, line);) {
            Request r;
            r.op = intField(line, "op");
            r.length = intField(line, "length");
            const size_t at = line.find("\"body\": \"");
            for (size_t i = at == std::string::npos ? line.size() : at + 9; i + 1 < line.size() && line[i] != '"'; i += 2)
                r.body.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
            out.push_back(r);
        }
        return out;
    }

private:
    // Starts the scripted kernel; its port, or -1.
    int start()
    {
        const std::string script = std::string(ZOR_SOURCE_DIR) + "/tests/peers/puxkd_ops.py";
        int fds[2];
        if (pipe(fds) != 0)
            return -1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<std::string> args = {"python3", script, "--max-time", "240"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            pid_ = -1;
            return -1;
        }
        std::string out;
        // Up to 30 s: a loaded machine can take several seconds to start Python.
        for (int waited = 0; waited < 600 && out.find('\n') == std::string::npos; ++waited) {
            struct pollfd p = {fds[0], POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[64];
                const ssize_t n = read(fds[0], buf, sizeof buf);
                if (n <= 0)
                    break;
                out.append(buf, static_cast<size_t>(n));
            }
        }
        close(fds[0]);
        return out.rfind("ready ", 0) == 0 ? std::atoi(out.c_str() + 6) : -1;
    }
};

}  // namespace opsfake
