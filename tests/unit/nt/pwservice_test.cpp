// The password-pipe clients of the registration against test services: the
// query of the stored text, the fall-back over ZOR_SERVER_HOSTS, the type-3
// request, and the messages of failed requests.
#include "nt/pwservice.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/errors.h"
#include "nt/identity.h"
#include "nt/pwcipher.h"
#include "tests/unit/nt/pwtestkeys.h"
#include "tests/unit/testutil.h"

namespace {

// A cluster service's password pipe: answers every request with `answer`
// (request text -> reply text) until it is destroyed, and keeps the requests.
class PasswdService {
public:
    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as the constructor returns. Connections are served one after another, with one request and
    // one reply each.
    PasswdService(const std::string& path, std::function<std::string(const std::string&)> answer)
        : answer_(std::move(answer))
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // SOCK_SEQPACKET keeps message borders, so a single recv yields one whole request and
        // needs no loop to collect parts.
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << path;
        EXPECT_EQ(::listen(fd_, 4), 0);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                // This is how the loop ends: the destructor shuts the socket down and accept then
                // fails.
                if (c < 0)
                    return;
                char buf[2048];
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                // The request is cut at its first zero byte. strnlen is bounded by n, so a request
                // without one is still read correctly. A closed or failed connection counts as an
                // empty request.
                std::string req = n > 0 ? std::string(buf, strnlen(buf, static_cast<size_t>(n))) : "";
                // The added zero byte is part of the string's size, so it is sent along and ends
                // the text for the client.
                const std::string reply = answer_(req) + '\0';
                {
                    // The request is stored before the reply is sent. A client that has its reply
                    // can therefore rely on requests() already holding the request.
                    std::lock_guard<std::mutex> lock(mu_);
                    requests_.push_back(req);
                }
                ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~PasswdService()
    {
        ::shutdown(fd_, SHUT_RDWR);
        // shutdown comes first to wake the blocked accept, or join would wait for ever. close
        // comes last, so that the descriptor number cannot be given to another file while the
        // thread still uses it.
        thread_.join();
        ::close(fd_);
    }
    // Hands out a copy made under the lock, because the service thread may be adding to the list.
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

private:
    int fd_ = -1;
    // Runs on the service thread. What a test's lambda captures by reference must outlive the
    // service, which is why the tests create those strings before it.
    std::function<std::string(const std::string&)> answer_;
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

class PwService : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        pwtest::adminRoot(root_.path());
        ASSERT_TRUE(testutil::writeFile(root_.path() + "/zor.conf", "ZOR_CONFDIR=" + root_.path() +
                                                                       "\nZOR_SERVERDIR=" + root_.path() +
                                                                       "\nZOR_ENABLE_VAK=N\n"));
        // Set anew for each test, as SyncResendsTheStoredText removes it.
        setenv("ZOR_ENVDIR", root_.path().c_str(), 1);
        // FallBackToAServerHostsPipe leaves this variable set, and without the reset later tests
        // would turn to its hosts.
        unsetenv("ZOR_SERVER_HOSTS");
        unsetenv("ZOR_CLUSTER_ID");
        // The tests and the code under test encode with the same keys, so texts from des() can be
        // compared with those found in requests.
        pwtest::writeKeys(root_.path());
        ASSERT_EQ(getCurrentZorUser_(user_, sizeof user_), 0);
    }

    // The default is the service name used when no cluster id is set.
    std::string localPipe(const std::string& service = "qev") const
    {
        return root_.path() + "/pipe/" + service + ".passwdnpp";
    }
    std::string hostPipe(const std::string& host) const
    {
        return root_.path() + "/hosts/" + host + "/pipe/qev.passwdnpp";
    }
    // Equal passwords give equal texts, so a test can work out the exact text it expects in a
    // request.
    static std::string des(const char* password)
    {
        char* text = encryptPasswd_(password);
        // A std::string must not be built from null, so a refused password shows up as a marker
        // instead.
        std::string s = text != nullptr ? text : "<null>";
        std::free(text);
        return s;
    }

    testutil::TempDir root_{"pwservice"};
    char user_[128] = "";
};

