// Resource-usage records: text form, addition, conversions and the flat form.
#include "nt/rusage.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "base/log/errors.h"

namespace {

// Prints into memory and also checks that the return value is the number of characters written.
std::string printed(const zrRusage& ru)
{
    char* text = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&text, &len);
    int n = printZrRusage(f, &ru);
    // The stream must be closed before text and len are read, since only a flush or close brings
    // them up to date. The buffer then belongs to the caller and is freed below.
    std::fclose(f);
    std::string s(text, len);
    std::free(text);
    EXPECT_EQ(n, static_cast<int>(s.size()));
    return s;
}

TEST(ZrRusage, FreshRecordTextAndScanBack)
{
    zrRusage ru;
    initZrRusage(&ru);
    // A fresh record has -1 in all 19 places. The first two are printed with six decimals, the
    // other 17 as whole numbers.
    std::string want = " -1.000000 -1.000000";
    for (int i = 0; i < 17; ++i)
        want += " -1";
    EXPECT_EQ(printed(ru), want);

    for (int i = 0; i < zrRusageCount; ++i)
        ru.val[i] = i * 10 + 0.25;
    std::string text = printed(ru);
    // Entry 0 is 0 * 10 + 0.25 and entry 1 is 1 * 10 + 0.25. The twentieth character is the blank
    // before entry 2.
    EXPECT_EQ(text.substr(0, 20), " 0.250000 10.250000 ");
    zrRusage back;
    int used = -1;
    EXPECT_EQ(scanZrRusage((text + " tail").c_str(), &back, &used), 19);
    // `used` stops right after the last number, so a caller can go on reading at " tail".
    EXPECT_EQ(used, static_cast<int>(text.size()));
    EXPECT_DOUBLE_EQ(back.val[0], 0.25);
    EXPECT_DOUBLE_EQ(back.val[18], 180.0);  // whole numbers in the text

    std::string eighteen;
    for (int i = 0; i < 18; ++i)
        eighteen += " 1";
    // The result counts the values found, but `used` stays 0 unless all 19 are there, so an
    // incomplete record does not move the caller on.
    EXPECT_EQ(scanZrRusage(eighteen.c_str(), &back, &used), 18);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(scanZrRusage("", &back, &used), 0);
}

TEST(ZrRusage, AdditionKeepsKnownValues)
{
    zrRusage a, b;
    initZrRusage(&a);
    initZrRusage(&b);
    a.val[0] = 1.0; b.val[0] = 2.5;   // both known: sum
    a.val[1] = 3.0;                   // one unknown: the known one
    b.val[2] = 4.0;
    // Zero is a known value and must not be mistaken for the -1 that marks an unknown one.
    a.val[3] = 0.0; b.val[3] = 0.0;
    addZrRusage(&a, &b);
    EXPECT_DOUBLE_EQ(a.val[0], 3.5);
    // Plain addition would give 3 + -1 = 2 here.
    EXPECT_DOUBLE_EQ(a.val[1], 3.0);
    EXPECT_DOUBLE_EQ(a.val[2], 4.0);
    EXPECT_DOUBLE_EQ(a.val[3], 0.0);
    EXPECT_DOUBLE_EQ(a.val[4], -1.0);  // both unknown stays unknown
}

TEST(ZrRusage, PosixConversions)
{
    zr::rusage pr;
    initRusage(&pr);
    EXPECT_EQ(pr.ru_utime.tv_usec, -1);
    EXPECT_EQ(pr.ru_nivcsw, -1);
    // Seconds and microseconds become one number: 2 + 500000 / 1000000 = 2.5, and 1 + 250 /
    // 1000000 = 1.00025 below.
    pr.ru_utime = {2, 500000};
    pr.ru_stime = {1, 250};
    pr.ru_maxrss = 1000;
    pr.ru_idrss = 5;
    pr.ru_oublock = 11;
    pr.ru_msgsnd = 13;
    pr.ru_nivcsw = 17;
    zrRusage ru;
    zrRusageFromRusage(&pr, &ru);
    EXPECT_DOUBLE_EQ(ru.val[ZRU_UTIME], 2.5);
    EXPECT_DOUBLE_EQ(ru.val[ZRU_STIME], 1.00025);
    EXPECT_DOUBLE_EQ(ru.val[ZRU_MAXRSS], 1000);
    EXPECT_DOUBLE_EQ(ru.val[ZRU_IDRSS], 5);
    EXPECT_DOUBLE_EQ(ru.val[ZRU_OUBLOCK], 11);
    EXPECT_DOUBLE_EQ(ru.val[ZRU_MSGSND], 13);
    EXPECT_DOUBLE_EQ(ru.val[ZRU_NIVCSW], 17);
    // Entries that were given no value above must still read as unknown.
    for (int i : {4, 12, 18})
        EXPECT_DOUBLE_EQ(ru.val[i], -1.0);

    // Values beyond a signed 32-bit integer are held at 2147483647 instead of wrapping. -1 passes
    // through as unknown, and 7.9 loses its fraction.
    ru.val[ZRU_UTIME] = 3e9;
    ru.val[ZRU_MAXRSS] = 5e12;
    ru.val[ZRU_IDRSS] = -1.0;
    ru.val[ZRU_MINFLT] = 7.9;
    zr::rusage out;
    zrRusageToRusage(&ru, &out);
    EXPECT_EQ(out.ru_utime.tv_sec, 2147483647);
    EXPECT_EQ(out.ru_stime.tv_sec, 1);
    // The time has been through a double, so this also shows that no microsecond is lost on the
    // way back.
    EXPECT_EQ(out.ru_stime.tv_usec, 250);
    EXPECT_EQ(out.ru_maxrss, 2147483647);
    EXPECT_EQ(out.ru_idrss, -1);
    EXPECT_EQ(out.ru_minflt, 7);
}

