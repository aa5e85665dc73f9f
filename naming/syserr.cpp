// System error texts through the stand-in's FormatMessageA.
#include "naming/syserr.h"

#include <cstring>

#include "win/message.h"

const char* sysErrorText_(int code)
{
    // One buffer per thread: the grid client, the socket layer and the service code
    // call this from several threads without a lock.
    static thread_local char text[1024];
    char fresh[sizeof text];
    win::DWORD flags = win::FORMAT_MESSAGE_FROM_SYSTEM | win::FORMAT_MESSAGE_IGNORE_INSERTS |
                       win::FORMAT_MESSAGE_MAX_WIDTH_MASK;
    win::DWORD n = win::FormatMessageA(flags, nullptr, static_cast<win::DWORD>(code), 0x400, fresh,
                                       sizeof fresh, nullptr);
    if (n > 0 && n < sizeof fresh) {
        // The width mask leaves no line break at the end of the text.
        while (n > 0 && (fresh[n - 1] == '\n' || fresh[n - 1] == '\r'))
            --n;
        fresh[n] = '\0';
        std::memcpy(text, fresh, n + 1);
    }
    return text;
}
