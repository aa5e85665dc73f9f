// UTF-8 and UTF-16 conversions of the stand-in layer.
#include "win/widechar.h"
#include <climits>
#include <cstring>
#include "win/lasterror.h"

namespace win {
namespace {

// Converts text between UTF-8 and UTF-16 one code point at a time: nextUtf8 or nextUtf16 decodes
// and advances an index, and the public function encodes the result and adds its length to a
// running total. With size 0 the same loop runs without writing, so the count equals what a second
// call with a large enough buffer writes. A malformed sequence ends the call with an error, and
// output written before it stays in the buffer. No NUL is added; one is written only where the
// input range contains it.
int fail(DWORD code)
{
    SetLastError(code);
    return 0;
}

// One code point from UTF-8 at p[*i] (n bytes in all), or -1 for a bad sequence
// (overlong forms, surrogates and values above U+10FFFF included).
long nextUtf8(const unsigned char* p, size_t n, size_t* i)
{
    const unsigned char c = p[*i];
    int more;
    long cp, min;
    if (c < 0x80) {
        ++*i;
        return c;
    } else if ((c & 0xe0) == 0xc0) {
        // min is the smallest value that needs this many bytes. The bytes C0 80 decode to 0, which
        // is below 0x80, so that overlong form is refused further down.
        more = 1, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
        more = 2, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
        more = 3, cp = c & 0x07, min = 0x10000;
    } else {
        return -1;
    }
    // Callers keep *i below n. The bytes left include the lead byte, so they must exceed `more`:
    // E2 82 at the end leaves 2 with more = 2 and fails before anything past the input is read.
    if (n - *i <= static_cast<size_t>(more))
        return -1;
    for (int k = 1; k <= more; k++) {
        const unsigned char d = p[*i + k];
        if ((d & 0xc0) != 0x80)
            return -1;
        // Each continuation byte adds six low bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (d & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return -1;
    *i += static_cast<size_t>(more) + 1;
    return cp;
}

// One code point from UTF-16 at p[*i] (n units), or -1 for an unpaired surrogate.
long nextUtf16(const WCHAR* p, size_t n, size_t* i)
{
    const long u = p[*i];
    if (u < 0xd800 || u > 0xdfff) {
        ++*i;
        return u;
    }
    // u is a surrogate here, and one above 0xdbff is a low half with no high half before it. The
    // length test must precede the reads of p[*i + 1], or a high half in last place would read
    // past the input.
    if (u > 0xdbff || n - *i < 2 || p[*i + 1] < 0xdc00 || p[*i + 1] > 0xdfff)
        return -1;
    // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    const long cp = 0x10000 + ((u - 0xd800) << 10) + (p[*i + 1] - 0xdc00);
    *i += 2;
    return cp;
}

} // namespace

int MultiByteToWideChar(unsigned codePage, DWORD flags, LPCSTR text, int count, LPWSTR out, int size)
{
    if ((codePage != CP_ACP && codePage != CP_UTF8) || text == nullptr || count == 0 || count < -1 || size < 0 ||
        (size > 0 && out == nullptr))
        return fail(ERROR_INVALID_PARAMETER);
    if ((flags & ~(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS)) != 0)
        return fail(ERROR_INVALID_FLAGS);
    // With -1 the NUL is part of the input and of the result, so "ab" returns 3. With an explicit
    // count a NUL inside the range is converted like other characters and does not stop the loop.
    const size_t n = count == -1 ? std::strlen(text) + 1 : static_cast<size_t>(count);
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t units = 0;
    for (size_t i = 0; i < n;) {
        const long cp = nextUtf8(p, n, &i);
        if (cp < 0)
            return fail(ERROR_NO_UNICODE_TRANSLATION);
        const size_t need = cp >= 0x10000 ? 2 : 1;
        // Tested before the total grows, so the cast to int at the end cannot overflow, even when
        // only counting.
        if (units + need > static_cast<size_t>(INT_MAX))
            return fail(ERROR_INVALID_PARAMETER);
        if (size > 0) {
            // Tests the whole code point, so a surrogate pair is never half written.
            if (units + need > static_cast<size_t>(size))
                return fail(ERROR_INSUFFICIENT_BUFFER);
            if (need == 2) {
                // 0x1F600 less 0x10000 is 0xF600; its upper bits 0x3D give D83D and its low ten
                // bits 0x200 give DE00.
                out[units] = static_cast<WCHAR>(0xd800 + ((cp - 0x10000) >> 10));
                out[units + 1] = static_cast<WCHAR>(0xdc00 + ((cp - 0x10000) & 0x3ff));
            } else {
                out[units] = static_cast<WCHAR>(cp);
            }
        }
        units += need;
    }
    return static_cast<int>(units);
}

int WideCharToMultiByte(unsigned codePage, DWORD flags, LPCWSTR text, int count, LPSTR out, int size,
                        LPCSTR defaultChar, BOOL* usedDefaultChar)
{
    if ((codePage != CP_ACP && codePage != CP_UTF8) || flags != 0 || defaultChar != nullptr ||
        usedDefaultChar != nullptr || text == nullptr || count == 0 || count < -1 || size < 0 ||
        (size > 0 && out == nullptr))
        return fail(ERROR_INVALID_PARAMETER);
    size_t n = static_cast<size_t>(count);
    if (count == -1) {
        n = 0;
        while (text[n] != 0)
            n++;
        n++;
    }
    size_t bytes = 0;
    for (size_t i = 0; i < n;) {
        const long cp = nextUtf16(text, n, &i);
        if (cp < 0)
            return fail(ERROR_NO_UNICODE_TRANSLATION);
        // Encoded here first, so the length is known before the size check and a sequence that
        // does not fit leaves no partial bytes in `out`.
        unsigned char enc[4];
        size_t len;
        if (cp < 0x80) {
            enc[0] = static_cast<unsigned char>(cp), len = 1;
        } else if (cp < 0x800) {
            enc[0] = static_cast<unsigned char>(0xc0 | (cp >> 6));
            enc[1] = static_cast<unsigned char>(0x80 | (cp & 0x3f)), len = 2;
        } else if (cp < 0x10000) {
            // 0x20AC splits into 0x2, 0x02 and 0x2C, giving E2 82 AC.
            enc[0] = static_cast<unsigned char>(0xe0 | (cp >> 12));
            enc[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3f));
            enc[2] = static_cast<unsigned char>(0x80 | (cp & 0x3f)), len = 3;
        } else {
            enc[0] = static_cast<unsigned char>(0xf0 | (cp >> 18));
            enc[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3f));
            enc[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3f));
            enc[3] = static_cast<unsigned char>(0x80 | (cp & 0x3f)), len = 4;
        }
        if (bytes + len > static_cast<size_t>(INT_MAX))
            return fail(ERROR_INVALID_PARAMETER);
        if (size > 0) {
            if (bytes + len > static_cast<size_t>(size))
                return fail(ERROR_INSUFFICIENT_BUFFER);
            std::memcpy(out + bytes, enc, len);
        }
        bytes += len;
    }
    return static_cast<int>(bytes);
}

} // namespace win
