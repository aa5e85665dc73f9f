// The password encodings' keys: the DES key (8 bytes), the AES key and the AES
// initialisation vector (16 bytes each), read from the deployment's key file.
// The keys are never built in nor taken from zor.conf or the environment; the
// file sits beside zor.sudoers and must belong to the Administrators and be
// writable by nobody else. The encodings of nt/pwcipher read them.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr int pwDesKeySize = 8;
inline constexpr int pwAesKeySize = 16;
inline constexpr char pwKeyFileName[] = "passwd.keys";
// A key file longer than this is refused unread.
inline constexpr int pwKeyFileMax = 4096;

struct passwdKeys {
    unsigned char des[pwDesKeySize];
    unsigned char aes[pwAesKeySize];
    unsigned char aesIv[pwAesKeySize];
};

// Parses the text of a key file (`length` bytes, need not be terminated): one
// "des", "aes" and "aesiv" line each, followed by the key in hexadecimal (16, 32
// and 32 digits); blank lines and lines starting with '#' are skipped. 0 with
// every key in `keys`, or -1 with a short reason in `why` (a static text) for
// a missing, repeated, unknown or malformed line.
int parsePasswdKeys_(const char* text, size_t length, passwdKeys* keys, const char** why);

// The keys of this deployment: read once per process from "<ZOR_SECUREDIR>/
// passwd.keys" (the configuration table's value once read, else the
// environment's). Null with zrerrno 25 when the file is missing, unsafe (a
// symlink, not a regular file, owned by anyone but the Administrators, writable
// by group or others) or malformed; the reason is logged once per process.
const passwdKeys* getPasswdKeys_();

// Tests: forget the keys read (and the failure), wiping them.
void resetPasswdKeys_();
