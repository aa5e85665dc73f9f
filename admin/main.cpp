// The administration command zradmin: start-up, the program-name aliases, the
// program's own options, then one command from the command line or the commands
// read at the prompt "zradmin>".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin/cmdtab.h"
#include "admin/framework.h"
#include "admin/pending.h"
#include "base/conf/cmdinit.h"
#include "base/conf/master.h"
#include "base/log/errors.h"
#include "comm/qev/state.h"

namespace {

inline constexpr int lineBufSize = 512;  // a read takes at most 511 characters

// argv[0] after its last '/'.
const char* baseName(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/')
            base = p + 1;
    }
    return base;
}

[[noreturn]] void runZrreconfig(int argc)
{
    if (argc > 1) {
        std::fputs(adminBanner, stderr);
        std::fputs("\n", stderr);
        std::fputs("Usage", stderr);
        std::fputs(": zrreconfig\n\n", stderr);
        std::exit(-1);
    }
    // qevCtrl reads its command word at argv[optind - 1]; the operation code is the
    // reconfig row's.
    char word[] = "reconfig";
    char* args[] = {word, nullptr};
    zr::optind = 1;
    std::exit(qevCtrl(1, args, findAdminCmd(word)->op));
}

[[noreturn]] void runZrunlockhost(int argc, char** argv)
{
    if (argc > 1) {
        std::fputs("Usage", stderr);
        std::fputs(": zrunlockhost\n", stderr);
        std::exit(-1);
    }
    zr::optind = 1;
    std::exit(qevUnlock(argc, argv));
}

[[noreturn]] void zrlockhostUsage(int code)
{
    std::fprintf(stderr, "%s: zrlockhost [-V] [-h] [duration]\n", "Usage");
    std::exit(code);
}

// zrlockhost [duration]: qevLock sees the command line "qevlock -l <duration>",
// or "qevlock" alone, with any further words after it.
[[noreturn]] void runZrlockhost(int argc, char** argv)
{
    const int c = zr::getopt(argc, argv, "hV");
    if (c == 'V') {
        std::fputs(adminBanner, stderr);
        std::exit(0);
    }
    if (c != -1)
        zrlockhostUsage(-1);

    int first = zr::optind;
    if (first > argc)
        first = argc;
    const int rest = argc - first;
    char** args = static_cast<char**>(std::calloc(static_cast<size_t>(rest) + 3, sizeof(char*)));
    if (args == nullptr) {
        std::perror("calloc");
        std::exit(-1);
    }
    static char word[] = "qevlock";
    static char lockOpt[] = "-l";
    int n = 0;
    args[n++] = word;
    if (rest > 0)
        args[n++] = lockOpt;
    for (int i = first; i < argc; ++i)
        args[n++] = argv[i];
    args[n] = nullptr;

    zr::optind = 1;
    const int rc = qevLock(n, args);
    std::free(args);
    if (rc == -2)
        zrlockhostUsage(-2);
    std::exit(rc);
}

}  // namespace

char* doAliasCmd(int argc, char** argv)
{
    if (argv == nullptr || argv[0] == nullptr)
        return nullptr;
    // Only the program's own name counts, never a directory on its path.
    const char* name = baseName(argv[0]);
    if (std::strcmp(name, "zrreconfig") == 0)
        runZrreconfig(argc);
    if (std::strcmp(name, "zrunlockhost") == 0)
        runZrunlockhost(argc, argv);
    if (std::strcmp(name, "zrlockhost") == 0)
        runZrlockhost(argc, argv);
    return nullptr;
}

int main(int argc, char** argv)
{
    static char line[lineBufSize];

    setInvokeCmd_(argc, argv, adminBanner);
    setPrivPortOverride_();
    if (zr_initdebug(argv[0]) < 0) {
        zr_perror("zr_initdebug");
        std::exit(-1);
    }
    (void)initQevPorts_();
    (void)doAliasCmd(argc, argv);

    int c;
    while ((c = zr::getopt(argc, argv, "Vh")) != -1) {
        if (c == 'V') {
            std::fputs(adminBanner, stderr);
            std::exit(0);
        }
        cmdsUsage("zradmin", adminCmdNames, adminCmdDescriptions);
    }

    if (zr::optind < argc) {
        if (adminCmdIndex(argv[zr::optind], adminCmdNames) < 0) {
            std::fprintf(stderr, "Invalid command <%s> \n", argv[zr::optind]);
            cmdsUsage("zradmin", adminCmdNames, adminCmdDescriptions);
        }
        ++zr::optind;
        setOneShotCmd_(1);
        std::exit(doAdminCmd(argc, argv));
    }

    setOneShotCmd_(0);
    for (;;) {
        std::printf("%s", "zradmin>");
        std::fflush(stdout);
        if (std::fgets(line, sizeof line, stdin) == nullptr) {
            std::printf("\n");
            std::exit(-1);
        }
        (void)parseCmdLine(line, doAdminCmd);
    }
}
