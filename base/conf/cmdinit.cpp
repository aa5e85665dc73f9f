// Command start-up: the command's name and "-V", the command log and debug
// settings, and the "vnode" host test.
#include "base/conf/cmdinit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/conf/clusterrecs.h"
#include "base/conf/confenv.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/env.h"

uint8_t zrPrivPortCaller = 0;
uint8_t& zrReservedPortMode = zrPrivPortCaller;

namespace {

// The part of `path` after its last '/' and its last '\' (all of it when it has
// neither).
const char* baseName(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\')
            base = p + 1;
    }
    return base;
}

// Rows of the command-settings table.
enum cmdParamRow { CMD_DEBUG_CMD, CMD_TIME_CMD, CMD_CMD_LOGDIR, CMD_CMD_LOG_MASK, CMD_LOG_MASK, CMD_ROWS };

void freeValues(confParam* table)
{
    for (confParam* row = table; row->name != nullptr; ++row) {
        std::free(row->value);
        row->value = nullptr;
    }
}

int recordResources(const hostInfo* host, int* count, char*** names)
{
    *count = host->nResources;
    *names = host->resources;
    return 0;
}

hostResourcesFn hostResources = recordResources;

}  // namespace

void setInvokeCmd_(int argc, char** argv, const char* banner)
{
    if (argv != nullptr && argv[0] != nullptr) {
        // Only '/' separates here; a backslash stays part of the name.
        const char* slash = std::strrchr(argv[0], '/');
        putEnv("ZOR_INVOKE_CMD", slash != nullptr ? slash + 1 : argv[0]);
    }
    if (argc > 1 && argv != nullptr && argv[1] != nullptr && std::strcmp(argv[1], "-V") == 0) {
        if (banner != nullptr)
            std::fputs(banner, stderr);
        std::fflush(stderr);
        std::exit(0);
    }
}

int zr_initdebug(const char* name)
{
    setLogVersion_("9.1.1");
    return _zr_initdebug(name);
}

int _zr_initdebug(const char* name)
{
    static const char fname[] = "_zr_initdebug";
    confParam table[CMD_ROWS + 1] = {
        {"ZOR_DEBUG_CMD", nullptr}, {"ZOR_TIME_CMD", nullptr},     {"ZOR_CMD_LOGDIR", nullptr},
        {"ZOR_CMD_LOG_MASK", nullptr}, {"ZOR_LOG_MASK", nullptr}, {nullptr, nullptr},
    };

    if (initenv_(table, nullptr) < 0) {
        freeValues(table);
        if (zrerrno == ZRE_BAD_OPEN || zrerrno == ZRE_VAK_BAD_OPEN) {
            // The line names the file that would not open, with the reason the
            // open left in errno; opening the log must not change either.
            const int savedErrno = errno;
            const int savedZrerrno = zrerrno;
            zr_openlog(name != nullptr ? name : "zrcmd", nullptr, 1, nullptr);
            errno = savedErrno;
            zr_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "initenv_:fopen", confErrFile);
            zrerrno = savedZrerrno;
        }
        return -1;
    }

    const char* mask = table[CMD_CMD_LOG_MASK].value != nullptr ? table[CMD_CMD_LOG_MASK].value
                                                                 : table[CMD_LOG_MASK].value;
    const char* logName = name != nullptr ? baseName(name) : "zrcmd";
    const char* logDir = table[CMD_CMD_LOGDIR].value;
    zr_openlog(logName, logDir, logDir == nullptr ? 1 : 0, mask);

    setDebugClasses_(table[CMD_DEBUG_CMD].value, table[CMD_TIME_CMD].value);
    freeValues(table);

    if (name == nullptr)
        return 0;
    // Commands that talk to the daemons as the administrator bind privileged local
    // ports; the remote-run commands do so only without external authentication.
    const char* self = baseName(name);
    if (std::strcmp(self, "zradmin") == 0) {
        zrPrivPortCaller = 1;
    } else if (confEnvParams[ZOR_AUTH].value == nullptr) {
        static const char* const remoteRun[] = {"zrrun", "zrgrun", "zrmakerm", "ch"};
        for (const char* cmd : remoteRun) {
            if (std::strcmp(self, cmd) == 0)
                zrPrivPortCaller = 1;
        }
    }
    return 0;
}

void setHostResourcesFn_(hostResourcesFn fn)
{
    hostResources = fn != nullptr ? fn : recordResources;
}

int hasVnodeResource_(int count, char* const* names)
{
    if (names == nullptr)
        return 0;
    for (int i = 0; i < count; ++i) {
        if (names[i] != nullptr && std::strcmp(names[i], "vnode") == 0)
            return 1;
    }
    return 0;
}

int isVnodeHost_(const hostInfo* host)
{
    if (host == nullptr)
        return 0;
    int count = 0;
    char** names = nullptr;
    if (hostResources(host, &count, &names) != 0) {
        zrerrno = ZRE_INTERNAL;
        return 0;
    }
    return hasVnodeResource_(count, names);
}
