// What the unit-test main (tests/unit/testmain.cpp) keeps of the processes
// that a case forks, for tests/unit/childexit.h: the failures each process
// recorded, and those that the case's forked processes recorded, which they
// leave in memory shared with the case's process, however they end.
#pragma once

namespace testmain {

// The status a forked process ends with when it recorded a failure: at once
// for a fatal one (an ASSERT_*, an exception that GoogleTest caught), or when
// it returned into GoogleTest, and through testutil::childExit().
inline constexpr int kChildFailed = 24;

// The status a forked process ends with when it returned into GoogleTest
// without having recorded a failure (its branch of the case ended without
// testutil::childExit() or _exit()): it fails the case as well.
inline constexpr int kChildReturned = 25;

// The failures this process recorded since it was forked (or started).
int failuresSinceFork();

// The failures that processes forked from the case's process (children and
// theirs) recorded since the case began, or since the last call: a call marks
// them as the caller's to report, and the end of the case then fails it only
// for those recorded after.
int takeChildFailures();

}  // namespace testmain
