// Temporary directory, computer name, version record and Sleep of the stand-in layer.
#include "win/system.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <string>
#include <unistd.h>

#include "win/lasterror.h"
#include "win/root.h"

namespace win {

namespace {

// The version the layer reports: defaults, then the state file "version".
struct VersionState {
    DWORD major = 6;
    DWORD minor = 1;
    DWORD build = 7601;
    DWORD platform = VER_PLATFORM_WIN32_NT;
    DWORD product = VER_NT_WORKSTATION;
    DWORD spMajor = 1;
    DWORD spMinor = 0;
    std::string csd = "Service Pack 1";
};

bool parseNumber(const std::string& text, DWORD limit, DWORD& out)
{
    // Ten digits are enough for 4294967295, and the cap keeps n from overflowing: at most
    // 9999999999, which the limit check then rejects. Signs, blanks and an empty text are refused.
    if (text.empty() || text.size() > 10)
        return false;
    unsigned long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > limit)
        return false;
    out = static_cast<DWORD>(n);
    return true;
}

// Reads the state file; a missing file keeps the defaults. Returns false for a
// file that cannot be read or has a bad line.
bool readVersionState(VersionState& v)
{
    std::string path = statePath("version");
    FILE* f = std::fopen(path.c_str(), "re");
    // Only a missing file or directory counts as "keep the defaults"; another error, such as
    // denied permission, makes the version call fail.
    if (f == nullptr)
        return errno == ENOENT || errno == ENOTDIR;
    char buf[512];
    bool ok = true;
    while (ok && std::fgets(buf, sizeof buf, f) != nullptr) {
        std::string line = buf;
        // A piece without a newline before the end of the file means the line did not fit in buf.
        // It is refused, since the rest would otherwise be read as a line of its own.
        if (!line.empty() && line.back() != '\n' && !std::feof(f)) {
            ok = false;   // longer than any line this file holds
            break;
        }
        // Trimming the end here also trims the value, and drops the carriage return of files with
        // CRLF line ends.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos || line[b] == '#')
            continue;
        line = line.substr(b);
        // The first '=' splits the line, so a value may contain more of them. "build = 7601" gives
        // key "build" and value "7601" once the blanks around the sign are cut.
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            ok = false;
            break;
        }
        std::string key = line.substr(0, eq);
        std::string val = line.substr(eq + 1);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
            key.pop_back();
        size_t vb = val.find_first_not_of(" \t");
        val = vb == std::string::npos ? std::string() : val.substr(vb);
        // Keys are case-sensitive, an unknown key makes the whole file invalid, and when a key is
        // repeated the last line wins. Keys that are not given keep their defaults.
        if (key == "major") ok = parseNumber(val, 0xFFFFFFFFu, v.major);
        else if (key == "minor") ok = parseNumber(val, 0xFFFFFFFFu, v.minor);
        else if (key == "build") ok = parseNumber(val, 0xFFFFFFFFu, v.build);
        else if (key == "platform") ok = parseNumber(val, 0xFFFFFFFFu, v.platform);
        else if (key == "product") ok = parseNumber(val, 255, v.product);
        else if (key == "spmajor") ok = parseNumber(val, 0xFFFF, v.spMajor);
        else if (key == "spminor") ok = parseNumber(val, 0xFFFF, v.spMinor);
        else if (key == "csd") {
            // The text must leave room for the NUL in the 128-byte field, so 127 bytes is the
            // longest accepted. An empty value is allowed and clears the default text.
            ok = val.size() < sizeof(OSVERSIONINFOA::szCSDVersion);
            v.csd = val;
        }
        else ok = false;
    }
    if (std::ferror(f))
        ok = false;
    std::fclose(f);
    return ok;
}

// One body serves both record types. The size field must match the type exactly, and the record is
// written only after the state file has been read in full, so a failed call leaves it unchanged.
template <class Info>
BOOL fillVersion(Info* info)
{
    if (info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE_;
    }
    if (info->dwOSVersionInfoSize != sizeof(Info)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE_;
    }
    VersionState v;
    try {
        if (!readVersionState(v)) {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE_;
        }
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE_;
    }
    info->dwMajorVersion = v.major;
    info->dwMinorVersion = v.minor;
    info->dwBuildNumber = v.build;
    info->dwPlatformId = v.platform;
    std::snprintf(info->szCSDVersion, sizeof info->szCSDVersion, "%s", v.csd.c_str());
    // Decided at compile time: the shorter record has no service-pack or product fields, so this
    // block must not be compiled for it. The casts lose nothing, because the parser limits these
    // values to 65535 and 255.
    if constexpr (sizeof(Info) == sizeof(OSVERSIONINFOEXA)) {
        info->wServicePackMajor = static_cast<WORD>(v.spMajor);
        info->wServicePackMinor = static_cast<WORD>(v.spMinor);
        info->wSuiteMask = 0;
        info->wProductType = static_cast<BYTE>(v.product);
        info->wReserved = 0;
    }
    return TRUE_;
}

} // namespace

DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer)
{
    const char* env = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one, which also means dir.back() always has a
    // character to look at.
    std::string dir = (env != nullptr && env[0] != '\0') ? env : "/tmp";
    if (dir.back() != '/')
        dir += '/';
    DWORD len = static_cast<DWORD>(dir.size());
    // len leaves out the NUL, so a buffer of exactly len bytes is still too small. For "/tmp/" len
    // is 5: a size of 5 returns 6 and writes nothing, a size of 6 returns 5.
    if (buffer == nullptr || bufferLength <= len)
        return len + 1;
    std::memcpy(buffer, dir.c_str(), len + 1);
    return len;
}

BOOL GetComputerNameA(LPSTR buffer, LPDWORD size)
{
    if (size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE_;
    }
    char host[256];
    if (::gethostname(host, sizeof host) != 0) {
        SetLastError(errnoToWinError(errno));
        return FALSE_;
    }
    // gethostname() need not terminate a name it had to cut, so the last byte is set before the
    // text is scanned.
    host[sizeof host - 1] = '\0';
    // Gives the position of the first dot, or the full length without one: "node1.example" yields
    // 5. A buffer of 5 is then refused with 6 as the size needed.
    size_t len = std::strcspn(host, ".");
    if (buffer == nullptr || *size <= len) {
        *size = static_cast<DWORD>(len + 1);
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE_;
    }
    std::memcpy(buffer, host, len);
    buffer[len] = '\0';
    *size = static_cast<DWORD>(len);
    return TRUE_;
}

BOOL GetVersionExA(OSVERSIONINFOA* info) { return fillVersion(info); }
BOOL GetVersionExA(OSVERSIONINFOEXA* info) { return fillVersion(info); }

void Sleep(DWORD milliseconds)
{
    if (milliseconds == 0) {
        ::sched_yield();
        return;
    }
    // This value means "forever"; pause() returns after each handled signal, hence the loop.
    if (milliseconds == 0xFFFFFFFFu) {
        for (;;)
            ::pause();
    }
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    // The remainder goes into nanoseconds, which must stay below one second: 1500 ms becomes 1 s
    // and 500000000 ns.
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // An interrupted nanosleep() stores the unslept time back into ts, so the next round sleeps
    // only the rest and signals do not cut the sleep short.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace win
