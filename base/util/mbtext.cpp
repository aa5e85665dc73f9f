// Multibyte text and time texts of the base library.
#include "base/util/mbtext.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* const timeFormats[timeFormatCount] = {
    "%Ec\n",          // 0: the full ctime text with its line end
    "%a %b %d %T %Y", // 1: weekday, month, day, time, year
    "%b %d %T %Y",    // 2: month, day, time, year
    "%a %b %d %T",    // 3: weekday, month, day, time
    "%b %d %H:%M",    // 4: month, day, hours and minutes
    "%m/%d/%Y",       // 5: month/day/year as numbers
    "%H:%M:%S",       // 6: hours:minutes:seconds
};

const char* timeFormatTable_[timeFormatCount];

namespace {

int multiByteMode = 0;  // process-wide, off at start
int catalogIsOpen = 0;

char timeText[80];
char messageText[1024];

// True when a double-byte character starts at p (the switch is on, a lead byte
// is followed by a trail byte).
bool doubleByteAt(const unsigned char* p)
{
    return multiByteMode != 0 && isLeadByte_(p[0]) && isTrailByte_(p[1]);
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

void setMultiByteMode_(int value)
{
    multiByteMode = value != 0 ? 1 : 0;
}

int isLeadByte_(int byte)
{
    const unsigned b = static_cast<unsigned char>(byte);
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xF5);
}

int isTrailByte_(int byte)
{
    const unsigned b = static_cast<unsigned char>(byte);
    return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC);
}

int isDoubleByteAt_(const char* p)
{
    if (p == nullptr) {
        return 0;
    }
    return doubleByteAt(reinterpret_cast<const unsigned char*>(p)) ? 1 : 0;
}

// Walks the text character by character; a trail byte is never compared with c.
char* mbStrchr_(const char* text, int c)
{
    if (text == nullptr) {
        return nullptr;
    }
    const unsigned char want = static_cast<unsigned char>(c);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    for (;; ++p) {
        if (*p == '\0') {
            return want == '\0' ? const_cast<char*>(reinterpret_cast<const char*>(p)) : nullptr;
        }
        if (*p == want) {
            return const_cast<char*>(reinterpret_cast<const char*>(p));
        }
        if (doubleByteAt(p)) {
            ++p;
        }
    }
}

char* mbStrrchr_(const char* text, int c)
{
    if (text == nullptr) {
        return nullptr;
    }
    const unsigned char want = static_cast<unsigned char>(c);
    if (want == '\0') {
        return nullptr;
    }
    const unsigned char* last = nullptr;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
        if (*p == want) {
            last = p;
        } else if (doubleByteAt(p)) {
            ++p;
        }
    }
    return const_cast<char*>(reinterpret_cast<const char*>(last));
}

// Cuts the runtime's ctime text into the form asked for; forms 5 and 6 are
// built from the local time.
char* ctimeByFormat_(int /*ignored*/, int form, const time_t* t)
{
    timeText[0] = '\0';
    if (t == nullptr) {
        return timeText;
    }
    if (form == 5 || form == 6) {
        struct tm tmv;
        if (localtime_r(t, &tmv) == nullptr) {
            return timeText;
        }
        if (form == 5) {
            snprintf(timeText, sizeof timeText, "%.2d/%.2d/%.4d", tmv.tm_mon + 1, tmv.tm_mday,
                     tmv.tm_year + 1900);
        } else {
            snprintf(timeText, sizeof timeText, "%.2d:%.2d:%.2d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
        }
        return timeText;
    }
    // ctime_r writes at most 26 bytes and fails rather than overflow.
    if (ctime_r(t, timeText) == nullptr || strlen(timeText) < 25) {
        timeText[0] = '\0';
        return timeText;
    }
    switch (form) {
    case 1:
        timeText[24] = '\0';
        return timeText;
    case 2:
        timeText[24] = '\0';
        return timeText + 4;
    case 3:
        timeText[19] = '\0';
        return timeText;
    case 4:
        timeText[16] = '\0';
        return timeText + 4;
    default:
        return timeText;
    }
}

char* formatMessage_(const char* fmt, ...)
{
    messageText[0] = '\0';
    if (fmt == nullptr) {
        return messageText;
    }
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(messageText, sizeof messageText, fmt, ap);
    va_end(ap);
    return messageText;
}

int catalogOpen_()
{
    catalogIsOpen = 1;
    return 0;
}

int catalogEnd_()
{
    return 0;
}

void loadTimeFormats_()
{
    for (int i = 0; i < timeFormatCount; ++i) {
        timeFormatTable_[i] = timeFormats[i];
    }
}

// Rebuilds the text from a copy; an escape becomes 1 to 3 bytes out of its
// 6 characters, so the result always fits where the text was.
void decodeUnicodeEscapes_(char* text)
{
    if (text == nullptr || strstr(text, "\\u") == nullptr) {
        return;
    }
    char* copy = strdup(text);
    if (copy == nullptr) {
        return;
    }
    unsigned char* out = reinterpret_cast<unsigned char*>(text);
    const char* in = copy;
    while (*in != '\0') {
        if (in[0] == '\\' && in[1] == 'u') {
            int v = 0;
            bool hex = true;
            for (int i = 2; i < 6; ++i) {
                const int h = hexValue(in[i]);  // stops at the terminator, which is no digit
                if (h < 0) {
                    hex = false;
                    break;
                }
                v = v * 16 + h;
            }
            if (!hex) {
                *out++ = '\\';
                *out++ = 'u';
                in += 2;
                continue;
            }
            if (v > 0 && v < 0x80) {
                *out++ = static_cast<unsigned char>(v);
            } else if (v <= 0x7FF) {
                *out++ = static_cast<unsigned char>(0xC0 | (v >> 6));
                *out++ = static_cast<unsigned char>(0x80 | (v & 0x3F));
            } else {
                *out++ = static_cast<unsigned char>(0xE0 | (v >> 12));
                *out++ = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
                *out++ = static_cast<unsigned char>(0x80 | (v & 0x3F));
            }
            in += 6;
            continue;
        }
        *out++ = static_cast<unsigned char>(*in++);
    }
    *out = '\0';
    free(copy);
}

// An escape "\xNNN" (four characters and three octal digits 200..377) becomes
// one byte, so each argument is rewritten in place without any allocation.
int convert8BitArgs_(int argc, char** argv)
{
    const char* mode = getenv("ZOR_CONVERT_8BIT_INPUT");
    if (mode == nullptr) {
        return 0;
    }
    if (strcmp(mode, "y") != 0 && strcmp(mode, "Y") != 0) {
        return -1;
    }
    if (argv == nullptr) {
        return argc;
    }
    for (int i = 0; i < argc; ++i) {
        char* arg = argv[i];
        if (arg == nullptr || strstr(arg, "\\x") == nullptr) {
            continue;
        }
        const char* in = arg;
        char* out = arg;
        while (*in != '\0') {
            if (in[0] == '\\' && in[1] == 'x') {
                const char d0 = in[2];
                const char d1 = d0 != '\0' ? in[3] : '\0';
                const char d2 = d1 != '\0' ? in[4] : '\0';
                const bool octal = (d0 == '2' || d0 == '3') && d1 >= '0' && d1 <= '7' && d2 >= '0' &&
                                   d2 <= '7';
                if (octal) {
                    *out++ = static_cast<char>((d0 - '0') * 64 + (d1 - '0') * 8 + (d2 - '0'));
                    in += 5;
                } else {
                    *out++ = *in++;
                    *out++ = *in++;
                }
                continue;
            }
            *out++ = *in++;
        }
        *out = '\0';
    }
    return argc;
}
