// The plain XDR reader of the codec baselines: big-endian words and padded
// texts read with memcpy and ntohl from trusted bytes, no checks, one heap
// block per text (the allocations the codecs make too).
#pragma once
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

inline uint32_t getWord(const char*& p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    p += 4;
    return ntohl(v);
}

inline char* getText(const char*& p)
{
    const uint32_t n = getWord(p);
    char* s = static_cast<char*>(malloc(n + 1));
    memcpy(s, p, n);
    s[n] = '\0';
    p += n + (4 - n % 4) % 4;
    return s;
}
