// The walk of a program or library run with zradmin's rights: the path from the
// root down, every symbolic link followed, each directory and the file judged by
// who may write them.
#include "nt/safepath.h"

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

// The attribute that holds a file's access ACL, in the kernel's layout: a
// little-endian 32-bit version, then entries of a 16-bit tag, a 16-bit set of
// rights and a 32-bit user or group id.
constexpr char aclAccessAttr[] = "system.posix_acl_access";
constexpr uint32_t aclVersion = 2;
constexpr size_t aclHeadSize = 4;
constexpr size_t aclEntrySize = 8;
enum : uint16_t {
    aclUserObj = 0x01,
    aclUser = 0x02,
    aclGroupObj = 0x04,
    aclGroup = 0x08,
    aclMask = 0x10,
    aclOther = 0x20,
};
constexpr uint16_t aclRead = 4, aclWrite = 2, aclExecute = 1;

// The little-endian number in the `bytes` bytes (at most 4) at `p`.
uint32_t littleEndian(const unsigned char* p, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

}  // namespace

bool aclLetsOthersWrite(const unsigned char* data, size_t size)
{
    if (data == nullptr || size < aclHeadSize || (size - aclHeadSize) % aclEntrySize != 0 ||
        littleEndian(data, 4) != aclVersion)
        return true;
    bool namedWrite = false;   // a user or group other than root's has write
    bool maskWrite = true;     // without a mask entry nothing is masked
    uint16_t seen = 0;         // the tags that may appear once, met so far
    for (const unsigned char* e = data + aclHeadSize; e < data + size; e += aclEntrySize) {
        const uint16_t tag = static_cast<uint16_t>(littleEndian(e, 2));
        const uint16_t perm = static_cast<uint16_t>(littleEndian(e + 2, 2));
        const uint32_t id = littleEndian(e + 4, 4);
        if ((perm & ~(aclRead | aclWrite | aclExecute)) != 0)
            return true;
        switch (tag) {
        case aclUser:
        case aclGroup:
            if ((perm & aclWrite) != 0 && id != 0)
                namedWrite = true;
            break;
        case aclUserObj:
        case aclGroupObj:
        case aclMask:
        case aclOther:
            if ((seen & tag) != 0)
                return true;
            seen = static_cast<uint16_t>(seen | tag);
            if (tag == aclMask)
                maskWrite = (perm & aclWrite) != 0;
            break;
        default:
            return true;
        }
    }
    return namedWrite && maskWrite;
}

namespace {

// 1 when someone other than the owner and root may write the file or directory
// `name` (`st` its lstat): write for all, for a group other than root's, or
// through its access ACL; 0 when no one else may; -1 with errno set when its ACL
// cannot be read. A file system without ACLs has none; a symbolic link has no
// rights of its own (what it names is walked in its turn).
int othersMayWrite(const std::string& name, const struct stat& st)
{
    if (S_ISLNK(st.st_mode))
        return 0;
    if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0))
        return 1;
    const auto noAcl = [] { return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP; };
    const ssize_t size = ::lgetxattr(name.c_str(), aclAccessAttr, nullptr, 0);
    if (size < 0)
        return noAcl() ? 0 : -1;
    if (size > XATTR_SIZE_MAX)
        return 1;
    std::vector<unsigned char> acl(static_cast<size_t>(size));
    const ssize_t n = ::lgetxattr(name.c_str(), aclAccessAttr, acl.data(), acl.size());
    if (n < 0) {
        if (noAcl())
            return 0;
        // It grew since its size was asked: changed under the walk, not judged.
        return errno == ERANGE ? 1 : -1;
    }
    return aclLetsOthersWrite(acl.data(), static_cast<size_t>(n)) ? 1 : 0;
}

// Puts the components of the path `text` ("" and "." left out) onto `todo`,
// the first one last: the walk takes them from the back.
void pushComponents(std::vector<std::string>& todo, const std::string& text)
{
    size_t end = text.size();
    while (end > 0) {
        const size_t slash = text.rfind('/', end - 1);
        const size_t begin = slash == std::string::npos ? 0 : slash + 1;
        if (end > begin && !(end - begin == 1 && text[begin] == '.'))
            todo.emplace_back(text, begin, end - begin);
        if (slash == std::string::npos)
            break;
        end = slash;
    }
}

// The reason of a walk, kept in the caller's buffer.
struct reasonOut {
    char* buf;
    size_t size;

    // 1 after the reason `fmt` (printf's) in the buffer.
    __attribute__((format(printf, 2, 3))) int refuse(const char* fmt, ...)
    {
        if (size > 0) {
            va_list ap;
            va_start(ap, fmt);
            std::vsnprintf(buf, size, fmt, ap);
            va_end(ap);
        }
        return 1;
    }

