// The token-user stamp.
#include "win/tokenstamp.h"

#include <atomic>
#include <unistd.h>

namespace win {

namespace {

// One counter gives every change its own number, so that a stamp never comes
// back to an earlier value.
std::atomic<uint64_t> tokenChanges{0};
std::atomic<uint64_t> processStamp{0};
thread_local uint64_t threadStamp = 0;

} // namespace

tokenUserStamp tokenUserStamp_()
{
    return tokenUserStampFor_(static_cast<uint32_t>(::geteuid()));
}

tokenUserStamp tokenUserStampFor_(uint32_t euid)
{
    return {processStamp.load(), threadStamp, euid};
}

void processTokenChanged_() { processStamp.store(tokenChanges.fetch_add(1) + 1); }

void threadTokenChanged_() { threadStamp = tokenChanges.fetch_add(1) + 1; }

} // namespace win
