// Fuzz target: splitArgLine over a line in an exact heap block (so a read past
// its terminator is caught), with and without a first entry. Every word must lie
// inside the line, in order and without overlap, and the words together can
// hold no more characters than the line had. The wildcard matchers then run over
// the first two words. First byte: bit 0 gives a first entry.
#include <cstdlib>
#include <cstring>

#include "base/util/cliutil.h"
#include "fuzz/fuzzutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const bool withFirst = (in.byte() & 1) != 0;
    const std::vector<char> text = in.text(4096);
    const size_t len = text.size() - 1;
    auto* line = static_cast<char*>(malloc(len + 1));
    memcpy(line, text.data(), len + 1);
    char first[] = "first";

    char** argv = splitArgLine(withFirst ? first : nullptr, line);
    fuzz::check(argv != nullptr);
    size_t at = 0;
    if (withFirst) {
        fuzz::check(argv[0] == first);
        at = 1;
    }
    const char* end = line;  // words follow each other in the line
    size_t chars = 0;
    size_t words = 0;
    for (size_t i = at; argv[i] != nullptr; ++i, ++words) {
        fuzz::check(argv[i] >= end && argv[i] <= line + len);
        const size_t n = strlen(argv[i]);
        fuzz::check(argv[i] + n <= line + len);
        end = argv[i] + n + 1;
        chars += n;
    }
    fuzz::check(chars <= len);
    fuzz::check(words <= len / 2 + 1);
    if (words >= 2) {
        (void)wildMatch(argv[at], argv[at + 1]);
        (void)wildMatchBase(argv[at], argv[at + 1]);
        (void)wildPrefixMatch(argv[at], argv[at + 1]);
    }
    free(argv);
    free(line);
    return 0;
}
