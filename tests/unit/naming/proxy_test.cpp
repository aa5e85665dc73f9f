/*
 * Drives proxy look-ups through a real proxy.conf that each test writes into its own temporary
 * directory. A look-up goes through ask(), which loads the file on first use and afterwards
 * answers from the table in memory. A test that wants new text read therefore resets the table
 * before its next look-up. Expected failures are built with notFound() and badLine(), so the
 * wording is fixed in one place. The table, the last error and VAK_CONFDIR belong to the whole
 * process, while the line reader and line parser are also called directly, without the table.
 */
#include "naming/proxy.h"
#include "tests/unit/testutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Gives each test an empty table and a private configuration directory. Both ends of the fixture
// reset the table, so nothing read from one directory can answer a test that uses another.
class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string; the
        // finished name is copied to dir only afterwards.
        std::string tmpl = testutil::startTmpDir + "/proxy.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        setenv("VAK_CONFDIR", dir.c_str(), 1);
        resetProxyTable_();
    }
    void TearDown() override
    {
        resetProxyTable_();
        // A growth function installed by a test would otherwise stay in force and cut short the
        // tables of later tests in the same process.
        setProxyTableRealloc_(nullptr);
        unsetenv("VAK_CONFDIR");
        std::string cmd = "rm -rf '" + dir + "'";
        (void)std::system(cmd.c_str());
    }
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next look-up can open it. Earlier content is replaced, not extended.
    void writeConf(const std::string& text) { std::ofstream(dir + "/proxy.conf") << text; }

    // One look-up: its result, the proxy host and port, and the error text.
    struct Answer {
        int rc;
        std::string host;  // "" for none
        int port;
        std::string err;   // "" for none
    };
    // Fills the outputs with values no correct call leaves behind (pointers of 1, port -7), so an
    // output the look-up forgets to write shows up as a crash or a wrong port. The error text is a
    // heap block the caller must free; the host pointer is not the caller's to free.
    static Answer ask(const char* host, int port)
    {
        char* proxyHost = reinterpret_cast<char*>(1);
        int proxyPort = -7;
        char* err = reinterpret_cast<char*>(1);
        Answer a;
        a.rc = getProxyInfo_(host, port, &proxyHost, &proxyPort, &err);
        a.host = proxyHost != nullptr ? proxyHost : "";
        a.port = proxyPort;
        a.err = err != nullptr ? err : "";
        std::free(err);
        return a;
    }
    // Returns "(null)" when no error has been recorded, which keeps that state apart from an empty
    // text. The text comes back as a block of its own and is freed here.
    static std::string lastError()
    {
        char* text = reinterpret_cast<char*>(1);
        getProxyError_(&text);
        std::string s = text != nullptr ? text : "(null)";
        std::free(text);
        return s;
    }
    std::string dir;
};

// The host appears exactly as the caller passed it, with the port that was asked for, not a port
// from the table.
std::string notFound(const std::string& host, int port)
{
    return "Cannot find proxy information for <" + host + ":" + std::to_string(port) +
           ">, check proxy.conf and try again";
}

// The quoted line is the text from proxy.conf without its newline.
std::string badLine(const std::string& line)
{
    return "Bad syntax for line <" + line + "> in proxy.conf, correct it and try again";
}

// One look-up with its expected outcome. Failing rows expect an empty host and port 0, which
// proves that a failure also overwrites the markers set by ask().
struct Query {
    const char* host;
    int port;
    int rc;
    const char* proxyHost;  // "" for none
    int proxyPort;
    std::string err;
};

// The queries of one case run in order against a single load of conf.
struct ConfCase {
    const char* name;
    std::string conf;
    std::vector<Query> queries;
};

