/*
 * Checks the security descriptor helpers, along with the network drive, registry, process path and
 * token helpers, against a fresh directory that ZORWIN_ROOT names. Access lists are stored on a
 * real file there and read back as a summary, which the test then frees. In the drive, registry
 * and token tests the order of the calls matters, because a later check depends on the connection,
 * value or override that an earlier one left.
 */
#include "nt/secdesc.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "win/accounts.h"
#include "win/createprocess.h"
#include "win/filehandle.h"
#include "win/handle.h"
#include "win/lasterror.h"
#include "win/message.h"
#include "win/netdrive.h"
#include "tests/unit/testutil.h"

namespace {

class SecDescTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        root = tmp.path();
        // The last argument overwrites a value already set, since the variable outlives the
        // fixture and would otherwise still name the directory of an earlier test.
        setenv("ZORWIN_ROOT", root.c_str(), 1);
        file = root + "/lib.so";
        testutil::writeFile(file, "x");
        // The mode is set outright so that the umask has no say in it; the handle check below
        // counts three entries from 0644.
        chmod(file.c_str(), 0644);
    }

    // Gives the file the access list that initSdAcl makes of the arguments.
    void setList(int grant, win::PSID sid, win::DWORD mask)
    {
        win::PSECURITY_DESCRIPTOR sd = initSD();
        ASSERT_NE(sd, nullptr);
        ASSERT_EQ(initSdAcl(sd, grant, sid, mask), 1);
        ASSERT_EQ(setObjectSD_(file.c_str(), secObjFile, win::DACL_SECURITY_INFORMATION, sd), 1);
        // The list is freed through the descriptor, so this has to come before the descriptor
        // itself is freed.
        EXPECT_EQ(freeSdAcl(sd), 1);
        freeSD_(sd);
    }

    testutil::TempDir tmp{"zrsd"};
    std::string root, file;
};

TEST_F(SecDescTest, SummaryOfNoListEmptyListAndUnknownAccount)
{
    setList(1, nullptr, 0);  // no list: no restriction
    secDescInfo* info = getZRSecurityDescriptor(nullptr, file.c_str(), secObjFile);
    ASSERT_NE(info, nullptr);
    // A count of -1 means no list and 0 means an empty one. The pointer is null in both cases, so
    // code that reads a summary must tell them apart by the count.
    EXPECT_EQ(info->aceCount, -1);
    EXPECT_EQ(info->aces, nullptr);
    freeZRSecurityDescriptor(info);

    setList(0, nullptr, 0);  // an empty list: nobody gets anything
    info = getZRSecurityDescriptor(nullptr, file.c_str(), secObjFile);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->aceCount, 0);
    EXPECT_EQ(info->aces, nullptr);
    freeZRSecurityDescriptor(info);

    win::PSID gone = nullptr;
    ASSERT_TRUE(win::ConvertStringSidToSidA("S-1-5-21-1-2-3-4242", &gone));
    setList(1, gone, 0x1f01ff);
    // The SID can go before the summary is read, because setList has already written the list to
    // the file.
    win::LocalFree(gone);
    info = getZRSecurityDescriptor(nullptr, file.c_str(), secObjFile);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->aceCount, 1);
    // An account that can't be looked up does not fail the summary when it is in an entry: the
    // name is replaced, and type and mask are kept. An unknown owner does fail it, as
    // SummaryFailuresGiveNull shows.
    EXPECT_STREQ(info->aces[0].name, "UNKNOWN!");
    EXPECT_EQ(info->aces[0].type, win::ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(info->aces[0].mask, 0x1f01ffu);
    freeZRSecurityDescriptor(info);
}

