// Command-line support routines the base library offers its commands: texts of
// debug levels, timing levels and debug-class masks, wildcard matching of names,
// a password prompt without echo, splitting a command line into an argument
// vector, closing a file through its slot, finding an executable, clearing the
// dynamic-debug environment and removing characters from a text.
#pragma once
#include <cstdio>

// For level 0..3, *text (freed first, when set) becomes a heap copy of
// "LOG_DEBUG", "LOG_DEBUG1", "LOG_DEBUG2" or "LOG_DEBUG3"; any other level, a
// null slot or a failed copy leaves *text untouched.
void setLogLevelName(int level, char** text);
// For level 1..5, *text becomes the heap text of the level's decimal digits;
// otherwise untouched.
void setTimingLevelText(int level, char** text);
// For a mask that is not negative, *text becomes the heap text of the names of
// its set classes, each followed by a blank, in the order of the class table
// (several names share a bit: 0x4000 gives "LC_KUG LC_MEMORY "), at most 1023
// characters; mask 0 gives the empty text. A negative mask leaves *text alone.
void setLogClassNames(int mask, char** text);

// 1 when `name` starts with the part of `pattern` before its first '[': a '*'
// there matches the rest at once; a used-up pattern needs the name to end or go
// on with '[' or '/'. 0 otherwise or for a null text.
int wildPrefixMatch(const char* pattern, const char* name);
// 1 when `pattern` matches the whole of `name`: '*' matches any run of
// characters (none included), every other character itself, case counting.
// 0 otherwise or for a null text.
int wildMatch(const char* pattern, const char* name);
// wildMatch of both texts cut at their first '['; 0 when either text is null or
// either cut text is empty.
int wildMatchBase(const char* pattern, const char* name);

// Reads one word (up to the next blank or the line's end; leading blanks
// skipped) from the standard input with the terminal's echo off, at most
// size - 1 characters into buf (always terminated); the rest of the line is read
// and dropped. Echo is back afterwards. 0, or -1 with zrerrno 3 for a missing
// buffer. Ends the process with 1 when the standard input is no terminal ("Can't
// get console mode") or echo cannot be switched off.
int getPasswdNoEcho(char* buf, int size);

// Splits `line` in place into words and returns a null-terminated heap vector of
// pointers into it (entry 0 is `first` when given); the caller frees the vector
// only. Blanks (space, tab) outside quotes end a word; '...' and "..." group
// (the quotes are dropped, the other kind inside is kept); a backslash makes the
// next character literal, except inside single quotes, where it is itself
// literal. A backslash that ends the line is kept as a literal backslash.
// Blanks at the end of the line leave an empty last word. Null when out of
// memory.
char** splitArgLine(char* first, char* line);

// Closes *fp and clears the slot: fclose's result (a negative one sets zrerrno
// 69). A null slot: zrerrno 100 and 0.
int closeFile_(FILE** fp);

// Looks for the executable `path` names: the path itself (an executable has no
// extension here), then `path` with ".sh" appended. `path` needs room for 3
// more characters. 0 with the name found in path; 4 when neither exists (path
// then holds the caller's text again).
int getExeFileName(char* path);

// Gives each of DYN_DBG_LOGCLASS, DYN_DBG_LOGCLASSARRAY, DYN_DBG_LOGLEVEL,
// DYN_DBG_LOGDIR and DYN_DBG_LOGFILENAME that the environment holds the empty
// value; absent ones stay absent. putEnv's result for DYN_DBG_LOGFILENAME, or 0
// when that one is absent.
int copyDynDbgEnv();

// A heap copy of `text` without any of the characters of `chars`; null when
// nothing is left (or for a null text) and when out of memory.
char* stripChars(const char* text, const char* chars);
