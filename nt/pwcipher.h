// Stored user passwords' text forms and the block ciphers beneath them. A
// password is never kept or sent in the clear: it becomes a printable text, the
// legacy DES form (characters 33 to 48, 16 per block) or the "aes128" form
// (AES-128 in CBC, characters 49 to 64, 32 per block), chosen by the configured
// cipher. The keys come from the deployment's key file (nt/pwkeys.h); without
// them every encoding and decoding gives null with zrerrno 25. Used by the
// password file, the password registration and the logon as another user.
// Results are heap strings owned by the caller (free them after wiping).
#pragma once
#include <cstdint>

// ---- the cipher switch -----------------------------------------------------------
// Reads ZOR_ENABLE_VAK and the two cipher keys from the configuration in `dir`
// (initenv_ with a table of its own): the cipher is VAK_EXEC_PASSWORD_CIPHER
// when ZOR_ENABLE_VAK is "y" (any case), else ZOR_EXEC_PASSWORD_CIPHER; "aes128"
// (any case) sets the switch for good. 0, or -1 when the configuration read fails.
int readPasswdCipher_(const char* dir);
// 1 once the cipher switch is set, else 0.
int usesAesPasswd_();

// ---- text forms ------------------------------------------------------------------
// The DES form; null when a character is below 32 or above 127 (zrerrno 3).
char* encryptPasswd_(const char* password);
// The DES form of any bytes.
char* encryptPasswdAny_(const char* password);
// The password of a DES text: null unless the length is a positive multiple
// of 16 and every character is within 33 to 48. Cut at the first 0x1C.
char* decryptPasswd_(const char* text);
// The AES form (the empty password gives the empty text); null for a character
// below 32 or above 127 (zrerrno 3).
char* encryptPasswdAES_(const char* password);
// The password of an AES text: null unless the length is a positive multiple
// of 32 and every character is within 49 to 64. Cut at the first 0x1C.
char* decryptPasswdAES_(const char* text);
// Folds a pass phrase into the run-time AES key (PBKDF2-HMAC-SHA256 with a
// fixed salt and count, cut to 16 bytes: the same phrase gives the same key);
// a null phrase leaves the key as it is. 0, or -1 (keys missing: zrerrno 25).
int derivePasswdKey_(const char* phrase);
// As encryptPasswdAES_ / decryptPasswdAES_ under the run-time AES key (the AES
// key until derivePasswdKey_ replaces it).
char* encryptPasswdRtKey_(const char* password);
char* decryptPasswdRtKey_(const char* text);
// With the cipher switch set, encryptPasswdAES_ / decryptPasswdAES_ (the phrase
// is not used: texts stored that way rely on it); otherwise derivePasswdKey_ of
// the phrase, then the run-time-key form.
char* encryptPasswdPhrase_(const char* phrase, const char* password);
char* decryptPasswdPhrase_(const char* phrase, const char* text);

// ---- block ciphers ---------------------------------------------------------------
// DES (FIPS 46-3) with one process-wide key schedule: direction 1 encrypts, 0
// decrypts.
void desSetKey_(const unsigned char* key, int direction);
void desBlock_(const unsigned char* in, unsigned char* out);

inline constexpr int AES_MODE_ECB = 0;
inline constexpr int AES_MODE_CBC = 1;
inline constexpr int AES_MODE_OFB = 2;
inline constexpr int aesBlockSize = 16;

// AES-128 (FIPS 197) block by block with the chaining of SP 800-38A.
struct aesCtx {
    unsigned char encKey[aesBlockSize];   // key of the encryption direction
    unsigned char decKey[aesBlockSize];   // key of the decryption direction
    int rounds;                           // key bits / 32 + 6
    unsigned char reg[aesBlockSize];      // chaining register
    int mode;                             // AES_MODE_ECB, _CBC or _OFB
};
// -1 for a key longer than 128 bits, else 0 (a null vector starts at zeros).
int aesInit_(aesCtx* ctx, const unsigned char* key, int keyBits, int mode, const unsigned char* iv);
// One 16-byte block; an unknown mode does nothing.
void aesEncrypt_(aesCtx* ctx, const unsigned char* in, unsigned char* out);
void aesDecrypt_(aesCtx* ctx, const unsigned char* in, unsigned char* out);
// Wipes the context's keys and register.
void aesWipe_(aesCtx* ctx);

// A random 16-byte vector, then `data` padded with p bytes of value p (1 to 16)
// in CBC under the 16-byte key, into a heap buffer of 16 + 16 x (length/16 + 1)
// bytes. 0, or -1 (no memory, no random bytes, bad arguments).
int aesEncryptBuffer_(const unsigned char* data, int length, unsigned char** out, int* outLength,
                      const unsigned char* key);
// The inverse: -2 unless the length is a positive multiple of 16 or when the
// last byte is not a padding length 1 to 16; 0 with a heap buffer (16 bytes in
// give an empty result), or -1 when out of memory.
int aesDecryptBuffer_(const unsigned char* data, int length, unsigned char** out, int* outLength,
                      const unsigned char* key);

// Wipes a clear password and frees it (null is ignored).
void freeClearPasswd_(char* password);

// Tests: the cipher switch and the run-time key as at process start.
void resetPasswdCipher_();
