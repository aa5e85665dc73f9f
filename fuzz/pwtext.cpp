// Fuzz target: the password text decoders (DES and AES forms, the run-time
// key's) and the buffer form's decoder, under made-up keys. Bytes: a selector,
// then the text or buffer. A decoded password is never longer than half its
// text; a text that encodes again decodes to the same password.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzzutil.h"
#include "fuzz/tempdir.h"
#include "nt/pwcipher.h"
#include "nt/pwkeys.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string& dir = fuzz::tempDir();
    const std::string path = dir + "/" + pwKeyFileName;
    static const char keys[] =
        "des 0123456789abcdef\naes 00112233445566778899aabbccddeeff\naesiv ffeeddccbbaa99887766554433221100\n";
    fuzz::writeFile(path, keys, sizeof keys - 1);
    chmod(path.c_str(), 0600);
    setenv("ZOR_SECUREDIR", dir.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const uint8_t which = in.byte();
    if (which % 4 == 3) {
        static const unsigned char key[16] = {7};
        unsigned char* out = nullptr;
        int outLength = -1;
        const int rc = aesDecryptBuffer_(in.p, static_cast<int>(in.n), &out, &outLength, key);
        fuzz::check(rc != 0 || (outLength >= 0 && outLength + 16 <= static_cast<int>(in.n)));
        std::free(out);
        return 0;
    }
    const std::vector<char> text = in.text(4096);
    char* plain = nullptr;
    switch (which % 4) {
    case 0:
        plain = decryptPasswd_(text.data());
        break;
    case 1:
        plain = decryptPasswdAES_(text.data());
        break;
    default:
        plain = decryptPasswdRtKey_(text.data());
        break;
    }
    if (plain != nullptr) {
        fuzz::check(std::strlen(plain) <= std::strlen(text.data()) / 2);
        char* again = which % 4 == 0 ? encryptPasswdAny_(plain) : nullptr;
        if (again != nullptr) {
            char* back = decryptPasswd_(again);
            fuzz::check(back != nullptr && std::strcmp(back, plain) == 0);
            freeClearPasswd_(back);
            std::free(again);
        }
        freeClearPasswd_(plain);
    }
    return 0;
}
