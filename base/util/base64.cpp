// Base64 encoding and decoding.
#include "base/util/base64.h"

#include <cctype>

namespace {

// Turns bytes into Base64 text and back, both ways through a group of up to 24 bits held in an
// unsigned. Encoding takes up to three bytes at a time and looks up six-bit indexes here; decoding
// maps characters back through sextet, packs four of them and hands the bytes to emit, which
// either stores or merely counts them. Padding is handled after the decoding loop, and calls share
// no changing state.
const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool isSpace(unsigned char c) { return std::isspace(c) != 0; }

} // namespace

int base64Encode_(const unsigned char* data, int len, char* buf, int size)
{
    if (len < 0 || buf == nullptr || size <= 0 || (data == nullptr && len > 0))
        return -1;
    int out = 0;
    int i = 0;
    while (i < len) {
        // Checked before each group: four characters are written and at least two bytes stay free,
        // so the terminator after the loop fits.
        if (size - out < 6)
            return -1;
        int left = len - i;
        // The single byte 0x41 gives v = 0x410000, whose top two sextets are both 16, so the text
        // is QQ== and the return value 5.
        unsigned v = static_cast<unsigned>(data[i]) << 16;
        if (left > 1)
            v |= static_cast<unsigned>(data[i + 1]) << 8;
        if (left > 2)
            v |= data[i + 2];
        buf[out++] = alphabet[(v >> 18) & 0x3f];
        buf[out++] = alphabet[(v >> 12) & 0x3f];
        buf[out++] = left > 1 ? alphabet[(v >> 6) & 0x3f] : '=';
        buf[out++] = left > 2 ? alphabet[v & 0x3f] : '=';
        i += left > 3 ? 3 : left;
    }
    buf[out] = '\0';
    return out + 1;
}

int base64Decode_(const char* text, unsigned char* buf, int size)
{
    if (text == nullptr || (buf != nullptr && size < 0))
        return -1;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    int count = 0;      // bytes decoded
    int state = 0;      // sextets of the current group seen
    unsigned acc = 0;   // bits of the current group
    // The count rises without a buffer too, so a first call with null yields the size for a second
    // one.
    auto emit = [&](unsigned char byte) {
        if (buf != nullptr) {
            if (count >= size)
                return false;
            buf[count] = byte;
        }
        ++count;
        return true;
    };

    for (; *p != '\0'; ++p) {
        if (isSpace(*p))
            continue;
        if (*p == '=')
            break;
        int v = sextet(*p);
        if (v < 0)
            return -1;
        acc = (acc << 6) | static_cast<unsigned>(v);
        if (++state == 4) {
            if (!emit(static_cast<unsigned char>(acc >> 16)) || !emit(static_cast<unsigned char>(acc >> 8)) ||
                !emit(static_cast<unsigned char>(acc)))
                return -1;
            state = 0;
            acc = 0;
        }
    }

    if (*p != '=')
        return state == 0 ? count : -1;   // the text ended inside a group

    // Padding: two characters of a group take "==", three take "=".
    unsigned leftover = 0;
    if (state == 2) {
        // Two sextets hold 12 bits, one byte and four spare: QQ gives acc 1040, and 1040 >> 4 is
        // 0x41 with no bits left over.
        if (!emit(static_cast<unsigned char>(acc >> 4)))
            return -1;
        leftover = acc & 0xf;
        ++p;
        while (*p != '\0' && isSpace(*p))
            ++p;
        if (*p != '=')
            return -1;
    } else if (state == 3) {
        if (!emit(static_cast<unsigned char>(acc >> 10)) || !emit(static_cast<unsigned char>(acc >> 2)))
            return -1;
        leftover = acc & 0x3;
    } else {
        // A '=' after no character or one character of a group cannot stand for a whole byte.
        return -1;
    }
    for (++p; *p != '\0'; ++p) {
        if (!isSpace(*p))
            return -1;
    }
    // The bits past the last whole byte must be zero, as an encoder leaves them.
    if (buf != nullptr && leftover != 0)
        return -1;
    return count;
}