TEST(JRusage, FlatFormSizeBytesAndRoundTrip)
{
    int32_t groups[] = {4242};
    jRusage one{10, 20, 30, 40, 0, nullptr, 1, groups, 5};
    // Seven fixed numbers of 4 bytes make 28, and the one group id adds 4.
    EXPECT_EQ(jRusageFlatSize_(&one), 32);
    unsigned char buf[64];
    // The fill makes a write past the 32 bytes visible: buf[32] must still be 0xAA.
    std::memset(buf, 0xAA, sizeof buf);
    ASSERT_EQ(setJRusageToBuf(&one, reinterpret_cast<char*>(buf), 32), 0);
    // Each number is stored with its lowest byte first, so 4242, which is 0x1092, appears as 0x92,
    // 0x10, 0, 0.
    const unsigned char want[32] = {10, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0, 40, 0, 0, 0,
                                    0, 0, 0, 0, 1, 0, 0, 0, 0x92, 0x10, 0, 0, 5, 0, 0, 0};
    EXPECT_EQ(std::memcmp(buf, want, 32), 0);
    EXPECT_EQ(buf[32], 0xAA);
    jRusage back;
    ASSERT_EQ(setBufToJRusage(reinterpret_cast<char*>(buf), 32, &back), 0);
    // A count of zero gives a null array, so only pgid has to be freed here. Arrays made by
    // setBufToJRusage belong to the caller.
    EXPECT_EQ(back.pidInfo, nullptr);
    ASSERT_NE(back.pgid, nullptr);
    EXPECT_EQ(back.pgid[0], 4242);
    std::free(back.pgid);

    pidInfo procs[] = {{100, 7, 100, 9}, {-5, 7, 2147483647, 9}, {300, 0, -2, 0}};
    int32_t pg[] = {100, -1};
    jRusage full{-1, 2147483647, 0, 123456, 3, procs, 2, pg, 77};
    const int size = jRusageFlatSize_(&full);
    // Each process takes 8 bytes, its pid and its pgid, and each group id 4: 28 + 3 * 8 + 2 * 4 =
    // 60.
    EXPECT_EQ(size, 28 + 24 + 8);
    std::vector<char> flat(static_cast<size_t>(size));
    EXPECT_EQ(setJRusageToBuf(&full, flat.data(), size - 1), -1);  // does not fit
    ASSERT_EQ(setJRusageToBuf(&full, flat.data(), size), 0);
    jRusage r;
    ASSERT_EQ(setBufToJRusage(flat.data(), size, &r), 0);
    EXPECT_EQ(r.mem, -1);
    EXPECT_EQ(r.swap, 2147483647);
    EXPECT_EQ(r.utime, 0);
    EXPECT_EQ(r.stime, 123456);
    ASSERT_EQ(r.npids, 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.pidInfo[i].pid, procs[i].pid);
        EXPECT_EQ(r.pidInfo[i].pgid, procs[i].pgid);
        EXPECT_EQ(r.pidInfo[i].ppid, 0);   // not carried
        EXPECT_EQ(r.pidInfo[i].jobid, 0);
    }
    ASSERT_EQ(r.npgids, 2);
    EXPECT_EQ(r.pgid[0], 100);
    EXPECT_EQ(r.pgid[1], -1);
    EXPECT_EQ(r.nthreads, 77);
    std::free(r.pidInfo);
    std::free(r.pgid);
}

TEST(JRusage, PeerCountsAreCheckedAgainstTheBuffer)
{
    auto word = [](std::vector<unsigned char>& b, int32_t v) {
        // Shifting the unsigned value gives well-defined bytes for negative counts too: -1 becomes
        // four bytes of 0xff.
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<unsigned char>(static_cast<uint32_t>(v) >> (8 * i)));
    };
    struct row {
        const char* name;
        int32_t npids;
        int32_t npgids;
        int extraBytes;  // beyond the record's own size
        int want;
    };
    // The buffer holds one process and one group id in each row, so the other counts claim more
    // than is there or are negative. 0x7fffffff ids of 4 bytes would also overflow a 32-bit
    // product, so the check must not depend on one.
    const row rows[] = {
        {"exact", 1, 1, 0, 0},
        {"npids beyond the buffer", 1000000, 1, 0, -1},
        {"negative npids", -1, 1, 0, -1},
        {"npgids beyond the buffer", 1, 0x7fffffff, 0, -1},
        {"negative npgids", 1, -3, 0, -1},
        {"short by one byte", 1, 1, -1, -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<unsigned char> b;
        for (int i = 0; i < 4; ++i)
            word(b, 1);
        word(b, r.npids);
        word(b, 11);  // pid
        word(b, 12);  // pgid
        word(b, r.npgids);
        word(b, 13);  // group id
        word(b, 14);  // nthreads
        // Ten words make 40 bytes, the same as 28 + 8 + 4. The last row announces 39 while the
        // vector still holds 40.
        int size = static_cast<int>(b.size()) + r.extraBytes;
        jRusage out{};
        zrerrno = 0;
        EXPECT_EQ(setBufToJRusage(reinterpret_cast<char*>(b.data()), size, &out), r.want);
        if (r.want == 0) {
            EXPECT_EQ(out.nthreads, 14);
            std::free(out.pidInfo);
            std::free(out.pgid);
        } else {
            EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
            // This matters most where npids is good and npgids is not: a failed call must not hand
            // back a process array that nobody would free.
            EXPECT_EQ(out.pidInfo, nullptr);
        }
    }
}

} // namespace
