// A TLS front for a plain test peer: accepts TLS connections on a loopback
// address with a certificate and key and relays each one's bytes to a plain TCP
// address and back. Between messages a test has it send what a TLS server may
// send on an idle connection (a key update, a new session ticket), and
// messages of its own, so that a client's waits can be tried against records
// that carry no application bytes.
//
//   TlsRelay relay("127.0.0.2", cert, key, "127.0.0.2", fake.port());
//   ASSERT_TRUE(relay.start());                // relay.port(): the TLS port
//   ... the client connects and goes idle ...
//   ASSERT_TRUE(relay.run([](SSL* s) { return SSL_new_session_ticket(s) == 1; }));
//   relay.sendApp(bytes);                       // an application message
//   relay.runSplit(action, 1500ms);             // what it writes, in two parts
#pragma once
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kdtest {

class TlsRelay {
public:
    // An action on the connection's SSL, run on the relay's thread; true when
    // it did what it should.
    using Action = std::function<bool(SSL*)>;

    TlsRelay(std::string addr, std::string cert, std::string key, std::string toAddr, int toPort)
        : addr_(std::move(addr)), cert_(std::move(cert)), key_(std::move(key)), toAddr_(std::move(toAddr)),
          toPort_(toPort)
    {
    }
    ~TlsRelay()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            ::close(listener_);
        SSL_CTX_free(ctx_);
    }
    TlsRelay(const TlsRelay&) = delete;
    TlsRelay& operator=(const TlsRelay&) = delete;

    // Listens on a free port of the address and starts relaying.
    bool start()
    {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, cert_.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key_.c_str(), SSL_FILETYPE_PEM) != 1)
            return false;
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        if (listener_ < 0 || inet_pton(AF_INET, addr_.c_str(), &sa.sin_addr) != 1 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 4) != 0)
            return false;
        socklen_t len = sizeof sa;
        if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            return false;
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { loop(); });
        return true;
    }
    int port() const { return port_; }
    // Connections accepted so far (each completed its handshake).
    int accepted() const { return accepted_.load(); }

    // Runs `action` on the current connection and waits (up to 5 s) for it:
    // its result; false also without a connection.
    bool run(Action action)
    {
        std::unique_lock<std::mutex> g(lock_);
        const size_t ticket = ++queued_;
        actions_.push_back(std::move(action));
        const bool ran = cond_.wait_for(g, std::chrono::seconds(5), [&] { return results_.size() >= ticket; });
        return ran && results_[ticket - 1] != 0;
    }
    // Sends `bytes` as application data on the current connection.
    bool sendApp(const std::string& bytes)
    {
        return run([bytes](SSL* s) { return writeAll(s, bytes.data(), bytes.size()); });
    }
    // Runs `action` as run() does, with what it writes held back: the first
    // half of it goes out at once, the rest `restAfter` later (a record cut in
    // two by the network). Until the rest is out the relay sends nothing else
    // (the plain peer's bytes and later actions wait, so that the records stay
    // in order) and goes on relaying what the client sends. True when the
    // action did what it should and wrote at least two bytes.
    bool runSplit(Action action, std::chrono::milliseconds restAfter)
    {
        return run([this, action = std::move(action), restAfter](SSL* s) {
            BIO* sock = SSL_get_wbio(s);
            BIO* held = BIO_new(BIO_s_mem());
            if (held == nullptr || sock == nullptr || BIO_up_ref(sock) != 1) {
                BIO_free(held);
                return false;
            }
            SSL_set0_wbio(s, held);
            const bool ok = action(s);
            char* data = nullptr;
            const long n = BIO_get_mem_data(held, &data);
            std::string out(data != nullptr && n > 0 ? data : "", n > 0 ? static_cast<size_t>(n) : 0);
            SSL_set0_wbio(s, sock);  // frees `held`
            if (!ok || out.size() < 2)
                return false;
            const size_t half = out.size() / 2;
            rest_ = out.substr(half);
            restAt_ = std::chrono::steady_clock::now() + restAfter;
            return writeRaw(SSL_get_fd(s), out.data(), half);
        });
    }

