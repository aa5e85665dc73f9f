// Word-option scanner.
#include "base/util/optlong.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Takes one option word from the command line per call and matches it against a list of names.
// Position and option argument live behind two redirectable pointers, so a caller loops until null
// comes back and finds each argument there. Success and "--" move the index on, while errors leave
// it on the offending word.
int ownIndex = 1;
char* ownArg = nullptr;
char colonText[] = ":";

void optError(char* errBuf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void optError(char* errBuf, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (errBuf != nullptr)
        std::vsnprintf(errBuf, getOptLongErrSize, fmt, ap);
    else
        std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

} // namespace

int* optLongIndex_ = &ownIndex;
char** optLongArg_ = &ownArg;

char* getOptLong_(int argc, char** argv, const char* optList, char* errBuf)
{
    static char nameCopy[16];
    int& index = *optLongIndex_;
    if (argv == nullptr || optList == nullptr || index < 1 || index >= argc)
        return nullptr;
    char* word = argv[index];
    if (word == nullptr || word[0] != '-')
        return nullptr;
    if (std::strcmp(word, "--") == 0) {
        ++index;
        return nullptr;
    }
    char* name = word + 1;
    const char* prog = argv[0] != nullptr ? argv[0] : "";
    size_t nameLen = std::strlen(name);

    for (const char* entry = optList; *entry != '\0';) {
        size_t len = std::strcspn(entry, "|:");
        char sep = entry[len];
        if (sep == '\0')
            return colonText;
        bool takesArg = sep == ':';
        // The first listed name that begins the word decides, so a longer name sharing that
        // beginning has to stand earlier in the list.
        if (len > 0 && std::strncmp(name, entry, len) == 0) {
            if (nameLen == len) {
                if (takesArg) {
                    if (index + 1 >= argc) {
                        optError(errBuf, "%s: option requires an argument -- %s\n", prog, name);
                        return colonText;
                    }
                    *optLongArg_ = argv[index + 1];
                    index += 2;
                } else {
                    ++index;
                }
                return name;
            }
            if (!takesArg) {
                optError(errBuf, "%s: option cannot have an argument -- %s\n", prog, name);
                return colonText;
            }
            *optLongArg_ = name + len;
            ++index;
            size_t copyLen = len < sizeof nameCopy - 1 ? len : sizeof nameCopy - 1;
            std::memcpy(nameCopy, entry, copyLen);
            nameCopy[copyLen] = '\0';
            return nameCopy;
        }
        entry += len + 1;
    }
    // A lone "-" also ends here, since its empty name matches no entry.
    optError(errBuf, "%s: illegal option -- %s\n", prog, name);
    return colonText;
}
