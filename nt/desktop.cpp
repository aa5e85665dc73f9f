// Desktop and object access, the shared strings, and the stored-password read.
#include "nt/desktop.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "nt/passwd.h"
#include "win/desktop.h"
#include "win/filemap.h"
#include "win/handle.h"
#include "win/lasterror.h"
#include "win/security.h"
#include "win/system.h"
#include "win/thread.h"

namespace {

// Reads one user's stored password text from the password file, sets the access lists of the
// window station and desktop, and hands out two cached resources: a named desktop and two strings
// from a mapped block. The password read shares no state with the rest apart from its replaceable
// pause. The desktop name and the mapped view live in statics that are filled on the first success
// and reused by later calls, so a failed call leaves them unfilled and the next one tries again.
// resetDesktopState_ returns both to that unfilled state.
constexpr int passOpenTries = 11;
constexpr unsigned passOpenPauseMs = 1000;
constexpr char dokDesktopName[] = "ZORDOKDESKTOP";

passReadSleepFn passSleep = nullptr;

// The desktop name cache and the desktop kept open with it.
char dokDesktop[sizeof dokDesktopName];
win::HDESK dokDesktopHandle = nullptr;

// The shared block: not mapped until the first successful read.
bool sharedNotMapped = true;
win::HANDLE sharedMapping = nullptr;
// readSharedStrings_ hands out pointers into this view, so they are good only until unmapShared
// runs.
const char* sharedView = nullptr;

// Overwrites and frees a buffer that held a password text.
void wipeFree(char* p, size_t n)
{
    if (p == nullptr)
        return;
    // Writing through a volatile pointer forces the stores to happen; a plain memset right before
    // free could be dropped by the compiler as having no effect.
    volatile char* v = p;
    for (size_t i = 0; i < n; i++)
        v[i] = 0;
    std::free(p);
}

// The length of the string at `p` when it ends within `left` bytes, else -1.
long boundedLength(const char* p, size_t left)
{
    const void* nul = std::memchr(p, '\0', left);
    return nul == nullptr ? -1 : static_cast<const char*>(nul) - p;
}

// Both strings of the view, or -1 when they do not end inside it.
int pointIntoView(const char** first, const char** second)
{
    long n1 = boundedLength(sharedView, sharedStringsBytes);
    if (n1 < 0)
        return -1;
    const char* s2 = sharedView + n1 + 1;
    // For a view starting "ab", NUL, "cd", NUL, n1 is 2, the second string starts at offset 3 and
    // its end is searched for in the remaining 4093 bytes. With n1 at 4095 the first NUL is the
    // last mapped byte, so there is no room for a second string and the answer is -1.
    if (n1 + 1 >= sharedStringsBytes || boundedLength(s2, static_cast<size_t>(sharedStringsBytes - n1 - 1)) < 0)
        return -1;
    *first = sharedView;
    *second = s2;
    return 0;
}

void unmapShared()
{
    if (sharedView != nullptr)
        win::UnmapViewOfFile(sharedView);
    if (sharedMapping != nullptr)
        win::CloseHandle(sharedMapping);
    sharedView = nullptr;
    sharedMapping = nullptr;
    sharedNotMapped = true;
}

} // namespace

void setPassReadSleepFn_(passReadSleepFn fn) { passSleep = fn; }

char* getZORUserPass_(const char* name)
{
    static const char fname[] = "getZORUserPass_";
    if (name == nullptr)
        return nullptr;
    char path[zorUserPassPathMax + 1];
    if (passwdFilePath_(path, sizeof path) != 0) {
        if (zrerrno == ZRE_BAD_ARGS)
            zr_syslog(LOG_ERR, "%s: Password file path is longer than %d characters", fname, zorUserPassPathMax);
        else
            zr_syslog(LOG_ERR, "%s: No directory for the password file: %M", fname);
        return nullptr;
    }
    FILE* fp = nullptr;
    int openErr = 0;
    for (int attempt = 1; attempt <= passOpenTries; attempt++) {
        fp = std::fopen(path, "r");
        if (fp != nullptr)
            break;
        openErr = errno;
        // No pause follows the last try: 11 tries make 10 pauses, about 10 seconds before the
        // failure is reported.
        if (attempt < passOpenTries) {
            if (passSleep != nullptr)
                passSleep(passOpenPauseMs);
            else
                win::Sleep(passOpenPauseMs);
        }
    }
    if (fp == nullptr) {
        // The pause between tries may change errno, so the value of the last failed open is put
        // back for %m.
        errno = openErr;
        if (openErr == ENOENT)
            zr_syslog(LOG_ERR, "%s: Password file <%s> doesn't exist", fname, path);
        else
            zr_syslog(LOG_ERR, "%s: Failed to open password file <%s>: %m", fname, path);
        return nullptr;
    }
    // Zeroed and one byte longer than the record's field: a text that fills the field still ends
    // in a NUL, and a search without a match returns "".
    char* result = static_cast<char*>(std::calloc(passwdTextField + 1, 1));
    if (result == nullptr) {
        zr_syslog(LOG_ERR, "%s: malloc failed", fname);
        std::fclose(fp);
        return nullptr;
    }
    userPassEntry rec;
    // A partial record at the end stops the loop just as the end of the file does; the ferror
    // check below tells a read error from both.
    while (std::fread(&rec, 1, sizeof rec, fp) == sizeof rec) {
        size_t n = strnlen(rec.userName, sizeof rec.userName);
        // The lengths are compared first because strncasecmp looks at n characters only: a record
        // for "ann" would otherwise match the name "anna".
        if (n == std::strlen(name) && strncasecmp(rec.userName, name, n) == 0) {
            std::memcpy(result, rec.passwd, sizeof rec.passwd);
            break;
        }
    }
    // The last record read stays on the stack whether it matched or not, so its password text is
    // overwritten on both paths before returning.
    volatile char* v = rec.passwd;
    for (size_t i = 0; i < sizeof rec.passwd; i++)
        v[i] = 0;
    if (std::ferror(fp)) {
        zr_syslog(LOG_ERR, "%s: password file <%s> corrupted: %m", fname, path);
        wipeFree(result, passwdTextField + 1);
        std::fclose(fp);
        return nullptr;
    }
    std::fclose(fp);
    return result;
}

