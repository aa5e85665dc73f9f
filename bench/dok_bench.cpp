// DOK control over many hosts: one batch of zr_initrex, then per host a
// connection with its connect request and acknowledgement, and the control
// request with its reply (zr_dokcontrol), against a fast DOK responder
// (a child process) on loopback addresses. The baseline does the same work at the
// machine's limit: per host a socket, a connect, the same connect message and
// control message written from ready bytes, each reply read, the sockets closed
// at the end of the batch. The responder is a child process.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/conf/confenv.h"
#include "base/log/errors.h"
#include "comm/dok/client.h"

namespace {

constexpr int maxHosts = 200;
int dokPortNo = 0;
pid_t responderPid = -1;
// The configuration the bench writes (hosts, zor.conf), removed at its end.
std::string scratchDir;

std::string addrOf(int i) { return "127.0.1." + std::to_string(i + 1); }
std::string nameOf(int i) { return "d" + std::to_string(i + 1); }

// The responder: answers every message (16-byte header, body of its length)
// with a header-only reply under its reference code.
void respond(std::vector<int> listeners)
{
    struct conn {
        int fd;
        std::string in;
    };
    std::vector<conn> conns;
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        for (int l : listeners) {
            fds.push_back({l, POLLIN, 0});
        }
        for (auto& c : conns) {
            fds.push_back({c.fd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), 100) <= 0) {
            continue;
        }
        // The connections polled this round come first; new ones are added after.
        const size_t polled = conns.size();
        for (size_t i = 0; i < polled && i < conns.size();) {
            conn& c = conns[i];
            const pollfd& p = fds[listeners.size() + i];
            bool closed = false;
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[4096];
                const ssize_t n = read(c.fd, buf, sizeof buf);
                if (n <= 0) {
                    closed = true;
                } else {
                    c.in.append(buf, static_cast<size_t>(n));
                }
                while (!closed && c.in.size() >= 16) {
                    uint32_t w[4];
                    memcpy(w, c.in.data(), 16);
                    const size_t len = ntohl(w[2]);
                    if (c.in.size() < 16 + len) {
                        break;
                    }
                    const uint32_t reply[4] = {htonl(ntohl(w[0]) & 0xFFFF), htonl(27u << 24), 0, 0};
                    closed = write(c.fd, reply, sizeof reply) != sizeof reply;
                    c.in.erase(0, 16 + len);
                }
            }
            if (closed) {
                close(c.fd);
                conns[i] = conns.back();
                conns.pop_back();
                // The poll slots no longer match: take the rest on the next round.
                break;
            }
            i++;
        }
        for (size_t i = 0; i < listeners.size(); i++) {
            if (fds[i].revents & POLLIN) {
                const int fd = accept(listeners[i], nullptr, nullptr);
                if (fd >= 0) {
                    int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    conns.push_back({fd, {}});
                }
            }
        }
    }
}

bool setUp()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zrdokbench.XXXXXX";
    const char* dir = mkdtemp(tmpl.data());
    if (dir == nullptr) {
        return false;
    }
    scratchDir = dir;
    std::vector<int> listeners;
    for (int i = 0; i < maxHosts; i++) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(dokPortNo));
        inet_pton(AF_INET, addrOf(i).c_str(), &a.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 256) != 0) {
            perror("dok bench: bind");
            return false;
        }
        if (dokPortNo == 0) {
            socklen_t len = sizeof a;
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            dokPortNo = ntohs(a.sin_port);
        }
        listeners.push_back(fd);
    }
    // The responder runs in a child process, so that this process holds only
    // the client's sockets (as the command does).
    responderPid = fork();
    if (responderPid == 0) {
        respond(listeners);
        _exit(0);
    }
    for (int fd : listeners) {
        close(fd);
    }
    if (responderPid < 0) {
        return false;
    }
    const std::string d = dir;
    std::ofstream hosts(d + "/hosts");
    for (int i = 0; i < maxHosts; i++) {
        hosts << addrOf(i) << " " << nameOf(i) << "\n";
    }
    hosts.close();
    std::ofstream conf(d + "/zor.conf");
    conf << "ZOR_CONFDIR=" << d << "\nZOR_SERVERDIR=" << d << "\nZOR_ENABLE_VAK=N\nZOR_DOK_PORT=" << dokPortNo
         << "\nZOR_DOK_TIMEOUT=5\n";
    conf.close();
    setenv("ZOR_ENVDIR", dir, 1);
    setenv("VIRTUAL_HOSTNAME", "d1", 1);
    return initenv_(nullptr, nullptr) == 0;
}