TEST_F(PwService, SamePasswordIsRefused)
{
    const std::string old = des("pw-same");
    PasswdService service(localPipe(), [&](const std::string& req) {
        // "30 " starts the query for the stored text. The reply is 4, then a status, then the
        // text; status 8 is the good result here, and the stored text follows it.
        return req.rfind("30 ", 0) == 0 ? "4 8 " + old : std::string("4 8");
    });
    // Filled beforehand so that a call which leaves the buffer alone cannot match the expected
    // text, above all where that is empty.
    char msg[256] = "x";
    EXPECT_EQ(setPasswdViaService_(nullptr, "pw-same", msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "The new password is the same as old one.");
    // The query is the only request: the sameness is found by the client, and no type-3 request
    // follows. With a null first argument the current user's name is sent.
    EXPECT_EQ(service.requests(), (std::vector<std::string>{std::string("30 ") + user_}));
}

TEST_F(PwService, NewPasswordWithTheOldTextAndTheServiceNameOfTheCluster)
{
    // Replaces the file from SetUp, adding the cluster id. The test pipe is then qev-c7, and
    // nothing listens on the plain qev pipe.
    ASSERT_TRUE(testutil::writeFile(root_.path() + "/zor.conf", "ZOR_CONFDIR=" + root_.path() + "\nZOR_SERVERDIR=" +
                                                                   root_.path() +
                                                                   "\nZOR_ENABLE_VAK=N\nZOR_CLUSTER_ID=c7\n"));
    const std::string old = des("pw-old");
    PasswdService service(localPipe("qev-c7"), [&](const std::string& req) {
        return req.rfind("30 ", 0) == 0 ? "4 8 " + old : std::string("4 8 done");
    });
    char msg[256] = "x";
    EXPECT_EQ(setPasswdViaService_(nullptr, "pw-new", msg, sizeof msg), 0) << msg;
    EXPECT_STREQ(msg, "");
    const auto reqs = service.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The order is user, new text, old text. The old text is the one the query has just returned;
    // the caller of setPasswdViaService_ never supplied it.
    EXPECT_EQ(reqs[1], std::string("3 ") + user_ + " " + des("pw-new") + " " + old);
    EXPECT_STREQ(passwdServiceName_(), "qev-c7");
}

TEST_F(PwService, FallBackToAServerHostsPipe)
{
    // No local service; hostX does not answer; hostY has no entry (31) and
    // takes the new password, sent with itself as the old text.
    setenv("ZOR_SERVER_HOSTS", "hostX hostY", 1);
    char msg[256] = "x";
    {
        PasswdService other(hostPipe("hostY"), [](const std::string& req) {
            return req.rfind("30 ", 0) == 0 ? std::string("4 31") : std::string("4 8");
        });
        EXPECT_EQ(setPasswdViaService_(nullptr, "pw-1", msg, sizeof msg), 0) << msg;
        EXPECT_EQ(other.requests(),
                  (std::vector<std::string>{std::string("30 ") + user_,
                                            std::string("3 ") + user_ + " " + des("pw-1") + " " + des("pw-1")}));
    }
    // Nobody answers at all: the last failure's message.
    std::filesystem::remove(hostPipe("hostY"));
    // Destroying the service closes its socket but leaves the socket file behind. With the file
    // removed, neither host has a pipe to connect to.
    EXPECT_EQ(setPasswdViaService_(nullptr, "pw-1", msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "Cannot connect to ZOR service.");
}

TEST_F(PwService, TooLongPasswordAndFailedSet)
{
    PasswdService service(localPipe(), [](const std::string& req) {
        return req.rfind("30 ", 0) == 0 ? std::string("4 31") : std::string("4 6 Access denied here");
    });
    char msg[256] = "x";
    zrerrno = 0;
    // 32 characters are one too many, and the row with 31 below shows the limit from the other
    // side. The length is judged after the query has been answered.
    EXPECT_EQ(setPasswdViaService_(nullptr, std::string(32, 'p').c_str(), msg, sizeof msg), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    EXPECT_STREQ(msg, "Bad request parameter.");
    EXPECT_EQ(service.requests().size(), 1u);   // the query only: nothing too long is sent
    // This one is sent. The service answers with status 6, and its own words appear after "Error:
    // ".
    EXPECT_EQ(setPasswdViaService_(nullptr, std::string(31, 'p').c_str(), msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "Error: Access denied here");
}

TEST_F(PwService, SyncResendsTheStoredText)
{
    const std::string stored = des("pw-stored");
    PasswdService service(localPipe(), [&](const std::string& req) {
        return req.rfind("30 ", 0) == 0 ? "4 8 " + stored : std::string("4 8");
    });
    char msg[256] = "x";
    EXPECT_EQ(syncPasswdViaService_(nullptr, msg, sizeof msg), 0) << msg;
    const auto reqs = service.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The stored text goes back unchanged as both new and old text, so no password has to be
    // decoded or typed in.
    EXPECT_EQ(reqs[1], std::string("3 ") + user_ + " " + stored + " " + stored);

    // A zeroed record holds no stored password, so there is nothing to send and the call stops
    // with its own message.
    passwdServiceRecord rec{};
    EXPECT_EQ(resendPasswdService_(&rec, msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "Unable to obtain password from ZOR database.");
    // The service is still listening, so the failure below comes from the missing environment and
    // not from the connection.
    unsetenv("ZOR_ENVDIR");
    EXPECT_EQ(syncPasswdViaService_(nullptr, msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "Unable to obtain ZOR environment.");
}

TEST(PwServiceText, MessagesOfFailedRequests)
{
    struct Case {
        int result;
        const char* reply;
        const char* want;
    };
    // Text after the reply's second number wins over the fixed messages. The number is skipped
    // whatever its width, as "4 12 text" shows, and need not equal the result passed in. With no
    // text the result picks a message, and 6 and 31, which have none, fall back to "Failed with
    // error N."
    const Case cases[] = {
        {6, "4 6 Account is locked", "Error: Account is locked"},
        {6, "4 12 text after the status", "Error: text after the status"},
        {6, "4 6", "Failed with error 6."},
        {6, nullptr, "Failed with error 6."},
        {7, nullptr, "Unknown request."},
        {9, nullptr, "Cannot connect to ZOR service."},
        {10, nullptr, "Failed in sending/receiving message."},
        {11, nullptr, "Protocol error with ZOR service."},
        {12, nullptr, "Bad request parameter."},
        {31, nullptr, "Failed with error 31."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        char buf[64] = "x";
        passwdServiceErrorText_(c.result, c.reply, buf, sizeof buf);
        EXPECT_STREQ(buf, c.want);
    }
    char small[8];
    passwdServiceErrorText_(10, nullptr, small, sizeof small);
    // Eight bytes hold seven characters and the terminator, so the message is cut after the blank
    // and still ends properly.
    EXPECT_STREQ(small, "Failed ");
}

}  // namespace
