// Command framework of the administration command: line splitting, command
// lookup, usage and help texts, the option parsers and the yes/no question.
#include "admin/framework.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log/errors.h"

namespace zr {

// Breaks command lines into words, looks words up in name tables, reads options and asks yes/no
// questions. A line from the prompt goes through parseCmdLine, which cuts it up and sets
// zr::optind to 1 before handing the words to the dispatcher; the handlers then read options with
// getCmdOpt, which moves that same public index. getopt is separate: it works from private state
// and only publishes copies, so setting zr::optind by hand steers getCmdOpt but not getopt. Errors
// in options go to standard error and come back as '?' or ":".
int optind = 1;
int opterr = 1;
int optopt = 0;
char* optarg = nullptr;

}  // namespace zr

namespace {

// getopt's own state; the public copies above are only written.
const char emptyWord[] = "";
// Assigning zr::optind leaves this index alone, so getopt would go on from its old place;
// getoptRestart_ is the way to move it from outside.
int gIndex = 1;
int gErr = 1;
int gOpt = 0;
char* gArg = nullptr;
// Resting on a terminating null means that no word is half read, and the next getopt call then
// loads argv[gIndex].
const char* gCursor = emptyWord;  // position inside the word being read

// Each return of getopt passes through here, so the public index, letter and argument match the
// result the caller gets.
int publishGetopt(int result)
{
    zr::optind = gIndex;
    zr::opterr = gErr;
    zr::optopt = gOpt;
    zr::optarg = gArg;
    return result;
}

// argv[0] after its last '/' (and '\'), for option messages.
const char* progName(char* const* argv)
{
    if (argv == nullptr || argv[0] == nullptr)
        return "";
    const char* base = argv[0];
    for (const char* p = argv[0]; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\')
            base = p + 1;
    }
    return base;
}

// The newline counts as blank, so the one fgets leaves at the end of a prompt line closes the last
// word, and an empty line yields no words.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Commands of the global policy daemon, which share this framework but are not
// commands of the administration command.
const char* const hiddenCmdNames[] = {"trvckconfig", "trvrestart", "trvdebug", "trvtime", nullptr};

inline constexpr int maxCmdWords = 100;
inline constexpr int optSpecSize = 256;
inline constexpr int confirmLineSize = 512;

}  // namespace

namespace zr {

int getopt(int argc, char* const* argv, const char* optstring)
{
    if (optstring == nullptr)
        optstring = emptyWord;
    if (*gCursor == '\0') {
        // The index stays put here, so after -1 zr::optind names the first word that is not an
        // option.
        if (argv == nullptr || gIndex >= argc || gIndex < 0 || argv[gIndex] == nullptr ||
            argv[gIndex][0] != '-') {
            gCursor = emptyWord;
            return publishGetopt(-1);
        }
        gCursor = argv[gIndex];
        // The cursor steps past the dash only when something follows it. For a lone "-" it stays
        // on the dash, which is then read as the letter and gives -1 below with the index still on
        // that word.
        if (gCursor[1] != '\0' && *++gCursor == '-') {
            // "--" (or any word beginning with two dashes) ends the options.
            ++gIndex;
            gCursor = emptyWord;
            return publishGetopt(-1);
        }
    }

    gOpt = static_cast<unsigned char>(*gCursor++);
    // ':' is part of the option string's syntax, so it is ruled out before strchr could find it
    // there.
    const char* spec = gOpt == ':' ? nullptr : std::strchr(optstring, gOpt);
    if (spec == nullptr) {
        if (gOpt == '-')
            return publishGetopt(-1);
        // The index moves only once the word is used up: with "-Vh" at index 1, V leaves it at 1
        // and h makes it 2.
        if (*gCursor == '\0')
            ++gIndex;
        if (gErr)
            std::fprintf(stderr, "%s: illegal option -- %c\n", progName(argv), gOpt);
        return publishGetopt('?');
    }

    if (spec[1] != ':') {
        gArg = nullptr;
        if (*gCursor == '\0')
            ++gIndex;
        return publishGetopt(gOpt);
    }

    // With "l:", both "-l5" and "-l 5" give the argument "5"; the first moves the index by one
    // word, the second by two. The increment inside the next condition does the first of those two
    // steps.
    if (*gCursor != '\0') {
        // The rest of this word is the argument.
        gArg = const_cast<char*>(gCursor);
    } else if (argc <= ++gIndex || argv[gIndex] == nullptr) {
        gCursor = emptyWord;
        if (gErr)
            std::fprintf(stderr, "%s: option requires an argument -- %c\n", progName(argv), gOpt);
        return publishGetopt('?');
    } else {
        gArg = argv[gIndex];
    }
    gCursor = emptyWord;
    ++gIndex;
    return publishGetopt(gOpt);
}

void getoptRestart_(int index, int errSwitch)
{
    // The public copies keep their old values until the next getopt call publishes new ones.
    gIndex = index < 1 ? 1 : index;
    gErr = errSwitch;
    gCursor = emptyWord;
}

}  // namespace zr

