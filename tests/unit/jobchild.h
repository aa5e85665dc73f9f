// Helpers of the job-control tests: start the test child (tests/tools/zrtestchild)
// in its job-control modes, wait for a condition with a generous time-out
// instead of a fixed sleep, and read what /proc says of a process.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace jobchild {

inline const char* childPath() { return ZOR_BINARY_DIR "/zrtestchild"; }

using envList = std::vector<std::pair<std::string, std::string>>;

// Starts the test child with `env` added to ours; its process id.
inline pid_t spawn(const envList& env)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& [k, v] : env)
            ::setenv(k.c_str(), v.c_str(), 1);
        ::signal(SIGPIPE, SIG_DFL);
        execl(childPath(), childPath(), static_cast<char*>(nullptr));
        _exit(127);
    }
    EXPECT_GT(pid, 0);
    return pid;
}

// Polls `pred` every 10 ms until it holds or `ms` pass; its last answer.
inline bool waitFor(const std::function<bool()>& pred, int ms = 20000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::vector<std::string> lines(const std::string& path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            out.push_back(line);
    return out;
}

// The state letter of /proc/<pid>/stat (R, S, T, Z...), '-' when gone.
// A process reaped between the open and the read fails the read with ESRCH:
// getline turns that into a failed stream (read as gone), where an iterator
// over the stream's buffer would throw it out of the test.
inline char state(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '-' : text[close + 2];
}

inline bool alive(pid_t pid)
{
    char s = state(pid);
    return s != '-' && s != 'Z';
}

// The processes whose parent is `pid`.
inline std::vector<pid_t> childrenOf(pid_t pid)
{
    std::vector<pid_t> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t c;
    while (in >> c)
        out.push_back(c);
    return out;
}

// The pids of the ready file (one per process that has started its threads).
inline std::set<pid_t> readyPids(const std::string& path)
{
    std::set<pid_t> out;
    for (const auto& l : lines(path))
        out.insert(static_cast<pid_t>(std::atoi(l.c_str())));
    return out;
}

} // namespace jobchild
