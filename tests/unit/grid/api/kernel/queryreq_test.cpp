// Host, client and allocation queries against the fake kernel: what the kernel
// received, the decoded outputs, status and decode failures leaving the
// outputs alone, and events met before the host reply.
#include "grid/api/kernel/queryreq.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "grid/api/kernel/reqpattern.h"
#include "tests/unit/grid/api/kernel/reqfake.h"

namespace {

using kdtest::jsonField;

TEST(KernelQueries, ClientsNullNameEmptyListAndErrorStatus)
{
    reqtest::Kernel k;
    // The replies listed for opcode 49 are used up in order, one for each query below: the two
    // clients from the handler, then a body with a count of 0, then status 40.
    ASSERT_TRUE(k.open(R"("clients": [["VAK_SERVICE_CONTROLLER", "u", "kda:7002"], ["b", "", ""]])",
                       R"({"49": [{"handler": true}, {"handler": true, "body": {"ints": [0]}}, {"status": 40}]})"));
    clientInfo* out = nullptr;
    ASSERT_EQ(pux_queryclients(k.h, nullptr, &out), 2);
    EXPECT_STREQ(out[0].text1, "VAK_SERVICE_CONTROLLER");
    EXPECT_STREQ(out[0].text3, "kda:7002");
    EXPECT_STREQ(out[1].text1, "b");
    // The function takes the address of the pointer so that it can reset it, which the next line
    // relies on.
    pux_freeclients(&out, 2);
    EXPECT_EQ(out, nullptr);

    // The address of this record is a recognisable value that is not null. It separates an output
    // that was set to null from one that was left alone.
    clientInfo sentinel{};
    out = &sentinel;
    EXPECT_EQ(pux_queryclients(k.h, "VAK_SERVICE_CONTROLLER", &out), 0);
    // An empty result is a success and overwrites the output with null, while the failing query
    // below must leave the sentinel in place.
    EXPECT_EQ(out, nullptr);

    out = &sentinel;
    pux_errno = 0;
    EXPECT_EQ(pux_queryclients(k.h, "x", &out), -1);
    EXPECT_EQ(pux_errno, 40);
    EXPECT_EQ(out, &sentinel);

    const auto reqs = k.fake.waitRequests(3, 49);
    ASSERT_EQ(reqs.size(), 3u);
    // A null name travels as an empty text.
    EXPECT_EQ(jsonField(reqs[0], "name"), "");
    EXPECT_EQ(jsonField(reqs[1], "name"), "VAK_SERVICE_CONTROLLER");
    EXPECT_TRUE(k.fake.allRequestsWellFormed());

    EXPECT_EQ(pux_queryclients(k.h, "x", nullptr), -1);
    EXPECT_EQ(pux_errno, 1);
}

TEST(KernelQueries, HostInfoSendsSelectionAndNamesAndDecodesRows)
{
    reqtest::Kernel k;
    // Each value is a pair of a type number and the value itself, in the order of host_attrs.
    // Those with 5 are read back through v.i below and those with 13 through v.str.
    ASSERT_TRUE(k.open(R"("host_attrs": ["ncpus", "type"],
        "host_rows": [{"name": "hostA", "number": 1, "values": [[5, 4], [13, "LINUX"]]},
                      {"name": "hostB", "number": 2, "values": [[5, 8], [13, "NT"]]}])"));
    // The query carries no count, so the null at the end marks how many names there are.
    char* names[] = {const_cast<char*>("ncpus"), const_cast<char*>("type"), nullptr};
    const puxHostQuery q{"select[ok]", names};
    hostInfoRow* rows = nullptr;
    char** attrs = nullptr;
    ASSERT_EQ(pux_queryhostinfo(k.h, &q, &rows, &attrs), 2);
    EXPECT_STREQ(attrs[0], "ncpus");
    EXPECT_STREQ(attrs[1], "type");
    EXPECT_EQ(attrs[2], nullptr);
    EXPECT_STREQ(rows[1].hostName, "hostB");
    EXPECT_EQ(rows[1].number, 2);
    EXPECT_EQ(rows[1].values[0].v.i, 8);
    EXPECT_STREQ(rows[1].values[1].v.str, "NT");
    pux_freehostinfo(rows, 2, attrs);

    const auto reqs = k.fake.waitRequests(1, 35);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(jsonField(reqs[0], "selection"), "select[ok]");
    // The terminating null is not sent; the list holds just the two names.
    EXPECT_EQ(jsonField(reqs[0], "names"), R"(["ncpus", "type"])");
}

TEST(KernelQueries, GetHostInfoQueuesAnEventMetBeforeTheReply)
{
    reqtest::Kernel k;
    // The event is sent ahead of the reply on the same connection. The query has to read past it
    // to find its rows and may not drop it, since takeEvents must still find it afterwards.
    ASSERT_TRUE(k.open(R"("host_attrs": [], "host_rows": [{"name": "hostA", "number": 3}])",
                       R"({"35": [{"handler": true, "events": [{"op": 51, "body":
                           {"container": {"id": "7", "state": 4}}}]}]})"));
    const puxHostQuery q{"", nullptr};
    hostInfoRow* rows = nullptr;
    char** attrs = nullptr;
    ASSERT_EQ(getHostInfo(k.h, &q, &rows, &attrs), 1);
    EXPECT_STREQ(rows[0].hostName, "hostA");
    EXPECT_EQ(rows[0].number, 3);
    // With no attribute names the output is null rather than an empty list, and pux_freehostinfo
    // accepts it in that form.
    EXPECT_EQ(attrs, nullptr);
    pux_freehostinfo(rows, 1, attrs);
    EXPECT_EQ(k.takeEvents(), std::vector<int>{puxEvContainer});
    const auto reqs = k.fake.waitRequests(1, 35);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(jsonField(reqs[0], "names"), "[]");
}

