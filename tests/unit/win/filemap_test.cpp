// Named mappings another process published, opened and mapped for reading.
#include "win/filemap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "win/handle.h"
#include "win/lasterror.h"

namespace {

struct FileMap : testing::Test {
    // The process id keeps test runs going on at the same time from sharing a mapping name.
    std::string name = "ZrTest" + std::to_string(::getpid());
    void TearDown() override { win::removeFileMapping_(name.c_str()); }
};

TEST_F(FileMap, PublishedBlockReadsBack)
{
    // sizeof counts the zero in the middle and the one at the end, so both strings are published;
    // the second starts at offset 5 + 1 = 6.
    const char data[] = "first\0second";
    ASSERT_TRUE(win::publishFileMapping_(name.c_str(), data, sizeof data, 4096));
    win::HANDLE m = win::OpenFileMappingA(win::FILE_MAP_READ, win::FALSE_, name.c_str());
    ASSERT_NE(m, nullptr);
    const char* view = static_cast<const char*>(win::MapViewOfFile(m, win::FILE_MAP_READ, 0, 0, 4096));
    ASSERT_NE(view, nullptr);
    EXPECT_STREQ(view, "first");
    EXPECT_STREQ(view + 6, "second");
    EXPECT_EQ(win::MapViewOfFile(m, win::FILE_MAP_READ, 0, 0, 8192), nullptr);  // past the end
    EXPECT_EQ(win::GetLastError(), 5u);
    EXPECT_TRUE(win::UnmapViewOfFile(view));
    // The first call ended the view, so the same address is no longer known.
    EXPECT_FALSE(win::UnmapViewOfFile(view));
    EXPECT_EQ(win::GetLastError(), 487u);
    EXPECT_TRUE(win::CloseHandle(m));
}

TEST_F(FileMap, MissingOrWritableIsRefused)
{
    EXPECT_EQ(win::OpenFileMappingA(win::FILE_MAP_READ, win::FALSE_, name.c_str()), nullptr);
    EXPECT_EQ(win::GetLastError(), 2u);
    ASSERT_TRUE(win::publishFileMapping_(name.c_str(), "x", 1, 4096));
    // The mapping exists by now, so the refusal comes from the access value and not from a missing
    // name.
    EXPECT_EQ(win::OpenFileMappingA(0x0002, win::FALSE_, name.c_str()), nullptr);
    EXPECT_EQ(win::GetLastError(), 50u);
    // Both separators turn into underscores, leaving one slash at the start.
    EXPECT_EQ(win::fileMappingObjectName_("Global\\a/b"), "/zorwin-Global_a_b");
}

} // namespace
