/*
 * Checks that the last error is kept per thread and read alike by the Win32 and Winsock getters,
 * and that errno values and resolver codes become the Windows numbers.
 */
#include "win/lasterror.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <netdb.h>
#include <thread>

namespace {

TEST(LastError, IsPerThread) {
    win::SetLastError(5);
    win::DWORD other = 99;
    // The join comes before the checks, so other is written by then; 99 would show a call that
    // never ran.
    std::thread([&] { other = win::GetLastError(); }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(win::GetLastError(), 5u);
    EXPECT_EQ(win::WSAGetLastError(), 5);
}

TEST(LastError, ErrnoMaps) {
    struct Row { int err; win::DWORD file; win::DWORD sock; };
    // One errno has two answers: EWOULDBLOCK is 232 for files but 10035 for sockets.
    const Row rows[] = {
        {ENOENT, 2, 10022}, {ENOTDIR, 3, 10022}, {EMFILE, 4, 10024}, {EACCES, 5, 10013},
        {EINTR, 31, 10004}, {EWOULDBLOCK, 232, 10035}, {EINPROGRESS, 31, 10036},
        {ETIMEDOUT, 1460, 10060}, {ECONNREFUSED, 31, 10061}, {EHOSTUNREACH, 31, 10065},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.err);
        EXPECT_EQ(win::errnoToWinError(r.err), r.file);
        EXPECT_EQ(win::errnoToWsaError(r.err), r.sock);
    }
}

TEST(LastError, ResolverMaps) {
    EXPECT_EQ(win::eaiToWsaError(EAI_NONAME), 11001u);
    EXPECT_EQ(win::eaiToWsaError(EAI_AGAIN), 11002u);
    EXPECT_EQ(win::eaiToWsaError(EAI_FAIL), 11003u);
    EXPECT_EQ(win::eaiToWsaError(EAI_NODATA), 11004u);
}

} // namespace