TEST_F(ProxyTest, ConfTable)
{
    const std::string longLine = "proxyA:900 " + std::string(300, 'r') + ":80";
    const ConfCase cases[] = {
        {"single port",
         "proxyA:900 realB:80\n",
         {{"realB", 80, 0, "proxyA", 900, ""},
          {"realB.domain.com", 80, 0, "proxyA", 900, ""},
          {"REALB", 80, 0, "proxyA", 900, ""},
          {"realB", 81, -1, "", 0, notFound("realB", 81)},
          {"realC", 80, -1, "", 0, notFound("realC", 80)}}},
        {"port range",
         "proxyA:900-909 realB:700-709\n",
         {{"realB", 709, 0, "proxyA", 909, ""},
          {"realB", 700, 0, "proxyA", 900, ""},
          {"realB", 703, 0, "proxyA", 903, ""},
          {"realB", 710, -1, "", 0, notFound("realB", 710)},
          {"realB", 699, -1, "", 0, notFound("realB", 699)}}},
        {"first line wins",
         "p1:900-909 realB:700-709\np2:1900-1919 realB:700-719\n",
         {{"realB", 705, 0, "p1", 905, ""}, {"realB", 715, 0, "p2", 1915, ""}}},
        {"comment, trailing blanks, tabs, join",
         "# proxies\n\nproxyA:900 realB:80 # note\nproxyA:901\trealC:81   \nproxyA:902 \\\nrealD:82\n",
         {{"realB", 80, 0, "proxyA", 900, ""}, {"realC", 81, 0, "proxyA", 901, ""},
          {"realD", 82, 0, "proxyA", 902, ""}}},
        {"line longer than the first buffer",
         std::string(3000, ' ') + "proxyA:900 realB:80\n",
         {{"realB", 80, 0, "proxyA", 900, ""}}},
        {"no mapping",
         "# nothing here\n\n",
         {{"realB", 80, -1, "", 0, notFound("realB", 80)}}},
        {"highest port", "proxyA:65535 realB:65535\n", {{"realB", 65535, 0, "proxyA", 65535, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this reset the table of the previous case would answer and the new text would
        // never be read.
        resetProxyTable_();
        writeConf(c.conf);
        for (const auto& q : c.queries) {
            SCOPED_TRACE(std::string(q.host) + ":" + std::to_string(q.port));
            Answer a = ask(q.host, q.port);
            EXPECT_EQ(a.rc, q.rc);
            EXPECT_EQ(a.host, q.proxyHost);
            EXPECT_EQ(a.port, q.proxyPort);
            EXPECT_EQ(a.err, q.err);
        }
    }
}

// The good first line maps exactly the address asked for, so a -1 proves that one bad line spoils
// the whole file instead of just being skipped.
TEST_F(ProxyTest, BadLinesFailEveryLookup)
{
    // The wide range 4294967296-4294967305 would wrap to 0-9 in 32 bits and has the same width as
    // 900-909, so the width check alone could not catch it.
    const char* lines[] = {
        "proxyA:900-909 realB:700",     // range and single port mixed
        "proxyA:900 realB:700-709",
        "proxyA:900-909 realB:700-710", // widths differ
        "proxyA:0 realB:80",
        "proxyA:900 realB:0",
        "proxyA:080 realB:80",
        "proxyA:+90 realB:80",
        "proxyA:90x realB:80",
        "proxyA900 realB:80",           // colons missing
        "proxyA:900 realB80",
        "proxyA:900 realB:80 extra",    // a third field
        "proxyA:900",
        "proxyA:900-909",
        "proxyA:900- realB:80-",
        "proxyA:900 realB:70000",       // beyond a port
        "proxyA:900 realB:4294967376",  // beyond int32 (would wrap to 80)
        "proxyA:900-909 realB:4294967296-4294967305",
        "proxyA:909-900 realB:709-700", // high below low
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        resetProxyTable_();
        writeConf(std::string("proxyA:900 realB:80\n") + line + "\n");
        // The second round shows that the failure is remembered: the look-up must not fall back to
        // the good line or to a "cannot find" text.
        for (int i = 0; i < 2; ++i) {
            Answer a = ask("realB", 80);
            EXPECT_EQ(a.rc, -1);
            EXPECT_EQ(a.host, "");
            EXPECT_EQ(a.port, 0);
            EXPECT_EQ(a.err, badLine(line));
        }
        EXPECT_EQ(lastError(), badLine(line));
    }
}

// Error texts are cut to proxyErrTextSize, which includes the terminating null; hence the
// comparison with at most proxyErrTextSize - 1 characters.
TEST_F(ProxyTest, ErrorTextsStayWithinTheirBlocks)
{
    const std::string host(300, 'r');
    resetProxyTable_();
    writeConf("proxyA:900 realB:80\n");
    Answer a = ask(host.c_str(), 80);
    EXPECT_EQ(a.rc, -1);
    EXPECT_EQ(a.err, notFound(host, 80).substr(0, proxyErrTextSize - 1));

    resetProxyTable_();
    const std::string line = "proxyA:900 " + host + ":80";  // also a host beyond 63 characters
    writeConf(line + "\n");
    a = ask("realB", 80);
    EXPECT_EQ(a.rc, -1);
    EXPECT_EQ(a.err, badLine(line).substr(0, proxyErrTextSize - 1));
}

// An unset variable or a missing directory means that no proxy is in use: the result is 0 with an
// empty host. That differs from a file without a matching line, which gives -1.
TEST_F(ProxyTest, WithoutConfDirThereIsNoProxyEvenWithAFile)
{
    writeConf("proxyA:900 realB:80\n");
    unsetenv("VAK_CONFDIR");
    Answer a = ask("realB", 80);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.host, "");
    EXPECT_EQ(a.port, 0);
    EXPECT_EQ(a.err, "");

    resetProxyTable_();
    setenv("VAK_CONFDIR", (dir + "/missing").c_str(), 1);
    a = ask("realB", 80);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.host, "");
}

TEST_F(ProxyTest, RacingThreadsLoadOnceAndAChangedFileIsNotReread)
{
    writeConf("proxyA:900 realB:80\n");
    // Counts down as the threads start. Each one spins until it reaches zero, so the eight first
    // look-ups begin as close together as possible and compete for the load.
    std::atomic<int> waiting{8};
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            char* proxyHost = nullptr;
            int proxyPort = 0;
            char* err = nullptr;
            if (getProxyInfo_("realB", 80, &proxyHost, &proxyPort, &err) == 0 && proxyHost != nullptr &&
                std::strcmp(proxyHost, "proxyA") == 0 && proxyPort == 900)
                good.fetch_add(1);
            std::free(err);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(good.load(), 8);
    EXPECT_EQ(proxyConfLoads_(), 1);

    // A second read could not go unnoticed: the mapping would change to proxyZ, or the bad line
    // would turn the result into -1.
    writeConf("proxyZ:1900 realB:80\nbad line\n");
    Answer a = ask("realB", 80);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.host, "proxyA");
    EXPECT_EQ(proxyConfLoads_(), 1);
}

