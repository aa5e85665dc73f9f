// Growable bit vectors.
#include "base/util/bitvec.h"

#include <cstdlib>
#include <cstring>

#include "base/log/errors.h"

// Keeps bits in a heap array of 32-bit words that grows on demand. Only bitvSet_ enlarges it;
// testing or clearing past the end leaves the size alone, so an absent word reads as zero bits.
// The struct and its array are separate allocations, held until bitvFree_ releases both.
bitVec* bitvNew_(int nBits)
{
    int64_t words = nBits <= 0 ? 64 : (static_cast<int64_t>(nBits) + 31) / 32;
    auto* vec = static_cast<bitVec*>(std::malloc(sizeof(bitVec)));
    if (vec == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    vec->words = static_cast<uint32_t*>(std::calloc(static_cast<size_t>(words), sizeof(uint32_t)));
    if (vec->words == nullptr) {
        std::free(vec);
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
    vec->nWords = static_cast<int32_t>(words);
    return vec;
}

void bitvFree_(bitVec* vec)
{
    if (vec == nullptr)
        return;
    std::free(vec->words);
    std::free(vec);
}

int bitvTest_(const bitVec* vec, int bit)
{
    if (vec == nullptr)
        return 0;
    uint32_t b = static_cast<uint32_t>(bit);
    if (b / 32 >= static_cast<uint32_t>(vec->nWords))
        return 0;
    // For the top bit of a word the int is negative, so callers must compare with 0, not test for
    // a positive value.
    return static_cast<int>(vec->words[b / 32] & (1u << (b % 32)));
}

int bitvSet_(bitVec* vec, int bit)
{
    if (vec == nullptr || bit < 0)
        return -1;
    int64_t word = bit / 32;
    if (word >= vec->nWords) {
        // Bit 2048 in a 64-word vector needs index 64; rounding up alone gives 64 words, and the
        // extra 2 make it 66.
        int64_t grown = (static_cast<int64_t>(bit) + 31) / 32 + 2;
        auto* words = static_cast<uint32_t*>(
            std::realloc(vec->words, static_cast<size_t>(grown) * sizeof(uint32_t)));
        if (words == nullptr) {
            zrerrno = ZRE_NO_MEM;
            return -1;
        }
        // realloc leaves the added words undefined, and nWords must still hold the old count here
        // to find them.
        std::memset(words + vec->nWords, 0, static_cast<size_t>(grown - vec->nWords) * sizeof(uint32_t));
        vec->words = words;
        vec->nWords = static_cast<int32_t>(grown);
    }
    vec->words[word] |= 1u << (bit % 32);
    return 0;
}

void bitvClear_(bitVec* vec, int bit)
{
    if (vec == nullptr || bit < 0 || bit / 32 >= vec->nWords)
        return;
    vec->words[bit / 32] &= ~(1u << (bit % 32));
}

void bitvClearAll_(bitVec* vec)
{
    if (vec == nullptr || vec->words == nullptr)
        return;
    std::memset(vec->words, 0, static_cast<size_t>(vec->nWords) * sizeof(uint32_t));
}
