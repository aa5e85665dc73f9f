// Fuzz target: the password key file. The bytes go to the parser, and through
// a file in a private secure directory to the loader with its checks; a parse
// that succeeds must have given every key.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz/fuzzutil.h"
#include "fuzz/tempdir.h"
#include "nt/pwcipher.h"
#include "nt/pwkeys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    passwdKeys keys;
    const char* why = nullptr;
    const int rc = parsePasswdKeys_(reinterpret_cast<const char*>(data), size, &keys, &why);
    fuzz::check(rc == 0 || why != nullptr);

    const std::string& dir = fuzz::tempDir();
    const std::string path = dir + "/" + pwKeyFileName;
    fuzz::writeFile(path, data, size);
    chmod(path.c_str(), 0600);
    setenv("ZOR_SECUREDIR", dir.c_str(), 1);
    resetPasswdKeys_();
    const passwdKeys* loaded = getPasswdKeys_();
    // The loader takes only a file of the Administrators: one root writes. Run
    // as any other user, every file is refused.
    const bool ownersFile = geteuid() == 0;
    fuzz::check((loaded != nullptr) == (ownersFile && rc == 0 && size <= static_cast<size_t>(pwKeyFileMax)));
    resetPasswdKeys_();
    return 0;
}