// A successful look-up neither sets nor clears the last error; only the next failure replaces it.
TEST_F(ProxyTest, LastErrorIsNullFirstThenKeepsTheLastFailure)
{
    writeConf("proxyA:900 realB:80\n");
    EXPECT_EQ(lastError(), "(null)");
    EXPECT_EQ(ask("realB", 80).rc, 0);
    EXPECT_EQ(lastError(), "(null)");
    EXPECT_EQ(ask("realB", 81).rc, -1);
    EXPECT_EQ(lastError(), notFound("realB", 81));
    EXPECT_EQ(ask("realB", 80).rc, 0);
    EXPECT_EQ(lastError(), notFound("realB", 81));
    EXPECT_EQ(ask("realC", 5).rc, -1);
    EXPECT_EQ(lastError(), notFound("realC", 5));
}

// The table cannot grow past its first 128 entries: the load ends with those and says
// why until a look-up fails.
TEST_F(ProxyTest, FailedTableGrowthKeepsTheLinesReadSoFar)
{
    // Line i maps real i at port 2000 + i to proxy i at port 1000 + i. The 130 lines are two more
    // than the first table block holds.
    std::string conf;
    for (int i = 1; i <= 130; ++i)
        conf += "proxy" + std::to_string(i) + ":" + std::to_string(1000 + i) + " real" + std::to_string(i) + ":" +
                std::to_string(2000 + i) + "\n";
    writeConf(conf);
    // Grants requests up to the size of the first block and refuses larger ones, so the initial
    // allocation works and the first growth fails.
    setProxyTableRealloc_([](void* old, size_t bytes) -> void* {
        return bytes > sizeof(proxyEntry*) * proxyTableIncrement ? nullptr : std::realloc(old, bytes);
    });
    Answer a = ask("real1", 2001);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.host, "proxy1");
    EXPECT_EQ(a.port, 1001);
    EXPECT_EQ(lastError(), "Cannot allocate memory");
    a = ask("real128", 2128);
    EXPECT_EQ(a.host, "proxy128");
    a = ask("real129", 2129);
    EXPECT_EQ(a.rc, -1);
    EXPECT_EQ(a.err, notFound("real129", 2129));
    EXPECT_EQ(lastError(), notFound("real129", 2129));
}

