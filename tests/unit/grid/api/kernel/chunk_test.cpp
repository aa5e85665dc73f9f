// Request chunks against the fake kernel: the chunk key and the per-thread
// chunks, queued starts and signals sent as one request 206 and their results,
// and the chunk replies that must fail cleanly (a missing reply, a negative or
// oversized sub-length, a truncated tail).
#include "grid/api/kernel/chunk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "grid/api/kernel/containerreq.h"
#include "tests/unit/grid/api/kernel/reqfake.h"

namespace {

using kdtest::jsonField;

// Queues a container start (ids count up from 100 in the fake) in the thread's chunk.
int queueStart(puxHandle* h)
{
    // The spec stays the caller's and is freed before the chunk is ended, so a queued start must
    // not depend on it afterwards.
    containerSpec* spec = newContainerSpec();
    spec->first = strdup("run.sh");
    startContainerReq arg{};
    arg.text1 = const_cast<char*>("alloc-1");
    arg.text2 = const_cast<char*>("alice");
    arg.spec = spec;
    // Stays null when the call sets no id, which keeps the free below harmless.
    char* id = nullptr;
    const int rc = pux_startcontainer(h, &arg, &id);
    freeContainerSpec(spec);
    free(id);
    return rc;
}

// Returns 0 when the signal was sent directly. While a chunk is open it returns -1 with pux_errno
// 118, which here means queued and not failed.
int queueSignal(puxHandle* h)
{
    signalContainerReq sig{const_cast<char*>("100"), 11, 0};
    return pux_signalcontainer(h, &sig);
}

TEST(RequestChunks, WithoutTheKeyEveryChunkCallGives117AndRequestsGoDirectly)
{
    reqtest::Kernel k;
    ASSERT_TRUE(k.open());
    // The connection is open but pux_initchunk has not been called, so starting and ending a chunk
    // both fail with 117 while single requests still work.
    EXPECT_EQ(pux_startchunk(k.h), -1);
    EXPECT_EQ(pux_errno, 117);
    EXPECT_FALSE(chunkActive(k.h));
    chunkResult** res = nullptr;
    int n = 0;
    EXPECT_EQ(pux_endchunk(k.h, &res, &n), -1);
    EXPECT_EQ(pux_errno, 117);
    EXPECT_EQ(queueSignal(k.h), 0);
    EXPECT_EQ(queueStart(k.h), 0);
    // A signal travels as request 16 and a start as request 14 when no chunk collects them.
    EXPECT_EQ(k.fake.waitRequests(1, 16).size(), 1u);
    EXPECT_EQ(k.fake.waitRequests(1, 14).size(), 1u);
}

TEST(RequestChunks, OneChunkPerThreadOnAConnection)
{
    reqtest::Kernel k;
    ASSERT_TRUE(k.open());
    ASSERT_EQ(pux_initchunk(k.h), 0);
    // Initialising a second time on the same connection is accepted and changes nothing for the
    // caller.
    EXPECT_EQ(pux_initchunk(k.h), 0);
    ASSERT_EQ(pux_startchunk(k.h), 0);
    // The thread already has an open chunk. The refusal leaves that chunk usable, as the signal
    // queued next shows.
    EXPECT_EQ(pux_startchunk(k.h), -1);
    EXPECT_EQ(pux_errno, 119);
    EXPECT_EQ(queueSignal(k.h), -1);
    EXPECT_EQ(pux_errno, 118);

    // Another thread opens its own chunk and sends its start alone.
    int otherStart = -2, otherEnd = -2, otherCount = 0, otherOp = 0;
    std::string otherId;
    // The results are copied into the outer locals before they are freed, since the checks on them
    // run after the join. The start value -2 differs from both 0 and -1, so a call that was not
    // made would show.
    std::thread t([&] {
        otherStart = pux_startchunk(k.h);
        EXPECT_EQ(queueStart(k.h), -1);
        chunkResult** res = nullptr;
        otherEnd = pux_endchunk(k.h, &res, &otherCount);
        if (otherEnd == 0) {
            otherOp = res[0]->operation;
            otherId = res[0]->data ? res[0]->data : "(null)";
            pux_freechunkresults(res, otherCount);
        }
    });
    // Joining here also fixes the order of the requests: the other thread's chunk reaches the
    // kernel before this thread ends its own.
    t.join();
    EXPECT_EQ(otherStart, 0);
    EXPECT_EQ(otherEnd, 0);
    EXPECT_EQ(otherCount, 1);
    EXPECT_EQ(otherOp, chunkOpStartContainer);
    EXPECT_EQ(otherId, "100");

    // This thread's chunk still holds its signal.
    chunkResult** res = nullptr;
    int n = 0;
    ASSERT_EQ(pux_endchunk(k.h, &res, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(res[0]->operation, chunkOpSignalContainer);
    EXPECT_EQ(res[0]->status, 0);
    // A signal has no id to return, so its result carries null data, unlike a start's.
    EXPECT_EQ(res[0]->data, nullptr);
    pux_freechunkresults(res, n);
    const auto chunks = k.fake.waitRequests(2, 206);
    ASSERT_EQ(chunks.size(), 2u);
    // The member lists the opcodes of the queued requests: 14 for the other thread's start, then
    // 16 for this thread's signal.
    EXPECT_EQ(jsonField(chunks[0], "subs"), "[14]");
    EXPECT_EQ(jsonField(chunks[1], "subs"), "[16]");
    // Queued requests must not also go out on their own.
    EXPECT_TRUE(k.fake.requests(14).empty());
    EXPECT_TRUE(k.fake.requests(16).empty());

    // No chunk open any more: 119 (and no slot is left behind: the leak check).
    EXPECT_EQ(pux_endchunk(k.h, &res, &n), -1);
    EXPECT_EQ(pux_errno, 119);
    EXPECT_FALSE(chunkActive(k.h));
    EXPECT_TRUE(k.fake.allRequestsWellFormed());
}

TEST(RequestChunks, QueuedStartsAndSignalsComeBackAsResultsInQueueOrder)
{
    reqtest::Kernel k;
    // The script mixes two events into the chunk reply. They must end up in the connection's event
    // queue and must not be counted among the three results.
    ASSERT_TRUE(k.open(R"("chunk": {"events": [{"before": 1, "op": 51, "body": {"container": {"id": "100"}}},
                                              {"before": 2, "op": 27, "body": {"grant": {"id": "a1", "hosts": [["hostA", 1]]}}}]})"));
    ASSERT_EQ(pux_initchunk(k.h), 0);
    ASSERT_EQ(pux_startchunk(k.h), 0);
    EXPECT_EQ(queueStart(k.h), -1);
    EXPECT_EQ(pux_errno, 118);
    EXPECT_EQ(queueSignal(k.h), -1);
    EXPECT_EQ(queueStart(k.h), -1);
    // Queueing sends nothing; the kernel hears of the chunk only from pux_endchunk.
    EXPECT_TRUE(k.fake.requests().empty());
    chunkResult** res = nullptr;
    int n = 0;
    ASSERT_EQ(pux_endchunk(k.h, &res, &n), 0);
    ASSERT_EQ(n, 3);
    // Results keep the queue order start, signal, start. The signal uses up no container id, so
    // the second start gets 101.
    EXPECT_STREQ(res[0]->data, "100");
    EXPECT_EQ(res[1]->data, nullptr);
    EXPECT_STREQ(res[2]->data, "101");
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(res[i]->status, 0);
        EXPECT_EQ(res[i]->reserved, 0);
    }
    pux_freechunkresults(res, n);
    // A null array with count 0 must be accepted.
    pux_freechunkresults(nullptr, 0);
    EXPECT_EQ(k.takeEvents(), (std::vector<int>{puxEvContainer, puxEvGrant}));
    const auto chunks = k.fake.waitRequests(1, 206);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(jsonField(chunks[0], "subs"), "[14, 16, 14]");
    EXPECT_FALSE(chunkActive(k.h));
}

TEST(RequestChunks, ChunkReplyShapes)
{
    struct Case {
        const char* name;
        const char* shape;  // the script's "chunk" member
        int rc;
        int err;            // pux_errno after a failure (-1: not checked)
        int status;         // every result's status after a success
    };
    // Two starts are queued for each shape, so the sub-replies are numbered 0 and 1, and dropping
    // the last one leaves the first start answered.
    const Case cases[] = {
        {"whole-chunk status", R"({"status": 7})", 0, 0, 7},
        {"missing last reply after an event", R"({"drop_last": true, "events": [{"before": 1, "op": 51,
            "body": {"container": {"id": "9"}}}]})", -1, 0, 0},
        {"missing last reply", R"({"drop_last": true})", -1, -1, 0},
        {"sub-length -8", R"({"lengths": {"0": -8}})", -1, 3, 0},
        {"sub-length beyond the reply", R"({"lengths": {"1": 4096}})", -1, 3, 0},
        {"event length -8", R"({"events": [{"before": 1, "op": 51, "length": -8}]})", -1, 3, 0},
        {"event longer than the reply", R"({"events": [{"before": 1, "op": 51, "length": 999}]})", -1, 3, 0},
        {"truncated tail", R"({"truncate": 6})", -1, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reqtest::Kernel k;
        ASSERT_TRUE(k.open(std::string(R"("chunk": )") + c.shape));
        ASSERT_EQ(pux_initchunk(k.h), 0);
        ASSERT_EQ(pux_startchunk(k.h), 0);
        EXPECT_EQ(queueStart(k.h), -1);
        EXPECT_EQ(queueStart(k.h), -1);
        chunkResult** res = nullptr;
        int n = 0;
        // Queueing left 118 behind. Clearing it makes the expected 0 of the row with an event
        // before the missing reply meaningful.
        pux_errno = 0;
        ASSERT_EQ(pux_endchunk(k.h, &res, &n), c.rc);
        if (c.rc == 0) {
            ASSERT_EQ(n, 2);
            for (int i = 0; i < n; ++i)
                EXPECT_EQ(res[i]->status, c.status);
            pux_freechunkresults(res, n);
        } else {
            if (c.err >= 0) {
                EXPECT_EQ(pux_errno, c.err);
            }
            // A failed end closes the chunk as well: ending again reports 119, no open chunk, and
            // does not repeat the request.
            EXPECT_FALSE(chunkActive(k.h));
            EXPECT_EQ(pux_endchunk(k.h, &res, &n), -1);
            EXPECT_EQ(pux_errno, 119);
        }
        k.takeEvents();
    }
}

}  // namespace
