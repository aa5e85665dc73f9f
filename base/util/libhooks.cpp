// The library clean-up and the messaging layer's registered steps.
#include "base/util/libhooks.h"

#include "base/conf/confenv.h"
#include "base/conf/lexer.h"
#include "base/conf/tasks.h"
#include "naming/hostentcache.h"
#include "naming/ns.h"
#include "nt/procman.h"

namespace {

// Constant-initialised, so a static installer may register before this module's
// own initialisation would run.
messagingSteps registered = {};

void runStep(void (*step)())
{
    if (step != nullptr)
        step();
}

} // namespace

void registerMessagingSteps_(const messagingSteps* steps)
{
    registered = steps != nullptr ? *steps : messagingSteps{};
}

const messagingSteps* messagingSteps_()
{
    return &registered;
}

int zr_cleanup()
{
    (void)freeHostNSCache();
    runStep(registered.chanFreeTable);
    (void)ns_freeCache_();
    runStep(registered.freeQevInfoCache);
    freeConfLexer_();
    freeConfPaths_();
    freeTaskLists_();
    (void)ns_freeSettings_();
    runStep(registered.freeMasterHostList);
    runStep(registered.freePlacementCache);
    (void)procManShutdown_();
    return 0;
}
