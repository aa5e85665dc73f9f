/*
 * Drives the registry calls against hive text files and checks the results, the reported sizes and
 * the text left on disk. The fixture points ZORWIN_ROOT at a temporary directory, where
 * HKEY_LOCAL_MACHINE is backed by registry/hklm and a missing file counts as an empty hive. A test
 * copies in a prepared hive, writes hive text itself or builds keys through the calls, and then
 * reads back through handles. An open handle is no snapshot: tests change the file between calls
 * and expect the next call to see the change. Handles are closed by the tests, not by the fixture.
 */
#include "win/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "tests/unit/testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace win;

// Every case runs with ZORWIN_ROOT at a fresh temporary directory.
class Registry : public ::testing::Test {
protected:
    // The variable has to be set before the first registry call of a test. If the directory could
    // not be made, the failed ASSERT keeps the test body from running, so no test touches a hive
    // outside it.
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.ok());
        root_ = tmp_.path();
        ::setenv("ZORWIN_ROOT", tmp_.path().c_str(), 1);
    }

    // The directory is made first because copy_file does not create it. copy_file throws when the
    // target exists, so a given hive can be installed once per test.
    void installHive(const char* fixture, const char* file)
    {
        fs::create_directories(root_ / "registry");
        fs::copy_file(fs::path(ZOR_SOURCE_DIR) / "tests/fixtures" / fixture, root_ / "registry" / file);
    }
    // Unlike installHive this may be repeated for the same file, which lets a test swap the hive
    // text while handles are open.
    void writeHive(const char* file, const std::string& text)
    {
        fs::create_directories(root_ / "registry");
        testutil::writeFile(root_ / "registry" / file, text);
    }
    std::string hiveText(const char* file) { return testutil::readFile(root_ / "registry" / file); }
    // Opens the key if it exists already, and leaves closing the returned handle to the caller.
    HKEY create(HKEY root, const char* name)
    {
        HKEY k = nullptr;
        EXPECT_EQ(RegCreateKeyExA(root, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, &k, nullptr), ERROR_SUCCESS);
        return k;
    }
    // Returns the raw data, including any stored NUL, or the text "<error N>", so one string
    // comparison covers both success and failure. The type is passed on only on success. Data
    // above 512 bytes does not fit the buffer and comes back as an error text.
    static std::string query(HKEY k, const char* name, DWORD* type = nullptr)
    {
        BYTE buf[512];
        DWORD size = sizeof buf;
        DWORD t = 0;
        LONG rc = RegQueryValueExA(k, name, nullptr, &t, buf, &size);
        if (rc != ERROR_SUCCESS)
            return "<error " + std::to_string(rc) + ">";
        if (type != nullptr)
            *type = t;
        return std::string(reinterpret_cast<char*>(buf), size);
    }

    testutil::TempDir tmp_{"zorwin-reg-"};
    fs::path root_;
};

TEST_F(Registry, HandWrittenHiveIsRead) {
    installHive("registry-hklm", "hklm");
    HKEY k = nullptr;
    // Names of keys and values match without regard to case.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\QUILLON corvane\\zor\\Cluster1", 0, KEY_READ, &k),
              ERROR_SUCCESS);
    DWORD type = 0;
    // The length is given because a string built from the literal alone would stop at the NUL: 17
    // characters and the terminator make 18 bytes.
    EXPECT_EQ(query(k, "zor_envdir", &type), std::string("/etc/zor/cluster1\0", 18));
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(query(k, "Quoted"), std::string("say \"hi\"\tC:\\temp\0", 17));
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);

    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                            "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ZOR Corvane QEV", 0,
                            KEY_QUERY_VALUE, &k), ERROR_SUCCESS);
    struct Row { const char* name; DWORD type; std::string data; };
    // Data is compared as stored bytes. A dword of 7 is 07 00 00 00, low byte first. The
    // multi-string is 6 bytes for "hostA", 7 for "host B" and one closing NUL, 14 in all. The
    // %SystemRoot% reference comes back unexpanded.
    const Row rows[] = {
        {"EventMessageFile", REG_EXPAND_SZ, std::string("%SystemRoot%\\zormsg\0", 20)},
        {"TypesSupported", REG_DWORD, std::string("\x07\0\0\0", 4)},
        {"Mask", REG_DWORD, std::string("\xff\xff\xff\xff", 4)},
        {"Hosts", REG_MULTI_SZ, std::string("hostA\0host B\0\0", 14)},
        {"Blob", REG_BINARY, std::string("\x01\x02\xff", 3)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        DWORD t = 0;
        EXPECT_EQ(query(k, r.name, &t), r.data);
        EXPECT_EQ(t, r.type);
    }
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
}