// Each step runs only when the one before it succeeded, so exactly one failure is logged, and the
// single free at the end serves every outcome.
int setObjAllAccess(win::HANDLE object)
{
    void* sd = std::calloc(1, win::SECURITY_DESCRIPTOR_MIN_LENGTH);
    if (sd == nullptr) {
        zr_syslog(LOG_ERR, "setObjAllAccess: LocalAlloc failed");
        return 0;
    }
    int ok = 0;
    win::SECURITY_INFORMATION si = win::DACL_SECURITY_INFORMATION;
    if (!win::InitializeSecurityDescriptor(sd, win::SECURITY_DESCRIPTOR_REVISION))
        zr_syslog(LOG_ERR, "setObjAllAccess: InitializeSecurityDescriptor failed");
    else if (!win::SetSecurityDescriptorDacl(sd, win::TRUE_, nullptr, win::FALSE_))
        zr_syslog(LOG_ERR, "setObjAllAccess: SetSecurityDescriptorDacl failed");
    else if (!win::SetUserObjectSecurity(object, &si, sd))
        zr_syslog(LOG_ERR, "setObjAllAccess: SetUserObjectSecurity failed");
    else
        ok = 1;
    std::free(sd);
    return ok;
}

int setWinstaDesktopAllAccess_()
{
    // A process without a window station goes on to the desktop, but a missing desktop is a
    // failure. When the window station cannot be changed, the desktop is left alone.
    win::HWINSTA winsta = win::GetProcessWindowStation();
    if (winsta != nullptr && !setObjAllAccess(winsta))
        return 0;
    win::HDESK desk = win::GetThreadDesktop(win::GetCurrentThreadId());
    if (desk == nullptr)
        return 0;
    return setObjAllAccess(desk);
}

char* getDokDesktop()
{
    if (dokDesktop[0] != '\0')
        return dokDesktop;
    win::HDESK desk = win::OpenDesktopA(dokDesktopName, 0, win::TRUE_, win::MAXIMUM_ALLOWED_DESK);
    if (desk == nullptr)
        desk = win::CreateDesktopA(dokDesktopName, nullptr, nullptr, 0, win::MAXIMUM_ALLOWED_DESK, nullptr);
    if (desk == nullptr) {
        zr_syslog(LOG_ERR, "getDokDesktop: CreateDesktop() fail. error: %ld",
                  static_cast<long>(win::GetLastError()));
        return nullptr;
    }
    // Windows destroys a desktop once its last handle is closed and no thread uses it, so the
    // handle is kept with the name.
    dokDesktopHandle = desk;
    // Copied only after the handle is held, because a non-empty name is what makes later calls
    // answer from the cache.
    std::memcpy(dokDesktop, dokDesktopName, sizeof dokDesktopName);
    return dokDesktop;
}

int readSharedStrings_(const char** first, const char** second)
{
    if (first == nullptr || second == nullptr)
        return -1;
    // The strings are measured again on each call, since the publishing process can change the
    // block after it was mapped. The environment setting is not read again.
    if (!sharedNotMapped)
        return pointIntoView(first, second);
    const char* name = std::getenv("ZOR_SHARED_STRINGS_NAME");
    if (name == nullptr || name[0] == '\0')
        return -1;
    sharedMapping = win::OpenFileMappingA(win::FILE_MAP_READ, win::FALSE_, name);
    if (sharedMapping != nullptr)
        sharedView = static_cast<const char*>(
            win::MapViewOfFile(sharedMapping, win::FILE_MAP_READ, 0, 0, sharedStringsBytes));
    // A block whose strings do not end inside the view is unmapped like a failed mapping, so the
    // next call starts over from the setting.
    if (sharedView == nullptr || pointIntoView(first, second) != 0) {
        unmapShared();
        return -1;
    }
    sharedNotMapped = false;
    return 0;
}

void resetDesktopState_()
{
    unmapShared();
    if (dokDesktopHandle != nullptr)
        win::CloseDesktop(dokDesktopHandle);
    dokDesktopHandle = nullptr;
    // getDokDesktop returns this buffer itself, so a pointer it gave out earlier reads as "" from
    // here on.
    dokDesktop[0] = '\0';
}
