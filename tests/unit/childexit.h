// The end of a child process that a case forks to run the code under test, and
// the parent's reading of it. Such a child ends with _exit() (exit() would run
// the parent's at-exit handlers and write out its copied stdio buffers), so
// neither LeakSanitizer's check at exit nor GoogleTest's result of the case
// ever reads what happened in it. childExit() runs LeakSanitizer's check
// where the build has it (the sanitizer build; the default and the
// ThreadSanitizer builds have no LeakSanitizer), and ends a child that recorded
// a failure with a status of its own. A child that execs, or a death test's,
// is not for it.
// A failure that a child records (an EXPECT_EQ, an ADD_FAILURE, an ASSERT_* or
// an exception, after which the unit-test main ends the child at once) fails
// the case however the child ends: the unit-test main keeps it in memory that
// the case's process shares (tests/unit/testmain.h), and fails the case at its
// end when nothing reported it before (childLeakFree() does).
//
// Only the forking thread lives on in the child: a block that the parent's
// other threads alone point at (from their stacks, registers or thread-local
// data) is reported as leaked there, and LeakSanitizer's report then starts
// with "Running thread N was not suspended. False leaks are possible." The
// tests that use it fork from a single thread.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/unit/testmain.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZOR_CHILD_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOR_CHILD_LEAK_CHECK 1
#endif
#endif
#if defined(ZOR_CHILD_LEAK_CHECK) && !__has_include(<sanitizer/lsan_interface.h>)
#undef ZOR_CHILD_LEAK_CHECK
#endif
#ifdef ZOR_CHILD_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace testutil {

// The status childExit() ends a child with when LeakSanitizer found a leak in
// it (the status LeakSanitizer ends a leaking program with). No child of the
// tests chooses it.
inline constexpr int kChildLeaked = 23;

// The status childExit() ends a child with when the child recorded a failure
// (whatever code it was given). No child of the tests chooses it either.
inline constexpr int kChildFailed = testmain::kChildFailed;

// The case's standard error, kept by keepCaseStderr(); -1 when not kept.
inline int& keptCaseStderr()
{
    static int fd = -1;
    return fd;
}

// For a child that points its standard error elsewhere (a file the case reads,
// /dev/null): called before that, it keeps the case's own, so that
// childExit() writes LeakSanitizer's report where the case's output is.
inline void keepCaseStderr()
{
    keptCaseStderr() = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
}

// Ends the forked child with `code`; with kChildFailed instead when the child
// recorded a failure (GoogleTest printed its report on the child's standard
// output), else with kChildLeaked when LeakSanitizer finds a block that
// nothing points at any more (its report, what leaked and where it was
// allocated, is then on the case's standard error). Stdio buffers are not
// written out, as with _exit() itself.
[[noreturn]] inline void childExit(int code)
{
    int status = testmain::failuresSinceFork() > 0 ? kChildFailed : code;
#ifdef ZOR_CHILD_LEAK_CHECK
    if (keptCaseStderr() >= 0)
        ::dup2(keptCaseStderr(), STDERR_FILENO);
    if (__lsan_do_recoverable_leak_check() != 0 && status != kChildFailed)
        status = kChildLeaked;
#endif
    ::_exit(status);
}

// The parent's side: fails, naming the cause, when the case's forked processes
// recorded a failure since the case began or since the last call, however the
// child ended (`status`, as waitpid() gives it: a signal, the status its
// parent expects), or when childExit() ended the child for a leak. Asserted
// before the child's status is compared, so that neither reads as a wrong
// result.
inline ::testing::AssertionResult childLeakFree(int status)
{
    if (testmain::takeChildFailures() > 0 || (WIFEXITED(status) && WEXITSTATUS(status) == kChildFailed))
        return ::testing::AssertionFailure() << "the child failed: its report above";
    if (WIFEXITED(status) && WEXITSTATUS(status) == kChildLeaked)
        return ::testing::AssertionFailure() << "the child leaked (LeakSanitizer's report above)";
    return ::testing::AssertionSuccess();
}

}  // namespace testutil
