// Stand-ins for entry points whose modules are not in this tree yet: each says
// so and fails cleanly.
#include "admin/pending.h"

#include <cstdio>

#include "admin/framework.h"
#include "base/log/errors.h"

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

int initQevPorts_()
{
    zrerrno = ZRE_INTERNAL;
    return -1;
}

char* zr_getclustername()
{
    zrerrno = ZRE_INTERNAL;
    return nullptr;
}

int qevCtrl(int argc, char** argv, int /*op*/) { return notAvailable(cmdWord(argc, argv)); }
int qevLock(int argc, char** argv) { return notAvailable(cmdWord(argc, argv)); }
int qevUnlock(int argc, char** argv) { return notAvailable(cmdWord(argc, argv)); }
int dokCtrl(int argc, char** argv, int /*op*/) { return notAvailable(cmdWord(argc, argv)); }
int zradminDebug(int argc, char** argv, int /*op*/) { return notAvailable(cmdWord(argc, argv)); }
int startup(int argc, char** argv, int /*op*/) { return notAvailable(cmdWord(argc, argv)); }
int showConf(int argc, char** argv) { return notAvailable(cmdWord(argc, argv)); }
int checkConfFiles(int /*verbose*/, int /*type*/) { return notAvailable("ckconfig"); }
