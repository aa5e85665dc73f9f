// Container requests against the fake kernel: the start's argument checks and
// defaults as the kernel received them, the signal's table index, the query's
// id order.
#include "grid/api/kernel/containerreq.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "grid/support/core/signals.h"
#include "tests/unit/grid/api/kernel/reqfake.h"

namespace {

using kdtest::jsonField;

// A start argument the check accepts, with its own containerSpec.
struct StartArg {
    // The spec is owned here through its own member and released by the destructor. A case may
    // therefore set arg.spec to null without leaking it. Pass this type by reference, because a
    // copy would free the same spec twice.
    StartArg()
    {
        spec = newContainerSpec();
        spec->first = strdup("run.sh");
        arg.text1 = const_cast<char*>("alloc-1");
        arg.text2 = const_cast<char*>("alice");
        arg.text3 = const_cast<char*>("");
        arg.spec = spec;
    }
    ~StartArg() { freeContainerSpec(spec); }
    containerSpec* spec;
    startContainerReq arg{};
};

TEST(ContainerRequests, QueryReturnsContainersInIdOrder)
{
    reqtest::Kernel k;
    // The kernel's order is 10, 9, empty. Shorter ids sort first, so 9 comes before 10, although a
    // plain string comparison would put 10 first.
    ASSERT_TRUE(k.open(R"("containers": [{"id": "10", "state": 2}, {"id": "9"}, {"id": ""}])"));
    containerList list{};
    ASSERT_EQ(pux_querycontainers(k.h, &list), 0);
    ASSERT_EQ(list.count, 3);
    EXPECT_STREQ(list.items[0].id, "");
    EXPECT_STREQ(list.items[1].id, "9");
    EXPECT_STREQ(list.items[2].id, "10");
    // The state was scripted for id 10, so finding it at index 2 shows that whole records were
    // moved and not just ids.
    EXPECT_EQ(list.items[2].int2, 2);
    freeContainerInfoArray(&list);
    EXPECT_TRUE(k.fake.allRequestsWellFormed());
}

TEST(ContainerRequests, IdOrderPutsNullFirstThenShorterIds)
{
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // Length decides before content, so 9 sorts below 10. Ids of equal length compare by their
    // characters, which puts 10 above 09.
    const Case cases[] = {
        {nullptr, "", -1}, {"", nullptr, 1}, {nullptr, nullptr, 0}, {"9", "10", -1},
        {"10", "09", 1},   {"ab", "ab", 0},  {"", "0", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " / " + (c.b ? c.b : "(null)"));
        containerInfo x{}, y{};
        x.id = const_cast<char*>(c.a);
        y.id = const_cast<char*>(c.b);
        const int r = compareContainerIds(&x, &y);
        // Reduces the result to -1, 0 or 1, as a comparison function may return any magnitude.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
}

TEST(ContainerRequests, StartChecksItsArgumentBeforeSending)
{
    reqtest::Kernel k;
    ASSERT_TRUE(k.open());
    struct Case {
        const char* name;
        void (*shape)(StartArg&);
        int want;  // 0 sent, else pux_errno with nothing sent
    };
    // A soft limit of -1 passes as unset while -2 is refused. The hard limit is not checked this
    // way: -7 goes through.
    const Case cases[] = {
        {"soft -2", [](StartArg& s) { s.spec->limits[limitCpu].soft = -2; }, 1},
        {"soft -1 (unset)", [](StartArg& s) { s.spec->limits[limitCpu].soft = -1; }, 0},
        {"soft 0, hard -7", [](StartArg& s) { s.spec->limits[limitAs] = {0, -7}; }, 0},
        {"no second text", [](StartArg& s) { s.arg.text2 = nullptr; }, 1},
        {"empty first text", [](StartArg& s) { s.spec->first[0] = '\0'; }, 1},
        {"no containerSpec", [](StartArg& s) { s.arg.spec = nullptr; }, 1},
    };
    int sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case because the shape function alters the record.
        StartArg s;
        c.shape(s);
        char* id = nullptr;
        pux_errno = 0;
        const int rc = pux_startcontainer(k.h, &s.arg, &id);
        if (c.want == 0) {
            ++sent;
            EXPECT_EQ(rc, 0);
            EXPECT_NE(id, nullptr);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(pux_errno, c.want);
            EXPECT_EQ(id, nullptr);
        }
        free(id);
        // The count runs over the whole table, so it must stay the same after a refused case.
        EXPECT_EQ(k.fake.waitRequests(static_cast<size_t>(sent), 14).size(), static_cast<size_t>(sent));
    }
    const auto reqs = k.fake.requests(14);
    ASSERT_EQ(reqs.size(), 2u);
    // The second request sent is the one with soft 0. It touched only limitAs, the last of the
    // eight places; the other seven keep the -1 that a new spec starts with.
    EXPECT_EQ(jsonField(reqs[1], "softs"), "[-1, -1, -1, -1, -1, -1, -1, 0]");
}

TEST(ContainerRequests, StartDefaultsTheLastIntTo120InRequestAndCallersRecord)
{
    reqtest::Kernel k;
    ASSERT_TRUE(k.open(R"("next_container_id": 40)"));
    struct Case {
        const char* fourth;
        int flags;
        int fourthInt;
        int sent;  // what the kernel receives and the caller's record keeps
    };
    // With a non-empty fourth text, or with flags 1, a value of 0 or below becomes 120: 0 and -3
    // both do, while 7 is kept. With flags 0 and a null or empty text, 0 stays 0.
    const Case cases[] = {
        {"mpi", 0, 0, 120}, {"mpi", 0, 7, 7}, {nullptr, 1, -3, 120}, {nullptr, 0, 0, 0}, {"", 0, 0, 0},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(n));
        StartArg s;
        // Heap memory, like the first text, because freeContainerSpec releases the spec's strings.
        s.spec->fourth = c.fourth ? strdup(c.fourth) : nullptr;
        s.spec->fourthInt = c.fourthInt;
        s.arg.number = c.flags;
        s.arg.lateInt = 5;
        // What the request never carries from the caller's record.
        s.arg.text4 = const_cast<char*>("ignored");
        char token[] = "tok";
        s.arg.token = token;
        s.arg.tokenLength = 3;
        s.arg.v5Int = 9;
        char* id = nullptr;
        ASSERT_EQ(pux_startcontainer(k.h, &s.arg, &id), 0);
        // Ids count up from the scripted 40, and n is raised only further down, so the first start
        // expects 40.
        EXPECT_STREQ(id, std::to_string(40 + n).c_str());
        free(id);
        // The default is also written back into the caller's record, not just into the request.
        EXPECT_EQ(s.spec->fourthInt, c.sent);
        const auto reqs = k.fake.waitRequests(++n, 14);
        ASSERT_EQ(reqs.size(), n);
        const std::string& line = reqs.back();
        EXPECT_EQ(jsonField(line, "fourth_int"), std::to_string(c.sent));
        EXPECT_EQ(jsonField(line, "number"), std::to_string(c.flags));
        EXPECT_EQ(jsonField(line, "late_int"), "5");
        // The caller gave a token of length 3 and a v5Int of 9, yet both reach the kernel as 0.
        EXPECT_EQ(jsonField(line, "token_len"), "0");
        EXPECT_EQ(jsonField(line, "v5_int"), "0");
        EXPECT_EQ(jsonField(line, "texts"), R"(["alloc-1", "alice", ""])");
    }
    EXPECT_TRUE(k.fake.allRequestsWellFormed());
}