TEST_F(Registry, StringSizesCountTheTerminator) {
    installHive("registry-hklm", "hklm");
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillon Corvane\\ZOR", 0, KEY_READ, &k), ERROR_SUCCESS);
    // With no data buffer the query reports just type and size. An empty string has size 1, not 0,
    // since its terminator is counted.
    DWORD type = 0, size = 0;
    // An empty string from the hand-written hive.
    ASSERT_EQ(RegQueryValueExA(k, "ZOR_LOGDIR", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 1u);
    RegCloseKey(k);

    // An empty string written through the calls.
    k = create(HKEY_CURRENT_USER, "Software\\Test");
    ASSERT_EQ(RegSetValueExA(k, "empty", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1), ERROR_SUCCESS);
    // The filler makes the check of buf[0] meaningful: a NUL there must have been written by the
    // query.
    char buf[8] = "xxxxxxx";
    size = sizeof buf;
    ASSERT_EQ(RegQueryValueExA(k, "EMPTY", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(buf[0], '\0');
    RegCloseKey(k);
}

TEST_F(Registry, ShortBufferGivesMoreDataAndTheSizeNeeded) {
    installHive("registry-hklm", "hklm");
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillon Corvane\\ZOR", 0, KEY_READ, &k), ERROR_SUCCESS);
    char buf[16];
    // With the buffer full of 'x', the string comparison further down passes only if the query
    // also wrote the terminator at index 8.
    std::memset(buf, 'x', sizeof buf);
    DWORD type = 0, size = 8;   // "/etc/zor" needs 9 bytes with its NUL
    EXPECT_EQ(RegQueryValueExA(k, "ZOR_ENVDIR", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(type, REG_SZ);
    // A buffer of exactly the needed size is enough; the limit is inclusive.
    size = 9;
    ASSERT_EQ(RegQueryValueExA(k, "ZOR_ENVDIR", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 9u);
    EXPECT_STREQ(buf, "/etc/zor");
    // A data buffer without its size word is refused.
    EXPECT_EQ(RegQueryValueExA(k, "ZOR_ENVDIR", nullptr, &type, reinterpret_cast<BYTE*>(buf), nullptr),
              ERROR_INVALID_PARAMETER);
    RegCloseKey(k);
}

TEST_F(Registry, MissingKeysAndValuesGiveFileNotFound) {
    installHive("registry-hklm", "hklm");
    // Starting from a non-null value shows that a failed open resets the caller's handle to null.
    HKEY k = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nobody", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(k, nullptr);
    // No hive file at all: the current user's hive is empty.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Quillon Corvane\\ZOR", 0, KEY_READ, &k),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nobody"), ERROR_FILE_NOT_FOUND);

    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillon Corvane\\ZOR", 0, KEY_ALL_ACCESS, &k),
              ERROR_SUCCESS);
    DWORD size = 0;
    // A size query for a missing value reports the missing name and does not succeed with size 0.
    EXPECT_EQ(RegQueryValueExA(k, "NoSuchValue", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueA(k, "NoSuchValue"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(k);
}

TEST_F(Registry, EnumerationListsAllThenEndsWithNoMoreItems) {
    installHive("registry-hklm", "hklm");
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillon Corvane\\ZOR\\cluster1", 0, KEY_READ, &k),
              ERROR_SUCCESS);
    std::vector<std::string> names;
    LONG rc;
    for (DWORD i = 0;; ++i) {
        char name[512];
        BYTE data[512];
        // The sizes are set anew on each pass because the call overwrites them. On input cch is
        // the buffer's capacity; on output it is the name's length without the NUL, as the strlen
        // check shows.
        DWORD cch = sizeof name, cb = sizeof data, type = 0;
        rc = RegEnumValueA(k, i, name, &cch, nullptr, &type, data, &cb);
        if (rc != ERROR_SUCCESS)
            break;
        EXPECT_EQ(cch, std::strlen(name));
        names.push_back(name);
    }
    EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
    // Values are not sorted: "Quoted" comes after the names beginning with Z. Subkeys, checked
    // below, are.
    EXPECT_EQ(names, (std::vector<std::string>{"ZOR_ENVDIR", "ZOR_USE_LOCAL_NT", "Quoted"}));

    // A name buffer too short for the name.
    char small[4];
    DWORD cch = sizeof small;
    EXPECT_EQ(RegEnumValueA(k, 0, small, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // The length reported for a short name buffer leaves out the NUL: "ZOR_ENVDIR" gives 10. Data
    // sizes from RegQueryValueExA do count it, so callers must add one here but not there.
    EXPECT_EQ(cch, 10u);
    RegCloseKey(k);

    // Subkeys come in case-blind alphabetical order.
    HKEY sw = create(HKEY_LOCAL_MACHINE, "SOFTWARE");
    // "beta" is created before "Alpha" so that creation order would fail the check. Plain byte
    // order would fail it too, as it puts "Quillon Corvane" ahead of "beta".
    RegCloseKey(create(sw, "beta"));
    RegCloseKey(create(sw, "Alpha"));
    names.clear();
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD n = sizeof name;
        rc = RegEnumKeyExA(sw, i, name, &n, nullptr, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS)
            break;
        names.push_back(name);
    }
    EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Quillon Corvane"}));
    RegCloseKey(sw);
}

TEST_F(Registry, ValuesSurviveTheTextFormExactly) {
    HKEY k = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillon Corvane\\ZOR\\c1");
    struct Row { const char* name; DWORD type; std::string data; };
    // These rows hold data that a text form could easily change. "unterminated" must not gain a
    // NUL, "short dword" stays at 2 bytes, and "odd multi" has an empty string in the middle, so
    // reading cannot stop at the first double NUL. An empty value name and a value with no data at
    // all must survive as well.
    const Row rows[] = {
        {"plain", REG_SZ, std::string("/var/log/zor\0", 13)},
        {"awkward", REG_SZ, std::string("a \"q\" \\ \n\t\x01 \xc3\xa9=]\0", 17)},
        {"unterminated", REG_SZ, std::string("abc", 3)},
        {"expand", REG_EXPAND_SZ, std::string("%TEMP%\\x\0", 9)},
        {"dword", REG_DWORD, std::string("\x01\x02\x03\x04", 4)},
        {"short dword", REG_DWORD, std::string("\x01\x02", 2)},
        {"multi", REG_MULTI_SZ, std::string("one\0two\0\0", 9)},
        {"odd multi", REG_MULTI_SZ, std::string("one\0\0two\0\0", 10)},
        {"binary", REG_BINARY, std::string("\0\x7f\x80\xff", 4)},
        {"", REG_SZ, std::string("default\0", 8)},
        {"empty binary", REG_BINARY, std::string()},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(RegSetValueExA(k, r.name, 0, r.type, reinterpret_cast<const BYTE*>(r.data.data()),
                                 static_cast<DWORD>(r.data.size())), ERROR_SUCCESS);
    }
    RegCloseKey(k);
    // Every call reads the hive file afresh, so this reads what was written.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillon Corvane\\ZOR\\c1", 0, KEY_READ, &k),
              ERROR_SUCCESS);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        DWORD t = 0;
        EXPECT_EQ(query(k, r.name, &t), r.data);
        EXPECT_EQ(t, r.type);
    }
    RegCloseKey(k);

    // The hive is a private file, replaced whole: no temporary file stays behind.
    struct stat st;
    ASSERT_EQ(::stat((root_ / "registry" / "hklm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The lock file may stay next to the hive; a leftover file of another name fails the test and
    // is named in the message.
    for (const auto& e : fs::directory_iterator(root_ / "registry")) {
        std::string n = e.path().filename();
        EXPECT_TRUE(n == "hklm" || n == "hklm.lock") << n;
    }
    // A terminated string is stored without its NUL, which is how it can be told from the
    // unterminated row when read back.
    EXPECT_NE(hiveText("hklm").find("[SOFTWARE\\Quillon Corvane\\ZOR\\c1]\n\"plain\"=sz:\"/var/log/zor\"\n"),
              std::string::npos);
    // Quotes, backslashes and control characters are escaped, with byte 1 written as \x01. The two
    // UTF-8 bytes of the accented letter go in unchanged, and so do '=' and ']' because they stand
    // inside quotes.
    EXPECT_NE(hiveText("hklm").find("\"awkward\"=sz:\"a \\\"q\\\" \\\\ \\n\\t\\x01 \xc3\xa9=]\"\n"),
              std::string::npos);
}

TEST_F(Registry, KeysAreCreatedOnceAndDeletedWhenLeaves) {
    HKEY k = nullptr;
    DWORD how = 0;
    // Creating a nested key also creates the parents it lacks; the deletes and opens below rely on
    // A\B being there.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "A\\B\\C", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &how),
              ERROR_SUCCESS);
    EXPECT_EQ(how, REG_CREATED_NEW_KEY);
    RegCloseKey(k);
    // The same path in another case must find the existing key and not add a second one.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "a\\b\\c", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &how),
              ERROR_SUCCESS);
    EXPECT_EQ(how, REG_OPENED_EXISTING_KEY);
    RegCloseKey(k);

    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "A\\B"), ERROR_ACCESS_DENIED);   // still has a subkey
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "a\\B\\c"), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A\\B\\C", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    // The parent stays.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A\\B", 0, KEY_READ, &k), ERROR_SUCCESS);
    RegCloseKey(k);
    // The two hives are separate.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "A", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, HandlesAndRightsAreChecked) {
    HKEY k = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\X");
    RegCloseKey(k);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", 0, KEY_QUERY_VALUE, &k), ERROR_SUCCESS);
    DWORD one = 1;
    EXPECT_EQ(RegSetValueExA(k, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_ACCESS_DENIED);
    // The predefined root is used here because k has no right to set values, and its
    // ERROR_ACCESS_DENIED would hide the answer about the type.
    EXPECT_EQ(RegSetValueExA(HKEY_LOCAL_MACHINE, "v", 0, 11 /* REG_QWORD */, reinterpret_cast<BYTE*>(&one), 4),
              ERROR_NOT_SUPPORTED);
    HKEY sub = nullptr;
    EXPECT_EQ(RegCreateKeyExA(k, "sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              ERROR_ACCESS_DENIED);
    // The handle lacks the right to create subkeys, as the call before showed, yet the error is
    // now the unsupported option. The option is thus reported ahead of the missing right.
    EXPECT_EQ(RegCreateKeyExA(k, "sub", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &sub,
                              nullptr), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
    // A closed handle stays recognisable as invalid, and it is reported even when all the output
    // pointers are null.
    EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);

    // A key deleted behind an open handle.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\X"), ERROR_SUCCESS);
    // The handle itself is still valid, so the error is 1018 and not ERROR_INVALID_HANDLE, and the
    // key is not created again by the write. The handle still has to be closed.
    EXPECT_EQ(RegSetValueExA(k, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), 1018);
    RegCloseKey(k);
}

// The hive is replaced whole on a write, so two writers starting from the same old text would drop
// one of the two changes. Reading, changing and replacing must therefore form one step across
// threads.
TEST_F(Registry, ConcurrentWritersLoseNoChange) {
    RegCloseKey(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared"));
    // Each thread opens its own handle and uses names that carry its id, such as "w1-0" and
    // "w2-0", so no write overwrites another's value. A failed ASSERT leaves just this lambda; the
    // missing values then show in the count.
    auto writer = [](int id) {
        HKEY k = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
        for (DWORD i = 0; i < 25; ++i) {
            std::string name = "w" + std::to_string(id) + "-" + std::to_string(i);
            ASSERT_EQ(RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4),
                      ERROR_SUCCESS);
        }
        RegCloseKey(k);
    };
    std::thread a(writer, 1), b(writer, 2);
    a.join();
    b.join();
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_READ, &k), ERROR_SUCCESS);
    DWORD count = 0;
    // The counter is also the enumeration index. Indexes 0 to 49 succeed and 50 fails, so the loop
    // ends with 2 * 25 = 50.
    for (;; ++count) {
        char name[64];
        DWORD cch = sizeof name;
        if (RegEnumValueA(k, count, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
    }
    EXPECT_EQ(count, 50u);
    RegCloseKey(k);
}

// Another writer may rewrite the hive file between two calls: each call sees the
// file as it is now, also when the new text has the old one's length and is
// written in place, when an earlier text comes back, and when the file goes.
TEST_F(Registry, EveryCallSeesTheHiveFileAsItIsNow) {
    struct Step {
        const char* text;   // null: the file is removed
        std::string value;  // what the handle opened first reads, or its error
        LONG openRc;        // a fresh open of the key
        const char* firstSubkey;
    };
    // The first four texts have equal length, so a change of file size cannot give the new text
    // away. In the fourth the key K is gone and in the fifth the whole file is, and the old handle
    // reports 1018 both times. When K returns in the last step the same handle works again, so it
    // follows the key's name and not one particular text. The length 5 takes in the literal's own
    // NUL.
    const Step steps[] = {
        {"[K]\n\"v\"=sz:\"aaaa\"\n", std::string("aaaa", 5), ERROR_SUCCESS, "K"},
        {"[K]\n\"v\"=sz:\"bbbb\"\n", std::string("bbbb", 5), ERROR_SUCCESS, "K"},
        {"[K]\n\"v\"=sz:\"aaaa\"\n", std::string("aaaa", 5), ERROR_SUCCESS, "K"},
        {"[J]\n\"v\"=sz:\"aaaa\"\n", "<error 1018>", ERROR_FILE_NOT_FOUND, "J"},
        {nullptr, "<error 1018>", ERROR_FILE_NOT_FOUND, nullptr},
        {"[K]\n\"v\"=sz:\"cccc\"\n", std::string("cccc", 5), ERROR_SUCCESS, "K"},
    };
    // Opened during the first step and kept through all the others, to show what a long-lived
    // handle sees.
    HKEY first = nullptr;
    for (const auto& st : steps) {
        SCOPED_TRACE(st.text != nullptr ? st.text : "(removed)");
        if (st.text != nullptr) {
            writeHive("hklm", st.text);
        } else {
            ASSERT_TRUE(fs::remove(root_ / "registry" / "hklm"));
        }
        if (first == nullptr) {
            ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "K", 0, KEY_READ, &first), ERROR_SUCCESS);
        }
        EXPECT_EQ(query(first, "v"), st.value);
        HKEY k = nullptr;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "K", 0, KEY_READ, &k), st.openRc);
        // A failed open leaves k null, so there is a handle to close only in the steps where K
        // exists.
        if (k != nullptr)
            RegCloseKey(k);
        char name[64];
        DWORD cch = sizeof name;
        // Listing the predefined root needs no open key, so it works in the step without a file
        // too, where it finds an empty hive and not an error.
        const LONG rc = RegEnumKeyExA(HKEY_LOCAL_MACHINE, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (st.firstSubkey != nullptr) {
            ASSERT_EQ(rc, ERROR_SUCCESS);
            EXPECT_STREQ(name, st.firstSubkey);
        } else {
            EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
        }
    }
    RegCloseKey(first);
}

TEST_F(Registry, MalformedHiveIsRefused) {
    // In order: a value before any key, a string without its closing quote, an unknown type, a
    // dword of 2^32 (one above the largest, 4294967295), a digit that is not hexadecimal, and a
    // key line without its bracket.
    const char* const bad[] = {
        "\"orphan\"=sz:\"value before any key\"\n",
        "[K]\n\"v\"=sz:\"unterminated\n",
        "[K]\n\"v\"=qword:1\n",
        "[K]\n\"v\"=dword:4294967296\n",
        "[K]\n\"v\"=binary:0g\n",
        "[K\n",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        writeHive("hklm", text);
        HKEY k = nullptr;
        // Four of these texts contain a proper [K] line, yet opening K fails: one bad line refuses
        // the whole hive and is not skipped.
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "K", 0, KEY_READ, &k), ERROR_INVALID_DATA);
        // A write never replaces a hive it cannot read.
        EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "New", &k), ERROR_INVALID_DATA);
        // The comparison is byte for byte, so a refused write may not even tidy up the text it
        // found.
        EXPECT_EQ(hiveText("hklm"), text);
    }
}

} // namespace
