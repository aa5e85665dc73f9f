// Command-line support routines of the base library (see cliutil.h).
#include "base/util/cliutil.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/env.h"
#include "win/console.h"
#include "win/createprocess.h"
#include "win/files.h"

namespace {

// Replaces the heap text in *slot by `fresh` (which may not be null).
void replaceText(char** slot, char* fresh)
{
    std::free(*slot);
    *slot = fresh;
}

struct logClassName {
    unsigned bit;
    const char* name;
};

// The class table of the debug classes, in the order the names are appended;
// several names share a bit.
constexpr logClassName logClassNames[] = {
    {0x1, "LC_SCHED "},        {0x2, "LC_EXEC "},        {0x4, "LC_TRACE "},      {0x8, "LC_COMM "},
    {0x10, "LC_XDR "},         {0x20, "LC_CHKPNT "},     {0x80, "LC_FILE "},      {0x100, "LC_AFS "},
    {0x200, "LC_AUTH "},       {0x400, "LC_HANG "},      {0x800, "LC_MULTI "},    {0x1000, "LC_SIGNAL "},
    {0x2000, "LC_DCE "},       {0x4000, "LC_KUG "},      {0x8000, "LC_SYS "},     {0x10000, "LC_JLIMIT "},
    {0x20000, "LC_FAIR "},     {0x40000, "LC_PREEMPT "}, {0x80000, "LC_PEND "},   {0x100000, "LC_YOSKAD "},
    {0x200000, "LC_LOADINDX "}, {0x4000000, "LC_M_LOG "}, {0x8000000, "LC_PERFM "}, {0x1000000, "LC_MPI "},
    {0x400000, "LC_JGRP "},    {0x10000000, "LC_DLOG "}, {0x20000000, "LC_HPC "}, {0x800000, "LC_JARRAY "},
    {0x10000000, "LC_ADVRSV "}, {0x4000, "LC_MEMORY "},  {0x4000000, "LC_RESREQ "},
};

inline constexpr size_t logClassTextMax = 1023;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The few extensions an executable may carry here: none (".exe", ".bat" and
// ".cmd" all name the bare file on this system), then ".sh".
constexpr const char* exeSuffixes[] = {"", ".sh"};

constexpr const char* dynDbgVars[] = {
    "DYN_DBG_LOGCLASS", "DYN_DBG_LOGCLASSARRAY", "DYN_DBG_LOGLEVEL", "DYN_DBG_LOGDIR", "DYN_DBG_LOGFILENAME",
};

}  // namespace

void setLogLevelName(int level, char** text)
{
    static const char* const names[] = {"LOG_DEBUG", "LOG_DEBUG1", "LOG_DEBUG2", "LOG_DEBUG3"};
    if (text == nullptr || level < 0 || level > 3)
        return;
    char* copy = strdup(names[level]);
    if (copy != nullptr)
        replaceText(text, copy);
}

void setTimingLevelText(int level, char** text)
{
    if (text == nullptr || level < 1 || level > 5)
        return;
    char digits[4];
    std::snprintf(digits, sizeof digits, "%d", level);
    char* copy = strdup(digits);
    if (copy != nullptr)
        replaceText(text, copy);
}

void setLogClassNames(int mask, char** text)
{
    if (text == nullptr || mask < 0)
        return;
    std::string names;
    const auto bits = static_cast<unsigned>(mask);
    for (const auto& c : logClassNames) {
        if ((bits & c.bit) == 0)
            continue;
        const size_t room = logClassTextMax - names.size();
        names.append(c.name, std::min(room, std::strlen(c.name)));
    }
    char* copy = strdup(names.c_str());
    if (copy != nullptr)
        replaceText(text, copy);
}

int wildPrefixMatch(const char* pattern, const char* name)
{
    if (pattern == nullptr || name == nullptr)
        return 0;
    const char* p = pattern;
    const char* n = name;
    for (; *p != '\0' && *p != '['; ++p, ++n) {
        if (*p == '*')
            return 1;
        if (*n == '\0' || *n == '[' || *n != *p)
            return 0;
    }
    return (*n == '\0' || *n == '[' || *n == '/') ? 1 : 0;
}

// Matches with the last star's position kept: on a mismatch the star takes one
// more character and the rest of the pattern is tried from there. That tries the
// rest of the pattern against every later position of the name, as a recursion
// would, but in time bounded by the product of the two lengths.
int wildMatch(const char* pattern, const char* name)
{
    if (pattern == nullptr || name == nullptr)
        return 0;
    const char* p = pattern;
    const char* n = name;
    const char* star = nullptr;   // pattern position after the last star
    const char* retry = nullptr;  // name position that star has taken up to
    while (*n != '\0') {
        if (*p == '*') {
            while (*p == '*')
                ++p;
            if (*p == '\0')
                return 1;
            star = p;
            retry = n;
        } else if (*p == *n) {
            ++p;
            ++n;
        } else if (star != nullptr) {
            p = star;
            n = ++retry;
        } else {
            return 0;
        }
    }
    while (*p == '*')
        ++p;
    return *p == '\0' ? 1 : 0;
}

int wildMatchBase(const char* pattern, const char* name)
{
    if (pattern == nullptr || name == nullptr)
        return 0;
    std::string p;
    std::string n;
    try {
        p.assign(pattern, std::strcspn(pattern, "["));
        n.assign(name, std::strcspn(name, "["));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (p.empty() || n.empty())
        return 0;
    return wildMatch(p.c_str(), n.c_str());
}

int getPasswdNoEcho(char* buf, int size)
{
    // Taken once and kept, like the console handle it stands for.
    static win::HANDLE input = nullptr;
    if (buf == nullptr || size <= 0) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    if (input == nullptr) {
        input = win::GetStdHandle(win::STD_INPUT_HANDLE);
        if (input == nullptr || input == win::INVALID_HANDLE_VALUE) {
            input = nullptr;
            std::fputs("Can't get handle of STDIN\n", stdout);
            std::fflush(stdout);
            std::exit(1);
        }
    }
    win::DWORD mode = 0;
    if (!win::GetConsoleMode(input, &mode)) {
        std::fputs("Can't get console mode\n", stdout);
        std::fflush(stdout);
        std::exit(1);
    }
    if (!win::SetConsoleMode(input, mode & ~win::ENABLE_ECHO_INPUT)) {
        std::fputs("Can't turn off echo\n", stdout);
        std::fflush(stdout);
        std::exit(1);
    }

    // One word of the line; the rest of the line (and of a word too long for
    // the buffer) is read and dropped, so that no part of a password is left to
    // be read as the next input.
    int len = 0;
    int c = std::getchar();
    while (c == ' ' || c == '\t')
        c = std::getchar();
    while (c != EOF && c != '\n' && c != ' ' && c != '\t' && c != '\r') {
        if (len < size - 1)
            buf[len++] = static_cast<char>(c);
        c = std::getchar();
    }
    buf[len] = '\0';
    while (c != EOF && c != '\n')
        c = std::getchar();

    if (!win::SetConsoleMode(input, mode)) {
        std::fputs("\nCan't reset the previous console echo", stdout);
        std::fflush(stdout);
    }
    return 0;
}

char** splitArgLine(char* first, char* line)
{
    int room = 10;
    int count = 0;
    auto** argv = static_cast<char**>(std::malloc(sizeof(char*) * static_cast<size_t>(room)));
    if (argv == nullptr)
        return nullptr;
    if (first != nullptr)
        argv[count++] = first;
    argv[count] = nullptr;
    if (line == nullptr)
        return argv;
    char* r = line;
    while (isBlank(*r))
        ++r;
    if (*r == '\0')
        return argv;

    // Adds a word starting at `at`, doubling the room first when only one free
    // slot is left (the slot the final null needs).
    auto addWord = [&](char* at) -> bool {
        if (room - count == 1) {
            if (room > INT_MAX / 2)
                return false;
            auto** grown = static_cast<char**>(std::realloc(argv, sizeof(char*) * static_cast<size_t>(room) * 2));
            if (grown == nullptr)
                return false;
            argv = grown;
            room *= 2;
        }
        argv[count++] = at;
        return true;
    };

    char* w = line;  // the words are compacted towards the line's start
    if (!addWord(w)) {
        std::free(argv);
        return nullptr;
    }
    char quote = '\0';
    while (*r != '\0') {
        const char c = *r;
        if (quote == '\0' && isBlank(c)) {
            ++r;  // before the terminator goes in: it may land on this blank
            *w++ = '\0';
            while (isBlank(*r))
                ++r;
            if (!addWord(w)) {
                std::free(argv);
                return nullptr;
            }
            continue;
        }
        if (c == '\\' && quote != '\'') {
            if (r[1] == '\0') {
                // The line's end is never passed: a final backslash is itself.
                *w++ = c;
                ++r;
            } else {
                *w++ = r[1];
                r += 2;
            }
            continue;
        }
        if ((c == '\'' || c == '"') && (quote == '\0' || quote == c)) {
            quote = quote == '\0' ? c : '\0';
            ++r;
            continue;
        }
        *w++ = c;
        ++r;
    }
    *w = '\0';
    argv[count] = nullptr;
    return argv;
}

int closeFile_(FILE** fp)
{
    if (fp == nullptr || *fp == nullptr) {
        zrerrno = ZRE_FILE_CLOSE;
        return 0;
    }
    const int rc = std::fclose(*fp);
    *fp = nullptr;
    if (rc < 0)
        zrerrno = ZRE_FILE_SYS;
    return rc;
}

int getExeFileName(char* path)
{
    static const char fname[] = "getExeFileName";
    if (path == nullptr)
        return 4;
    const size_t len = std::strlen(path);
    for (const char* suffix : exeSuffixes) {
        // The caller's buffer has room for the longest suffix.
        std::memcpy(path + len, suffix, std::strlen(suffix) + 1);
        if (win::GetFileAttributesA(path) != win::INVALID_FILE_ATTRIBUTES)
            return 0;
        if ((zrDebugClass & LC_EXEC) != 0)
            zr_syslog(LOG_DEBUG, "%s : The file %s does not exist\n", fname, path);
        path[len] = '\0';
    }
    return 4;
}

int copyDynDbgEnv()
{
    int rc = 0;
    for (const char* var : dynDbgVars) {
        if (std::getenv(var) == nullptr)
            continue;
        const int set = putEnv(var, "");
        if (std::strcmp(var, "DYN_DBG_LOGFILENAME") == 0)
            rc = set;
    }
    return rc;
}

char* stripChars(const char* text, const char* chars)
{
    if (text == nullptr)
        return nullptr;
    if (chars == nullptr)
        chars = "";
    // The pieces between the characters, joined with nothing between them: the
    // text with those characters left out.
    const size_t len = std::strlen(text);
    auto* out = static_cast<char*>(std::malloc(len + 1));
    if (out == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    size_t n = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (std::strchr(chars, *p) == nullptr)
            out[n++] = *p;
    }
    out[n] = '\0';
    if (n == 0) {
        std::free(out);
        return nullptr;
    }
    return out;
}
