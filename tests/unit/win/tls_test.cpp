/*
 * Checks that a thread-local slot starts out null, keeps a separate value for each thread, and is
 * refused with error 87 once freed.
 */
#include "win/tls.h"

#include <gtest/gtest.h>

#include <thread>

#include "win/lasterror.h"

namespace {

TEST(Tls, SlotsArePerThreadAndFreedSlotsAreRefused)
{
    const win::DWORD slot = win::TlsAlloc();
    ASSERT_NE(slot, win::TLS_OUT_OF_INDEXES);
    int mine = 1;
    EXPECT_EQ(win::TlsGetValue(slot), nullptr);
    EXPECT_EQ(win::GetLastError(), 0u);
    ASSERT_EQ(win::TlsSetValue(slot, &mine), 1);
    // Starts non-null, so a null afterwards must have been read by the other thread.
    void* seen = &mine;
    std::thread([&] { seen = win::TlsGetValue(slot); }).join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(win::TlsGetValue(slot), &mine);
    ASSERT_EQ(win::TlsFree(slot), 1);
    EXPECT_EQ(win::TlsFree(slot), 0);
    EXPECT_EQ(win::GetLastError(), 87u);
    EXPECT_EQ(win::TlsSetValue(slot, &mine), 0);
    EXPECT_EQ(win::TlsGetValue(slot), nullptr);
    EXPECT_EQ(win::GetLastError(), 87u);
}

} // namespace
