// A fast QEV responder for the per-host control figures: one UDP socket per
// loopback address, all on one port, answering from the address that was asked.
// It answers the cluster-name request (4) with the cluster name and the restart
// (50), lock (51) and shutdown (53) requests with an empty success reply;
// anything else gets "bad operation".
// Usage: bench_responder FIRST-ADDRESS COUNT [--cluster NAME] [--max-time S]
// Prints "ready PORT" once every socket is bound; SIGTERM or the time limit
// stops it. Exit 2: bad arguments or a socket that could not be bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr uint32_t replyOk = 1;
constexpr uint32_t replyBadOperation = 7;
constexpr uint32_t headerVersion = 26;
constexpr size_t headerSize = 16;
constexpr int maxCount = 65536;

volatile sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

void putWord(unsigned char* p, uint32_t v)
{
    v = htonl(v);
    std::memcpy(p, &v, 4);
}

uint32_t getWord(const unsigned char* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

// Binds `count` sockets to consecutive addresses from `first`, all on one port
// (the first socket's free port). False when any bind fails.
bool bindAll(in_addr_t first, int count, std::vector<int>& fds, uint16_t& port)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        port = 0;
        bool ok = true;
        for (int i = 0; i < count && ok; ++i) {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0)
                return false;
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(ntohl(first) + static_cast<uint32_t>(i));
            sa.sin_port = htons(port);
            int big = 1 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
            if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                close(fd);
                ok = false;
                break;
            }
            if (i == 0) {
                socklen_t len = sizeof sa;
                getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
                port = ntohs(sa.sin_port);
            }
            fds.push_back(fd);
        }
        if (ok)
            return true;
        for (int fd : fds)
            close(fd);
        fds.clear();
    }
    return false;
}

// The reply to one request datagram into `out`; its length, 0 for no reply.
size_t answer(const unsigned char* in, size_t n, const std::string& cluster, unsigned char* out, size_t outSize)
{
    if (n < headerSize)
        return 0;
    const uint32_t w1 = getWord(in);
    const uint32_t opcode = w1 >> 16;
    const uint32_t refcode = w1 & 0xffff;
    size_t body = 0;
    uint32_t code = replyOk;
    if (opcode == 4) {
        const size_t len = cluster.size();
        const size_t padded = (len + 3) & ~size_t{3};
        if (headerSize + 4 + padded > outSize)
            return 0;
        putWord(out + headerSize, static_cast<uint32_t>(len));
        std::memset(out + headerSize + 4, 0, padded);
        std::memcpy(out + headerSize + 4, cluster.data(), len);
        body = 4 + padded;
    } else if (opcode != 50 && opcode != 51 && opcode != 53) {
        code = replyBadOperation;
    }
    putWord(out, (code << 16) | refcode);
    putWord(out + 4, headerVersion << 24);
    putWord(out + 8, static_cast<uint32_t>(body));
    putWord(out + 12, 0);
    return headerSize + body;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FIRST-ADDRESS COUNT [--cluster NAME] [--max-time S]\n", argv[0]);
        return 2;
    }
    in_addr first{};
    if (inet_pton(AF_INET, argv[1], &first) != 1 || (ntohl(first.s_addr) >> 24) != 127) {
        std::fprintf(stderr, "%s: %s is no loopback address\n", argv[0], argv[1]);
        return 2;
    }
    const long count = std::strtol(argv[2], nullptr, 10);
    if (count < 1 || count > maxCount) {
        std::fprintf(stderr, "%s: count must be 1 to %d\n", argv[0], maxCount);
        return 2;
    }
    std::string cluster = "benchcl";
    long maxTime = 600;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--cluster") == 0)
            cluster = argv[i + 1];
        else if (std::strcmp(argv[i], "--max-time") == 0)
            maxTime = std::strtol(argv[i + 1], nullptr, 10);
    }
    if (cluster.size() > 255)
        cluster.resize(255);

    std::vector<int> fds;
    uint16_t port = 0;
    if (!bindAll(first.s_addr, static_cast<int>(count), fds, port)) {
        std::fprintf(stderr, "%s: cannot bind %ld addresses from %s: %s\n", argv[0], count, argv[1],
                     std::strerror(errno));
        return 2;
    }
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        return 2;
    for (size_t i = 0; i < fds.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(i);
        if (epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev) != 0)
            return 2;
    }
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    std::printf("ready %u\n", static_cast<unsigned>(port));
    std::fflush(stdout);

    const time_t deadline = std::time(nullptr) + maxTime;
    unsigned char in[65536];
    unsigned char out[512];
    epoll_event evs[64];
    while (!stopping && std::time(nullptr) < deadline) {
        const int n = epoll_wait(ep, evs, 64, 500);
        for (int k = 0; k < n; ++k) {
            const int fd = fds[evs[k].data.u32];
            for (;;) {
                sockaddr_in from{};
                socklen_t fromLen = sizeof from;
                const ssize_t got = recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
                if (got < 0)
                    break;
                const size_t len = answer(in, static_cast<size_t>(got), cluster, out, sizeof out);
                if (len > 0)
                    (void)sendto(fd, out, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), fromLen);
            }
        }
    }
    for (int fd : fds)
        close(fd);
    close(ep);
    return 0;
}
