// Channel engine figures for 1, 100 and 1000 concurrent channels accepted from
// loopback clients: messages per second of a request/reply round (each client sends
// one 128-byte message, the owner polls, takes it and queues a reply, the client
// reads it), and the latency from chanEnqueue to the bytes reaching the peer, whose
// mean and worst case stand beside the 5 ms within which the worker takes requests.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "grid/support/net/chanengine.h"

namespace {

using clock_ = std::chrono::steady_clock;

std::string message(int32_t op, size_t bodyLen)
{
    const int32_t words[7] = {6, op, static_cast<int32_t>(bodyLen), 0, 0, 0, 0};
    std::string m(28 + bodyLen, 'm');
    for (int i = 0; i < 7; ++i) {
        const uint32_t be = htonl(static_cast<uint32_t>(words[i]));
        std::memcpy(&m[static_cast<size_t>(i) * 4], &be, 4);
    }
    return m;
}

const std::string request = message(1, 100);
const std::string reply = message(2, 100);

char* heapCopy(const std::string& s)
{
    auto* b = static_cast<char*>(malloc(s.size()));
    std::memcpy(b, s.data(), s.size());
    return b;
}

bool readExact(int fd, char* buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

struct rig {
    std::vector<int> clients;
    std::vector<channel*> chans;
};

// n clients connected to one listening channel and accepted, made once per n.
rig* rigFor(int n)
{
    static std::map<int, rig> rigs;
    static channel* listening = nullptr;
    static uint16_t port = 0;
    if (listening == nullptr) {
        chanParams p{};
        if (chanInit(&p) != 0)
            return nullptr;
        for (int base = 20000 + getpid() % 20000; base < 65000 && listening == nullptr; base += 7)
            if (_chanServerSocket2(base, 0, &listening) >= 0)
                port = static_cast<uint16_t>(base);
        if (listening == nullptr)
            return nullptr;
    }
    auto it = rigs.find(n);
    if (it != rigs.end())
        return &it->second;
    rig& r = rigs[n];
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    for (int i = 0; i < n; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return nullptr;
        r.clients.push_back(fd);
        while (r.chans.size() < r.clients.size()) {
            dList* active = nullptr;
            _chanPoll_(nullptr, nullptr, &active, 5);
            while (channel* c = _chanAccept_(listening))
                r.chans.push_back(c);
        }
    }
    return &r;
}

void BM_RequestReplyRound(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    rig* r = rigFor(n);
    if (r == nullptr) {
        state.SkipWithError("the channels could not be set up");
        return;
    }
    std::vector<char> buf(reply.size());
    for (auto _ : state) {
        for (int fd : r->clients)
            ::send(fd, request.data(), request.size(), 0);
        int answered = 0;
        while (answered < n) {
            dList* active = nullptr;
            _chanPoll_(nullptr, nullptr, &active, 1);
            for (channel* c : r->chans) {
                while (queueElem* e = chanDequeue(c)) {
                    chanElemFree(e);
                    chanEnqueue(c, heapCopy(reply), static_cast<int>(reply.size()));
                    ++answered;
                }
            }
        }
        for (int fd : r->clients)
            readExact(fd, buf.data(), buf.size());
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                      benchmark::Counter::kIsRate);
}

// Latency samples: the time from a reply's send to the poll that saw it at
// the peer.
struct latencies {
    double sumUs = 0;
    double maxUs = 0;
    long samples = 0;
};

// Waits for one reply on each descriptor of `fds` (the reply to fds[i] sent at
// sent[i]) and reads it, sampling its latency; stops early when a poll sees
// nothing for a second.
void awaitReplies(const std::vector<int>& fds, const std::vector<clock_::time_point>& sent,
                  std::vector<pollfd>& pfds, std::vector<char>& buf, latencies& lat)
{
    const size_t n = fds.size();
    size_t left = n;
    for (size_t i = 0; i < n; ++i)
        pfds[i] = pollfd{fds[i], POLLIN, 0};
    while (left > 0) {
        if (::poll(pfds.data(), n, 1000) <= 0)
            break;
        const auto now = clock_::now();
        for (size_t i = 0; i < n; ++i) {
            if (pfds[i].fd < 0 || (pfds[i].revents & POLLIN) == 0)
                continue;
            const double us = std::chrono::duration<double, std::micro>(now - sent[i]).count();
            lat.sumUs += us;
            lat.maxUs = us > lat.maxUs ? us : lat.maxUs;
            ++lat.samples;
            readExact(pfds[i].fd, buf.data(), buf.size());
            pfds[i].fd = -1;
            --left;
        }
    }
}

void BM_EnqueueToPeerLatency(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    rig* r = rigFor(n);
    if (r == nullptr) {
        state.SkipWithError("the channels could not be set up");
        return;
    }
    std::vector<char> buf(reply.size());
    std::vector<pollfd> pfds(static_cast<size_t>(n));
    std::vector<clock_::time_point> sent(static_cast<size_t>(n));
    latencies lat;
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            sent[i] = clock_::now();
            chanEnqueue(r->chans[i], heapCopy(reply), static_cast<int>(reply.size()));
        }
        awaitReplies(r->clients, sent, pfds, buf, lat);
    }
    state.counters["mean_us"] = lat.samples > 0 ? lat.sumUs / static_cast<double>(lat.samples) : 0;
    state.counters["max_us"] = lat.maxUs;
    state.counters["bound_us"] = 5000;
}

// The limit of the same latency: n plain loopback connections, the reply
// written with send() on the accepting end and timed to the peer's poll, as
// the engine's figure is.
void BM_EnqueueToPeerLatencyBaseline(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    static std::map<int, std::vector<std::pair<int, int>>> pairsOf;
    auto& pairs = pairsOf[n];
    if (pairs.empty()) {
        const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 128) != 0 ||
            ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            state.SkipWithError("the baseline's sockets could not be set up");
            return;
        }
        for (int i = 0; i < n; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                state.SkipWithError("the baseline's sockets could not be set up");
                return;
            }
            const int s = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0) {
                state.SkipWithError("the baseline's sockets could not be set up");
                return;
            }
            pairs.emplace_back(s, c);
        }
        ::close(lfd);
    }
    std::vector<char> buf(reply.size());
    std::vector<pollfd> pfds(static_cast<size_t>(n));
    std::vector<clock_::time_point> sent(static_cast<size_t>(n));
    std::vector<int> peers;
    for (const auto& p : pairs)
        peers.push_back(p.second);
    latencies lat;
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            sent[i] = clock_::now();
            ::send(pairs[i].first, reply.data(), reply.size(), 0);
        }
        awaitReplies(peers, sent, pfds, buf, lat);
    }
    state.counters["mean_us"] = lat.samples > 0 ? lat.sumUs / static_cast<double>(lat.samples) : 0;
}

BENCHMARK(BM_RequestReplyRound)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(BM_EnqueueToPeerLatency)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(BM_EnqueueToPeerLatencyBaseline)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // 1000 channels and their 1000 clients, and the baseline's 1000 plain
    // pairs beside them, need more descriptors than the usual 1024.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= 4096)) {
        rl.rlim_cur = rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= 8192 ? 8192 : rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