int parseCmdLine(char* line, int (*dispatch)(int, char**))
{
    static char* words[maxCmdWords + 1];
    if (line == nullptr || dispatch == nullptr)
        return 0;

    int count = 0;
    char* p = line;
    // After 100 words the rest of the line is dropped without a message.
    while (count < maxCmdWords) {
        while (*p != '\0' && isBlank(*p))
            ++p;
        bool quoted = false;
        if (*p == '"') {
            quoted = true;
            ++p;
        }
        if (*p == '\0') {
            if (quoted) {
                zr_perror("Syntax Error of line parameter! \n");
                std::exit(-1);
            }
            break;
        }
        char* start = p;
        // For a quoted word this loop may stop at a blank inside the quotes; the loop below then
        // carries on to the closing quote. The word "" stops both at once and is stored as an
        // empty word.
        while (*p != '\0' && !isBlank(*p) && *p != '"')
            ++p;
        if (quoted) {
            while (*p != '\0' && *p != '"')
                ++p;
            if (*p == '\0') {
                zr_perror("Syntax Error of line parameter! \n");
                std::exit(-1);
            }
        }
        words[count++] = start;
        // A word that ends with the line is already terminated, and stepping further would leave
        // the buffer.
        if (*p == '\0')
            break;
        *p++ = '\0';
    }
    if (count == 0)
        return 0;
    words[count] = nullptr;
    zr::optind = 1;
    return dispatch(count, words);
}

int adminCmdIndex(const char* word, const char* const* names)
{
    if (word == nullptr || names == nullptr)
        return -1;
    if (std::strcmp(word, "q") == 0)
        word = "quit";
    for (int i = 0; names[i] != nullptr; ++i) {
        if (std::strcmp(names[i], word) == 0)
            return i;
    }
    return -1;
}

void printCmdsUsage_(const char* prog, const char* const* names, const char* const* descriptions)
{
    std::fputs("\n", stderr);
    std::fputs("Usage", stderr);
    std::fprintf(stderr, ": %s [-h] [-V] [command] [command_options] [command_args]\n\n", prog ? prog : "");
    std::fputs("    where 'command' is:\n\n", stderr);
    for (int i = 0; names != nullptr && names[i] != nullptr; ++i) {
        if (isHiddenCmd(names[i]))
            continue;
        std::fprintf(stderr, "    %-12.12s%s\n", names[i], descriptions[i]);
    }
}

void cmdsUsage(const char* prog, const char* const* names, const char* const* descriptions)
{
    printCmdsUsage_(prog, names, descriptions);
    std::fflush(stderr);
    std::exit(-1);
}

void oneCmdUsage(int index, const char* const* names, const char* const* usages)
{
    std::fputs("Usage", stderr);
    std::fprintf(stderr, ":    %-12.12s%s\n", names[index], usages[index]);
    std::fflush(stderr);
}

// An unknown word is reported and skipped, and the result is still 0. Hidden commands are left out
// of the listing only; asked for by name, one that is in the table is explained.
int cmdsHelp(int argc, char** argv, const char* const* names, const char* const* descriptions,
             const char* const* usages)
{
    if (zr::optind < argc) {
        for (; zr::optind < argc; ++zr::optind) {
            const char* word = argv[zr::optind];
            const int index = adminCmdIndex(word, names);
            if (index < 0) {
                std::fprintf(stderr, "Invalid command <%s>\n\n", word ? word : "");
                continue;
            }
            oneCmdUsage(index, names, usages);
            std::fprintf(stderr, "Function: %s\n\n", descriptions[index]);
        }
    } else {
        std::fprintf(stderr, "\n%s\n\n", "Commands are : ");
        int printed = 0;
        for (int i = 0; names[i] != nullptr; ++i) {
            if (isHiddenCmd(names[i]))
                continue;
            std::fprintf(stderr, "%-12.12s", names[i]);
            // Only names really printed are counted, so skipped commands leave no gaps in the rows
            // of six.
            if (++printed % 6 == 0)
                std::fputs("\n", stderr);
        }
        std::fprintf(stderr, "\n\n%s\n\n", "Try help command... to get details. ");
    }
    std::fflush(stderr);
    return 0;
}

