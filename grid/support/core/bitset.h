// bitSet: a set of non-negative bit numbers over a growable map of 32-bit words
// (bit b is bit b % 32 of word b / 32). The channel engine keeps its used ports
// in one. Not locked. An allocation failure in bsCreate or bsDup ends the
// process (VAK_ASSERT).
#pragma once
#include <cstdint>

struct bitSet {
    uint32_t words;     // words in the map
    uint32_t bitCapacity;
    uint32_t* map;
    int32_t members;    // +1 for every add, -1 for every remove
};

// A set of n words (0 means 8), all clear.
bitSet* bsCreate(int n);
// Sets the bit, first growing the map to bit / 32 + 1 words when it is smaller
// (new words clear). 0; -1 with nothing changed for a negative bit or when the
// map cannot be enlarged.
int bsAdd(bitSet* S, int bit);
// Clears the bit when it lies inside the map.
void bsRemove(bitSet* S, int bit);
// Non-zero when the bit lies inside the map and is set.
int bsIsMember(const bitSet* S, int bit);
bitSet* bsDup(const bitSet* S);
void bsFree(bitSet* S);
