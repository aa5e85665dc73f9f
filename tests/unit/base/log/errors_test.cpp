/*
 * Checks the texts made from error numbers by setting the state they depend on and comparing the
 * result in full. zr_errtext takes no argument: it reads zrerrno, and for some numbers also
 * qevMasterDown or the Windows last error, so these are set before each call. zr_perror prints the
 * same text after a prefix to standard error, which captureStderr collects. winErrText_ is handed
 * its code as an argument instead.
 */
#include "base/log/errors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "win/lasterror.h"

namespace {

// The last two inputs matter to a few numbers only: 7 appends the text of lastError, so 10061 adds
// "Connection refused", while 24 ignores the same code, and masterDown changes 5 but not 12.
struct ErrTextCase { int err; uint32_t lastError; int masterDown; const char* want; };

TEST(ErrText, TextForEachNumber) {
    const ErrTextCase cases[] = {
        {140, 0, 0, "Error 140"},
        {-1, 0, 0, "Error -1"},
        {10023, 0, 0, "Error 10023"},
        {65, 0, 0, "Error 65"},
        {0, 0, 0, "Error 0"},
        {7, 10061, 0, "A socket operation has failed: Connection refused"},
        {2, 10060, 0, "Failed in sending/receiving a message: Connection timed out"},
        {99, 2, 0, "A registry system call failed: error 2: The system cannot find the file specified."},
        {24, 10061, 0, "Unable to open file zor.conf"},
        {5, 0, 0, "QEV is down; try later"},
        {5, 0, 1, "Master QEV is down; try later"},
        {12, 0, 1, "Communication time out"},
        {69, 0, 0, "File operation failed: "},
        {136, 0, 0, ""},
        {139, 0, 0, "No space left on device."},
        {107, 0, 0, "The ZOR file server cannot accept any new connections because there are no more CALs. "
                    "We suggest that you license Windows NT Server on a \"per seat\" basis, instead of \"per server\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        zrerrno = c.err;
        qevMasterDown = c.masterDown;
        win::SetLastError(c.lastError);
        EXPECT_STREQ(zr_errtext(), c.want);
    }
}

TEST(ErrText, TableRowsAreTheTable) {
    EXPECT_STREQ(zr_errmsg[1], "XDR operation error");
    EXPECT_STREQ(zr_errmsg[124], "VAK_DISABLE_UNRESOLVABLE_HOST is configured, master will ingore unresolvable host.");
    EXPECT_EQ(zr_errmsg[112], nullptr);
    int filled = 0;
    // A number without a text has a null row, as 112 does, so the loop adds 1 for each filled row
    // and a text added or removed changes the total.
    for (int i = 0; i < zrErrMsgCount; ++i)
        filled += zr_errmsg[i] != nullptr;
    EXPECT_EQ(filled, 136);
}

std::string captureStderr(void (*fn)(const char*), const char* arg) {
    testing::internal::CaptureStderr();
    fn(arg);
    // Text still held in the stdio buffer would be missing from the capture.
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

TEST(ErrText, PerrorPrintsPrefixAndText) {
    zrerrno = 136;
    EXPECT_EQ(captureStderr(zr_perror, "x"), "x: \n");
    zrerrno = 17;
    EXPECT_EQ(captureStderr(zr_perror, "qevlock"), "qevlock: Host already locked\n");
    // A null prefix drops the colon too, whereas an empty error text, as for 136, keeps both
    // prefix and colon.
    EXPECT_EQ(captureStderr(zr_perror, nullptr), "Host already locked\n");
}

TEST(WinErrText, WinsockAndSystemCodes) {
    EXPECT_STREQ(winErrText_(10047), "winsock error 10047");
    EXPECT_STREQ(winErrText_(10080), "winsock error 10080");
    EXPECT_STREQ(winErrText_(10093), "Winsock DLL not initialized");
    EXPECT_STREQ(winErrText_(10035), "Operation would block");
    EXPECT_STREQ(winErrText_(5), "error 5: Access is denied.");
    EXPECT_STREQ(winErrText_(4242), "error 4242");
    // Code 0 has an empty text, never the previous call's.
    EXPECT_STREQ(winErrText_(0), "");
}

TEST(WinErrText, LongestSystemTextIsWhole) {
    // 995 has the longest system text below 10000: it fits the 128-byte buffer whole.
    EXPECT_STREQ(winErrText_(995), "error 995: The I/O operation has been aborted because of either a thread "
                                   "exit or an application request.");
    // From 10000 on, a code with a system text still reads as a Winsock code.
    EXPECT_STREQ(winErrText_(11002), "winsock error 11002");
}

} // namespace
