/*
 * Keeps bit numbers as flags in a heap array that grows on demand: bsAdd enlarges it, while
 * bsRemove and bsIsMember treat a number beyond its end as absent and leave the size alone. The
 * record and its map are two separate allocations, which bsCreate and bsDup make and bsFree
 * releases.
 */
#include "grid/support/core/bitset.h"

#include <cstdlib>
#include <cstring>

#include "grid/support/core/libcore.h"

namespace {

constexpr uint32_t defaultWords = 8;

bool inside(const bitSet* S, int bit)
{
    return bit >= 0 && static_cast<uint32_t>(bit) / 32 < S->words;
}

} // namespace

bitSet* bsCreate(int n)
{
    bitSet* S = static_cast<bitSet*>(std::calloc(1, sizeof(bitSet)));
    VAK_ASSERT(S, "../set", 17);
    S->words = n > 0 ? static_cast<uint32_t>(n) : defaultWords;
    S->map = static_cast<uint32_t*>(std::calloc(S->words, sizeof(uint32_t)));
    VAK_ASSERT(S->map, "../set", 20);
    S->bitCapacity = S->words * 32;
    return S;
}

int bsAdd(bitSet* S, int bit)
{
    if (bit < 0)
        return -1;
    const uint32_t need = static_cast<uint32_t>(bit) / 32 + 1;
    if (S->words < need) {
        uint32_t* map = static_cast<uint32_t*>(std::realloc(S->map, need * sizeof(uint32_t)));
        if (map == nullptr)
            return -1;
        // The memset needs the old word count, so S->words is updated after it. Adding bit 70 to a
        // one-word set gives need 3, clears words 1 and 2, then sets bit 6 of word 2.
        std::memset(map + S->words, 0, (need - S->words) * sizeof(uint32_t));
        S->map = map;
        S->words = need;
        S->bitCapacity = need * 32;
    }
    S->map[bit / 32] |= 1u << (bit % 32);
    ++S->members;
    return 0;
}

void bsRemove(bitSet* S, int bit)
{
    if (!inside(S, bit))
        return;
    S->map[bit / 32] &= ~(1u << (bit % 32));
    --S->members;
}

int bsIsMember(const bitSet* S, int bit)
{
    if (!inside(S, bit))
        return 0;
    return (S->map[bit / 32] >> (bit % 32)) & 1u;
}

bitSet* bsDup(const bitSet* S)
{
    bitSet* S2 = static_cast<bitSet*>(std::malloc(sizeof(bitSet)));
    VAK_ASSERT(S2, "../set", 102);
    *S2 = *S;
    // The struct copy also took over the map pointer; a map of its own keeps the two sets
    // independent.
    S2->map = static_cast<uint32_t*>(std::malloc(S->words * sizeof(uint32_t)));
    VAK_ASSERT(S2->map, "../set", 106);
    std::memcpy(S2->map, S->map, S->words * sizeof(uint32_t));
    return S2;
}

void bsFree(bitSet* S)
{
    if (S == nullptr)
        return;
    std::free(S->map);
    std::free(S);
}