TEST_F(ProxyTest, LineReader)
{
    const std::string path = dir + "/lines";
    // The file has six physical lines, the last without a newline. The first two are joined by the
    // backslash, the empty third is skipped, and an escaped # starts no comment.
    std::ofstream(path) << "a \\\nb # c\n\n  d\t \nx\\#y \\\\z\nlast\\";
    FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char* buf = nullptr;
    int size = 0;
    int lines = 0;
    char* err = nullptr;
    std::vector<std::string> got;
    std::vector<int> counts;
    // The reader reuses and grows one buffer, so each line is copied before the next call. The
    // counter follows newlines, not results: the joined line ends at 2, the next at 4 after the
    // blank one, and the unterminated last line leaves it at 5.
    while (char* line = readProxyConfLine_(f, &lines, 1, &buf, &size, &err)) {
        got.emplace_back(line);
        counts.push_back(lines);
    }
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(got, (std::vector<std::string>{"a b", "  d", "x\\#y \\\\z", "last"}));
    EXPECT_EQ(counts, (std::vector<int>{2, 4, 5, 5}));
    std::rewind(f);
    ASSERT_NE(readProxyConfLine_(f, nullptr, 0, &buf, &size, &err), nullptr);
    EXPECT_STREQ(buf, "a \\");  // without the comment switch nothing joins
    std::fclose(f);
    std::free(buf);

    EXPECT_EQ(readProxyConfLine_(nullptr, nullptr, 1, &buf, &size, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, "Bad arguments for APIs");
    std::free(err);
    // Cleared so that the next check can only pass on a text set by the next call.
    err = nullptr;
    EXPECT_EQ(growLineBuffer_(nullptr, &size, 1024, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, "Bad arguments for APIs");
    std::free(err);
}

TEST_F(ProxyTest, ParsedEntry)
{
    char* err = nullptr;
    proxyEntry* e = parseProxyLine_("  proxyA:900-909 realB:700-709", &err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(err, nullptr);
    EXPECT_STREQ(e->proxyHost, "proxyA");
    EXPECT_STREQ(e->realHost, "realB");
    EXPECT_EQ(e->proxyLow, 900);
    EXPECT_EQ(e->proxyHigh, 909);
    EXPECT_EQ(e->low, 700);
    EXPECT_EQ(e->high, 709);
    // freeProxyTable_ expects a malloc block of entry pointers, so the parsed entry is handed over
    // in a one-slot table and must not be used afterwards. A null table is accepted even with a
    // nonzero count.
    auto** table = static_cast<proxyEntry**>(std::malloc(sizeof(proxyEntry*)));
    table[0] = e;
    freeProxyTable_(table, 1);
    freeProxyTable_(nullptr, 3);
}

} // namespace
