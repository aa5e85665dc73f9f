// The stop of a test peer that the fixtures of the fake daemons share: a peer
// that does not end on SIGTERM is killed and reaped, and fails the case by
// its name within seconds.
#include "tests/unit/peerstop.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace {

// A stand-in peer: Python that says "ready" and sleeps a minute, ignoring
// SIGTERM when `ignore`; its pid once it is ready, else -1.
pid_t standIn(bool ignore)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const std::string code = std::string("import signal, sys, time\n") +
                             (ignore ? "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n" : "") +
                             "print('ready', flush=True)\ntime.sleep(60)\n";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl(ZOR_PYTHON, ZOR_PYTHON, "-c", code.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    // The line may come in more than one write.
    std::string got;
    char buf[16];
    pollfd p{fds[0], POLLIN, 0};
    while (pid > 0 && got.find('\n') == std::string::npos && got.size() < 64 && poll(&p, 1, 20000) == 1) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    const bool ready = got == "ready\n";
    close(fds[0]);
    if (!ready && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

TEST(PeerStop, APeerThatIgnoresSigtermIsKilledAndFailsTheCaseByNameWithinSeconds)
{
    pid_t pid = standIn(true);
    ASSERT_GT(pid, 0) << "the stand-in did not start";
    const pid_t child = pid;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_NONFATAL_FAILURE(testutil::stopPeerOrFail(pid, "stand-in that ignores SIGTERM"),
                            "stand-in that ignores SIGTERM (pid " + std::to_string(child) +
                                ") did not stop on SIGTERM within 5000 ms; killed");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, testutil::peerStopGrace);
    EXPECT_LT(took, testutil::peerStopGrace + std::chrono::seconds(5));
    EXPECT_EQ(pid, -1);
    // Killed and reaped: no child of that pid is left.
    errno = 0;
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(PeerStop, APeerThatEndsOnSigtermStopsWithoutAFailure)
{
    pid_t pid = standIn(false);
    ASSERT_GT(pid, 0) << "the stand-in did not start";
    const pid_t child = pid;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(testutil::stopPeer(pid, "stand-in"), "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, testutil::peerStopGrace);
    EXPECT_EQ(pid, -1);
    errno = 0;
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