    // -1 after the system's text of a failed look-up (that of errno, or of `err`
    // when not 0, which then is errno too) in the buffer.
    int lookupFails(int err = 0)
    {
        if (err != 0)
            errno = err;
        const int saved = errno;
        if (size > 0) {
            char text[256];
            std::snprintf(buf, size, "%s", ::strerror_r(saved, text, sizeof text));
        }
        errno = saved;
        return -1;
    }
};

}  // namespace

// A program or library run with zradmin's rights (root's on a master
// candidate) that others may change, or replace anywhere on its way, is not run
// or loaded. The path is walked from the root down one component at a time, each
// symbolic link read and its target walked in turn (a relative one from the
// link's own directory, at most maxLinks of them). Every directory a name is
// looked up in must be writable by no one but its owner and root (mode or access
// ACL), unless it is sticky: there others cannot remove or rename what they do
// not own, but the owner of an entry can, so the name met there must belong to
// root, to the directory's owner or to the user zradmin runs as. The file itself
// must be writable by no one but its owner and root. The owners are trusted
// otherwise: a tree of the cluster's administrator runs its checker. The
// directory of the name given and that of the file are "its directory"; any
// other "the directory ... on its way".
int safePathCheck_(const char* path, char* why, size_t size)
{
    static constexpr int maxLinks = 40;   // as the kernel allows in one path
    reasonOut out{why, size};
    if (size > 0)
        why[0] = '\0';
    if (path == nullptr)
        return out.lookupFails(EINVAL);
    try {
        std::vector<std::string> todo;
        if (path[0] != '/') {
            char* cwd = ::getcwd(nullptr, 0);
            if (cwd == nullptr)
                return out.lookupFails();
            const std::string here = cwd;
            std::free(cwd);
            pushComponents(todo, here + "/" + path);
        } else {
            pushComponents(todo, path);
        }
        // `cur` is the directory reached so far, with no link or "." or ".." in it.
        std::string cur = "/";
        struct stat curSt;
        if (::lstat(cur.c_str(), &curSt) != 0)
            return out.lookupFails();
        int links = 0;
        while (!todo.empty()) {
            const std::string name = std::move(todo.back());
            todo.pop_back();
            if (!S_ISDIR(curSt.st_mode))
                return out.lookupFails(ENOTDIR);
            std::string next;
            if (name == "..") {
                const size_t slash = cur.rfind('/');
                next = slash == 0 ? "/" : cur.substr(0, slash);
            } else {
                next = cur == "/" ? "/" + name : cur + "/" + name;
            }
            struct stat st;
            if (::lstat(next.c_str(), &st) != 0)
                return out.lookupFails();
            if (name == "..") {
                // The directory above was on the way to `cur` and passed then.
                cur = std::move(next);
                curSt = st;
                continue;
            }
            const int open = othersMayWrite(cur, curSt);
            if (open < 0)
                return out.lookupFails();
            if (open > 0 && (curSt.st_mode & S_ISVTX) == 0) {
                const bool own = todo.empty() && (links == 0 || !S_ISLNK(st.st_mode));
                return own ? out.refuse("its directory %s is writable by others than its owner and root", cur.c_str())
                           : out.refuse("the directory %s on its way is writable by others than its owner and root",
                                        cur.c_str());
            }
            if (open > 0 && st.st_uid != 0 && st.st_uid != curSt.st_uid && st.st_uid != ::geteuid())
                return out.refuse("%s belongs to another user in a sticky directory writable by others than its "
                                  "owner and root",
                                  next.c_str());
            if (!S_ISLNK(st.st_mode)) {
                cur = std::move(next);
                curSt = st;
                continue;
            }
            if (++links > maxLinks)
                return out.lookupFails(ELOOP);
            char target[PATH_MAX];
            const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
            if (n < 0)
                return out.lookupFails();
            if (n >= static_cast<ssize_t>(sizeof target))
                return out.lookupFails(ENAMETOOLONG);
            if (n == 0)
                return out.lookupFails(ENOENT);
            if (target[0] == '/') {
                cur = "/";
                if (::lstat(cur.c_str(), &curSt) != 0)
                    return out.lookupFails();
            }
            pushComponents(todo, std::string(target, static_cast<size_t>(n)));
        }
        const int open = othersMayWrite(cur, curSt);
        if (open < 0)
            return out.lookupFails();
        if (open > 0)
            return out.refuse("writable by others than its owner and root");
        return 0;
    } catch (const std::bad_alloc&) {
        return out.lookupFails(ENOMEM);
    }
}

bool checkerIsSafe(const char* path)
{
    char why[safePathReasonSize];
    const int rc = safePathCheck_(path, why, sizeof why);
    if (rc > 0)
        std::fprintf(stderr, "%s: not run: %s\n", path, why);
    else if (rc < 0)
        std::fprintf(stderr, "%s: %s\n", path, why);
    return rc == 0;
}
