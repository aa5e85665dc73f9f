// Resource map helpers: the predefined external resources as the Resource and
// ResourceMap readers see them, and the word splitter.
#include "base/conf/resmap.h"

#include <strings.h>

#include <cstring>

#include "base/conf/confenv.h"
#include "base/conf/resources.h"

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int isPredefinedExtResource(const char* name)
{
    enablePredefinedResources();
    if (name == nullptr)
        return 0;
    for (const predefinedExtResource& p : predefinedExtResources)
        if (p.enabled && std::strcmp(p.def.name, name) == 0 && (p.def.flags & resFlagRedefinable) == 0)
            return 1;
    return 0;
}

int isSetProcsPredefined()
{
    char text[1024] = "";
    const char* value = confValueOrEnv_("VAK_PREDEFINED_RESOURCES");
    if (value == nullptr)
        return 0;
    std::strncpy(text, value, sizeof text - 1);
    char* words[256];
    const int n = splitWords(text, nullptr, words, 256);
    for (int i = 0; i < n; ++i)
        if (strcasecmp(words[i], "setnprocs") == 0 || strcasecmp(words[i], "setncores") == 0)
            return 1;
    return 0;
}

int splitWords(char* text, int* countOut, char** words, int max)
{
    int n = 0;
    if (text != nullptr && words != nullptr && max > 0) {
        char* p = text;
        while (isBlank(*p))
            ++p;
        words[n++] = p;
        for (;;) {
            while (*p != '\0' && !isBlank(*p))
                ++p;
            if (*p == '\0')
                break;
            *p++ = '\0';
            while (isBlank(*p))
                ++p;
            if (*p == '\0' || n == max)
                break;
            words[n++] = p;
        }
    }
    if (countOut != nullptr)
        *countOut = n;
    return n;
}
