// Stopping a test peer that a case started as a child process (the fake
// daemons): SIGTERM, a bounded wait, then SIGKILL, so that a peer that does
// not end fails its case at once by name instead of holding it until CTest's
// time-out.
#pragma once
#include <sys/types.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace testutil {

// The time a peer has to end after SIGTERM before it is killed.
inline constexpr std::chrono::milliseconds peerStopGrace{5000};

// Ends the child `pid` (nothing when it is 0 or less) that runs `what`:
// SIGTERM, then up to `grace` for it to end; a child still there is killed
// and reaped. "" when it ended on SIGTERM, else the text that says it did not.
// `pid` is -1 afterwards.
inline std::string stopPeer(pid_t& pid, const std::string& what,
                            std::chrono::milliseconds grace = peerStopGrace)
{
    if (pid <= 0)
        return "";
    const pid_t child = pid;
    pid = -1;
    ::kill(child, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + grace;
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(child, &status, WNOHANG);
        if (got == child || (got < 0 && errno != EINTR))
            return "";
        if (std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return what + " (pid " + std::to_string(child) + ") did not stop on SIGTERM within " +
           std::to_string(grace.count()) + " ms; killed";
}

// stopPeer, and a failure of the running case when the peer did not end on
// SIGTERM.
inline void stopPeerOrFail(pid_t& pid, const std::string& what, std::chrono::milliseconds grace = peerStopGrace)
{
    if (const std::string err = stopPeer(pid, what, grace); !err.empty())
        ADD_FAILURE() << err;
}

}  // namespace testutil
