// Fuzz target: the stored-password reader of the user switching. The bytes
// become passwd.zoruser in a private directory (after a name up to a NUL); any
// answer is a terminated text of at most 64 characters.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzzutil.h"
#include "fuzz/tempdir.h"
#include "nt/desktop.h"
#include "nt/passwd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const std::vector<char> name = in.text(200);
    const std::string& dir = fuzz::tempDir();
    fuzz::writeFile(dir + "/" + passwdFileName, in.p, in.n);
    setenv("ZOR_PASSWD_DIR", dir.c_str(), 1);
    char* text = getZORUserPass_(name.data());
    if (text != nullptr) {
        fuzz::check(std::strlen(text) <= passwdTextField);
        std::free(text);
    }
    return 0;
}
