#include "grid/support/net/sslchan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "grid/support/core/libcore.h"
#include "grid/support/net/sockchan.h"
#include "grid/support/net/sslctx.h"
#include "tests/unit/testutil.h"

using clk = std::chrono::steady_clock;

namespace {

// A loopback TLS server on a free port, running `serve` on each accepted
// connection's SSL (null: never answers the handshake) in its own thread.
class SslServer {
public:
    SslServer(const std::string& params, std::function<void(SSL*)> serve) : serve_(std::move(serve))
    {
        ctx_ = params.empty() ? nullptr : sslCtxCreate(params.c_str(), 1);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        addr_ = a;
        if (ctx_ != nullptr) {
            thread_ = std::thread([this] { run(); });
        }
    }
    ~SslServer()
    {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(fd_);
        sslCtxFree(ctx_);
    }
    const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }

private:
    void run()
    {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) {
            return;
        }
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1 && serve_) {
            serve_(ssl);
        }
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(c);
    }
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    sockaddr_in addr_{};
    std::function<void(SSL*)> serve_;
    std::thread thread_;
};

// A server's pause with the connection open: until `done` is set, 3 s at most.
void holdUntil(const std::atomic<bool>& done)
{
    for (int i = 0; i < 300 && !done.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

class SslChan : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(netStartup(), 0);
        ASSERT_TRUE(dir.ok());
        const std::string cmd = std::string(ZOR_BINARY_DIR) + "/zrtestpki " + dir.path() + " kda.test other.test";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string serverParams(const std::string& base)
    {
        return "SSL[CERTIFICATE=" + dir.path() + "/" + base + ".pem,PRIVATE_KEY=" + dir.path() + "/" + base + ".key]";
    }
    std::string clientParams(const std::string& auth)
    {
        return "SSL[CAFILE=" + dir.path() + "/ca.pem" + (auth.empty() ? "" : ",SERVER_AUTH=" + auth) + "]";
    }
    // Connects to `server` and runs the client handshake: its result, pux_errno in
    // *err, the connection in *out (or freed when out is null).
    int connect(const SslServer& server, const std::string& cparams, const char* hosts, int timeoutMs, int* err,
                SSL** out = nullptr, win::SOCKET* sock = nullptr)
    {
        SSL_CTX* cctx = sslCtxCreate(cparams.c_str(), 0);
        EXPECT_NE(cctx, nullptr);
        const win::SOCKET s = _chanClientSocket_(AF_INET, 1);
        EXPECT_EQ(chanConnect_(s, server.addr(), 1000), 0);
        SSL* ssl = nullptr;
        pux_errno = 0;
        const int rc = chanSSLConnect(cctx, &ssl, cparams.c_str(), "puxkd", hosts, s, timeoutMs);
        *err = pux_errno;
        sslCtxFree(cctx);  // the connection keeps its own reference
        if (out != nullptr && rc == 0) {
            *out = ssl;
            *sock = s;
        } else {
            sslFree(ssl);
            win::closesocket(s);
        }
        return rc;
    }
    testutil::TempDir dir{"sslchan"};
};

TEST_F(SslChan, PeerChecks)
{
    struct Case {
        const char* cert;
        const char* auth;
        const char* hosts;
        int want;
        int err;
    };
    const Case cases[] = {
        {"kda.test", "HOST", "kda", 0, 0},
        {"kda.test", "", "kdb kda", 0, 0},
        {"kda.test", "HOST", "kdb", -1, 84},
        {"other.test", "puxkd{kda.test}", "kda", -1, 84},
        {"kda.test", "puxkd{kda.test}", "", 0, 0},
        {"untrusted", "HOST", "kda", -1, 84},
        {"untrusted", "NONE", "kda", -1, 84},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " " + c.auth + " '" + c.hosts + "'");
        SslServer server(serverParams(c.cert), nullptr);
        int err = -1;
        EXPECT_EQ(connect(server, clientParams(c.auth), c.hosts, 2000, &err), c.want);
        EXPECT_EQ(err, c.err);
    }
}

TEST_F(SslChan, SilentServerTimesOut)
{
    SslServer silent("", nullptr);  // the kernel accepts; nobody answers the handshake
    int err = 0;
    const auto t0 = clk::now();
    EXPECT_EQ(connect(silent, clientParams("HOST"), "kda", 2000, &err), -1);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
    EXPECT_EQ(err, 27);
    EXPECT_GE(took, 1900);
    EXPECT_LT(took, 10000);
}

