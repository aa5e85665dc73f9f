// Fuzz target: base64Decode_ into an output of exactly the size given (so any
// write past it is caught), the counting mode, and the round trip: what
// decodes encodes to a text that decodes to the same bytes. First byte: the
// output size; then the text.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/util/base64.h"
#include "fuzz/fuzzutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const int outSize = in.byte();
    std::vector<char> text(in.p, in.p + in.n);
    text.push_back('\0');
    auto* out = static_cast<unsigned char*>(malloc(outSize > 0 ? static_cast<size_t>(outSize) : 1));
    const int n = base64Decode_(text.data(), out, outSize);
    const int counted = base64Decode_(text.data(), nullptr, 0);
    fuzz::check(n <= outSize);
    if (n >= 0) {
        fuzz::check(counted == n);
        std::vector<char> enc(static_cast<size_t>(n) / 3 * 4 + 16);
        const int m = base64Encode_(out, n, enc.data(), static_cast<int>(enc.size()));
        fuzz::check(m > 0);
        std::vector<unsigned char> back(static_cast<size_t>(n) + 1);
        fuzz::check(base64Decode_(enc.data(), back.data(), n) == n);
        fuzz::check(memcmp(back.data(), out, static_cast<size_t>(n)) == 0);
    }
    free(out);
    return 0;
}
