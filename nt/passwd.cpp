// The password file and its table. The file is shared by every process of the
// host that registers passwords, so a save locks "<file>.lock", reads the file
// afresh and applies this process's own changes onto it before it writes:
// two savers never lose each other's entries, and a reload never loses this
// process's unsaved ones.
#include "nt/passwd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <strings.h>

#include "base/conf/confenv.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "naming/ns.h"
#include "nt/identity.h"

// Keeps name and password records in one hash table for the whole process and moves them to and
// from a file of fixed-size records. Look-ups and changes load the table on first use; a change
// then enters the table and is also noted in the pending map. Saving locks, reloads, replays the
// pending map, writes a temporary file and renames it into place, and only then empties the map. A
// signature of the file taken at each load or save tells later calls whether another process has
// replaced it. The path, table, signature and pending map are shared state, so the first load must
// come before a save.
hTab passwdTable = {nullptr, 0, 0};

namespace {

constexpr int tableBuckets = 1000;
constexpr int pathMax = 1024;

// Null also means that nothing has been loaded yet. Later changes to the environment have no
// effect on the path until resetPasswdTable_ clears it.
char* passwdPath = nullptr;   // fixed by the first load
time_t loadTime = 0;          // last successful open of the file
int fileReads = 0;            // loads that read the file

// What the last load saw of the file.
struct fileSig {
    // False stands for a file that was missing at the last load. sigOf sets it to true, so the
    // file's first appearance differs from this state and triggers a reload.
    bool exists = false;
    long mtimeSec = 0;
    long mtimeNsec = 0;
    long long size = 0;
    // A save puts a new file under the old name, so the inode can reveal a replacement even when
    // size and time happen to agree.
    unsigned long long ino = 0;
    unsigned long long dev = 0;
};
fileSig lastSig;

// This process's changes since its last save: a record to enter, or a removal.
struct pendingChange {
    bool remove;
    userPassEntry rec;
};
// Keyed by the normalised name, so only the last change to a user is kept: a removal followed by a
// new password leaves just the new password to replay.
std::map<std::string, pendingChange>& pending()
{
    static std::map<std::string, pendingChange> changes;
    return changes;
}

bool trace() { return (zrDebugClass & LC_TRACE) != 0; }

fileSig sigOf(const struct stat& st)
{
    fileSig s;
    s.exists = true;
    s.mtimeSec = st.st_mtim.tv_sec;
    s.mtimeNsec = st.st_mtim.tv_nsec;
    s.size = st.st_size;
    s.ino = st.st_ino;
    s.dev = st.st_dev;
    return s;
}

bool sameSig(const fileSig& a, const fileSig& b)
{
    return a.exists == b.exists && a.mtimeSec == b.mtimeSec && a.mtimeNsec == b.mtimeNsec && a.size == b.size &&
           a.ino == b.ino && a.dev == b.dev;
}

// The key of a name: its first 63 characters, lower-cased, NUL-padded to 64.
void keyOf(const char* name, char* key)
{
    // Clearing the whole field gives the padding and the terminator, and lets callers copy all 64
    // bytes. Names that agree in their first 63 characters, ignoring case, share one key. The cast
    // to unsigned char matters because tolower is undefined for negative values other than EOF.
    std::memset(key, 0, passwdNameField);
    for (int i = 0; i < passwdNameField - 1 && name[i] != '\0'; ++i)
        key[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
}

// Takes a void pointer so that h_freeTab_ can call it for the entries' data. Null is accepted,
// which lets enterRecord pass an entry's old data without a test.
void freeRecord(void* rec)
{
    if (rec == nullptr)
        return;
    std::memset(rec, 0, sizeof(userPassEntry));
    std::free(rec);
}

// Puts a copy of `rec` under its name's key. 0, or -1 with zrerrno 98.
int enterRecord(const userPassEntry& rec)
{
    char key[passwdNameField];
    keyOf(rec.userName, key);
    // The copy is complete before the table is touched, so running out of memory here leaves the
    // user's earlier record in place.
    userPassEntry* copy = static_cast<userPassEntry*>(std::calloc(1, sizeof(userPassEntry)));
    if (copy == nullptr) {
        zrerrno = ZRE_NO_MEMORY;
        return -1;
    }
    std::memcpy(copy->userName, key, passwdNameField);
    // Copied as a full field and not as a string, since a 64-character text has no terminator.
    std::memcpy(copy->passwd, rec.passwd, passwdTextField);
    hEnt* ent = h_addEnt_(&passwdTable, key, nullptr);
    if (ent == nullptr) {
        freeRecord(copy);
        zrerrno = ZRE_NO_MEMORY;
        return -1;
    }
    // The entry owns its record, so the previous one is released before the new pointer takes its
    // place.
    freeRecord(ent->hData);
    ent->hData = copy;
    return 0;
}

// Applies this process's unsaved changes to the table just read.
int replayPending()
{
    for (const auto& [key, change] : pending()) {
        // A removal whose name is no longer in the file needs no work, because another process may
        // already have saved the file without it.
        if (change.remove) {
            hEnt* ent = h_getEnt_(&passwdTable, key.c_str());
            if (ent != nullptr)
                h_delEnt_(&passwdTable, ent);
        } else if (enterRecord(change.rec) != 0) {
            return -1;
        }
    }
    return 0;
}

// Reads whole records; 0, or -1 with errno set by a failed read.
int readRecords(int fd)
{
    static const char fname[] = "loadPassword";
    for (;;) {
        userPassEntry rec;
        size_t have = 0;
        // A read may deliver fewer bytes than asked for, so the pieces are gathered until one
        // 128-byte record is whole. An interrupted read is simply repeated.
        while (have < sizeof rec) {
            const ssize_t got = ::read(fd, reinterpret_cast<char*>(&rec) + have, sizeof rec - have);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            have += static_cast<size_t>(got);
        }
        // An incomplete record at the end of the file is not entered: 300 bytes give two records,
        // and the last 44 bytes are left out.
        if (have < sizeof rec)
            return 0;
        // Bytes from the file need not hold a terminator, so the name gets one in its last
        // position. The password field is left alone because all 64 of its bytes may be text.
        rec.userName[passwdNameField - 1] = '\0';
        if (enterRecord(rec) != 0) {
            zr_syslog(LOG_ERR, "%s: %s() failed.", fname, "calloc");
            std::memset(&rec, 0, sizeof rec);
            return -1;
        }
        std::memset(&rec, 0, sizeof rec);
    }
}

// The lock sits on a separate file because a save replaces the password file itself: a lock on
// that would stay with the old inode while the next process locked the new one. The call blocks
// until the lock is free and returns the descriptor that unlockFile needs, or -1.
int lockFile(const char* path)
{
    std::string lockPath = std::string(path) + ".lock";
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    // A signal can interrupt the wait without granting the lock, so only that error leads to
    // another attempt.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

void unlockFile(int fd)
{
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

// Loads when no path is known yet, else reloads when the file changed.
int loadIfNeeded(const char* fname)
{
    if (passwdPath == nullptr || passwdFileUnchanged_() == 0) {
        if (loadPassword() != 0) {
            zr_syslog(LOG_ERR, "%s: %s() failed.", fname, "loadPassword");
            // Callers see this code for every failed load, whatever loadPassword had set,
            // including a missing directory setting.
            zrerrno = ZRE_NO_FILE;
            return -1;
        }
    }
    return 0;
}

bool saveOldFormat()
{
    // Either letter case of the single letter counts; an unset value or a longer word such as
    // "yes" leaves the option off.
    const char* v = confValueOrEnv_("ZOR_SAVE_OLD_FORMAT_PASSWD");
    return v != nullptr && strcasecmp(v, "Y") == 0;
}

// Enters the record of `name` with `text` and remembers it as pending.
int setEntry(const char* key, const char* text)
{
    // The key must be a full 64-byte buffer as keyOf makes it, since the whole field is copied
    // from it.
    pendingChange change{};
    change.remove = false;
    std::memcpy(change.rec.userName, key, passwdNameField);
    // NUL-padded (the record is zeroed); 64 characters fill the field.
    std::memcpy(change.rec.passwd, text, strnlen(text, passwdTextField));
    if (enterRecord(change.rec) != 0) {
        std::memset(&change, 0, sizeof change);
        return -1;
    }
    // Noted only after the table accepted the record, so a failed entry cannot turn up in a later
    // save.
    pending()[key] = change;
    std::memset(&change, 0, sizeof change);
    return 0;
}

} // namespace

int passwdFilePath_(char* buf, int size)
{
    const char* dir = nullptr;
    for (const char* key : {"ZOR_PASSWD_DIR", "VAK_ZOR_CONFDIR", "ZOR_CONFDIR"}) {
        const char* v = confValueOrEnv_(key);
        // An empty value counts as unset and the search moves on to the next name.
        if (v != nullptr && v[0] != '\0') {
            dir = v;
            break;
        }
    }
    if (dir == nullptr) {
        zrerrno = ZRE_BAD_ENV;
        return -1;
    }
    const int n = std::snprintf(buf, static_cast<size_t>(size), "%s/%s", dir, passwdFileName);
    // snprintf returns the length it needed, without the terminator. The directory "/etc/zor"
    // gives 8 + 1 + 14 = 23 characters, so a size of 24 fits and 23 is refused.
    if (n < 0 || n >= size) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    return 0;
}

int loadPassword()
{
    static const char fname[] = "loadPassword";
    if (trace())
        zr_syslog(LOG_DEBUG, "%s: Entering ...", fname);
    if (passwdPath == nullptr) {
        char path[pathMax];
        if (passwdFilePath_(path, sizeof path) != 0) {
            if (zrerrno == ZRE_BAD_ENV)
                zr_syslog(LOG_ERR, "%s: Neither ZOR_PASSWD_DIR nor ZOR_CONFDIR is defined", fname);
            return -1;
        }
        passwdPath = strdup(path);
        if (passwdPath == nullptr) {
            zr_syslog(LOG_ERR, "%s: %s() failed.", fname, "calloc");
            zrerrno = ZRE_NO_MEMORY;
            return -1;
        }
        if ((zrDebugClass & (LC_EXEC | LC_TRACE)) != 0)
            zr_syslog(LOG_DEBUG3, "%s: loading from %s", fname, passwdPath);
    }
    // The old table goes before the file is opened, so a load that fails from here on leaves no
    // old entries to answer from. The unsaved changes live in the pending map and are not lost
    // with it.
    if (passwdTable.slotPtr != nullptr)
        h_freeTab_(&passwdTable, freeRecord);
    if (h_initTab_(&passwdTable, tableBuckets) != 0) {
        zrerrno = ZRE_NO_MEMORY;
        return -1;
    }

    const int fd = ::open(passwdPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "fopen");
            zrerrno = ZRE_NO_FILE;
            return -1;
        }
        // A missing file is a normal start. The empty signature makes the file count as changed
        // once some process creates it.
        lastSig = fileSig{};
        return replayPending();
    }
    struct stat st {};
    // Taken from the open descriptor and before the reading, so it describes the very file being
    // read. A write that comes later shows up as a difference at the next check.
    if (::fstat(fd, &st) == 0)
        lastSig = sigOf(st);
    loadTime = std::time(nullptr);
    ++fileReads;
    const int rc = readRecords(fd);
    ::close(fd);
    if (rc != 0) {
        if (zrerrno != ZRE_NO_MEMORY)
            zrerrno = ZRE_NO_FILE;
        return -1;
    }
    return replayPending();
}

int savePassword()
{
    static const char fname[] = "savePassword";
    // Without a path there has been no load, so there is nothing to save and no name for the lock
    // file.
    if (passwdPath == nullptr) {
        zrerrno = ZRE_BAD_ENV;
        return ZRE_BAD_ENV;
    }
    if (trace())
        zr_syslog(LOG_DEBUG1, "%s: Entering ...", fname);
    const int lockFd = lockFile(passwdPath);
    if (lockFd < 0) {
        zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "flock");
        zrerrno = ZRE_NO_FILE;
        return ZRE_NO_FILE;
    }
    // A fresh read under the lock: entries another process saved meanwhile
    // stay, and this process's changes are applied on top.
    if (loadPassword() != 0) {
        unlockFile(lockFd);
        zrerrno = zrerrno == ZRE_NO_MEMORY ? ZRE_NO_MEMORY : ZRE_NO_FILE;
        return zrerrno;
    }
    const std::string tmpPath = std::string(passwdPath) + ".tmp";
    ::unlink(tmpPath.c_str());
    FILE* fp = secureFile(tmpPath.c_str());
    if (fp == nullptr) {
        zr_syslog(LOG_ERR, "%s: %s() failed.", fname, "secureFile");
        unlockFile(lockFd);
        zrerrno = ZRE_NO_FILE;
        return ZRE_NO_FILE;
    }
    if ((zrDebugClass & LC_AUTH) != 0)
        zr_syslog(LOG_DEBUG1, "%s: Save password file, entries %d", fname, passwdTable.numEnts);
    hWalk walk;
    // Records go out in the order of the table walk, not sorted by name; readers must not rely on
    // any order.
    for (hEnt* ent = h_firstEnt_(&passwdTable, &walk); ent != nullptr; ent = h_nextEnt_(&walk)) {
        if (std::fwrite(ent->hData, sizeof(userPassEntry), 1, fp) != 1) {
            // errno may still be 0 after a short write, and returning 0 would tell the caller that
            // the save succeeded.
            const int err = errno != 0 ? errno : EIO;
            std::fclose(fp);
            ::unlink(tmpPath.c_str());
            zr_syslog(LOG_ERR, "%s: %s() failed.", fname, "fwrite");
            unlockFile(lockFd);
            zrerrno = err;
            return err;
        }
    }
    // The order matters: fflush hands the buffered bytes to the system, fsync puts them on the
    // disk, and only then may the rename below give them the real name.
    if (std::fflush(fp) != 0 || ::fsync(fileno(fp)) != 0 || std::fclose(fp) != 0) {
        const int err = errno == ENOSPC ? ZRE_NOSPACE : errno;
        zr_syslog(LOG_ERR, "%s: %s() failed.", fname, "fclose");
        ::unlink(tmpPath.c_str());
        unlockFile(lockFd);
        zrerrno = err;
        return err;
    }
    const int rc = saferename(tmpPath.c_str(), passwdPath);
    if (rc == 0) {
        // Cleared only after the rename succeeded; after any failure the changes stay pending and
        // the next save tries them again.
        pending().clear();
        struct stat st {};
        // Renewed while the lock is still held, so that this process's own save does not look like
        // a foreign change and cause a needless reload.
        if (::stat(passwdPath, &st) == 0)
            lastSig = sigOf(st);
    } else {
        ::unlink(tmpPath.c_str());
    }
    unlockFile(lockFd);
    return rc;
}