// Names are compared whole, one after the other. With "f|c:" and the words "-c 5", "f" fails, "c"
// matches with ':' as its terminator, "5" goes to zr::optarg and zr::optind moves by two. After an
// unknown name or a missing argument the index stays on the option word, so callers must stop at
// ":"; another call would report the same error again.
const char* getCmdOpt(int argc, char** argv, const char* spec)
{
    if (argv == nullptr || zr::optind < 0 || zr::optind >= argc)
        return nullptr;
    char* word = argv[zr::optind];
    if (word == nullptr || word[0] != '-')
        return nullptr;
    // The option's name is the word after its '-'; a lone "-" is named "-".
    const char* name = word[1] != '\0' ? word + 1 : word;
    if (word[1] == '-') {
        ++zr::optind;
        return nullptr;
    }
    if (spec == nullptr)
        return nullptr;

    // The names are cut apart in place, which needs a writable copy. The result points into argv
    // instead, so it outlives this buffer.
    char specCopy[optSpecSize];
    std::snprintf(specCopy, sizeof specCopy, "%s", spec);
    zr::optarg = nullptr;

    const char* argv0 = argv[0] ? argv[0] : "";
    char* cursor = specCopy;
    while (*cursor != '\0') {
        char* end = std::strpbrk(cursor, "|:");
        // A name without a terminator ends the search with ":" and no message, so even the last
        // name in a spec needs its '|' or ':'.
        if (end == nullptr)
            return ":";
        const char terminator = *end;
        *end = '\0';
        if (std::strcmp(cursor, name) == 0) {
            if (terminator == ':') {
                if (zr::optind + 1 >= argc || argv[zr::optind + 1] == nullptr) {
                    std::fprintf(stderr, "%s: option requires an argument -- %s\n", argv0, name);
                    return ":";
                }
                zr::optarg = argv[++zr::optind];
            }
            ++zr::optind;
            return name;
        }
        cursor = end + 1;
    }
    std::fprintf(stderr, "%s: illegal option -- %s\n", argv0, name);
    return ":";
}

int getConfirm(const char* question)
{
    char line[confirmLineSize];
    for (;;) {
        std::fputs(question ? question : "", stdout);
        std::fflush(stdout);
        if (std::fgets(line, sizeof line, stdin) == nullptr)
            return 0;
        const char* p = line;
        while (*p == ' ')
            ++p;
        // Exactly one character before the newline is accepted, so "yes" or "y " brings the
        // question back. The null test comes first so that p[1] is not read beyond the end of the
        // text.
        if (p[0] == '\0' || p[1] != '\n')
            continue;
        if (p[0] == 'y' || p[0] == 'Y')
            return 1;
        if (p[0] == 'n' || p[0] == 'N')
            return 0;
    }
}

int isHiddenCmd(const char* name)
{
    if (name == nullptr)
        return 0;
    for (int i = 0; hiddenCmdNames[i] != nullptr; ++i) {
        if (std::strcmp(hiddenCmdNames[i], name) == 0)
            return 1;
    }
    return 0;
}

// On failure *value keeps what it held, so a caller's default survives.
int cmdIntArg_(const char* text, int low, int high, int* value)
{
    if (text == nullptr || value == nullptr)
        return -1;
    const char* p = text;
    if (*p == '+' || *p == '-')
        ++p;
    if (*p < '0' || *p > '9')
        return -1;
    // strtoll by itself would skip leading blanks and stop quietly at trailing text; this check
    // refuses both " 5" and "5x".
    for (const char* q = p; *q != '\0'; ++q) {
        if (*q < '0' || *q > '9')
            return -1;
    }
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    // The range is tested in the wider type before the cast: 3000000000 is read correctly but
    // exceeds an int limit and gives -1. Values too big even for strtoll are caught through
    // ERANGE.
    if (errno == ERANGE || end == nullptr || *end != '\0' || v < low || v > high)
        return -1;
    *value = static_cast<int>(v);
    return 0;
}
