/*
 * Exercises the stored-password table and the file behind it. Changes made with setPassToTab and
 * removePassFromTab stay pending in the process's table until savePassword writes them, and a
 * look-up that misses reloads the file if it has changed. The cases drive this from one process,
 * and from forked children that act as other processes sharing the file. They read the file's
 * bytes directly as well, so that table and disk are checked separately.
 */
#include "nt/passwd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "base/log/errors.h"
#include "tests/unit/childexit.h"
#include "tests/unit/testutil.h"

namespace {

// Made-up texts standing for stored password texts.
const std::string textA(32, '!');
const std::string textB(16, '#');
// Exactly as wide as the text field, so on disk it has no NUL after it.
const std::string textC(64, '0');

class PasswdFile : public ::testing::Test {
protected:
    // With the two configuration variables cleared, ZOR_PASSWD_DIR alone decides where the file
    // is. The table belongs to the process, so it is reset before and after each case to keep
    // entries from leaking into the next one.
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        testutil::setEnv("ZOR_PASSWD_DIR", dir_.path().c_str());
        testutil::setEnv("VAK_ZOR_CONFDIR", nullptr);
        testutil::setEnv("ZOR_CONFDIR", nullptr);
        testutil::setEnv("ZOR_SAVE_OLD_FORMAT_PASSWD", nullptr);
        resetPasswdTable_();
    }
    void TearDown() override { resetPasswdTable_(); }

    std::string path() const { return dir_.path() + "/passwd.zoruser"; }

    // The file's records: name field up to its NUL -> text field up to its NUL.
    std::map<std::string, std::string> records() const
    {
        const std::string data = testutil::readFile(path());
        EXPECT_EQ(data.size() % 128, 0u);
        std::map<std::string, std::string> out;
        // A record is 128 bytes: the name in the first 64 and the text in the last 64. The name is
        // cut to 63 characters and so ends in a NUL, but a full text does not; strnlen stops it at
        // 64 before it runs into the next record.
        for (size_t i = 0; i + 128 <= data.size(); i += 128)
            out[std::string(data.c_str() + i)] = std::string(data.data() + i + 64, strnlen(data.data() + i + 64, 64));
        return out;
    }

    // Runs `body` in a child process with a fresh table (another process of
    // the host); its exit code (a leak in it fails the case).
    static int inChild(const std::function<int()>& body)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // fork copies the parent's table, pending changes included. Without the reset the
            // child would not behave like a separate process that knows only the file.
            resetPasswdTable_();
            testutil::childExit(body());
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(testutil::childLeakFree(status));
        // A child killed by a signal gives 99, so it cannot pass for the 0 of success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
    }

    // Copies the text and frees the original, which belongs to the caller. A miss becomes a string
    // with the error number, so hits and misses can be compared in the same way.
    static std::string lookUp(const char* user)
    {
        char* text = getPassFromTab(user);
        if (text == nullptr)
            return "<null " + std::to_string(zrerrno) + ">";
        std::string s = text;
        std::free(text);
        return s;
    }

    testutil::TempDir dir_{"passwdfile"};
};

