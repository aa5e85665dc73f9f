// Fuzz target: the password service's pipe replies as the registration reads
// them: the stored text of a reply and the message of a failed request.
// Bytes: the result number, then the reply (up to a NUL, at most 1023).
#include <cstring>

#include "fuzz/fuzzutil.h"
#include "nt/pwservice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const int result = static_cast<int>(in.word());
    const std::vector<char> reply = in.text(1023);
    char stored[pwServiceTextSize];
    passwdReplyStoredText_(reply.data(), stored, sizeof stored);
    fuzz::check(std::strlen(stored) < sizeof stored);
    char msg[96];
    passwdServiceErrorText_(result, reply.data(), msg, sizeof msg);
    fuzz::check(std::strlen(msg) < sizeof msg);
    return 0;
}
