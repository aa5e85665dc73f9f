// Console input of the stand-in layer: a console input buffer holds input
// records (key, mouse, focus, size events) and is waitable, signalled while it
// holds records. Records come in through WriteConsoleInputA; a terminal is not
// translated into records in this port. The console-aware select reads it.
#pragma once
#include <cstdint>

#include "win/types.h"

namespace win {

inline constexpr WORD KEY_EVENT = 0x0001;
inline constexpr WORD MOUSE_EVENT = 0x0002;
inline constexpr WORD WINDOW_BUFFER_SIZE_EVENT = 0x0004;
inline constexpr WORD MENU_EVENT = 0x0008;
inline constexpr WORD FOCUS_EVENT = 0x0010;

struct COORD {
    int16_t X;
    int16_t Y;
};

struct KEY_EVENT_RECORD {
    BOOL bKeyDown;
    WORD wRepeatCount;
    WORD wVirtualKeyCode;
    WORD wVirtualScanCode;
    union {
        uint16_t UnicodeChar;
        char AsciiChar;
    } uChar;
    DWORD dwControlKeyState;
};

struct MOUSE_EVENT_RECORD {
    COORD dwMousePosition;
    DWORD dwButtonState;
    DWORD dwControlKeyState;
    DWORD dwEventFlags;
};

struct WINDOW_BUFFER_SIZE_RECORD {
    COORD dwSize;
};

struct FOCUS_EVENT_RECORD {
    BOOL bSetFocus;
};

struct INPUT_RECORD {
    WORD EventType;
    union {
        KEY_EVENT_RECORD KeyEvent;
        MOUSE_EVENT_RECORD MouseEvent;
        WINDOW_BUFFER_SIZE_RECORD WindowBufferSizeEvent;
        FOCUS_EVENT_RECORD FocusEvent;
    } Event;
};

// A new, empty console input buffer (closed with CloseHandle), or null with the
// last error.
HANDLE createConsoleInput_();

// Each fails with ERROR_INVALID_HANDLE (6) for a handle that is no console input.
BOOL GetNumberOfConsoleInputEvents(HANDLE console, DWORD* count);
// Copies up to `length` records without removing them.
BOOL PeekConsoleInputA(HANDLE console, INPUT_RECORD* buffer, DWORD length, DWORD* read);
// Removes up to `length` records; waits while the buffer is empty.
BOOL ReadConsoleInputA(HANDLE console, INPUT_RECORD* buffer, DWORD length, DWORD* read);
// Appends records.
BOOL WriteConsoleInputA(HANDLE console, const INPUT_RECORD* buffer, DWORD length, DWORD* written);

// Input modes of a terminal: the three flags stand for the terminal's signal
// keys (ISIG), line editing (ICANON) and echo (ECHO). Other mode bits are kept
// out of the terminal and read back as 0.
inline constexpr DWORD ENABLE_PROCESSED_INPUT = 0x0001;
inline constexpr DWORD ENABLE_LINE_INPUT = 0x0002;
inline constexpr DWORD ENABLE_ECHO_INPUT = 0x0004;

// The mode of the terminal behind a descriptor handle (the standard input's,
// say). A handle that is no terminal, a pipe or a file, fails with
// ERROR_INVALID_HANDLE (6), as a redirected console input does.
BOOL GetConsoleMode(HANDLE console, DWORD* mode);
// Sets the three flags of the terminal at once (the change takes effect now);
// the same failures as GetConsoleMode.
BOOL SetConsoleMode(HANDLE console, DWORD mode);

} // namespace win
