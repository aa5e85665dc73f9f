// The walk of what zradmin runs with its own rights, in the configuration
// checker's form: which layouts of directories, files and symbolic links let
// zradmin run the checker, and what it says when it refuses.
#include "nt/safepath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/unit/testutil.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Every '@' of `text` replaced by `dir`.
std::string at(const char* text, const std::string& dir)
{
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '@')
            out += dir;
        else
            out += *p;
    }
    return out;
}

enum class Kind { dir, file, link };

// One entry of an ACL as the kernel stores it.
struct AclEntry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id = 0xffffffff;   // the id of a named entry; none for the others
};
constexpr uint16_t USER_OBJ = 0x01, USER = 0x02, GROUP_OBJ = 0x04, GROUP = 0x08, MASK = 0x10, OTHER = 0x20;
constexpr uint16_t RWX = 7, RX = 5, W = 2;
constexpr uint32_t otherUid = 1234;   // an ordinary user's id (and group id)

// The attribute's bytes of `entries`: the version 2, then each entry's tag,
// rights and id, all little-endian.
std::string aclBlob(const std::vector<AclEntry>& entries, uint32_t version = 2)
{
    std::string out;
    auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(version, 4);
    for (const AclEntry& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return out;
}

// An access ACL of a 0755 file or directory with `named` added (and the mask
// `mask`, which the mode's group bits then show), in the order the kernel takes:
// by tag (their values ascend in that order), then by id.
std::vector<AclEntry> acl755(std::vector<AclEntry> named, uint16_t mask = RWX)
{
    std::vector<AclEntry> entries = {{USER_OBJ, RWX}, {GROUP_OBJ, RX}, {MASK, mask}, {OTHER, RX}};
    entries.insert(entries.end(), named.begin(), named.end());
    std::sort(entries.begin(), entries.end(), [](const AclEntry& x, const AclEntry& y) {
        return x.tag != y.tag ? x.tag < y.tag : x.id < y.id;
    });
    return entries;
}

// One entry of a layout below the case's directory; '@' in a link's target
// stands for that directory. Owner and group are changed only when not -1; the
// access ACL (and a directory's default ACL) is written after the mode.
struct Node {
    Kind kind;
    std::string rel;
    mode_t mode = 0;
    std::string target;
    int owner = -1;
    int group = -1;
    std::vector<AclEntry> acl = {};
    std::vector<AclEntry> defaultAcl = {};
};

struct WalkCase {
    const char* name;
    std::vector<Node> nodes;    // made in order, after safe/ and safe/qev-real
    const char* path;           // the checker's path ('@' the case's directory)
    std::string want;           // standard error ('@' as above); "" when it may run
    const char* cwd = nullptr;  // working directory below the case's directory
};

Node dir(const char* rel, mode_t mode, int group = -1, int owner = -1)
{
    return {Kind::dir, rel, mode, "", owner, group};
}
Node file(const char* rel, mode_t mode, int group = -1, int owner = -1)
{
    return {Kind::file, rel, mode, "", owner, group};
}
Node link(const std::string& rel, const std::string& target, int owner = -1)
{
    return {Kind::link, rel, 0, target, owner};
}
Node withAcl(Node n, std::vector<AclEntry> acl)
{
    n.acl = std::move(acl);
    return n;
}
Node withDefaultAcl(Node n, std::vector<AclEntry> acl)
{
    n.defaultAcl = std::move(acl);
    return n;
}

// The links safe/l1 -> l2 -> ... -> l<count> -> qev-real, relative to safe/.
std::vector<Node> chain(int count)
{
    std::vector<Node> nodes;
    for (int i = 1; i <= count; ++i)
        nodes.push_back(link("safe/l" + std::to_string(i), i < count ? "l" + std::to_string(i + 1) : "qev-real"));
    return nodes;
}

bool make(const Node& n, const std::string& base)
{
    const std::string path = base + "/" + n.rel;
    switch (n.kind) {
    case Kind::dir:
        if (::mkdir(path.c_str(), 0700) != 0)
            return false;
        break;
    case Kind::file:
        if (!testutil::writeFile(path, "#!/bin/sh\nexit 0\n"))
            return false;
        break;
    case Kind::link:
        if (::symlink(at(n.target.c_str(), base).c_str(), path.c_str()) != 0)
            return false;
        return n.owner == -1 || ::lchown(path.c_str(), static_cast<uid_t>(n.owner), static_cast<gid_t>(-1)) == 0;
    }
    if ((n.owner != -1 || n.group != -1) && ::chown(path.c_str(), static_cast<uid_t>(n.owner),
                                                    static_cast<gid_t>(n.group)) != 0)
        return false;
    if (::chmod(path.c_str(), n.mode) != 0)
        return false;
    const std::pair<const char*, const std::vector<AclEntry>*> acls[] = {
        {"system.posix_acl_access", &n.acl}, {"system.posix_acl_default", &n.defaultAcl}};
    for (const auto& [attr, entries] : acls) {
        if (entries->empty())
            continue;
        const std::string blob = aclBlob(*entries);
        if (::setxattr(path.c_str(), attr, blob.data(), blob.size(), 0) != 0)
            return false;
    }
    return true;
}

bool needsRoot(const WalkCase& c)
{
    for (const Node& n : c.nodes) {
        if (n.owner != -1 || n.group != -1)
            return true;
    }
    return false;
}

bool needsAcls(const WalkCase& c)
{
    for (const Node& n : c.nodes) {
        if (!n.acl.empty() || !n.defaultAcl.empty())
            return true;
    }
    return false;
}

// True when the file system of the temporary directories keeps POSIX ACLs: a
// file there takes an access ACL.
bool tempDirsHaveAcls()
{
    testutil::TempDir tmp("zradmin-checker-acl-");
    const std::string probe = tmp.path() + "/probe";
    if (!tmp.ok() || !testutil::writeFile(probe, ""))
        return false;
    const std::string blob = aclBlob({{USER_OBJ, 6}, {GROUP_OBJ, 4}, {OTHER, 4}});
    return ::setxattr(probe.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0) == 0;
}

TEST(CheckerIsSafe, EveryDirectoryOnTheWayAndAlongEachLink)
{
    const std::string tail = " is writable by others than its owner and root\n";
    const std::string fileMsg = "@/srv/qev: not run: writable by others than its owner and root\n";
    auto own = [&](const char* path, const char* d) {
        return std::string(path) + ": not run: its directory " + d + tail;
    };
    auto way = [&](const char* path, const char* d) {
        return std::string(path) + ": not run: the directory " + d + " on its way" + tail;
    };
    auto sticky = [&](const char* path, const char* entry) {
        return std::string(path) + ": not run: " + entry + " belongs to another user in a sticky directory" +
               " writable by others than its owner and root\n";
    };
    const std::vector<WalkCase> cases = {
        {"safe checker", {dir("srv", 0755), file("srv/qev", 0755)}, "@/srv/qev", ""},
        {"file writable by all", {dir("srv", 0755), file("srv/qev", 0757)}, "@/srv/qev", fileMsg},
        {"its directory writable by all", {dir("srv", 0777), file("srv/qev", 0755)}, "@/srv/qev",
         own("@/srv/qev", "@/srv")},
        {"a link in a directory writable by all, to a safe file",
         {dir("srv", 0777), link("srv/qev", "@/safe/qev-real")}, "@/srv/qev", own("@/srv/qev", "@/srv")},
        {"its parent writable by all", {dir("open", 0777), dir("open/srv", 0755), file("open/srv/qev", 0755)},
         "@/open/srv/qev", way("@/open/srv/qev", "@/open")},
        {"its grandparent writable by all",
         {dir("open", 0777), dir("open/mid", 0755), dir("open/mid/srv", 0755), file("open/mid/srv/qev", 0755)},
         "@/open/mid/srv/qev", way("@/open/mid/srv/qev", "@/open")},
        {"the first open directory from the root is named",
         {dir("open", 0777), dir("open/mid", 0777), dir("open/mid/srv", 0755), file("open/mid/srv/qev", 0755)},
         "@/open/mid/srv/qev", way("@/open/mid/srv/qev", "@/open")},
        {"a link to a file in a directory writable by all",
         {dir("srv", 0755), dir("open", 0777), file("open/qev-real", 0755), link("srv/qev", "@/open/qev-real")},
         "@/srv/qev", own("@/srv/qev", "@/open")},
        {"relative links, the middle one in a directory writable by all",
         {dir("srv", 0755), dir("open", 0777), link("open/hop", "../safe/qev-real"), link("srv/qev", "../open/hop")},
         "@/srv/qev", way("@/srv/qev", "@/open")},
        {"relative links, the middle one in a sticky directory writable by all",
         {dir("srv", 0755), dir("sticky", 01777), link("sticky/hop", "../safe/qev-real"),
          link("srv/qev", "../sticky/hop")},
         "@/srv/qev", ""},
        {"a link in the middle of the path, into a directory writable by all",
         {dir("open", 0777), dir("open/srv", 0755), file("open/srv/qev", 0755), link("srvlink", "open/srv")},
         "@/srvlink/qev", way("@/srvlink/qev", "@/open")},
        {"a link in the middle of the path, in a directory writable by all",
         {dir("open", 0777), link("open/srvlink", "../safe")}, "@/open/srvlink/qev-real",
         way("@/open/srvlink/qev-real", "@/open")},
        {"a sticky directory writable by all above the checker",
         {dir("sticky", 01777), dir("sticky/srv", 0755), file("sticky/srv/qev", 0755)}, "@/sticky/srv/qev", ""},
        // ".." after a link leaves the link's target, not the link's directory:
        // the file reached is other/qev-real, not safe/qev-real.
        {"'..' after a link in a link's target",
         {dir("srv", 0755), dir("other", 0755), dir("other/deep", 0755), file("other/qev-real", 0757),
          link("safe/lnk", "@/other/deep"), link("srv/qev", "../safe/lnk/../qev-real")},
         "@/srv/qev", fileMsg},
        {"40 links are followed", chain(40), "@/safe/l1", ""},
        {"41 links are too many", chain(41), "@/safe/l1", "@/safe/l1: Too many levels of symbolic links\n"},
        {"a link to itself", {dir("srv", 0755), link("srv/qev", "qev")}, "@/srv/qev",
         "@/srv/qev: Too many levels of symbolic links\n"},
        {"a dangling link", {dir("srv", 0755), link("srv/qev", "nowhere")}, "@/srv/qev",
         "@/srv/qev: No such file or directory\n"},
        {"a file on the way", {}, "@/safe/qev-real/qev", "@/safe/qev-real/qev: Not a directory\n"},
        {"a relative path walks the working directory's way",
         {dir("open", 0777), dir("open/srv", 0755), file("open/srv/qev", 0755)}, "qev", way("qev", "@/open"),
         "open/srv"},
        // Root's group may write; another group may not. The owner may be anyone.
        {"its directory writable by root's group", {dir("srv", 0775, 0), file("srv/qev", 0755)}, "@/srv/qev", ""},
        {"file writable by another group", {dir("srv", 0755), file("srv/qev", 0775, 1)}, "@/srv/qev", fileMsg},
        {"a directory on the way writable by another group",
         {dir("mid", 0775, 1), dir("mid/srv", 0755), file("mid/srv/qev", 0755)}, "@/mid/srv/qev",
         way("@/mid/srv/qev", "@/mid")},
        {"a directory on the way owned by another user",
         {dir("mid", 0755, -1, 1), dir("mid/srv", 0755), file("mid/srv/qev", 0755)}, "@/mid/srv/qev", ""},
        {"a checker and its directory owned by another user",
         {dir("srv", 0755, -1, otherUid), file("srv/qev", 0755, -1, otherUid)}, "@/srv/qev", ""},
        // In a sticky directory others may write, an entry's owner can remove and
        // replace it: the entry must be root's, the directory owner's or ours.
        {"another user's link in a sticky directory its group may write",
         {dir("srv", 01770, otherUid, 0), link("srv/qev", "@/safe/qev-real", otherUid)}, "@/srv/qev",
         sticky("@/srv/qev", "@/srv/qev")},
        {"another user's checker in a sticky directory open to all",
         {dir("tmp", 01777, 0, 0), file("tmp/qev", 0755, -1, otherUid)}, "@/tmp/qev",
         sticky("@/tmp/qev", "@/tmp/qev")},
        {"another user's directory on the way in a sticky directory open to all",
         {dir("tmp", 01777, 0, 0), dir("tmp/srv", 0755, -1, otherUid), file("tmp/srv/qev", 0755, 0, 0)},
         "@/tmp/srv/qev", sticky("@/tmp/srv/qev", "@/tmp/srv")},
        {"another user's link in the middle of a chain, in a sticky directory open to all",
         {dir("srv", 0755), dir("tmp", 01777, 0, 0), link("tmp/hop", "../safe/qev-real", otherUid),
          link("srv/qev", "../tmp/hop")},
         "@/srv/qev", sticky("@/srv/qev", "@/tmp/hop")},
        {"root's link in a sticky directory open to all",
         {dir("tmp", 01777, 0, 0), link("tmp/qev", "@/safe/qev-real", 0)}, "@/tmp/qev", ""},
        {"the sticky directory's owner's checker",
         {dir("tmp", 01777, otherUid, otherUid), file("tmp/qev", 0755, -1, otherUid)}, "@/tmp/qev", ""},
        // Write that an access ACL grants counts as the mode's. The mode's group
        // bits show the ACL's mask, and the owning group is root's.
        {"a directory on the way with write for a named user",
         {withAcl(dir("mid", 0755, 0, 0), acl755({{USER, RWX, otherUid}})), dir("mid/srv", 0755),
          file("mid/srv/qev", 0755)},
         "@/mid/srv/qev", way("@/mid/srv/qev", "@/mid")},
        {"its directory with write for a named group",
         {withAcl(dir("srv", 0755, 0, 0), acl755({{GROUP, W, otherUid}})), file("srv/qev", 0755)}, "@/srv/qev",
         own("@/srv/qev", "@/srv")},
        {"the checker with write for a named user",
         {dir("srv", 0755), withAcl(file("srv/qev", 0755, 0, 0), acl755({{USER, RWX, otherUid}}))}, "@/srv/qev",
         fileMsg},
        {"a link to a file with write for a named user",
         {dir("srv", 0755), dir("other", 0755),
          withAcl(file("other/qev-real", 0755, 0, 0), acl755({{USER, RWX, otherUid}})),
          link("srv/qev", "@/other/qev-real")},
         "@/srv/qev", "@/srv/qev: not run: writable by others than its owner and root\n"},
        {"write for root's user and group only",
         {withAcl(dir("srv", 0755, 0, 0), acl755({{USER, RWX, 0}, {GROUP, RWX, 0}})),
          withAcl(file("srv/qev", 0755, 0, 0), acl755({{USER, RWX, 0}}))},
         "@/srv/qev", ""},
        {"a named user's write masked out",
         {withAcl(dir("srv", 0755, 0, 0), acl755({{USER, RWX, otherUid}}, RX)), file("srv/qev", 0755)},
         "@/srv/qev", ""},
        {"a default ACL only",
         {withDefaultAcl(dir("srv", 0755, 0, 0), acl755({{USER, RWX, otherUid}})), file("srv/qev", 0755)},
         "@/srv/qev", ""},
    };

    char* startDir = ::getcwd(nullptr, 0);
    ASSERT_NE(startDir, nullptr);
    const std::string home = startDir;
    std::free(startDir);
    const bool haveAcls = tempDirsHaveAcls();
    // A row that cannot be laid out here is left out with a line of the form
    // the test run counts and names skipped cases by.
    const auto leftOut = [](const WalkCase& c, const std::string& why) {
        std::printf("skipped case: CheckerIsSafe.EveryDirectoryOnTheWayAndAlongEachLink (%s): %s\n", c.name,
                    why.c_str());
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (needsRoot(c) && ::geteuid() != 0) {
            leftOut(c, "the layout needs root (files of other users)");
            continue;
        }
        if (needsAcls(c) && !haveAcls) {
            leftOut(c, "the file system of " + testutil::startTmpDir + " keeps no POSIX ACLs");
            continue;
        }
        testutil::TempDir tmp("zradmin-checker-");
        ASSERT_TRUE(tmp.ok());
        const std::string& base = tmp.path();
        ASSERT_TRUE(make(dir("safe", 0755), base));
        ASSERT_TRUE(make(file("safe/qev-real", 0755), base));
        for (const Node& n : c.nodes)
            ASSERT_TRUE(make(n, base)) << n.rel;
        if (c.cwd != nullptr) {
            ASSERT_EQ(::chdir((base + "/" + c.cwd).c_str()), 0);
        }
        const std::string path = at(c.path, base);
        CaptureStderr();
        const bool safe = checkerIsSafe(path.c_str());
        const std::string err = GetCapturedStderr();
        ASSERT_EQ(::chdir(home.c_str()), 0);
        const std::string want = at(c.want.c_str(), base);
        EXPECT_EQ(err, want);
        EXPECT_EQ(safe, want.empty());
    }
}

// The decoder of the access ACL attribute: write of a named user or group other
// than root's, through the mask, counts; a blob that is no well-formed ACL
// counts as write for others.
TEST(CheckerIsSafe, AccessAclWriteOfOthers)
{
    struct AclCase {
        const char* name;
        std::string blob;
        bool othersWrite;
    };
    const std::string base = aclBlob({{USER_OBJ, RWX}, {GROUP_OBJ, RX}, {OTHER, RX}});
    const AclCase cases[] = {
        {"the mode's three entries", base, false},
        {"no entries", aclBlob({}), false},
        {"a named user with write", aclBlob(acl755({{USER, RWX, otherUid}})), true},
        {"a named group with write alone", aclBlob(acl755({{GROUP, W, otherUid}})), true},
        {"a named user's write masked out", aclBlob(acl755({{USER, RWX, otherUid}}, RX)), false},
        {"the mask before the entry it masks", aclBlob({{MASK, RX}, {USER, RWX, otherUid}}), false},
        {"the mask before an entry it lets through", aclBlob({{MASK, RWX}, {GROUP, RWX, otherUid}}), true},
        {"a named entry without a mask", aclBlob({{USER_OBJ, RWX}, {USER, W, otherUid}, {OTHER, 0}}), true},
        {"root's user and group with write", aclBlob(acl755({{USER, RWX, 0}, {GROUP, RWX, 0}})), false},
        {"a named user without write", aclBlob(acl755({{USER, RX, otherUid}, {GROUP, 4, otherUid}})), false},
        {"an id whose low byte alone is 0", aclBlob(acl755({{USER, RWX, 0x100}})), true},
        // Not an ACL the kernel keeps: refused.
        {"empty", "", true},
        {"a short version", base.substr(0, 3), true},
        {"version 1", aclBlob({{USER_OBJ, RWX}}, 1), true},
        {"a cut entry", base.substr(0, base.size() - 1), true},
        {"bytes past the last entry", base + std::string(4, '\0'), true},
        {"an unknown tag", aclBlob({{USER_OBJ, RWX}, {0x40, 0}}), true},
        {"rights beyond rwx", aclBlob({{USER_OBJ, 0x0f}}), true},
        {"two masks, the second without write", aclBlob({{USER, RWX, otherUid}, {MASK, RWX}, {MASK, RX}}), true},
        {"two owner entries", aclBlob({{USER_OBJ, RWX}, {USER_OBJ, RX}}), true},
    };
    for (const AclCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An exact heap copy, so that a read past the blob is caught.
        std::vector<unsigned char> bytes(c.blob.begin(), c.blob.end());
        EXPECT_EQ(aclLetsOthersWrite(bytes.data(), bytes.size()), c.othersWrite);
    }
}

}  // namespace
