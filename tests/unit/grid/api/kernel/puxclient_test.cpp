// Client status and allocation requests against the fake kernel
// (tests/peers/puxkd_reg.py): the bytes the fake received, the results and
// pux_errno.
#include "grid/api/kernel/puxclient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "grid/api/kernel/puxconn.h"
#include "tests/unit/grid/fakekernel.h"
#include "tests/unit/testutil.h"

namespace {

// Drives the request calls over one connection per test and judges each by its return value,
// pux_errno and what the fake logged. A test that needs a connection calls open first, with
// scripted replies keyed by request number and further script members; open starts the fake,
// writes its settings and connects the handle the calls share. TearDown closes that handle, which
// is still null in a test that never opened one.
class ClientRequests : public ::testing::Test {
protected:
    void TearDown() override { pux_close(h); }
    void open(const std::string& replies = "{}", const std::string& extra = "")
    {
        fake.replies = replies;
        fake.extra = extra;
        ASSERT_TRUE(fake.start());
        fake.writeConf();
        h = pux_openconf(nullptr);
        ASSERT_NE(h, nullptr) << pux_errno;
    }
    // Declared before fake, which is built from its path; members are destroyed in reverse order,
    // so the directory outlives the fake.
    testutil::TempDir dir{"cli"};
    kdtest::FakeKernel fake{dir.path()};
    puxHandle* h = nullptr;
};

// Everything comes from the malloc family, so the caller releases the three strings and then the
// record with free.
allocItem* item(int32_t slots)
{
    auto* it = static_cast<allocItem*>(calloc(1, sizeof(allocItem)));
    it->first = slots;
    it->text1 = strdup("");
    it->text2 = strdup("");
    it->text3 = strdup("");
    return it;
}

TEST_F(ClientRequests, AllocationMaximumBecomesTheSlotTotal)
{
    open("{}", R"("alloc_id": "alloc-7")");
    kdtest::FakeKernel& k = fake;

    allocItem* items[] = {item(2), item(3), item(4)};
    char t2[] = "proj";
    struct Case {
        int32_t max;
        int rc;
        int32_t after;  // the maximum left in the caller's record
        int err;
    };
    // The items ask for 2 + 3 + 4 = 9 slots. A maximum of 10 is lowered to 9, 8 is too small and
    // refused with 39, and 9 fits exactly.
    const Case cases[] = {{10, 0, 9, 0}, {8, -1, 8, 39}, {9, 0, 9, 0}};
    // Counts accepted calls only: it ends at 2 for three cases, which shows that the refused one
    // sent nothing.
    size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max);
        // Built anew for each case because the call writes to int2 and text1; the items are shared
        // and stay the test's to free.
        allocSpec2 spec{nullptr, t2, nullptr, nullptr, 0, c.max, kSpecHasItems, 0, 3, items};
        char* id = nullptr;
        EXPECT_EQ(pux_alloc(h, &spec, &id), c.rc);
        EXPECT_EQ(spec.int2, c.after);
        ASSERT_NE(spec.text1, nullptr);  // the empty name, now the caller's
        EXPECT_STREQ(spec.text1, "");
        // The name is filled in on a refusal too, so it is freed outside the branches.
        free(spec.text1);
        if (c.rc == 0) {
            ++sent;
            EXPECT_STREQ(id, "alloc-7");
            auto reqs = k.waitRequests(sent, 8);
            ASSERT_EQ(reqs.size(), sent);
            EXPECT_EQ(kdtest::jsonField(reqs.back(), "max"), std::to_string(c.after));
            EXPECT_EQ(kdtest::jsonField(reqs.back(), "slots"), "[2, 3, 4]");
        } else {
            EXPECT_EQ(pux_errno, c.err);
            EXPECT_EQ(id, nullptr);
        }
        free(id);
    }
    EXPECT_EQ(k.requests(8).size(), sent);
    // No second text: refused.
    allocSpec2 bad{nullptr, nullptr, nullptr, nullptr, 0, 10, 0, 0, 0, nullptr};
    char* id = nullptr;
    EXPECT_EQ(pux_alloc(h, &bad, &id), -1);
    EXPECT_EQ(pux_errno, 1);
    free(bad.text1);
    for (auto* it : items) {
        free(it->text1);
        free(it->text2);
        free(it->text3);
        free(it);
    }
    EXPECT_TRUE(k.allRequestsWellFormed());
}