void BM_DokControl(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<std::string> names;
    for (int i = 0; i < n; i++) {
        names.push_back(nameOf(i));
    }
    for (auto _ : state) {
        if (zr_initrex(0, 0) != 0) {
            state.SkipWithError("zr_initrex failed");
            break;
        }
        for (const auto& h : names) {
            if (zr_dokcontrol(h.c_str(), DOK_OP_RESTART, 0) != 0) {
                state.SkipWithError(zr_errtext());
                return;
            }
        }
    }
    state.counters["hosts"] = n;
    zr_initrex(0, 0);   // closes the last batch
}

// A connect message of the size ours takes (header, authentication record
// with a short user name, empty token list and data, option word) and the
// control message.
void BM_DokControlBaseline(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<sockaddr_in> addrs(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        addrs[i].sin_family = AF_INET;
        addrs[i].sin_port = htons(static_cast<uint16_t>(dokPortNo));
        inet_pton(AF_INET, addrOf(i).c_str(), &addrs[i].sin_addr);
    }
    auto message = [](uint32_t op, uint32_t ref, uint32_t bodyLen) {
        std::vector<uint32_t> m(4 + bodyLen / 4, 0);
        m[0] = htonl((op << 16) | ref);
        m[1] = htonl(27u << 24);
        m[2] = htonl(bodyLen);
        return m;
    };
    const auto connectMsg = message(1, 0, 60);
    const auto controlMsg = message(7, 1, 8);
    std::vector<int> socks(static_cast<size_t>(n), -1);
    for (auto _ : state) {
        for (int i = 0; i < n; i++) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            socks[i] = fd;
            char reply[16];
            if (connect(fd, reinterpret_cast<sockaddr*>(&addrs[i]), sizeof addrs[i]) != 0 ||
                send(fd, connectMsg.data(), connectMsg.size() * 4, MSG_NOSIGNAL) < 0 ||
                recv(fd, reply, sizeof reply, MSG_WAITALL) != 16 ||
                send(fd, controlMsg.data(), controlMsg.size() * 4, MSG_NOSIGNAL) < 0 ||
                recv(fd, reply, sizeof reply, MSG_WAITALL) != 16) {
                state.SkipWithError("baseline exchange failed");
                return;
            }
        }
        for (int& fd : socks) {
            close(fd);
            fd = -1;
        }
    }
    state.counters["hosts"] = n;
}

// One batch per run: every batch leaves its sockets in TIME_WAIT for a minute,
// and the library binds each socket before it connects, so a long loop of
// batches would measure the kernel's search for a free local port instead.
BENCHMARK(BM_DokControl)->Arg(10)->Arg(100)->Arg(maxHosts)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DokControlBaseline)->Arg(10)->Arg(100)->Arg(maxHosts)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    int rc = 0;
    if (!setUp()) {
        fprintf(stderr, "dok bench: set-up failed: %s\n", zr_errtext());
        rc = 1;
    } else {
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
            rc = 1;
        } else {
            benchmark::RunSpecifiedBenchmarks();
        }
        benchmark::Shutdown();
    }
    if (responderPid > 0) {
        kill(responderPid, SIGTERM);
        waitpid(responderPid, nullptr, 0);
    }
    if (!scratchDir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(scratchDir, ignored);
    }
    return rc;
}
