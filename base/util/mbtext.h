// Multibyte text and time texts shared by the whole base library: character
// searches that step over double-byte characters, the library's time texts,
// a formatter into a static buffer and two converters of escaped text.
#pragma once
#include <ctime>

// Form numbers of ctimeByFormat_, and the strftime texts that describe them.
inline constexpr int timeFormatCount = 7;
extern const char* const timeFormats[timeFormatCount];
// The active time-format table, filled by loadTimeFormats_ (null before).
extern const char* timeFormatTable_[timeFormatCount];

// Double-byte handling: off at start; non-zero turns it on.
void setMultiByteMode_(int value);

// Range tests of the first and second byte of a double-byte character
// (whatever the switch says).
int isLeadByte_(int byte);
int isTrailByte_(int byte);
// 1 when the switch is on and a lead byte followed by a trail byte starts at p.
int isDoubleByteAt_(const char* p);

// strchr and strrchr that never match the second byte of a double-byte
// character. mbStrchr_ finds the terminator for c == 0; mbStrrchr_ never does.
char* mbStrchr_(const char* text, int c);
char* mbStrrchr_(const char* text, int c);

// Time text of *t in one of the forms 0..6 (any other form reads as 0), in a
// static 80-byte buffer valid until the next call. The first argument is unused.
// An unconvertible or null time gives the empty text.
char* ctimeByFormat_(int ignored, int form, const time_t* t);

// printf-style text in a static 1024-byte buffer (longer results are cut),
// valid until the next call.
char* formatMessage_(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The message catalogue is built in: these only keep the calling sequence.
int catalogOpen_();
int catalogEnd_();
void loadTimeFormats_();

// Rewrites each "\u" with four hexadecimal digits, in place, into the UTF-8
// bytes of that code point (code point 0 as the two bytes 0xC0 0x80).
void decodeUnicodeEscapes_(char* text);

// When ZOR_CONVERT_8BIT_INPUT is "y" or "Y", rewrites each "\x" followed by an
// octal byte 200..377 in the arguments into that byte, in place, and returns
// argc. Unset: 0, nothing done. Any other value: -1, nothing done.
int convert8BitArgs_(int argc, char** argv);
