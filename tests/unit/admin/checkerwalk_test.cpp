// The configuration checker's safety check: which layouts of directories, files
// and symbolic links let zradmin run the checker with its own rights, and what it
// says when it refuses. The walk is built into the zradmin program, so the test
// compiles its source.
#include "admin/checkerwalk.cpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// One entry of a layout below the case's directory; '@' in a link's target
// stands for that directory. Owner and group are changed only when not -1.
struct Node {
    Kind kind;
    std::string rel;
    mode_t mode = 0;
    std::string target;
    // chown takes -1 to mean "leave this id alone", so one id can be changed without the other.
    int owner = -1;
    int group = -1;
};

struct WalkCase {
    const char* name;
    std::vector<Node> nodes;    // made in order, after safe/ and safe/qev-real
    const char* path;           // the checker's path ('@' the case's directory)
    std::string want;           // standard error ('@' as above); "" when it may run
    const char* cwd = nullptr;  // working directory below the case's directory
};

// The group comes before the owner here, the reverse of Node: dir("mid", 0755, -1, 1) gives the
// directory to user 1 and keeps its group.
Node dir(const char* rel, mode_t mode, int group = -1, int owner = -1)
{
    return {Kind::dir, rel, mode, "", owner, group};
}
Node file(const char* rel, mode_t mode, int group = -1)
{
    return {Kind::file, rel, mode, "", -1, group};
}
Node link(const std::string& rel, const std::string& target)
{
    return {Kind::link, rel, 0, target};
}

// The links safe/l1 -> l2 -> ... -> l<count> -> qev-real, relative to safe/.
std::vector<Node> chain(int count)
{
    // With a count of 3 this gives l1 -> l2, l2 -> l3 and l3 -> qev-real, so a walk from l1
    // follows exactly `count` links. The rows for 40 and 41 rely on this to sit on both sides of
    // the limit.
    std::vector<Node> nodes;
    for (int i = 1; i <= count; ++i)
        nodes.push_back(link("safe/l" + std::to_string(i), i < count ? "l" + std::to_string(i + 1) : "qev-real"));
    return nodes;
}

// Makes one entry and returns false as soon as a step fails. Parents are not created, so a row
// must list a directory before anything inside it.
bool make(const Node& n, const std::string& base)
{
    const std::string path = base + "/" + n.rel;
    switch (n.kind) {
    case Kind::dir:
        // The 0700 is provisional: mkdir cuts its mode by the umask, which at 022 would turn 0777
        // into 0755, so the real mode comes from the chmod at the end.
        if (::mkdir(path.c_str(), 0700) != 0)
            return false;
        break;
    case Kind::file:
        if (!testutil::writeFile(path, "#!/bin/sh\nexit 0\n"))
            return false;
        break;
    case Kind::link:
        // Links leave here because chown and chmod follow a link: they would alter its target,
        // such as safe/qev-real, and fail on a dangling or looping one.
        return ::symlink(at(n.target.c_str(), base).c_str(), path.c_str()) == 0;
    }
    if ((n.owner != -1 || n.group != -1) && ::chown(path.c_str(), static_cast<uid_t>(n.owner),
                                                    static_cast<gid_t>(n.group)) != 0)
        return false;
    return ::chmod(path.c_str(), n.mode) == 0;
}

// Any id other than -1 counts, even group 0, since an ordinary user may not give a file to another
// owner or to a group it is not in.
bool needsRoot(const WalkCase& c)
{
    for (const Node& n : c.nodes) {
        if (n.owner != -1 || n.group != -1)
            return true;
    }
    return false;
}

// Each row builds its layout in a fresh directory and runs checkerIsSafe() on one path. The rows
// that expect no message also need every directory above the temporary one to pass, since the walk
// begins at the root.
TEST(CheckerIsSafe, EveryDirectoryOnTheWayAndAlongEachLink)
{
    const std::string tail = " is writable by others than its owner and root\n";
    const std::string fileMsg = "@/srv/qev: not run: writable by others than its owner and root\n";
    // `path` is printed as the caller gave it, not as resolved. This wording belongs to the
    // directory that holds the path itself or the file finally reached: srv/qev linked to
    // open/qev-real is reported with @/open.
    auto own = [&](const char* path, const char* d) {
        return std::string(path) + ": not run: its directory " + d + tail;
    };
    // This wording belongs to directories passed earlier, including one that merely holds a link
    // of the chain, as @/open does for srv/qev -> ../open/hop -> ../safe/qev-real.
    auto way = [&](const char* path, const char* d) {
        return std::string(path) + ": not run: the directory " + d + " on its way" + tail;
    };
    // The sticky rows use 01777 and expect no refusal: in such a directory other users cannot
    // rename or remove entries they do not own, so the write bit alone does not let them swap the
    // next step of the path.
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
    };

    // One row changes the working directory, which belongs to the whole process, so the start is
    // kept to return to. Given a null buffer, getcwd allocates the result, hence the free below.
    char* startDir = ::getcwd(nullptr, 0);
    ASSERT_NE(startDir, nullptr);
    const std::string home = startDir;
    std::free(startDir);
    int skipped = 0;
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without root, the four rows that change an owner or group are counted and passed over,
        // and the others still run.
        if (needsRoot(c) && ::geteuid() != 0) {
            ++skipped;
            continue;
        }
        testutil::TempDir tmp("zradmin-checker-");
        ASSERT_TRUE(tmp.ok());
        const std::string& base = tmp.path();
        ASSERT_TRUE(make(dir("safe", 0755), base));
        // Made for every row, so even the one with no nodes has a file to stand in the middle of
        // its path.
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
        // Done before the results are compared and before `tmp` goes out of scope, so the next row
        // starts from the usual place and the process does not stay inside a finished row's
        // directory.
        ASSERT_EQ(::chdir(home.c_str()), 0);
        const std::string want = at(c.want.c_str(), base);
        EXPECT_EQ(err, want);
        // An empty `want` is also the expected verdict, so a refusal without a message fails the
        // row.
        EXPECT_EQ(safe, want.empty());
    }
    if (skipped > 0)
        std::printf("%d rows need root and were left out\n", skipped);
}

}  // namespace