char* getPassFromTab(const char* userName)
{
    static const char fname[] = "getPassFromTab";
    if (userName == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return nullptr;
    }
    char key[passwdNameField];
    keyOf(userName, key);
    if (passwdPath == nullptr && loadPassword() != 0) {
        zr_syslog(LOG_ERR, "%s: %s() failed.", fname, "loadPassword");
        zrerrno = ZRE_NO_FILE;
        return nullptr;
    }
    hEnt* ent = h_getEnt_(&passwdTable, key);
    // A hit is answered without looking at the file. Only a miss pays for the stat call, and only
    // a changed file is read again.
    if (ent == nullptr && passwdFileUnchanged_() == 0) {
        if (loadPassword() != 0) {
            zr_syslog(LOG_ERR, "%s: %s() failed.", fname, "loadPassword");
            zrerrno = ZRE_NO_FILE;
            return nullptr;
        }
        ent = h_getEnt_(&passwdTable, key);
    }
    if (ent == nullptr) {
        zrerrno = ZRE_NO_PASSWD_ENT;
        return nullptr;
    }
    // One byte more than the field, zeroed, so that a text filling all 64 bytes is still
    // terminated.
    char* copy = static_cast<char*>(std::calloc(1, passwdTextField + 1));
    if (copy == nullptr) {
        zrerrno = ZRE_NO_MEMORY;
        return nullptr;
    }
    std::memcpy(copy, static_cast<userPassEntry*>(ent->hData)->passwd, passwdTextField);
    return copy;
}

