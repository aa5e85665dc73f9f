// Test keys of the password encodings: a key file with made-up values in a
// fresh secure directory, named by ZOR_SECUREDIR for the running test.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "nt/pwcipher.h"
#include "nt/pwkeys.h"
#include "tests/unit/testutil.h"

namespace pwtest {

inline constexpr char fakeKeyText[] =
    "# made-up keys of the tests\n"
    "des 0123456789abcdef\n"
    "aes 00112233445566778899aabbccddeeff\n"
    "aesiv ffeeddccbbaa99887766554433221100\n";

// Writes the key file into `dir` with `mode` and points ZOR_SECUREDIR at it;
// the keys read before are forgotten.
inline void writeKeys(const std::string& dir, const std::string& text = fakeKeyText, mode_t mode = 0600)
{
    const std::string path = dir + "/" + pwKeyFileName;
    ASSERT_TRUE(testutil::writeFile(path, text));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    testutil::setEnv("ZOR_SECUREDIR", dir.c_str());
    resetPasswdKeys_();
}

// Makes `dir` the stand-in's state root (ZORWIN_ROOT) with an account store that
// names the running uid an administrator: a key file the test writes is then
// owned by an administrator for any user, as it is for root.
inline void adminRoot(const std::string& dir)
{
    std::string accounts;
    if (::geteuid() != 0)
        accounts = "adminuid " + std::to_string(::geteuid()) + "\n";
    ASSERT_TRUE(testutil::writeFile(dir + "/accounts", accounts));
    testutil::setEnv("ZORWIN_ROOT", dir.c_str());
}

} // namespace pwtest
