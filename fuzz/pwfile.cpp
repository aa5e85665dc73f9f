// Fuzz target: the password file reader. The bytes become passwd.zoruser in a
// private directory; the table is loaded, a name from the input looked up, set
// and removed. Every entry found holds a terminated text of at most 64
// characters. Bytes: the name (up to a NUL), then the file.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzzutil.h"
#include "fuzz/tempdir.h"
#include "nt/passwd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const std::vector<char> name = in.text(200);
    const std::string& dir = fuzz::tempDir();
    fuzz::writeFile(dir + "/" + passwdFileName, in.p, in.n);
    setenv("ZOR_PASSWD_DIR", dir.c_str(), 1);
    resetPasswdTable_();
    if (loadPassword() == 0) {
        fuzz::check(passwdTable.numEnts <= static_cast<int>(in.n / sizeof(userPassEntry)));
        char* text = getPassFromTab(name.data());
        if (text != nullptr) {
            fuzz::check(std::strlen(text) <= passwdTextField);
            std::free(text);
        }
        if (setPassToTab(name.data(), "!!!!!!!!!!!!!!!!") == 0) {
            fuzz::check(removePassFromTab(name.data()) == 0);
        }
    }
    resetPasswdTable_();
    return 0;
}
