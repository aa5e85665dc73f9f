// The word-option scanner getOptLong_: options of more than one letter ("-name",
// "-name value" or "-namevalue"), read from the command framework's option index.
#pragma once

// The option state getOptLong_ reads and advances: the index of the next argument
// (starting at 1) and the argument of the last option. Both point at this module's
// own variables until the command framework points them at its public ones.
extern int* optLongIndex_;
extern char** optLongArg_;

inline constexpr int getOptLongErrSize = 256;   // bytes of the caller's error buffer

// Examines argv[*optLongIndex_] against `optList`, names each followed by '|' (no
// argument) or ':' (takes an argument), e.g. "f|c:". Returns the option name (the
// argument word's own text for an exact match, else a static copy of at most 15
// characters valid until the next call) with the index advanced and *optLongArg_
// set for argument-taking names; null at the end of the options ("--" is skipped);
// ":" after an error, whose message goes into `errBuf` (getOptLongErrSize bytes)
// when given, else to standard error.
char* getOptLong_(int argc, char** argv, const char* optList, char* errBuf);
