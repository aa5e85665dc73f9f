/*
 * Checks the functions that turn error numbers, states and bit masks into text, along with the
 * host name comparison and the port parser. The tests run tables of inputs and expected results,
 * with a trace that identifies the failing row. The numbers just outside each range are included,
 * since the functions answer them with a fallback text instead of failing. pux_perror takes its
 * number from pux_errno, which must therefore be set before the call.
 */
#include "grid/support/core/errtext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "grid/support/core/libcore.h"

namespace {

TEST(PuxStrerror, TextOfEachNumber)
{
    struct Row { int number; const char* want; };
    const Row rows[] = {
        {0, ""},
        {1, "Bad arguments for APIs"},
        {27, "Operation timed out"},
        {58, "No execution user defined "},
        {111, "Invalid consumer name.The consumer name cannot exceed 40 characters and  must be a valid "
              "character string.Invalid characters are: \"<>&?|*:/"},
        {118, "The result of the API call is not ready becuase it is in a chunk"},
        {143, "Consumer Administrator does not have permission to update borrowing policy of root consumer"},
        {144, "Unknown VAK error"},
        {-1, "Unknown VAK error"},
        {500, "Unknown VAK error"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.number);
        EXPECT_STREQ(pux_strerror(r.number), r.want);
    }
    // Every number of the table has a text of its own.
    for (int i = 1; i < puxErrTextCount; ++i) {
        // Number 0 is left out because its text is empty; it still serves as the neighbour that 1
        // is compared with.
        SCOPED_TRACE(i);
        EXPECT_GT(std::strlen(pux_strerror(i)), 0u);
        EXPECT_STRNE(pux_strerror(i), "Unknown VAK error");
        EXPECT_STRNE(pux_strerror(i), pux_strerror(i - 1));
    }
}

TEST(PuxPerror, PrefixAndTextOnStandardError)
{
    struct Row { const char* prefix; int err; const char* want; };
    // A number without a text is printed here with its value, unlike pux_strerror, which gives one
    // fixed text for 144, -1 and 500 alike. A null or empty prefix drops the colon and space as
    // well.
    const Row rows[] = {
        {"x", 27, "x: Operation timed out.\n"},
        {"x", 500, "x: Unknown PUX error 500.\n"},
        {"x", -1, "x: Unknown PUX error -1.\n"},
        {"x", 144, "x: Unknown PUX error 144.\n"},
        {"x", 0, "x: .\n"},
        {nullptr, 27, "Operation timed out.\n"},
        {"", 2, "Cannot allocate memory.\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.want);
        pux_errno = r.err;
        // Capturing has to begin before the call; fetching the text ends it, so each row sees just
        // its own output.
        testing::internal::CaptureStderr();
        const int rc = pux_perror(r.prefix);
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, r.want);
        // The result is that of the last write: the text line.
        const std::string prefixPart = r.prefix != nullptr && r.prefix[0] != '\0' ? std::string(r.prefix) + ": " : "";
        // For prefix x and error 27 the output has 24 characters, 3 of them the prefix part, so
        // the result must be 21.
        EXPECT_EQ(rc, static_cast<int>(out.size() - prefixPart.size()));
    }
}

TEST(PuxNameTables, NamesAndTheirOutOfRangeTexts)
{
    struct Row { const char* what; const char* got; const char* want; };
    // The calls run while the table is being built and the pointers are compared later, so a
    // result must stay valid through the calls that follow it.
    const Row rows[] = {
        {"rlimit 0", pux_strrlimit(0), "PUX_RLIMIT_CPU"},
        {"rlimit 7", pux_strrlimit(7), "PUX_RLIMIT_AS"},
        {"rlimit 8", pux_strrlimit(8), "unknown limit"},
        {"rlimit -1", pux_strrlimit(-1), "unknown limit"},
        {"container 0", pux_strcontainerstate(0), "NULL"},
        {"container 6", pux_strcontainerstate(6), "ZOMBIE"},
        {"container 7", pux_strcontainerstate(7), "unknown state"},
        {"host 0", pux_strhoststatus(0), "OK"},
        {"host 4", pux_strhoststatus(4), "INACTIVE"},
        {"host 5", pux_strhoststatus(5), "UNKNOWN"},
        {"host 6", pux_strhoststatus(6), "UNKNOWN"},
        {"host -1", pux_strhoststatus(-1), "UNKNOWN"},
        {"fail 0", pux_strfailreason(0), "None"},
        {"fail 8", pux_strfailreason(8), "Terminated by SIGKILL"},
        {"fail 21", pux_strfailreason(21), "Failed to set container priority"},
        {"fail 22", pux_strfailreason(22), "UNKNOWN REASON"},
        {"fail -1", pux_strfailreason(-1), "UNKNOWN REASON"},
        {"state4 2", pux_strstate4(2), "RESTORING"},
        {"state4 3", pux_strstate4(3), "CLEANUP"},
        {"state4 4", pux_strstate4(4), "unknown state"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_STREQ(r.got, r.want);
    }
}

TEST(PuxRlimitIndex, ExactNamesOnly)
{
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        // Round trip: the name of each index 0 to 7 must lead back to that index.
        EXPECT_EQ(pux_rlimitindex(pux_strrlimit(i)), i);
    }
    // A difference in case or a missing last letter gives -1, so the look-up neither folds case
    // nor accepts a prefix.
    EXPECT_EQ(pux_rlimitindex("pux_rlimit_as"), -1);
    EXPECT_EQ(pux_rlimitindex("PUX_RLIMIT_A"), -1);
    EXPECT_EQ(pux_rlimitindex(""), -1);
    EXPECT_EQ(pux_rlimitindex(nullptr), -1);
}

TEST(PuxStrclosereasons, TextsInTableOrderJoined)
{
    struct Row { uint32_t mask; const char* want; };
    // 0x11 sets bits 0 and 4 and gives two texts joined by a semicolon and a space. 0x8009 is
    // 0x8000, 0x8 and 0x1; the 0x8 has no text and leaves no empty place between separators.
    const Row rows[] = {
        {0, "None"},
        {0x8, "None"},  // no row names the bit
        {0x11, "Qev is unavailable; Host is locked by cluster administrator"},
        {0xC0000000, "Host is being removed from the cluster; Host is being restarted"},
        {0x100, "Host is busy due to load and workload was not reclaimed "},
        {0x8009, "Qev is unavailable; Host is closed due to authentication failed. Check puxkd and wex log for details"},
        // Table order, not bit order: 0x80000000 comes before 0x2000.
        {0x80002000, "Host is being removed from the cluster; Closed by harvesting agent due to CPU utilization above threshold"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mask);
        EXPECT_STREQ(pux_strclosereasons(r.mask), r.want);
    }
    // Every row at once: 17 texts and 16 separators.
    const std::string all = pux_strclosereasons(0xFFFFFFFF);
    // Searching backwards from position 0 can match just at the start, so this tests the beginning
    // of the string.
    EXPECT_EQ(all.rfind("Qev is unavailable; Wex is unavailable; ", 0), 0u);
    EXPECT_NE(all.find("; Host is closed due to authentication failed. Check puxkd and wex log for details"),
              std::string::npos);
    size_t seps = 0;
    // Each search resumes one character past the last hit, so a separator is counted once. A text
    // containing the separator itself would push the count above 16.
    for (size_t at = all.find("; "); at != std::string::npos; at = all.find("; ", at + 1))
        ++seps;
    EXPECT_EQ(seps, 16u);
}

TEST(EqualShortHostName, SameHostUpToADomain)
{
    struct Row { const char* a; const char* b; int want; };
    // Names match when, ignoring case, they are equal or one is the start of the other and the
    // longer goes on with a dot. So hosta fails against hostab, where a letter follows, and
    // hosta.x fails against hosta.y, where the domains differ. Empty and null names match nothing
    // here.
    const Row rows[] = {
        {"Node7.example", "node7", 1},
        {"node7", "Node7.example", 1},
        {"Node7.example", "node71", 0},
        {"a", "A.b", 1},
        {"node7.example", "NODE7.example.org", 1},
        {"hosta", "hostab", 0},
        {"hosta.x", "hosta.y", 0},
        {"node7", "node7", 1},
        {"", "", 0},
        {"node7", "", 0},
        {nullptr, "node7", 0},
        {"node7", nullptr, 0},
    };
    for (const auto& r : rows) {
        // Null names are replaced for the trace, as building a std::string from a null pointer is
        // undefined.
        SCOPED_TRACE(std::string(r.a ? r.a : "(null)") + " / " + (r.b ? r.b : "(null)"));
        EXPECT_EQ(equalShortHostName(r.a, r.b), r.want);
    }
}

TEST(PortFromAddress, PortAfterTheColonByKind)
{
    struct Row { const char* address; int kind; int fallback; int want; };
    // Kind 0 gives the port itself and kind 1 the port plus 3: 787 becomes 790, and the fallback
    // 6881 becomes 6884. Other kinds give -1. The fallback applies when there is no colon or no
    // address; a colon without digits counts as port 0, so abc with kind 1 gives 3 and not 12.
    // Parsing starts after the first colon and stops at the first character that is no digit, so
    // a:1:2 gives 1.
    const Row rows[] = {
        {"master1:787", 1, 0, 790},
        {"master1:787", 0, 0, 787},
        {"master1", 0, 6881, 6881},
        {"master1", 1, 6881, 6884},
        {"master1:787", 2, 0, -1},
        {"master1:787", -1, 0, -1},
        {"master1: +42x", 0, 0, 42},
        {"master1:-5", 0, 0, -5},
        {"master1:", 0, 9, 0},
        {"master1:abc", 1, 9, 3},
        {"a:1:2", 0, 0, 1},
        {"master1:99999999999999999999", 1, 0, 2147483647},  // held to the int range
        {nullptr, 0, 7, 7},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.address ? r.address : "(null)") + " kind " + std::to_string(r.kind));
        EXPECT_EQ(portFromAddress(r.address, r.kind, r.fallback), r.want);
    }
    // Only the first 63 characters after the colon count.
    const std::string longPort = "h:" + std::string(62, '0') + "12";
    // The 62 zeros and the 1 fill the 63 characters; the 2 is the 64th and is dropped, giving 1
    // instead of 12.
    EXPECT_EQ(portFromAddress(longPort.c_str(), 0, 0), 1);
}

} // namespace
