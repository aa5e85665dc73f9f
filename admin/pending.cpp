// Stand-ins for entry points whose modules are not in this tree yet: each says
// so and fails cleanly. They are weak definitions, so a module that lands with the
// real entry point takes over at once, even before its stand-in is deleted here.
#include "admin/pending.h"

#include <cstdio>

#include "admin/framework.h"

namespace {

// The command word the handler was called for, without any path.
const char* cmdWord(int argc, char** argv)
{
    const int at = zr::optind - 1;
    if (argv == nullptr || at < 0 || at >= argc || argv[at] == nullptr)
        return "command";
    const char* base = argv[at];
    for (const char* p = argv[at]; *p != '\0'; ++p) {
        if (*p == '/')
            base = p + 1;
    }
    return base;
}

int notAvailable(const char* what)
{
    std::fprintf(stderr, "%s: not available\n", what);
    std::fflush(stderr);
    return -1;
}

}  // namespace

#define ZR_PENDING __attribute__((weak))

ZR_PENDING int startup(int argc, char** argv, int /*op*/) { return notAvailable(cmdWord(argc, argv)); }