TEST_F(SslChan, RoundTripBothWays)
{
    const std::string big(200000, 'q');
    std::atomic<bool> serverSaw{false};
    SslServer server(serverParams("kda.test"), [&](SSL* ssl) {
        std::string buf(big.size(), '\0');
        if (chanSSLReadExact(ssl, buf.data(), static_cast<int>(buf.size())) == static_cast<int>(buf.size()) &&
            buf == big) {
            serverSaw = true;
        }
        const std::string reply = "reply:" + std::string(30000, 'r');
        chanSSLWriteAll(ssl, reply.data(), static_cast<int>(reply.size()));
        chanSSLWriteAll(ssl, "0123456789", 10);  // then the server closes
    });
    int err = 0;
    SSL* ssl = nullptr;
    win::SOCKET s = win::INVALID_SOCKET;
    ASSERT_EQ(connect(server, clientParams("HOST"), "kda", 2000, &err, &ssl, &s), 0);
    EXPECT_TRUE((fcntl(static_cast<int>(s), F_GETFL) & O_NONBLOCK) != 0);  // the timed handshake's mode
    EXPECT_EQ(chanSSLWriteAll(ssl, big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
    EXPECT_FALSE((fcntl(static_cast<int>(s), F_GETFL) & O_NONBLOCK) != 0);
    std::string reply(30006, '\0');
    EXPECT_EQ(chanSSLReadExact(ssl, reply.data(), static_cast<int>(reply.size())), 30006);
    EXPECT_EQ(reply, "reply:" + std::string(30000, 'r'));
    char tail[28];
    EXPECT_EQ(chanSSLReadExact(ssl, tail, 28), -1);  // 10 of 28, then the end
    EXPECT_TRUE(serverSaw.load());
    sslFree(ssl);
    win::closesocket(s);
}

// One deadline for an exact SSL read: a server that sends one byte (one TLS
// record) every 100 ms, or part of a record and then nothing, fails the read
// with chanReadTimedOut by its deadline instead of holding it (a wait per
// record took 4 s).
TEST_F(SslChan, ExactReadByOneDeadline)
{
    struct Case {
        const char* what;
        bool partial;
    };
    for (const Case& c : {Case{"drip", false}, Case{"part of a record", true}}) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> done{false};
        SslServer server(serverParams("kda.test"), [&](SSL* ssl) {
            if (c.partial) {
                // An application-data record that announces 64 bytes, cut after 15.
                const unsigned char head[15] = {23, 3, 3, 0, 64};
                ::send(SSL_get_fd(ssl), head, sizeof head, MSG_NOSIGNAL);
            } else {
                for (int i = 0; i < 40 && !done.load(); ++i) {
                    SSL_write(ssl, "d", 1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
            holdUntil(done);
        });
        int err = 0;
        SSL* ssl = nullptr;
        win::SOCKET s = win::INVALID_SOCKET;
        ASSERT_EQ(connect(server, clientParams("HOST"), "kda", 2000, &err, &ssl, &s), 0);
        char buf[40];
        const auto t0 = clk::now();
        EXPECT_EQ(chanSSLReadExactUntil(ssl, buf, 40, chanDeadline(300)), chanReadTimedOut);
        const auto took = clk::now() - t0;
        EXPECT_GE(took, std::chrono::milliseconds(290));
        EXPECT_LT(took, std::chrono::milliseconds(1500));
        EXPECT_EQ(fcntl(static_cast<int>(s), F_GETFL) & O_NONBLOCK, 0);
        done = true;
        sslFree(ssl);
        win::closesocket(s);
    }
}

// What the socket `fd` holds that nothing has read yet: its whole TLS
// records, the bytes of a record under way after them, and whether the peer
// has shut its side.
struct Held {
    int records = 0;
    int partial = 0;
    bool closed = false;
    bool operator==(const Held&) const = default;
};
Held heldIn(int fd)
{
    Held h;
    unsigned char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    ssize_t at = 0;
    while (n > 0 && at + 5 <= n) {
        const ssize_t len = buf[at + 3] << 8 | buf[at + 4];
        if (at + 5 + len > n) {
            break;
        }
        at += 5 + len;
        ++h.records;
    }
    h.partial = n > at ? static_cast<int>(n - at) : 0;
    pollfd p{fd, POLLRDHUP, 0};
    h.closed = ::poll(&p, 1, 0) == 1 && (p.revents & POLLRDHUP) != 0;
    return h;
}

// What a wait that does not block finds on a TLS 1.3 connection: the
// session tickets the server sends after the handshake make the socket
// readable but begin no message, so they are processed and give 0 (the
// socket is then empty); application bytes behind them or the server's close
// give 1, which the read then takes; part of a record gives 2, which a read's
// wait that does not block counts as a begun message (chanMsgReadable), as it
// may be one. Each case waits until the socket holds what the server sent.
TEST_F(SslChan, ReadableNowCountsWhatBeginsAMessage)
{
    enum class Then { nothing, bytes, partial, close };
    struct Case {
        const char* what;
        Then then;
        int want;
        int read;  // what chanSSLReadExactUntil of 5 bytes then gives
    };
    const Case cases[] = {
        {"tickets only", Then::nothing, 0, chanReadTimedOut},
        {"bytes behind the tickets", Then::bytes, 1, 5},
        {"part of a record", Then::partial, 2, chanReadTimedOut},
        {"the server closes", Then::close, 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> tickets{-1};
        std::atomic<bool> done{false};
        SslServer server(serverParams("kda.test"), [&](SSL* ssl) {
            if (c.then == Then::bytes) {
                SSL_write(ssl, "hello", 5);
            } else if (c.then == Then::partial) {
                const unsigned char head[15] = {23, 3, 3, 0, 64};
                ::send(SSL_get_fd(ssl), head, sizeof head, MSG_NOSIGNAL);
            } else if (c.then == Then::close) {
                ::shutdown(SSL_get_fd(ssl), SHUT_WR);
            }
            tickets = static_cast<int>(SSL_get_num_tickets(ssl));
            holdUntil(done);
        });
        int err = 0;
        SSL* ssl = nullptr;
        win::SOCKET s = win::INVALID_SOCKET;
        ASSERT_EQ(connect(server, clientParams("HOST"), "kda", 2000, &err, &ssl, &s), 0);
        ASSERT_EQ(SSL_version(ssl), TLS1_3_VERSION);
        const int fd = static_cast<int>(s);
        for (int i = 0; i < 250 && tickets.load() < 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_GT(tickets.load(), 0);
        const Held want{tickets.load() + (c.then == Then::bytes ? 1 : 0), c.then == Then::partial ? 15 : 0,
                        c.then == Then::close};
        // The socket is readable all along (it holds the tickets), so there is
        // no readiness to wait for: its content is looked at again every 10 ms.
        Held held = heldIn(fd);
        for (int i = 0; i < 500 && !(held == want); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            held = heldIn(fd);
        }
        ASSERT_EQ(held, want) << held.records << " records, " << held.partial << " bytes of one";
        EXPECT_EQ(SSL_pending(ssl), 0);
        const auto t0 = clk::now();
        EXPECT_EQ(chanSSLReadableNow(ssl), c.want);
        EXPECT_EQ(chanMsgReadable(ssl, s, 0), c.want != 0 ? 1 : -1);
        EXPECT_LT(clk::now() - t0, std::chrono::milliseconds(500));
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        if (c.want == 0) {
            EXPECT_EQ(chanSelectRead(s, 0), -1) << "the tickets are still in the socket";
        }
        char buf[5];
        EXPECT_EQ(chanSSLReadExactUntil(ssl, buf, 5, chanDeadline(200)), c.read);
        if (c.read == 5) {
            EXPECT_EQ(std::string(buf, 5), "hello");
        }
        done = true;
        sslFree(ssl);
        win::closesocket(s);
    }
}

TEST_F(SslChan, BlockingModes)
{
    SslServer server(serverParams("kda.test"), nullptr);
    int err = 0;
    SSL* ssl = nullptr;
    win::SOCKET s = win::INVALID_SOCKET;
    ASSERT_EQ(connect(server, clientParams("HOST"), "kda", 0, &err, &ssl, &s), 0);
    const long both = SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER;
    EXPECT_EQ(sslSetNonBlocking(ssl), s);
    EXPECT_EQ(SSL_get_mode(ssl) & both, both);
    EXPECT_EQ(SSL_get_mode(ssl) & SSL_MODE_AUTO_RETRY, 0);
    EXPECT_TRUE((fcntl(static_cast<int>(s), F_GETFL) & O_NONBLOCK) != 0);
    EXPECT_EQ(sslSetBlocking(ssl), s);
    EXPECT_EQ(SSL_get_mode(ssl) & both, 0);
    EXPECT_NE(SSL_get_mode(ssl) & SSL_MODE_AUTO_RETRY, 0);
    EXPECT_FALSE((fcntl(static_cast<int>(s), F_GETFL) & O_NONBLOCK) != 0);
    sslFree(ssl);
    win::closesocket(s);
}

// Writing on after the server has gone fails and never ends the process.
TEST_F(SslChan, ClosedPeerUnderSsl)
{
    SslServer server(serverParams("kda.test"), nullptr);
    int err = 0;
    SSL* ssl = nullptr;
    win::SOCKET s = win::INVALID_SOCKET;
    ASSERT_EQ(connect(server, clientParams("HOST"), "kda", 2000, &err, &ssl, &s), 0);
    // The server has gone once its end's close reaches the client's socket.
    pollfd gone{static_cast<int>(s), POLLRDHUP, 0};
    EXPECT_EQ(::poll(&gone, 1, 5000), 1) << "the server never closed";
    const std::string chunk(65536, 'w');
    int rc = 0;
    for (int i = 0; i < 100 && rc >= 0; ++i) {
        rc = chanSSLWriteAll(ssl, chunk.data(), static_cast<int>(chunk.size()));
    }
    EXPECT_EQ(rc, -1);
    sslFree(ssl);
    win::closesocket(s);
}

} // namespace
