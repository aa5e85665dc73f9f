// Directory objects: a computer's operating-system text, read from the host's
// directory of the state root.
#include "win/directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/unit/testutil.h"

namespace {

struct DirectoryComputer : testing::Test {
    testutil::TempDir tmp{"directory"};
    std::string root;
    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        root = tmp.path();
        ::setenv("ZORWIN_ROOT", root.c_str(), 1);
        std::ofstream(root + "/accounts") << "computer hostNT\ncomputer hostBare\n";
        ASSERT_EQ(::mkdir((root + "/hosts").c_str(), 0755), 0);
    }
    void hostFile(const std::string& host, const std::string& text)
    {
        ::mkdir((root + "/hosts/" + host).c_str(), 0755);
        std::ofstream(root + "/hosts/" + host + "/operatingsystem") << text;
    }
    // The computer's text, or the failure's HRESULT in *hr.
    static std::string osText(const std::string& host, win::HRESULT* hr)
    {
        void* obj = nullptr;
        *hr = win::ADsGetObject(("WinNT://" + host).c_str(), win::IID_IADsComputer, &obj);
        if (win::FAILED(*hr))
            return {};
        auto* computer = static_cast<win::IADsComputer*>(obj);
        win::BSTR text = nullptr;
        *hr = computer->get_OperatingSystem(&text);
        computer->Release();
        std::string out = text != nullptr ? text : "";
        win::SysFreeString(text);
        return out;
    }
};

TEST_F(DirectoryComputer, ComputerGivesTheFirstLineOfItsHostsFile)
{
    struct Case {
        const char* host;     // as the path names it
        const char* file;     // directory under hosts/ holding the file, or null
        const char* text;     // the file's bytes
        win::HRESULT hr;
        const char* want;
    };
    const Case cases[] = {
        {"hostNT", "hostNT", "Windows NT\n", win::S_OK, "Windows NT"},
        // The name is looked up in any case; the file is the directory's spelling.
        {"HOSTNT", "hostNT", "Windows NT 4.0\r\nsecond line\n", win::S_OK, "Windows NT 4.0"},
        {"hostNT", "hostNT", "", win::S_OK, ""},
        {"hostBare", nullptr, "", win::E_ADS_PROPERTY_NOT_FOUND, ""},
        // A computer the directory does not know has no object at all.
        {"hostUnknown", "hostUnknown", "Windows NT\n", win::E_ADS_UNKNOWN_OBJECT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.text);
        if (c.file != nullptr)
            hostFile(c.file, c.text);
        win::HRESULT hr = 0;
        EXPECT_EQ(osText(c.host, &hr), c.want);
        EXPECT_EQ(hr, c.hr);
    }
}

TEST_F(DirectoryComputer, ComputerRefusesAFileItCannotTrust)
{
    // A symlink planted at the file's place and an oversized file are not read.
    ASSERT_EQ(::mkdir((root + "/hosts/hostNT").c_str(), 0755), 0);
    std::ofstream(root + "/elsewhere") << "Windows NT\n";
    ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), (root + "/hosts/hostNT/operatingsystem").c_str()), 0);
    win::HRESULT hr = 0;
    EXPECT_EQ(osText("hostNT", &hr), "");
    EXPECT_EQ(hr, win::E_FAIL);

    ::unlink((root + "/hosts/hostNT/operatingsystem").c_str());
    hostFile("hostNT", "Windows NT\n" + std::string(70 * 1024, 'x'));
    EXPECT_EQ(osText("hostNT", &hr), "");
    EXPECT_EQ(hr, win::E_FAIL);
}

}  // namespace
