// The signal table: 33 rows {local signal number, full name, short name} whose
// row index is a signal's wire form. The local numbers are the Windows layer's
// signal numbers (SIGALRM 2 .. SIGTTOU 19); the signals it lacks carry 11, its
// SIGTERM. The API takes and gives these numbers, not Linux's.
#pragma once

inline constexpr int sigTableSize = 33;

struct sigRow {
    int number;
    const char* name;       // "SIGHUP"
    const char* shortName;  // "HUP"
};
extern const sigRow sigTable[sigTableSize];

// The index of the first row holding `number`; a negative number is returned
// unchanged, a number not in the table gives 0 below 33 and itself otherwise.
int sigNameIndex(int number);
// The row's number for 0 .. 32; any other index unchanged.
int sigIndexToNum(int index);
// -1 for null or ""; a decimal text gives its number (-1 on overflow); else the
// number of the first row whose short or full name is the text (case counts),
// -1 when none is.
int sigStrToNum(const char* text);
// The full name for 0 .. 32, else "UNKNOWN".
const char* sigIndexToName(int index);