TEST_F(PasswdFile, PathFromTheThreeDirectories)
{
    char buf[256];
    ASSERT_EQ(passwdFilePath_(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), path());
    testutil::setEnv("ZOR_PASSWD_DIR", nullptr);
    testutil::setEnv("ZOR_CONFDIR", "/conf/zor");
    ASSERT_EQ(passwdFilePath_(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/conf/zor/passwd.zoruser");
    // ZOR_CONFDIR is still set here, so this shows that VAK_ZOR_CONFDIR goes before it.
    testutil::setEnv("VAK_ZOR_CONFDIR", "/conf/vak");
    ASSERT_EQ(passwdFilePath_(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/conf/vak/passwd.zoruser");
    EXPECT_EQ(passwdFilePath_(buf, 10), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    testutil::setEnv("VAK_ZOR_CONFDIR", nullptr);
    testutil::setEnv("ZOR_CONFDIR", nullptr);
    // With no directory set, loading returns -1 and puts the reason in zrerrno, while saving
    // returns the error number itself.
    EXPECT_EQ(loadPassword(), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_ENV);
    EXPECT_EQ(savePassword(), ZRE_BAD_ENV);
}

TEST_F(PasswdFile, LongNamesAreKeyedByTheirFirst63LowerCased)
{
    const std::string name = "DOMAIN\\" + std::string(63, 'U');   // 70 characters
    ASSERT_EQ(setPassToTab(name.c_str(), textA.c_str()), 0);
    // 7 characters of domain and backslash plus 56 of the name make 63, the longest key that
    // leaves room for the NUL in a 64-byte field.
    const std::string key = "domain\\" + std::string(56, 'u');
    EXPECT_EQ(lookUp(key.c_str()), textA);
    EXPECT_EQ(lookUp((key + "zzz").c_str()), textA);   // past 63 characters nothing counts
    ASSERT_EQ(savePassword(), 0);
    EXPECT_EQ(records(), (std::map<std::string, std::string>{{key, textA}}));
    // A text of 64 characters fills its field; a longer one is refused, not cut.
    ASSERT_EQ(setPassToTab("bob", textC.c_str()), 0);
    EXPECT_EQ(lookUp("BOB"), textC);
    EXPECT_EQ(setPassToTab("bob", (textC + "1").c_str()), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
    // The refused text did not disturb the one already stored.
    EXPECT_EQ(lookUp("bob"), textC);
    EXPECT_EQ(lookUp("nobody"), "<null 119>");
    EXPECT_EQ(removePassFromTab("nobody"), -1);
    EXPECT_EQ(zrerrno, ZRE_NO_PASSWD_ENT);
}

TEST_F(PasswdFile, OtherProcessesChanges)
{
    ASSERT_EQ(setPassToTab("alice", textA.c_str()), 0);
    ASSERT_EQ(setPassToTab("carol", textA.c_str()), 0);
    ASSERT_EQ(savePassword(), 0);
    EXPECT_EQ(lookUp("alice"), textA);

    // Another process adds bob and removes carol.
    ASSERT_EQ(inChild([] { return setPassToTab("bob", textB.c_str()) == 0 && removePassFromTab("carol") == 0 &&
                                           savePassword() == 0 ? 0 : 1; }),
              0);
    EXPECT_EQ(lookUp("carol"), textA);   // still served: no miss, no reload
    EXPECT_EQ(lookUp("bob"), textB);     // the miss reloads the changed file
    EXPECT_EQ(lookUp("carol"), "<null 119>");
}

TEST_F(PasswdFile, TwoSaversAndAReloadKeepEveryEntry)
{
    // Loads the still missing file first, so the table counts as loaded before alice is added to
    // it.
    ASSERT_EQ(loadPassword(), 0);
    ASSERT_EQ(setPassToTab("alice", textA.c_str()), 0);   // pending in this process
    ASSERT_EQ(inChild([] { return setPassToTab("bob", textB.c_str()) == 0 && savePassword() == 0 ? 0 : 1; }), 0);
    // The miss reloads the file bob's saver wrote; alice, not saved yet, stays.
    EXPECT_EQ(lookUp("bob"), textB);
    EXPECT_EQ(lookUp("alice"), textA);
    // Another pending change, this time a removal. The child on the next line loads a file that
    // still has bob and writes bob and dave.
    ASSERT_EQ(removePassFromTab("bob"), 0);
    ASSERT_EQ(inChild([] { return setPassToTab("dave", textB.c_str()) == 0 && savePassword() == 0 ? 0 : 1; }), 0);
    // Saving applies this process's own changes to what the file holds now: bob and dave, plus
    // alice, minus bob, gives alice and dave. Writing out the table as it stood would lose dave.
    ASSERT_EQ(savePassword(), 0);
    EXPECT_EQ(records(), (std::map<std::string, std::string>{{"alice", textA}, {"dave", textB}}));
}

TEST_F(PasswdFile, ChangeWithinOneSecondIsSeen)
{
    ASSERT_EQ(setPassToTab("alice", textA.c_str()), 0);
    ASSERT_EQ(savePassword(), 0);
    ASSERT_EQ(loadPassword(), 0);
    EXPECT_EQ(passwdFileUnchanged_(), 1);
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    // Same inode, same size, same second: only the nanoseconds differ.
    std::string data = testutil::readFile(path());
    // Turns the stored name "alice" into "blice" without changing the length.
    data[0] = 'b';
    // Opened without O_TRUNC and written in place, which keeps the inode and the size. Replacing
    // the file would give the change away by its inode.
    const int fd = ::open(path().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    // The remainder keeps the nanoseconds below one second: 999999999 becomes 0, and tv_sec stays
    // the same.
    times[1].tv_nsec = (st.st_mtim.tv_nsec + 1) % 1000000000;
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    EXPECT_EQ(passwdFileUnchanged_(), 0);
    // "blice" is not in the table, so this look-up succeeds only if the miss notices the changed
    // time and reloads.
    EXPECT_EQ(lookUp("blice"), textA);
}

TEST_F(PasswdFile, PrivateFilesAndNoFollowedLinks)
{
    const std::string victim = dir_.path() + "/victim";
    ASSERT_TRUE(testutil::writeFile(victim, "keep"));
    // A link waits under the name the saver uses for its temporary file. If the saver opened it,
    // the new records would land in the file it points to.
    ASSERT_EQ(::symlink(victim.c_str(), (path() + ".tmp").c_str()), 0);
    ASSERT_EQ(setPassToTab("alice", textA.c_str()), 0);
    ASSERT_EQ(savePassword(), 0);
    EXPECT_EQ(testutil::readFile(victim), "keep");
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link left in place of the file would be
    // noticed.
    ASSERT_EQ(::lstat(path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(records().size(), 1u);

    // secureFile: 0600 whatever the umask, and an existing name is replaced by
    // a new file, never opened (a hard link to the old one keeps its bytes).
    const std::string tmp = dir_.path() + "/x.tmp";
    ASSERT_TRUE(testutil::writeFile(tmp, "old"));
    ASSERT_EQ(::link(tmp.c_str(), (dir_.path() + "/other").c_str()), 0);
    const mode_t old = ::umask(0);
    FILE* fp = secureFile(tmp.c_str());
    ::umask(old);
    ASSERT_NE(fp, nullptr);
    std::fputs("new", fp);
    std::fclose(fp);
    ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testutil::readFile(tmp), "new");
    EXPECT_EQ(testutil::readFile(dir_.path() + "/other"), "old");
}

// A .bak file that is already there makes the save fail before anything changes: the password file
// and the backup keep their bytes and no temporary file stays behind. The error comes both as the
// return value and in zrerrno.
TEST_F(PasswdFile, LeftoverBackupStopsTheSave)
{
    ASSERT_EQ(setPassToTab("alice", textA.c_str()), 0);
    ASSERT_EQ(savePassword(), 0);
    const std::string before = testutil::readFile(path());
    ASSERT_TRUE(testutil::writeFile(path() + ".bak", "leftover"));
    ASSERT_EQ(setPassToTab("bob", textB.c_str()), 0);
    EXPECT_EQ(savePassword(), ZRE_NO_FILE);
    EXPECT_EQ(zrerrno, ZRE_NO_FILE);
    EXPECT_EQ(testutil::readFile(path()), before);
    EXPECT_EQ(testutil::readFile(path() + ".bak"), "leftover");
    EXPECT_NE(::access((path() + ".tmp").c_str(), F_OK), 0);
    // Once the backup is gone, the pending change is saved.
    ASSERT_EQ(::unlink((path() + ".bak").c_str()), 0);
    ASSERT_EQ(savePassword(), 0);
    EXPECT_EQ(records().size(), 2u);
    EXPECT_NE(::access((path() + ".bak").c_str(), F_OK), 0);
}

// With the old format on, setting a name from the domain in ZOR_USER_DOMAIN also adds the bare
// name, but only if it is missing. So the second set moves corp\alice to textB while alice keeps
// textA.
TEST_F(PasswdFile, OldFormatAddsTheBareNameOnce)
{
    testutil::setEnv("ZOR_USER_DOMAIN", "CORP");
    testutil::setEnv("ZOR_SAVE_OLD_FORMAT_PASSWD", "y");
    ASSERT_EQ(setPassToTab("CORP\\Alice", textA.c_str()), 0);
    EXPECT_EQ(lookUp("alice"), textA);
    ASSERT_EQ(setPassToTab("CORP\\Alice", textB.c_str()), 0);
    EXPECT_EQ(lookUp("corp\\alice"), textB);
    EXPECT_EQ(lookUp("alice"), textA);   // an existing bare entry is left alone
    ASSERT_EQ(setPassToTab("OTHER\\bob", textB.c_str()), 0);   // domain not listed: nothing stripped
    ASSERT_EQ(savePassword(), 0);
    EXPECT_EQ(records(), (std::map<std::string, std::string>{
                             {"corp\\alice", textB}, {"alice", textA}, {"other\\bob", textB}}));
    testutil::setEnv("ZOR_SAVE_OLD_FORMAT_PASSWD", "N");
    ASSERT_EQ(setPassToTab("CORP\\carol", textA.c_str()), 0);
    EXPECT_EQ(lookUp("carol"), "<null 119>");
}

} // namespace

TEST(PasswdHostSum, SumOfTheLocalNameModulo256)
{
    // "zz-host": 122+122+45+104+111+115+116 = 735, and 735 mod 256 = 223.
    testutil::setEnv("VIRTUAL_HOSTNAME", "zz-host");
    EXPECT_EQ(hostNameSum_(), 223);
    testutil::setEnv("VIRTUAL_HOSTNAME", "other");
    // Had the name been read again, "other" would give 111+116+104+101+114 = 546, and 546 mod 256
    // = 34.
    EXPECT_EQ(hostNameSum_(), 223);   // kept once known
}
