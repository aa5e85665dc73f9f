// Programs run with pipes: the start of a program with its standard input and
// output on two pipes, the check that it still runs, and the collection of a
// program's whole standard output. Used by the authentication module (vuzok)
// and the external programs (qipa, dqipa, nalvo).
#pragma once
#include <cstdint>

#include "nt/procman.h"
#include "nt/procstart.h"
#include "nt/procwait.h"
#include "win/types.h"

// Starts argv[0] (no shell) with its standard input and output on two new
// pipes; the parent's ends come back in toChild and fromChild. 0, or -1 (null
// argument; zrerrno 7 when a pipe cannot be made, 75 when the start fails).
int createPipes(char* const* argv, win::HANDLE* toChild, win::HANDLE* fromChild, procEntry* proc);
// 0 while the child runs, -1 once it has ended.
int areValidPipes(const procEntry* proc);

// A program's output: heap data of at least length + 1 bytes with a zero byte
// after the output; null data and length 0 when there was none. The caller
// frees data.
struct progOutput {
    int32_t length;
    char* data;
};

// Collects the whole standard output of argv (no shell, standard input at end
// of file). 0 with the output, or -1 with zrerrno 76 (pipes), 75 (start) or 23;
// a program killed by a signal or ending with the exit code named by
// ZRQ_SUB_ABORT_VALUE gives -1 and no output.
int getEData(progOutput* out, char** argv);
// getEData for the calling user: -1 when the user's name cannot be found.
int runEClient(progOutput* out, char** argv);

// Puts the caller's child-exit disposition back when a run ends.
struct childSigSwap {
    procSigHandler prev;
    explicit childSigSwap(procSigHandler h) : prev(procSignal_(zrSIGCHLD, h)) {}
    ~childSigSwap() { procSignal_(zrSIGCHLD, prev); }
    childSigSwap(const childSigSwap&) = delete;
    childSigSwap& operator=(const childSigSwap&) = delete;
};