// Recovery's host query against a kernel that answers with events (the first
// after 0.1 s, then one every 0.5 s) and never with the reply: the query has
// one deadline, the read time-out of 1 s from the send, and ends with 27 about
// then, the events met before it queued. Were each read given a deadline of
// its own, the query would wait as long as the events go on (here 30 s); a
// guard of 6 s stops the kernel then, which ends the query, so the test
// cannot hang.
TEST(KernelQueries, GetHostInfoEndsAtItsDeadlineWhileEventsKeepComing)
{
    reqtest::Kernel k;
    std::string events;
    for (int i = 0; i < 60; ++i)
        events += std::string(i ? ", " : "") + R"({"op": 51, "delay": )" + (i ? "0.5" : "0.1") +
                  R"(, "body": {"container": {"id": "c)" + std::to_string(i) + R"(", "state": 1}}})";
    // The 60 events span 0.1 + 59 * 0.5 = 29.6 s, far beyond both the time-out and the guard.
    ASSERT_TRUE(k.open("", R"({"35": [{"events": [)" + events + R"(], "no_reply": true}]})"));
    const puxHostQuery q{"", nullptr};
    hostInfoRow* rows = nullptr;
    char** attrs = nullptr;
    int rc = 0;
    int err = 0;
    const auto t0 = std::chrono::steady_clock::now();
    // The query runs on its own thread so that this one can keep the guard. The error number is
    // copied there right after the call, which gives the right value even if it is kept per
    // thread. The locals are captured by reference and may be read only after the wait below.
    std::future<void> query = std::async(std::launch::async, [&] {
        rc = getHostInfo(k.h, &q, &rows, &attrs);
        err = pux_errno;
    });
    // With launch::async the task is never deferred, so the result is either ready or timed out.
    const bool ended = query.wait_for(std::chrono::seconds(6)) == std::future_status::ready;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The kernel has to be stopped before the unbounded wait, or that wait would last as long as
    // the events do.
    if (!ended)
        k.fake.stop();
    query.wait();
    EXPECT_TRUE(ended) << "the host query was still waiting after 6 s";
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, 27);
    // The lower bound shows that the query did not give up at the first event after 0.1 s; it
    // stays a little under 1 s to allow for timer tolerance.
    EXPECT_GE(secs, 0.9);
    EXPECT_EQ(rows, nullptr);
    EXPECT_EQ(attrs, nullptr);
    const auto queued = k.takeEvents();
    EXPECT_FALSE(queued.empty());
    // How many events arrive before the deadline depends on timing, about two at 0.1 s and 0.6 s,
    // so only their type is fixed.
    EXPECT_EQ(queued, std::vector<int>(queued.size(), puxEvContainer));
}