int setPassToTab(const char* userName, const char* passwdText)
{
    static const char fname[] = "setPassToTab";
    if (userName == nullptr || passwdText == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    if (trace())
        zr_syslog(LOG_DEBUG, "%s: Entering... user name:%s ", fname, userName);
    // Looks at 65 characters at most, enough to tell a text of 64, which fits, from a longer one.
    if (strnlen(passwdText, passwdTextField + 1) > static_cast<size_t>(passwdTextField)) {
        zrerrno = ZRE_BAD_ARGS;   // the text would not fit its field
        return -1;
    }
    if (loadIfNeeded(fname) != 0)
        return -1;
    char key[passwdNameField];
    keyOf(userName, key);
    if (setEntry(key, passwdText) != 0) {
        zr_syslog(LOG_ERR, "%s: %s() failed.", fname, "calloc");
        return -1;
    }
    if (saveOldFormat()) {
        char bare[passwdNameField];
        keyOf(stripUserDomain_(userName), bare);
        // An existing entry for the bare name is never overwritten. If stripUserDomain_ returns
        // the name unchanged, the entry made just above is found and nothing more is added.
        if (h_getEnt_(&passwdTable, bare) == nullptr && setEntry(bare, passwdText) != 0) {
            zr_syslog(LOG_ERR, "%s: %s() failed.", fname, "calloc");
            return -1;
        }
    }
    return 0;
}

int removePassFromTab(const char* userName)
{
    static const char fname[] = "removePassFromTab";
    if (userName == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    if (trace())
        zr_syslog(LOG_DEBUG, "%s: Entering ... user name:%s ", fname, userName);
    if (loadIfNeeded(fname) != 0)
        return -1;
    char key[passwdNameField];
    keyOf(userName, key);
    hEnt* ent = h_getEnt_(&passwdTable, key);
    if (ent == nullptr) {
        if ((zrDebugClass & LC_AUTH) != 0)
            zr_syslog(LOG_DEBUG, "%s: user name %s is not found", fname, key);
        zrerrno = ZRE_NO_PASSWD_ENT;
        return -1;
    }
    freeRecord(ent->hData);
    // Cleared so that the entry holds no pointer to the freed record when h_delEnt_ handles it.
    ent->hData = nullptr;
    h_delEnt_(&passwdTable, ent);
    // The removal has to be remembered as well: a save reads the file again, which would otherwise
    // bring the entry back.
    pendingChange change{};
    change.remove = true;
    pending()[key] = change;
    return 0;
}

int passwdFileUnchanged_()
{
    if (passwdPath == nullptr)
        return 1;
    struct stat st {};
    // A file that cannot be examined counts as unchanged, so callers keep the table they have
    // instead of dropping it for an empty one.
    if (::stat(passwdPath, &st) != 0)
        return 1;
    return sameSig(sigOf(st), lastSig) ? 1 : 0;
}

FILE* secureFile(const char* path)
{
    static const char fname[] = "secureFile";
    if (path == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return nullptr;
    }
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path, flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Something holds the name (a stale file, or a planted link): remove
        // the name itself and create exclusively again.
        if (::unlink(path) == 0 || errno == ENOENT)
            fd = ::open(path, flags, 0600);
    }
    if (fd < 0) {
        zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "CreateFile");
        return nullptr;
    }
    // The process's umask can take bits away from the mode given to open; this sets exactly 0600.
    if (::fchmod(fd, 0600) != 0) {
        zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "fchmod");
        ::close(fd);
        ::unlink(path);
        return nullptr;
    }
    // From here the stream owns the descriptor, and the caller's fclose closes both.
    FILE* fp = ::fdopen(fd, "wb");
    if (fp == nullptr) {
        zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "fdopen");
        ::close(fd);
        ::unlink(path);
    }
    return fp;
}