private:
    static void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

    // A whole SSL write on a non-blocking socket, waiting at most 5 s.
    static bool writeAll(SSL* s, const char* data, size_t n)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (n > 0) {
            ERR_clear_error();
            const int put = SSL_write(s, data, static_cast<int>(n));
            if (put > 0) {
                data += put;
                n -= static_cast<size_t>(put);
                continue;
            }
            const int why = SSL_get_error(s, put);
            if ((why != SSL_ERROR_WANT_WRITE && why != SSL_ERROR_WANT_READ) ||
                std::chrono::steady_clock::now() >= until)
                return false;
            pollfd p{SSL_get_fd(s), static_cast<short>(why == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
            ::poll(&p, 1, 50);
        }
        return true;
    }

    // Writes `n` bytes as they are on the non-blocking `fd`, waiting at most 5 s.
    static bool writeRaw(int fd, const char* data, size_t n)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (n > 0) {
            const ssize_t put = ::send(fd, data, n, MSG_NOSIGNAL);
            if (put > 0) {
                data += put;
                n -= static_cast<size_t>(put);
                continue;
            }
            if ((put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
                std::chrono::steady_clock::now() >= until)
                return false;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 50);
        }
        return true;
    }

    // A connection: the TLS side (handshake within 5 s) and the plain one.
    struct Conn {
        SSL* ssl = nullptr;
        int fd = -1;
        int up = -1;
        void close()
        {
            if (ssl != nullptr)
                SSL_free(ssl);
            if (fd >= 0)
                ::close(fd);
            if (up >= 0)
                ::close(up);
            *this = Conn{};
        }
    };

    bool open(int fd, Conn& c)
    {
        c.fd = fd;
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        c.ssl = SSL_new(ctx_);
        if (c.ssl == nullptr || SSL_set_fd(c.ssl, fd) != 1 || SSL_accept(c.ssl) != 1)
            return false;
        setNonBlocking(fd);
        c.up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(toPort_));
        if (c.up < 0 || inet_pton(AF_INET, toAddr_.c_str(), &sa.sin_addr) != 1 ||
            ::connect(c.up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            return false;
        ::setsockopt(c.up, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        return true;
    }

    void runActions(Conn& c)
    {
        std::unique_lock<std::mutex> g(lock_);
        while (!actions_.empty() && rest_.empty()) {
            Action a = std::move(actions_.front());
            actions_.pop_front();
            g.unlock();
            ERR_clear_error();
            const bool ok = c.ssl != nullptr && a(c.ssl);
            g.lock();
            results_.push_back(ok ? 1 : 0);
            cond_.notify_all();
        }
    }

    // Relays until the relay is dropped; a new connection replaces the one
    // before it.
    void loop()
    {
        Conn c;
        char buf[16384];
        while (!stop_) {
            // While the rest of a cut write waits, the plain side is not read.
            pollfd p[3] = {{listener_, POLLIN, 0}, {c.fd, POLLIN, 0}, {rest_.empty() ? c.up : -1, POLLIN, 0}};
            ::poll(p, c.fd >= 0 ? 3 : 1, 20);
            if (!rest_.empty() && std::chrono::steady_clock::now() >= restAt_) {
                if (c.fd < 0 || !writeRaw(c.fd, rest_.data(), rest_.size()))
                    c.close();
                rest_.clear();
            }
            if ((p[0].revents & POLLIN) != 0) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    c.close();
                    rest_.clear();
                    if (open(fd, c))
                        ++accepted_;
                    else
                        c.close();
                }
                continue;
            }
            if (c.fd >= 0 && ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 || SSL_pending(c.ssl) > 0)) {
                ERR_clear_error();
                const int got = SSL_read(c.ssl, buf, sizeof buf);
                if (got > 0) {
                    if (::send(c.up, buf, static_cast<size_t>(got), MSG_NOSIGNAL) != got)
                        c.close();
                } else if (const int why = SSL_get_error(c.ssl, got);
                           why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
                    c.close();
                }
            }
            if (c.up >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t got = ::recv(c.up, buf, sizeof buf, 0);
                if (got <= 0 || !writeAll(c.ssl, buf, static_cast<size_t>(got)))
                    c.close();
            }
            runActions(c);
        }
        c.close();
    }

    std::string addr_, cert_, key_, toAddr_;
    int toPort_;
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable cond_;
    std::deque<Action> actions_;
    size_t queued_ = 0;
    std::vector<char> results_;  // each action's result, in order
    // The rest of a cut write and when it goes out (the relay's thread only).
    std::string rest_;
    std::chrono::steady_clock::time_point restAt_;
};

}  // namespace kdtest