TEST_F(ClientRequests, NamesDifferingOnlyInCaseAreMerged)
{
    open();
    char a[] = "A", lower[] = "a", b[] = "b", text[] = "alloc-1";
    // The third entry folds into the first, which keeps its spelling and place: 2 + 1 = 3 for "A",
    // while "b" stays at 4.
    nameCount names[] = {{a, 2}, {b, 4}, {lower, 1}};
    msg47 body{text, 3, 0, names, 0, nullptr, 0, nullptr};
    ASSERT_EQ(pux_request47(h, &body), 0) << pux_errno;
    auto reqs = fake.waitRequests(1, 47);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].find(R"("names": [["A", 3], ["b", 4]])"), std::string::npos) << reqs[0];
    // The caller's list is left as it was.
    EXPECT_EQ(body.namesCount, 3);
    EXPECT_EQ(names[2].number, 1);

    msg47 unnamed{nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr};
    EXPECT_EQ(pux_request47(h, &unnamed), -1);
    EXPECT_EQ(pux_errno, 23);
    msg45 unnamed45{nullptr, 0, 0, 0, 0, nullptr};
    EXPECT_EQ(pux_request45(h, &unnamed45), -1);
    EXPECT_EQ(pux_errno, 23);
    // Only 45 is counted, since the log already holds the accepted request 47.
    EXPECT_EQ(fake.requests(45).size(), 0u);
}

TEST_F(ClientRequests, StatusWordsAndFailedExchanges)
{
    open(R"({"22": [{"status": 40}], "10": [{"handler": true, "status": 18}], "45": [{"close": true}],
             "113": [{"body": {"hex": "0000000700000008"}}]})");
    EXPECT_EQ(pux_request22(h), -1);
    EXPECT_EQ(pux_errno, 40);
    // Request 24 has no scripted reply; its success shows that the error status before it left the
    // connection usable.
    EXPECT_EQ(pux_request24(h), 0);
    char* raw = pux_request113(h);
    ASSERT_NE(raw, nullptr);
    // The body comes back as raw big-endian bytes, zeros included, hence memcmp with a length.
    EXPECT_EQ(memcmp(raw, "\0\0\0\x07\0\0\0\x08", 8), 0);
    puxFreeIfSet(raw);
    char idText[] = "a9";
    char* id = idText;
    EXPECT_EQ(pux_request10(h, &id), -1);
    EXPECT_EQ(pux_errno, 18);
    EXPECT_EQ(kdtest::jsonField(fake.waitRequests(1, 10)[0], "id"), "a9");
    // The fake closes the connection: a failed exchange of request 45 is 25.
    char t[] = "x";
    msg45 body{t, 0, 5, 0, 0, nullptr};
    EXPECT_EQ(pux_request45(h, &body), -1);
    EXPECT_EQ(pux_errno, 25);
    EXPECT_EQ(pux_request0(nullptr), nullptr);
    EXPECT_EQ(pux_errno, 1);
    int32_t n = 0;
    EXPECT_EQ(pux_request12(h, nullptr), nullptr);
    EXPECT_EQ(pux_request2(nullptr, &n), nullptr);
}

TEST_F(ClientRequests, ReleaseHelpersClearThePointer)
{
    char* s = strdup("x");
    EXPECT_EQ(pux_freestr(&s), &s);
    EXPECT_EQ(s, nullptr);
    // Releasing an already cleared pointer is allowed and still returns the argument.
    EXPECT_EQ(pux_freestr(&s), &s);
    void* p = malloc(4);
    pux_freeptr(&p);
    EXPECT_EQ(p, nullptr);
    pux_freeptr(nullptr);
    puxFreeIfSet(nullptr);
    puxFree(malloc(1));
}

}  // namespace