TEST_F(SecDescTest, RootOwnedFileReadsAsOwnedByAdministrators)
{
    secDescInfo* info = getZRSecurityDescriptor(nullptr, "/", secObjFile);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->owner, "Administrators");
    EXPECT_STREQ(info->group, "root");
    // The mode's entries: the owner, and the group and everyone with read and execute.
    ASSERT_GE(info->aceCount, 1);
    EXPECT_STREQ(info->aces[0].name, "Administrators");
    EXPECT_NE(info->aces[0].mask & win::WRITE_DAC, 0u);
    // Starts at 1 because entry 0 is the owner, who may write.
    for (int i = 1; i < info->aceCount; i++) {
        SCOPED_TRACE(info->aces[i].name);
        EXPECT_EQ(info->aces[i].mask & win::FILE_WRITE_DATA, 0u);
    }
    freeZRSecurityDescriptor(info);

    // The same through an open handle of the file.
    win::HANDLE h = win::CreateFileA(file.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                     win::OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
    info = getZRSecurityDescriptor(nullptr, h, secObjKernel);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->aceCount, 3);  // owner rw, group r, others r: owner, group, everyone
    freeZRSecurityDescriptor(info);
    win::CloseHandle(h);
}

TEST_F(SecDescTest, SummaryFailuresGiveNull)
{
    // The file exists, so it is the object type, 5 or 0, that makes these calls return null.
    EXPECT_EQ(getObjectSD(file.c_str(), 5, 7), nullptr);
    EXPECT_EQ(getObjectSD(file.c_str(), 0, 7), nullptr);
    EXPECT_EQ(getZRSecurityDescriptor(nullptr, (root + "/missing").c_str(), secObjFile), nullptr);
    EXPECT_EQ(getZRSecurityDescriptor(nullptr, nullptr, secObjService), nullptr);
    // A file whose owner has no account fails the summary.
    if (geteuid() == 0) {
        // Giving a file to another user takes root, hence the check of the effective user around
        // this part.
        ASSERT_EQ(chown(file.c_str(), 54321, 0), 0);
        EXPECT_EQ(getZRSecurityDescriptor(nullptr, file.c_str(), secObjFile), nullptr);
    }
    // The setter reports an unknown object type with 0, where setList expects 1 for success.
    EXPECT_EQ(setObjectSD_(file.c_str(), 9, 4, nullptr), 0);
}

