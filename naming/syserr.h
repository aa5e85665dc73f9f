// One-line texts of system and socket error codes (resolver codes 11001-11004
// included) for the host-name service's traces and the socket layer's messages.
#pragma once

// The system's text for `code` in a static 1024-byte buffer of the calling thread,
// valid until that thread's next call. A code without text leaves the buffer as it
// was (empty before the thread's first text).
const char* sysErrorText_(int code);
