/*
 * Checks the TLS context helpers in two ways: parameter texts that must give a context or error
 * 85, and real handshakes judged by sslCheckPeer. For the handshakes, SslPeer::SetUp fills a
 * temporary directory with keys and certificates, and check() builds a server and a client context
 * from them, connects the two over a local socket pair and returns the client's verdict. The
 * server runs on its own thread, which has to end before the contexts are freed.
 */
#include "grid/support/net/sslctx.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "grid/support/core/libcore.h"

namespace fs = std::filesystem;

namespace {

TEST(SslCtx, ParameterTexts)
{
    struct Case {
        const char* params;
        int server;
        int err;  // 0: a context
    };
    // The keyword passes in lower case ("ssl"), but the file type does not: "pem" gives 85.
    const Case cases[] = {
        {nullptr, 0, 0},
        {"ssl[FILETYPE=PEM]", 0, 0},
        {"SSL[FILETYPE=ASN1]", 1, 0},
        {"SSL[FILETYPE=pem]", 0, 85},
        {"SSL[PORT=1]", 0, 85},
        {"TLS[FILETYPE=PEM]", 0, 85},
        {"SSL[CERTIFICATE=/nonexistent/cert.pem]", 1, 85},
        {"SSL[CAFILE=/nonexistent/ca.pem]", 0, 85},
        {"SSL[CIPHER=NO-SUCH-CIPHER]", 0, 85},
        {"SSL[SERVER_AUTH={unclosed]", 0, 85},
        {"SSL[SERVER_AUTH=puxkd{kd}]", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params != nullptr ? c.params : "(null)");
        // Cleared so that an 85 left by the previous case cannot pass for this one's.
        pux_errno = 0;
        SSL_CTX* ctx = sslCtxCreate(c.params, c.server);
        if (c.err == 0) {
            EXPECT_NE(ctx, nullptr);
        } else {
            EXPECT_EQ(ctx, nullptr);
            EXPECT_EQ(pux_errno, c.err);
        }
        // Also runs for refused texts, so sslCtxFree has to accept null.
        sslCtxFree(ctx);
    }
    sslLocksInit();
    sslLocksFree();
}

// A fresh test PKI: a CA, leaves for node7.example, kd.example and any, and an
// untrusted self-signed certificate.
class SslPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);  // a refused handshake closes under the server
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/sslpeerXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        const std::string cmd = std::string(ZOR_BINARY_DIR) + "/zrtestpki " + dir + " node7.example kd.example any";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Handshake of a client with CAFILE (and SERVER_AUTH when given) against a
    // server holding the certificate `base`; sslCheckPeer's result.
    int check(const std::string& base, const std::string& auth, const char* role, const char* hosts)
    {
        const std::string serverParams =
            "SSL[CERTIFICATE=" + dir + "/" + base + ".pem,PRIVATE_KEY=" + dir + "/" + base + ".key]";
        std::string clientParams = "SSL[CAFILE=" + dir + "/ca.pem";
        if (!auth.empty()) {
            clientParams += ",SERVER_AUTH=" + auth;
        }
        clientParams += "]";
        SSL_CTX* sctx = sslCtxCreate(serverParams.c_str(), 1);
        SSL_CTX* cctx = sslCtxCreate(clientParams.c_str(), 0);
        EXPECT_NE(sctx, nullptr);
        EXPECT_NE(cctx, nullptr);
        if (sctx == nullptr || cctx == nullptr) {
            sslCtxFree(sctx);
            sslCtxFree(cctx);
            // Matches no expected result, so a failed setup cannot pass for a refusal (-1).
            return -2;
        }
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // Each handshake call blocks until the other side answers, so the two cannot share a
        // thread.
        std::thread server([&] {
            SSL* s = SSL_new(sctx);
            SSL_set_fd(s, fds[1]);
            SSL_accept(s);
            sslFree(s);
            close(fds[1]);
        });
        SSL* c = SSL_new(cctx);
        SSL_set_fd(c, fds[0]);
        SSL_connect(c);
        const int rc = sslCheckPeer(c, clientParams.c_str(), role, hosts);
        sslFree(c);
        // Closed before the join: a server still waiting in SSL_accept then reads end of stream
        // and returns.
        close(fds[0]);
        server.join();
        sslCtxFree(sctx);
        sslCtxFree(cctx);
        return rc;
    }
    std::string dir;
};

TEST_F(SslPeer, NameChecks)
{
    struct Case {
        const char* cert;
        const char* auth;
        const char* role;
        const char* hosts;
        int want;
    };
    // In "{any}puxkd{kd.example}" the leading name serves roles not listed: vaksc accepts the
    // certificate "any" and refuses kd.example, while puxkd does the reverse. NONE drops the name
    // comparison but not the trust check, so "elsewhere" passes and "untrusted" still gives -1.
    const Case cases[] = {
        {"node7.example", "HOST", "puxkd", "node7", 0},
        {"node7.example", "HOST", "puxkd", "node8 node7", 0},
        {"node7.example", "host", "puxkd", "node71", -1},
        {"node7.example", "", "puxkd", "NODE7", 0},
        {"node7.example", "HOST", "puxkd", "", -1},
        {"kd.example", "{any}puxkd{kd.example}", "puxkd", "", 0},
        {"kd.example", "{any}puxkd{kd.example}", "vaksc", "", -1},
        {"any", "{any}puxkd{kd.example}", "vaksc", "", 0},
        {"any", "{any}puxkd{kd.example}", "puxkd", "", -1},
        {"node7.example", "NONE", "puxkd", "elsewhere", 0},
        {"untrusted", "NONE", "puxkd", "node7", -1},
        {"untrusted", "HOST", "puxkd", "node7", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " " + c.auth + " " + c.role + " '" + c.hosts + "'");
        EXPECT_EQ(check(c.cert, c.auth, c.role, c.hosts), c.want);
    }
}

} // namespace