TEST(KernelQueries, AllocationListsOfBothFormsResetTheErrorNumber)
{
    reqtest::Kernel k;
    // Only opcode 100 has scripted replies. The plain query in the loop uses the first, and the
    // named query after the loop gets the second with status 17. The extended form sends opcode
    // 217 and does not use them up.
    ASSERT_TRUE(k.open(R"("allocs": [{"text1": "a1", "hosts": [["hostA", 2], ["hostB", 1]], "strings": ["s"]},
                                     {"text1": "a2", "text8": "q", "hosts": [["hostC", 4]]}])",
                       R"({"100": [{"handler": true}, {"handler": true, "status": 17}]})"));
    for (int extended = 0; extended < 2; ++extended) {
        SCOPED_TRACE(extended);
        char* name = nullptr;
        allocInfo* out = nullptr;
        // A stale value is planted so that the 0 expected after the call proves that a successful
        // query resets the error number.
        pux_errno = 55;
        const int n = extended ? pux_queryallocs2(k.h, &name, &out) : pux_queryallocs(k.h, &name, &out);
        ASSERT_EQ(n, 2);
        EXPECT_EQ(pux_errno, 0);
        EXPECT_STREQ(out[0].text1, "a1");
        ASSERT_EQ(out[0].hostCount, 2);
        EXPECT_STREQ(out[0].hosts[1].name, "hostB");
        EXPECT_EQ(out[0].hosts[1].number, 1);
        EXPECT_EQ(out[0].strings.count, 1);
        EXPECT_STREQ(out[1].text8, "q");
        EXPECT_EQ(out[1].hosts[0].number, 4);
        pux_freeallocs(&out, n);
    }
    char name[] = "client-7";
    char* np = name;
    allocInfo marker{};
    allocInfo* out = &marker;
    EXPECT_EQ(pux_queryallocs(k.h, &np, &out), -1);
    EXPECT_EQ(pux_errno, 17);
    // Unlike pux_queryclients, this query sets the output to null when it fails.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(jsonField(k.fake.waitRequests(1, 217)[0], "name"), "");
    // Index 1 is the second request with opcode 100, the one that failed; the first came from the
    // loop.
    EXPECT_EQ(jsonField(k.fake.waitRequests(2, 100)[1], "name"), "client-7");
}

TEST(RequestPattern, ExchangeAndDecodeFailures)
{
    reqtest::Kernel k;
    // A count of two clients with no records behind it, a closed connection,
    // and an opcode no handler knows (error reply 110, status 5).
    ASSERT_TRUE(k.open("", R"({"49": [{"body": {"ints": [2]}}, {"close": true}]})"));
    clientInfo sentinel{};
    clientInfo* out = &sentinel;
    // The reply promises two records but ends after the count, so decoding fails with 3 and no
    // partial list reaches the output.
    EXPECT_EQ(pux_queryclients(k.h, "x", &out), -1);
    EXPECT_EQ(pux_errno, 3);
    EXPECT_EQ(out, &sentinel);

    char* name = nullptr;
    serviceLocList list{};
    // This request meets the closed connection. The last argument makes a failed exchange show up
    // as error number 25.
    EXPECT_EQ(puxRequestOf(k.h, 49, &name, xdr_stringReply, stringXdrSize(name), 50, &list, xdr_serviceLocList,
                           puxReqExchangeIs25),
              -1);
    EXPECT_EQ(pux_errno, 25);
    EXPECT_EQ(list.items, nullptr);
    k.close();

    reqtest::Kernel k2;
    ASSERT_TRUE(k2.open());
    // No encoder and a size of 0 send a request without a body. The reply is not the expected 78
    // but the error reply, and its status becomes the error number.
    EXPECT_EQ(puxRequestOf(k2.h, 77, nullptr, nullptr, 0, 78, nullptr, nullptr), -1);
    EXPECT_EQ(pux_errno, 5);
    const auto reqs = k2.fake.waitRequests(1, 77);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(jsonField(reqs[0], "length"), "0");
}

}  // namespace
