// Growable bit vectors: bit i lives in word i / 32 under the mask 1 << (i mod 32).
// The DOK client keeps its connection and socket sets in them.
#pragma once
#include <cstdint>

struct bitVec {
    int32_t nWords;     // words in `words`
    uint32_t* words;
};

// A zeroed vector of (nBits + 31) / 32 words, or 64 words for 0 bits or less;
// null with zrerrno ZRE_NO_MEM when out of memory.
bitVec* bitvNew_(int nBits);
// Frees the words and the vector (null is ignored).
void bitvFree_(bitVec* vec);
// The bit's masked word value (non-zero when set); 0 for a null vector or a bit
// past the end (a negative bit counts as past the end).
int bitvTest_(const bitVec* vec, int bit);
// Sets the bit, growing the vector to (bit + 31) / 32 + 2 words (zeroed) when the bit
// lies past its end. -1 for a null vector, a negative bit, or no memory (zrerrno
// ZRE_NO_MEM); else 0.
int bitvSet_(bitVec* vec, int bit);
// Clears the bit; a negative bit or one past the end is ignored.
void bitvClear_(bitVec* vec, int bit);
// Zeroes every word.
void bitvClearAll_(bitVec* vec);
