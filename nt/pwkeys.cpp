// The deployment's password-encoding keys: the key file's parser, its safety
// checks and the once-per-process load.
#include "nt/pwkeys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/conf/confenv.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "nt/groups.h"
#include "nt/secdesc.h"

namespace {

// Filled by readKeyFile and handed out by pointer from getPasswdKeys_, so callers share this one
// copy. It holds usable keys only while keysState is 1.
passwdKeys loadedKeys;
int keysState = 0;   // 0 not read, 1 read, -1 unusable (stays so for the process)

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// `count` bytes from exactly 2 x count hex digits.
bool parseHex(const char* text, size_t length, unsigned char* out, int count)
{
    // Text of another length, an empty one included, is refused before a byte is written; a bad
    // digit further on can leave `out` partly filled.
    if (length != static_cast<size_t>(count) * 2)
        return false;
    for (int i = 0; i < count; ++i) {
        const int hi = hexDigit(text[2 * i]);
        const int lo = hexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // The digits 3 and f give 3 * 16 + 15 = 63.
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

// The carriage return counts as blank so that lines ending in CR LF parse like those ending in LF
// alone.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The file's owner must be the Administrators group (as zor.sudoers'), and
// neither group nor others may write it. Null when safe, else the reason.
const char* unsafeReason(const char* path, const struct stat& st)
{
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "writable by group or others";
    secDescInfo* info = getZRSecurityDescriptor(nullptr, path, secObjFile);
    if (info == nullptr)
        return "owner unknown";
    char admin[41] = "";
    const bool haveAdmin = getAdminGroupName_(admin) != 0 && admin[0] != '\0';
    const char* slash = std::strchr(info->owner, '\\');
    // An owner written as domain\group matches on the part after the first backslash, so a bare
    // and a qualified group name both pass. Without a known group name nothing matches and the
    // file is refused.
    const bool ok = haveAdmin && (std::strcmp(info->owner, admin) == 0 ||
                                  (slash != nullptr && std::strcmp(slash + 1, admin) == 0));
    // Freed only after the comparison, because slash points into its owner text.
    freeZRSecurityDescriptor(info);
    return ok ? nullptr : "not owned by the Administrators";
}

// Reads and checks the key file: 0, or -1 with the reason logged.
int readKeyFile()
{
    static const char fname[] = "getPasswdKeys_";
    const char* dir = confValueOrEnv_("ZOR_SECUREDIR");
    if (dir == nullptr || dir[0] == '\0') {
        zr_syslog(LOG_ERR, "%s: ZOR_SECUREDIR is not defined; the password keys cannot be read", fname);
        return -1;
    }
    char path[1024];
    // snprintf returns the length it wanted to write, so a result of 1024 or more means the path
    // was cut.
    if (std::snprintf(path, sizeof path, "%s/%s", dir, pwKeyFileName) >= static_cast<int>(sizeof path)) {
        zr_syslog(LOG_ERR, "%s: the password key file's path is too long", fname);
        return -1;
    }
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "open");
        return -1;
    }
    // One byte more than the limit, so that a file growing after fstat still shows as too long
    // instead of being cut at 4096 bytes.
    char text[pwKeyFileMax + 1];
    struct stat st {};
    // Null means every check has passed so far; each failure below sets it, and the final result
    // depends on it alone.
    const char* why = nullptr;
    ssize_t got = 0;
    if (::fstat(fd, &st) != 0)
        why = "cannot be examined";
    else if ((why = unsafeReason(path, st)) == nullptr) {
        if (st.st_size > pwKeyFileMax)
            why = "too long";
        else {
            size_t have = 0;
            while (have < sizeof text) {
                got = ::read(fd, text + have, sizeof text - have);
                if (got <= 0)
                    break;
                have += static_cast<size_t>(got);
            }
            // got keeps the last read's result: negative for an error, 0 at the end of the file,
            // positive when the buffer filled up.
            if (got < 0)
                why = "cannot be read";
            else if (have > static_cast<size_t>(pwKeyFileMax))
                why = "too long";
            else if (parsePasswdKeys_(text, have, &loadedKeys, &why) != 0)
                OPENSSL_cleanse(&loadedKeys, sizeof loadedKeys);
        }
    }
    // Wiped on success and failure alike, since the text holds the keys in hexadecimal.
    OPENSSL_cleanse(text, sizeof text);
    ::close(fd);
    if (why != nullptr) {
        zr_syslog(LOG_ERR, "%s: the password key file %s is unusable: %s", fname, path, why);
        return -1;
    }
    return 0;
}

} // namespace

// Each key goes straight into `keys` as its line is read, so a -1 can leave some of them filled
// in; readKeyFile wipes them in that case.
int parsePasswdKeys_(const char* text, size_t length, passwdKeys* keys, const char** why)
{
    bool seen[3] = {false, false, false};
    const char* names[3] = {"des", "aes", "aesiv"};
    unsigned char* dest[3] = {keys->des, keys->aes, keys->aesIv};
    const int sizes[3] = {pwDesKeySize, pwAesKeySize, pwAesKeySize};
    size_t pos = 0;
    while (pos < length) {
        size_t end = pos;
        while (end < length && text[end] != '\n')
            ++end;
        size_t a = pos;
        size_t b = end;
        // Passes `length` when the last line has no newline, which ends the loop.
        pos = end + 1;
        while (a < b && isBlank(text[a]))
            ++a;
        while (b > a && isBlank(text[b - 1]))
            --b;
        if (a == b || text[a] == '#')
            continue;
        size_t wordEnd = a;
        while (wordEnd < b && !isBlank(text[wordEnd]))
            ++wordEnd;
        size_t value = wordEnd;
        while (value < b && isBlank(text[value]))
            ++value;
        int which = -1;
        for (int i = 0; i < 3; ++i) {
            // The length test keeps "aes" from matching an "aesiv" line. Names are case-sensitive.
            if (wordEnd - a == std::strlen(names[i]) && std::memcmp(text + a, names[i], wordEnd - a) == 0)
                which = i;
        }
        if (which < 0) {
            *why = "unknown line";
            return -1;
        }
        if (seen[which]) {
            *why = "a key is given twice";
            return -1;
        }
        // A name with no key after it gives length 0 and fails here, as do digits with blanks
        // between them.
        if (!parseHex(text + value, b - value, dest[which], sizes[which])) {
            *why = "a key is not of its length in hexadecimal digits";
            return -1;
        }
        seen[which] = true;
    }
    if (!seen[0] || !seen[1] || !seen[2]) {
        *why = "a key is missing";
        return -1;
    }
    return 0;
}

const passwdKeys* getPasswdKeys_()
{
    // Both outcomes are remembered, so a failed read is neither retried nor logged again, while
    // zrerrno is set on each failing call.
    if (keysState == 0)
        keysState = readKeyFile() == 0 ? 1 : -1;
    if (keysState < 0) {
        zrerrno = ZRE_BAD_ENV;
        return nullptr;
    }
    return &loadedKeys;
}

void resetPasswdKeys_()
{
    // Pointers already given out by getPasswdKeys_ still point here and see the wiped bytes until
    // the next load.
    OPENSSL_cleanse(&loadedKeys, sizeof loadedKeys);
    keysState = 0;
}
