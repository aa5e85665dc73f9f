// Support routines of the interactive administration command: splitting an input
// line into words, finding a command word in a command table, the program usage,
// one command's usage and the help listing, the single-letter option parser of
// the program itself, the word-option parser of the sub-commands and the yes/no
// question. Tables are passed in; nothing here knows a particular command.
#pragma once

// A command table is a set of parallel arrays indexed alike: names (ending with a
// null entry), usage texts and descriptions (the dispatcher hands the columns of
// its row table, admin/cmdtab.h).

// The option state of the command's own option parsers. It lives in namespace zr
// so that it never meets the C library's getopt state. getopt keeps private copies
// of the index, error switch, option character and argument and copies them here
// before every return; getCmdOpt and the handlers read and change optind and
// optarg here directly.
namespace zr {

extern int optind;    // index of the next argument to read (starts at 1)
extern int opterr;    // 1: getopt prints its option errors
extern int optopt;    // the last option character getopt looked at
extern char* optarg;  // the argument of the last option, or null

// The next option character of argv as given by `optstring` (a letter followed
// by ':' takes an argument), '?' after an error (message on standard error when
// the error switch is on, naming the program by argv[0]'s base name), -1 at the
// end of the options ("--" is stepped over; "-" and a non-option word stay).
// Grouped letters (-Vh) give one letter per call.
int getopt(int argc, char* const* argv, const char* optstring);

// Starts getopt again at argument `index` (values below 1 count as 1) with the
// error switch `errSwitch`, and forgets the position inside the word getopt was
// reading, so the next call starts at the beginning of argv[index].
void getoptRestart_(int index, int errSwitch);

}  // namespace zr

// Splits `line` in place into at most 100 words (blanks separate words; a double
// quote at the start of a word groups it up to the closing quote; a quote inside
// a word ends the word and is dropped), sets zr::optind to 1 and returns
// dispatch(count, words), with words[count] null and the command word words[0].
// A line without words calls nothing and returns 0. An unclosed quote prints
// "Syntax Error of line parameter! " through zr_perror and ends the process with
// exit code -1. The word vector is static, valid until the next call.
int parseCmdLine(char* line, int (*dispatch)(int, char**));

// Index of `word` in `names` (exact, case counts; "q" is looked up as "quit"),
// or -1 when absent.
int adminCmdIndex(const char* word, const char* const* names);

// Writes the program usage for `prog` and one line per command that is not
// hidden on standard error, and ends the process with exit code -1.
[[noreturn]] void cmdsUsage(const char* prog, const char* const* names, const char* const* descriptions);
// The text cmdsUsage writes, without ending the process.
void printCmdsUsage_(const char* prog, const char* const* names, const char* const* descriptions);

// "Usage:    <name><usage>" for the command at `index` on standard error, which
// is then flushed.
void oneCmdUsage(int index, const char* const* names, const char* const* usages);

// The help command: with words from argv[zr::optind] on, each word's usage line and
// description (zr::optind ends at argc); without words, the list of commands that
// are not hidden, six a line. All on standard error, then flushed. Returns 0.
int cmdsHelp(int argc, char** argv, const char* const* names, const char* const* descriptions,
             const char* const* usages);

// The next option word of a sub-command at argv[zr::optind]: `spec` lists option
// names each ended by '|' (no argument) or ':' (takes the next word, left in
// zr::optarg), as in "f|v|" or "l:". Returns the option's name (a pointer into
// argv) with zr::optind moved past what it used; null at the end of the options (a
// word not beginning with '-', or one beginning with "--", which is stepped over);
// ":" after an error (an unknown name or a missing argument, with a message on
// standard error naming argv[0]). Grouped names (-fv) are one unknown name.
const char* getCmdOpt(int argc, char** argv, const char* spec);

// Asks `question` on standard output until a line holding (after leading spaces)
// just y, Y, n or N is read from standard input. 1 for yes, 0 for no or end of
// input.
int getConfirm(const char* question);

// 1 when `name` is one of the command names kept out of listings, else 0.
int isHiddenCmd(const char* name);

// A whole decimal integer from the command line within low..high (both included):
// 0 with *value set, or -1 for a text that is not an integer or lies outside the
// range, so that callers give both cases the same message.
int cmdIntArg_(const char* text, int low, int high, int* value);