TEST_F(SecDescTest, NetworkDrivesMapUncPathsAndBack)
{
    // After C++ escaping the line reads: share \\srv\data. It is the one share the cases below can
    // connect to.
    std::ofstream(root + "/netdrives") << "share \\\\srv\\data\n";
    struct Case { const char* in; int rc; const char* out; };
    // A result of 0 means the path was rewritten, 1 that it was no usable UNC path, and other
    // values are Windows error codes. In the first row \\srv\data gives way to Z: and the rest,
    // \dir\f.txt, is kept. Where the result isn't 0 the path stays as it was.
    const Case cases[] = {
        {"\\\\srv\\data\\dir\\f.txt", 0, "Z:\\dir\\f.txt"},
        {"  \\\\srv\\data", 0, "Z:"},                        // the connection is reused
        {"C:\\temp", 1, "C:\\temp"},
        {"\\\\srv", 1, "\\\\srv"},                           // no share part
        {"\\\\srv\\other\\x", static_cast<int>(win::ERROR_BAD_NET_NAME), "\\\\srv\\other\\x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        char path[1024];
        // The path is rewritten in place, so each literal is first copied to a writable buffer.
        std::snprintf(path, sizeof path, "%s", c.in);
        EXPECT_EQ(getNetUseConnection(path), c.rc);
        EXPECT_STREQ(path, c.out);
    }
    EXPECT_EQ(getNetUseConnection(nullptr), 1);
    EXPECT_EQ(cancelNetUseConnection("Z:\\dir"), 0);
    // The call before took the drive from the front of Z:\dir and ended the connection, so the
    // same drive is now not connected.
    EXPECT_EQ(cancelNetUseConnection("Z:"), static_cast<int>(win::ERROR_NOT_CONNECTED));
    EXPECT_EQ(cancelNetUseConnection("C:\\"), static_cast<int>(win::ERROR_NOT_CONNECTED));
    EXPECT_EQ(cancelNetUseConnection("relative\\dir"), 0);
    EXPECT_EQ(cancelNetUseConnection(nullptr), 1);
}

TEST_F(SecDescTest, RegistryValuesAreWrittenReadAndDeleted)
{
    const char key[] = "SOFTWARE\\Quillon Corvane\\ZOR";
    const char text[] = "yes please";
    // sizeof counts the terminating null, so 11 bytes are stored for the 10 characters.
    EXPECT_EQ(zorSetKeyValue(win::HKEY_LOCAL_MACHINE, key, "ZOR_USE_LOCAL_NT", 1, win::REG_SZ,
                             reinterpret_cast<const win::BYTE*>(text), sizeof text),
              0);
    char buf[64];
    // Four bytes are too few for the 11 stored, so the query fails but sets size to the 11 it
    // needs.
    win::DWORD type = 0, size = 4;
    EXPECT_EQ(queryRegKeyValue(win::HKEY_LOCAL_MACHINE, key, "ZOR_USE_LOCAL_NT", &type,
                               reinterpret_cast<win::BYTE*>(buf), &size),
              static_cast<win::LONG>(win::ERROR_MORE_DATA));
    EXPECT_EQ(size, sizeof text);
    // size is both input and output, so it must be set to the buffer's full size again before the
    // retry.
    size = sizeof buf;
    ASSERT_EQ(queryRegKeyValue(win::HKEY_LOCAL_MACHINE, key, "ZOR_USE_LOCAL_NT", &type,
                               reinterpret_cast<win::BYTE*>(buf), &size),
              0);
    EXPECT_STREQ(buf, text);
    EXPECT_EQ(queryRegKeyValue(win::HKEY_LOCAL_MACHINE, key, nullptr, nullptr, nullptr, nullptr), 0);
    // With 0 in place of the 1 used above, the call deletes the value. The query after it gets the
    // same error as one for a key that doesn't exist.
    EXPECT_EQ(zorSetKeyValue(win::HKEY_LOCAL_MACHINE, key, "ZOR_USE_LOCAL_NT", 0, 0, nullptr, 0), 0);
    EXPECT_EQ(queryRegKeyValue(win::HKEY_LOCAL_MACHINE, key, "ZOR_USE_LOCAL_NT", &type,
                               reinterpret_cast<win::BYTE*>(buf), &size),
              static_cast<win::LONG>(win::ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(queryRegKeyValue(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\None", nullptr, nullptr, nullptr, nullptr),
              static_cast<win::LONG>(win::ERROR_FILE_NOT_FOUND));
}

TEST_F(SecDescTest, ProcessImagePathAndName)
{
    char self[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for the null written below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    char buf[1024];
    ASSERT_EQ(getBinaryPathByPid(win::GetCurrentProcessId(), buf), 1);
    EXPECT_STREQ(buf, self);
    ASSERT_EQ(getBinaryNameByPid(win::GetCurrentProcessId(), buf), 1);
    EXPECT_STREQ(buf, std::strrchr(self, '/') + 1);
    ASSERT_EQ(getBinaryPathByProcHandle(win::GetCurrentProcess(), buf), 1);
    EXPECT_STREQ(buf, self);
    size_t before = win::openHandleCount_();
    // No process has this id. The handle count is compared around the call to show that the
    // failure leaves no handle open.
    EXPECT_EQ(getBinaryPathByPid(0x7ffffff0, buf), 0);
    EXPECT_EQ(win::openHandleCount_(), before);
}

TEST_F(SecDescTest, MyTokenFallsBackToTheThreadToken)
{
    win::HANDLE token = nullptr;
    ASSERT_EQ(getMyToken(&token), 1);
    win::CloseHandle(token);
    win::setProcessTokenDenied_(true);
    EXPECT_EQ(getMyToken(&token), 0);  // the thread has no token of its own
    win::PSID sid = nullptr;
    ASSERT_TRUE(win::ConvertStringSidToSidA("S-1-5-18", &sid));
    win::setThreadTokenUser_(sid);
    EXPECT_EQ(getMyToken(&token), 1);
    win::CloseHandle(token);
    // The overrides are not part of the fixture, so the test takes them back itself, and clears
    // the thread's user while the SID is still allocated.
    win::setThreadTokenUser_(nullptr);
    win::setProcessTokenDenied_(false);
    win::LocalFree(sid);
}

} // namespace
