// The library clean-up and the messaging layer's registration point: zr_cleanup
// runs the base library's own steps and the registered messaging steps in the
// library's order, and without registered steps the base library's alone.
#include "base/util/libhooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "naming/ns.h"
#include "naming/nsinstance.h"
#include "nt/procman.h"

namespace {

// Each case leaves the steps registered at start (the QEV client's) behind.
struct Cleanup : ::testing::Test {
    const messagingSteps registeredAtStart = *messagingSteps_();
    void SetUp() override
    {
        nsOptions opts {};
        opts.hostsDir = "/nonexistent-hosts-dir";
        ns_init_(&opts);
        ASSERT_NE(nsDefaultInstance().hostsDir, nullptr);
        ns_freeAddrinfo_(ns_getAddrinfoByName_("localhost"));   // the first look-up makes the caches
        ASSERT_EQ(nsDefaultInstance().cachesCreated, 1);
        ASSERT_EQ(procManInit_(), 0);
        ASSERT_NE(jobCreatedEvent, nullptr);
    }
    void TearDown() override { registerMessagingSteps_(&registeredAtStart); }
};

// What the base library's observable steps have done so far.
struct BaseState {
    bool caches;     // host-name caches
    bool settings;   // host-name settings
    bool procMan;    // process manager
};
BaseState baseState()
{
    return {nsDefaultInstance().cachesCreated != 0, nsDefaultInstance().hostsDir != nullptr,
            jobCreatedEvent != nullptr};
}

// The steps in the order they ran: a messaging step notes its own name after the
// base steps that ran since the previous look.
std::vector<std::string> order;
BaseState seen;
void noteBaseSteps()
{
    const BaseState now = baseState();
    if (seen.caches && !now.caches)
        order.push_back("nsFreeCache");
    if (seen.settings && !now.settings)
        order.push_back("nsFreeSettings");
    if (seen.procMan && !now.procMan)
        order.push_back("procManShutdown");
    seen = now;
}
const char* const messagingNames[] = {"chanFreeTable", "freeQevInfoCache", "freeMasterHostList",
                                      "freePlacementCache"};
template <int N> void messagingStep()
{
    noteBaseSteps();
    order.push_back(messagingNames[N]);
}

TEST_F(Cleanup, RunsTheBaseAndMessagingStepsInOrder) {
    const messagingSteps steps = {
        .chanInit = [] {
            ADD_FAILURE() << "zr_cleanup created the channel table";
            return -1;
        },
        .chanFreeTable = messagingStep<0>,
        .freeQevInfoCache = messagingStep<1>,
        .freeMasterHostList = messagingStep<2>,
        .freePlacementCache = messagingStep<3>,
    };
    registerMessagingSteps_(&steps);
    seen = baseState();
    EXPECT_EQ(zr_cleanup(), 0);
    noteBaseSteps();
    EXPECT_EQ(order, (std::vector<std::string>{"chanFreeTable", "nsFreeCache", "freeQevInfoCache",
                                               "nsFreeSettings", "freeMasterHostList",
                                               "freePlacementCache", "procManShutdown"}));
}

// A program without the messaging layer still frees the host-name service and
// stops the process manager, which can start again.
TEST_F(Cleanup, WithoutMessagingStepsTheBaseLibraryStepsRun) {
    registerMessagingSteps_(nullptr);
    EXPECT_EQ(messagingSteps_()->chanFreeTable, nullptr);
    EXPECT_EQ(zr_cleanup(), 0);
    EXPECT_EQ(nsDefaultInstance().hostsDir, nullptr);
    EXPECT_EQ(nsDefaultInstance().cachesCreated, 0);
    EXPECT_EQ(jobCreatedEvent, nullptr);   // the process manager was stopped
    EXPECT_EQ(procManInit_(), 0);          // and can start again
    EXPECT_EQ(procManShutdown_(), 0);
}

} // namespace