int saferename(const char* from, const char* to)
{
    static const char fname[] = "saferename";
    if (from == nullptr || to == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return ZRE_BAD_ARGS;
    }
    struct stat st {};
    // lstat looks at the name itself, so even a symlink that leads nowhere counts as an existing
    // target and is backed up. With no target there is nothing to keep and one rename is enough.
    if (::lstat(to, &st) != 0) {
        if (::rename(from, to) != 0) {
            zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "rename");
            zrerrno = ZRE_NO_FILE;
            return ZRE_NO_FILE;
        }
        return 0;
    }
    const std::string bak = std::string(to) + ".bak";
    // The backup never replaces anything: a leftover ".bak" stops the save with
    // the old file in place.
    if (::renameat2(AT_FDCWD, to, AT_FDCWD, bak.c_str(), RENAME_NOREPLACE) != 0) {
        zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "rename");
        zrerrno = ZRE_NO_FILE;
        return ZRE_NO_FILE;
    }
    if (::rename(from, to) != 0) {
        // Logged before the backup is moved back, because that second rename could change the
        // errno that %m prints.
        zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "rename");
        ::rename(bak.c_str(), to);
        zrerrno = ZRE_NO_FILE;
        return ZRE_NO_FILE;
    }
    ::unlink(bak.c_str());
    return 0;
}

int hostNameSum_()
{
    static int sum = 0;
    // Zero marks a sum not yet known, so a name whose sum really is 0 is added up again on each
    // call. The fallback 50 is not kept, so a name that becomes available later is used.
    if (sum != 0)
        return sum;
    const char* name = zr_getmyhostname2();
    if (name == nullptr)
        return 50;
    int total = 0;
    // The remainder is taken at each step, which keeps the total below 256: "abc" goes 97, 195,
    // then 294 - 256 = 38.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p)
        total = (total + *p) % 256;
    sum = total;
    return sum;
}

int passwdFileReads_() { return fileReads; }

void resetPasswdTable_()
{
    // Must run before the next line overwrites the table, which holds the only pointer to the
    // slots. The count of file reads is not reset.
    if (passwdTable.slotPtr != nullptr)
        h_freeTab_(&passwdTable, freeRecord);
    passwdTable = hTab{nullptr, 0, 0};
    std::free(passwdPath);
    passwdPath = nullptr;
    loadTime = 0;
    lastSig = fileSig{};
    for (auto& [key, change] : pending())
        std::memset(&change, 0, sizeof change);
    pending().clear();
}
