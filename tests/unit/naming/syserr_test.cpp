/*
 * Checks the text lookup for system error codes: the wording for resolver and socket codes, what
 * an unlisted code gives back, and that the buffer belongs to the calling thread. An unlisted code
 * leaves the buffer as it was, so results depend on earlier calls on the same thread. The first
 * case therefore needs a thread that has not yet looked up a listed code.
 */
#include "naming/syserr.h"

#include <gtest/gtest.h>

#include <netdb.h>

#include <cstring>
#include <string>
#include <thread>

#include "win/lasterror.h"

namespace {

TEST(SysErrorText, EmptyBeforeTheFirstText) {
    EXPECT_STREQ(sysErrorText_(999999), "");
}

TEST(SysErrorText, ResolverAndSocketCodes) {
    struct Row { int code; const char* want; };
    const Row rows[] = {
        {11001, "No such host is known."},
        {11002, "This is usually a temporary error during hostname resolution and means that the local server did not receive a response from an authoritative server."},
        {11003, "A non-recoverable error occurred during a database lookup."},
        {11004, "The requested name is valid, but no data of the requested type was found."},
        {10061, "No connection could be made because the target machine actively refused it."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        const char* t = sysErrorText_(r.code);
        EXPECT_STREQ(t, r.want);
        // Stops the case on an empty text, because the next line would index at 0 - 1.
        ASSERT_GT(std::strlen(t), 0u);
        EXPECT_NE(t[std::strlen(t) - 1], '\n');
    }
    // Resolver results reach these texts through the Windows numbers.
    EXPECT_STREQ(sysErrorText_(static_cast<int>(win::eaiToWsaError(EAI_NONAME))), "No such host is known.");
}

TEST(SysErrorText, CodeWithoutTextKeepsThePreviousText) {
    const char* first = sysErrorText_(11001);
    const char* again = sysErrorText_(999999);
    EXPECT_EQ(first, again);
    EXPECT_STREQ(again, "No such host is known.");
}

// Each thread has its own buffer: a text another thread asks for meanwhile never
// changes the one a thread holds.
TEST(SysErrorText, ThreadsKeepTheirOwnText) {
    const char* mine = sysErrorText_(11001);
    std::string other;
    std::thread t([&] {
        EXPECT_STREQ(sysErrorText_(999999), "");
        // Copied into a string because the loop below overwrites this thread's buffer.
        other = sysErrorText_(10061);
        for (int i = 0; i < 1000; ++i)
            (void)sysErrorText_(i % 2 == 0 ? 11002 : 11003);
    });
    t.join();
    EXPECT_EQ(other, "No connection could be made because the target machine actively refused it.");
    EXPECT_STREQ(mine, "No such host is known.");
    // Compares pointers, not words: the unlisted code returns this thread's own buffer.
    EXPECT_EQ(sysErrorText_(999999), mine);
}

} // namespace
