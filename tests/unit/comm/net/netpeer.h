// Loopback peers of the socket-layer and channel tests: a listener on
// 127.0.0.1, a peer that sends the first bytes of a message and then stalls
// (noting the heap the process took meanwhile), a peer that sends a message in
// pieces, a peer that drips one a byte at a time, message headers built from
// the wire layout, and the heap measure.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/unit/testutil.h"

namespace netpeer {

using testutil::heapInUse;

// A header of the normal (16-byte) form, built from the wire layout.
inline std::string wireHeader(int16_t opCode, uint16_t refCode, uint32_t length)
{
    uint32_t w[4] = {
        htonl((static_cast<uint32_t>(static_cast<uint16_t>(opCode)) << 16) | refCode),
        htonl(26u << 24),
        htonl(length),
        htonl(0),
    };
    return std::string(reinterpret_cast<const char*>(w), sizeof w);
}

// A loopback listener of the test on 127.0.0.1 and a port of the system's choice.
struct Listener {
    int fd = -1;
    struct sockaddr_in addr {};
    explicit Listener(int backlog = 4)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(fd, backlog), 0);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len);
    }
    ~Listener() { close(fd); }
    const struct sockaddr* sa() const { return reinterpret_cast<const struct sockaddr*>(&addr); }
};

// A peer that sends the first bytes of a reply and then stops, keeping the
// connection open until the client closes it (or 10 s pass, so that a client
// that waits for ever fails its case instead of hanging the test). While it is
// stalled it notes the most heap the process held beyond what it held before.
struct StalledPeer {
    Listener l;
    long long heapGrowth = 0;
    std::thread th;
    explicit StalledPeer(std::string sent)
    {
        th = std::thread([this, sent = std::move(sent)] {
            int s = accept(l.fd, nullptr, nullptr);
            const long long before = static_cast<long long>(heapInUse());
            send(s, sent.data(), sent.size(), MSG_NOSIGNAL);
            for (int i = 0; i < 200; ++i) {
                struct pollfd p = {s, POLLIN, 0};
                const int n = poll(&p, 1, 50);
                heapGrowth = std::max(heapGrowth, static_cast<long long>(heapInUse()) - before);
                if (n != 0)
                    break;  // the client closed its end
            }
            close(s);
        });
    }
    ~StalledPeer()
    {
        if (th.joinable())
            th.join();
    }
};

// A peer that accepts one connection and sends `msg` cut at the offsets `cuts`
// (ascending, from 0 to msg.size()), 100 ms apart, then closes.
struct PiecesPeer {
    Listener l;
    std::thread th;
    PiecesPeer(std::string msg, std::vector<size_t> cuts)
    {
        th = std::thread([this, msg = std::move(msg), cuts = std::move(cuts)] {
            int s = accept(l.fd, nullptr, nullptr);
            for (size_t i = 0; i + 1 < cuts.size(); ++i) {
                send(s, msg.data() + cuts[i], cuts[i + 1] - cuts[i], MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            close(s);
        });
    }
    ~PiecesPeer()
    {
        if (th.joinable())
            th.join();
    }
};

// A slow peer: accepts one connection, sends the first `atOnce` bytes of `msg`,
// then one byte every gapMs (zero bytes past the end of msg, up to `total`
// bytes), until the client closes its end or 10 s pass.
struct DripPeer {
    Listener l;
    std::thread th;
    DripPeer(std::string msg, size_t atOnce, size_t total, int gapMs)
    {
        th = std::thread([this, msg = std::move(msg), atOnce, total, gapMs] {
            int s = accept(l.fd, nullptr, nullptr);
            send(s, msg.data(), std::min(atOnce, msg.size()), MSG_NOSIGNAL);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (size_t i = atOnce; i < total && std::chrono::steady_clock::now() < end; ++i) {
                const char byte = i < msg.size() ? msg[i] : '\0';
                if (send(s, &byte, 1, MSG_NOSIGNAL) != 1)
                    break;
                struct pollfd p = {s, POLLIN, 0};
                if (poll(&p, 1, gapMs) != 0)
                    break;  // the client closed its end
            }
            close(s);
        });
    }
    ~DripPeer()
    {
        if (th.joinable())
            th.join();
    }
};

} // namespace netpeer
