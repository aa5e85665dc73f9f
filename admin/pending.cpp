// Stand-ins for entry points whose modules are not in this tree yet: each says
// so and fails cleanly. They are weak definitions, so a module that lands with the
// real entry point takes over at once, even before its stand-in is deleted here.
#include "admin/pending.h"

#include <cstdio>


namespace {

int notAvailable(const char* what)
{
    std::fprintf(stderr, "%s: not available\n", what);
    std::fflush(stderr);
    return -1;
}

}  // namespace

#define ZR_PENDING __attribute__((weak))

// The options are read by then, so the command word is not at argv[zr::optind - 1]
// any more; the op names the command.
ZR_PENDING int startupThroughServiceController(int /*argc*/, char** /*argv*/, int op, int /*ask*/)
{
    return notAvailable(op == 8 ? "dokstartup" : "startup");
}