TEST(ContainerRequests, SignalSendsTheSignalsTableIndexAndMapsTheStatus)
{
    reqtest::Kernel k;
    // Two scripted answers for request 16: the first signal succeeds, the second gets status 9.
    ASSERT_TRUE(k.open("", R"({"16": [{"handler": true}, {"handler": true, "status": 9}]})"));
    int usr1 = -1;
    // The number of SIGUSR1 differs between platforms, so the entry is found by name, and its
    // index and number are both taken from the table.
    for (int i = 0; i < sigTableSize && usr1 < 0; ++i)
        if (strcmp(sigTable[i].name, "SIGUSR1") == 0)
            usr1 = i;
    ASSERT_GT(usr1, 0);
    signalContainerReq sig{const_cast<char*>("41"), sigTable[usr1].number, 3};
    EXPECT_EQ(pux_signalcontainer(k.h, &sig), 0);
    EXPECT_EQ(pux_signalcontainer(k.h, &sig), -1);
    EXPECT_EQ(pux_errno, 9);
    const auto reqs = k.fake.waitRequests(2, 16);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(jsonField(reqs[0], "id"), "41");
    // The caller passes the signal's number, but the kernel must receive its index in the table.
    EXPECT_EQ(jsonField(reqs[0], "signal"), std::to_string(usr1));
    EXPECT_EQ(jsonField(reqs[0], "extra"), "3");

    // A null id is refused with 1, the same number that the start's argument checks give.
    signalContainerReq noId{nullptr, 12, 0};
    EXPECT_EQ(pux_signalcontainer(k.h, &noId), -1);
    EXPECT_EQ(pux_errno, 1);
}

}  // namespace
