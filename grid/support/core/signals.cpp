/*
 * Converts between a signal's table row, its number and its names by scanning or indexing one
 * constant table. Row order must not change, because the index is the wire form. Numbers are not
 * unique: many rows hold 11, so a number leads back to the first such row, and an index turned
 * into a number and back can come out different.
 */
#include "grid/support/core/signals.h"

#include <climits>
#include <cstring>

const sigRow sigTable[sigTableSize] = {
    {0, "", ""},
    {4, "SIGHUP", "HUP"},
    {6, "SIGINT", "INT"},
    {9, "SIGQUIT", "QUIT"},
    {5, "SIGILL", "ILL"},
    {11, "SIGTRAP", "TRAP"},
    {11, "SIGIOT", "IOT"},
    {11, "SIGEMT", "EMT"},
    {3, "SIGFPE", "FPE"},
    {7, "SIGKILL", "KILL"},
    {11, "SIGBUS", "BUS"},
    {10, "SIGSEGV", "SEGV"},
    {11, "SIGSYS", "SYS"},
    {8, "SIGPIPE", "PIPE"},
    {2, "SIGALRM", "ALRM"},
    {11, "SIGTERM", "TERM"},
    {16, "SIGSTOP", "STOP"},
    {17, "SIGTSTP", "TSTP"},
    {15, "SIGCONT", "CONT"},
    {14, "SIGCHLD", "CHLD"},
    {18, "SIGTTIN", "TTIN"},
    {19, "SIGTTOU", "TTOU"},
    {11, "SIGIO", "IO"},
    {11, "SIGXCPU", "XCPU"},
    {11, "SIGXFSZ", "XFSZ"},
    {11, "SIGVTALRM", "VTALRM"},
    {11, "SIGPROF", "PROF"},
    {11, "SIGWINCH", "WINCH"},
    {11, "SIGPWR", "PWR"},
    {11, "SIGLOST", "LOST"},
    {11, "SIGURG", "URG"},
    {12, "SIGUSR1", "USR1"},
    {13, "SIGUSR2", "USR2"},
};

// For example 11 gives row 5, even if it came from row 15 (SIGTERM); 1, which no row holds, gives
// 0, and 40 gives 40.
int sigNameIndex(int number)
{
    if (number < 0)
        return number;
    for (int i = 0; i < sigTableSize; ++i)
        if (sigTable[i].number == number)
            return i;
    return number < sigTableSize ? 0 : number;
}

int sigIndexToNum(int index)
{
    if (index < 0 || index >= sigTableSize)
        return index;
    return sigTable[index].number;
}

int sigStrToNum(const char* text)
{
    if (text == nullptr || text[0] == '\0')
        return -1;
    // True when the text is all digits; a sign or a blank sends it to the name search instead.
    if (std::strspn(text, "0123456789") == std::strlen(text)) {
        long long value = 0;
        for (const char* p = text; *p != '\0'; ++p) {
            value = value * 10 + (*p - '0');
            // Tested after each digit, so value is at most INT_MAX before the next multiplication
            // and cannot overflow.
            if (value > INT_MAX)
                return -1;
        }
        return static_cast<int>(value);
    }
    for (const sigRow& r : sigTable)
        if (std::strcmp(r.shortName, text) == 0 || std::strcmp(r.name, text) == 0)
            return r.number;
    return -1;
}

const char* sigIndexToName(int index)
{
    if (index < 0 || index >= sigTableSize)
        return "UNKNOWN";
    return sigTable[index].name;
}
