// Process utilities: owned environment texts, retried file replacement, resolver.
#include "grid/support/sys/procutil.h"

#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "grid/support/conf/vaklog.h"
#include "naming/ipmask.h"
#include "win/lasterror.h"
#include "win/system.h"

namespace {

constexpr int envSlots = 1024;
char* envTab[envSlots];

procSleepFn sleepHook = nullptr;
procRenameFn renameHook = nullptr;

void pause(unsigned ms)
{
    if (sleepHook != nullptr) {
        sleepHook(ms);
    } else {
        win::Sleep(ms);
    }
}

// Writes the file and then its directory through to disk.
void syncPath(const char* path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    std::string dir(path);
    const size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : dir.substr(0, slash));
    fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// One replacement attempt: 0, or the Windows error code of the failure.
unsigned moveOnce(const char* from, const char* to)
{
    const int rc = renameHook != nullptr ? renameHook(from, to) : rename(from, to);
    if (rc != 0) {
        return win::errnoToWinError(errno);
    }
    syncPath(to);
    return 0;
}

} // namespace

int vakSetenv(const char* name, const char* value)
{
    if (name == nullptr || value == nullptr) {
        return -1;
    }
    const size_t n = strlen(name) + strlen(value) + 2;
    char* text = static_cast<char*>(malloc(n));
    if (text == nullptr) {
        return -1;
    }
    snprintf(text, n, "%s=%s", name, value);
    const int rc = putenv(text) == 0 ? 0 : errno;
    if (rc != 0) {
        free(text);
        return rc;
    }
    // The environment now points into `text`; an older text of the same name is no
    // longer referenced and its slot takes the new one.
    const size_t keyLen = strlen(name) + 1;  // up to and including '='
    int freeSlot = -1;
    for (int i = 0; i < envSlots; ++i) {
        if (envTab[i] == nullptr) {
            if (freeSlot < 0) {
                freeSlot = i;
            }
        } else if (strncmp(envTab[i], text, keyLen) == 0) {
            free(envTab[i]);
            envTab[i] = text;
            return 0;
        }
    }
    if (freeSlot >= 0) {
        envTab[freeSlot] = text;
    }
    // With every slot taken by other names the text stays in the environment
    // unrecorded: freeing it would leave the environment pointing at freed memory.
    return 0;
}

int vakSetenvSlotsUsed_()
{
    int used = 0;
    for (const char* slot : envTab) {
        used += slot != nullptr ? 1 : 0;
    }
    return used;
}

int vakutil::saferename(const char* from, const char* to)
{
    static const char fname[] = "saferename";
    constexpr int attempts = 50;
    if (from == nullptr || to == nullptr) {
        return -1;
    }
    unsigned err = 0;
    for (int i = 1; i <= attempts; ++i) {
        err = moveOnce(from, to);
        if (err == 0) {
            if (i > 1) {
                logMessage(LOG_WARNING, "%s: MoveFileEx() succeeded after %d attempts", fname, i);
            }
            return 0;
        }
        logMessage(LOG_ERR, "%s: MoveFileEx() failed (%d)", fname, static_cast<int>(err));
        if (i < attempts) {
            pause(100);
        }
    }
    logMessage(LOG_ERR, "%s: MoveFileEx() failed after %d attempts (%d)", fname, attempts, static_cast<int>(err));
    return -1;
}

int resolveHostPort(const char* host, int port, int flags, int family, int sockType, struct addrinfo** result,
                    const char* maskText, int familyPref)
{
    char service[16];
    addrinfo hints{};
    hints.ai_flags = flags;
    hints.ai_family = family;
    hints.ai_socktype = sockType;
    if (port >= 0) {
        snprintf(service, sizeof service, "%d", port);
    }
    return getaddrinfoMask_(host, port >= 0 ? service : nullptr, &hints, result, maskText, familyPref);
}

void setProcUtilHooks_(procSleepFn sleepFn, procRenameFn renameFn)
{
    sleepHook = sleepFn;
    renameHook = renameFn;
}
