# Reads the output of test entries for the last lines of scripts/ctest-run and
# scripts/tsan. The entries are the blocks of CTest's LastTest.log (a line
# "<i>/<n> Test: NAME", then the entry's output between "Output:" and
# "<end of output>"), or with -v perfile=1 each file is one entry's output,
# named after the file (its directory and "out." prefix dropped).
#   -v mode=reports  prints "NAME: LINE" for each entry whose output holds a
#                    sanitizer report (AddressSanitizer, LeakSanitizer,
#                    UndefinedBehaviorSanitizer's "runtime error:",
#                    ThreadSanitizer), LINE the first line of its first report,
#                    whatever CTest made of the entry (a passing case whose child
#                    printed it; an entry whose skip pattern matched, Skipped
#                    though the sanitizer exited 1);
#   -v mode=skips    prints "NAME: REASON" for each entry whose GoogleTest case
#                    skipped, REASON the message GTEST_SKIP() printed, on one line
#                    (empty when it gave none);
#   -v mode=ends     prints "NAME: LINE" for each entry whose output holds a line
#                    in which the test harness says why the entry failed, LINE the
#                    first of them: the unit-test main's ("testmain: ", a failed
#                    set-up, an exit inside a case), tests/unit/runcase's (the
#                    program ended before GoogleTest's run did), the Python
#                    runner's ("unittest_entry: FAIL: ") and the entry
#                    tests/unit/cases.cmake registers for a program that lists
#                    no case ("cases.cmake: ").
# Usage: awk -v mode=reports|skips|ends [-v perfile=1] -f scripts/testlog.awk FILE...

BEGIN {
    # Entries that provoke a sanitizer report on purpose, whose reports are not
    # counted. The scripts' own tests plant report lines in the entries of a
    # small CTest project of their own, which their output shows when they fail.
    provoked["scripts_unittest"] = 1
    report = "ERROR: (AddressSanitizer|LeakSanitizer|ThreadSanitizer)|WARNING: ThreadSanitizer|runtime error:"
}

function entry_output(line) {
    if (mode == "ends") {
        if (line ~ /^(testmain|runcase|cases\.cmake|unittest_entry: FAIL): / && !(entry in named)) {
            named[entry] = 1
            print entry ": " line
        }
        return
    }
    if (mode == "reports") {
        if (line ~ report && !(entry in provoked) && !(entry in named)) {
            named[entry] = 1
            sub(/^[ \t]+/, "", line)
            print entry ": " line
        }
        return
    }
    # GoogleTest prints "FILE:LINE: Skipped", the message's lines, and
    # "[  SKIPPED ] Suite.Case (N ms)" when the case ends.
    if (line ~ /^\[ RUN      \] /) { taking = 0; reason = ""; return }
    if (line ~ /: Skipped$/) { taking = 1; reason = ""; return }
    if (line ~ /^\[  SKIPPED \] /) {
        if (taking && !(entry in named)) {
            named[entry] = 1
            print entry ": " reason
        }
        taking = 0
        return
    }
    # The case's SCOPED_TRACE lines follow the message: they are no reason.
    if (taking && line ~ /^Google Test trace:$/) { taking = 2; return }
    if (taking == 1 && line !~ /^[ \t]*$/) {
        gsub(/[ \t]+/, " ", line)
        sub(/^ /, "", line)
        sub(/ $/, "", line)
        reason = reason == "" ? line : reason " " line
    }
}

perfile && FNR == 1 {
    entry = FILENAME
    sub(/^.*\//, "", entry)
    sub(/^out\./, "", entry)
    inside = 1
    taking = 0
}
perfile { entry_output($0); next }

/^[0-9]+\/[0-9]+ Test: / {
    entry = $0
    sub(/^[0-9]+\/[0-9]+ Test: /, "", entry)
    inside = 0
    opening = 0
    taking = 0
    next
}
!inside && /^Output:$/ { opening = 1; next }
opening && /^-+$/ { opening = 0; inside = 1; next }
inside {
    line = $0
    # An output without a final newline ends on the same line as the mark.
    if (sub(/<end of output>$/, "", line)) {
        inside = 0
        if (line == "") next
    }
    entry_output(line)
}
