// The password text forms over DES and AES-128. DES is libcrypto's low-level
// block routine; AES is libcrypto's one-block aes-128-ecb with the chaining
// done here, so each mode reads as the chaining rule it is.
#include "nt/pwcipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
// The low-level DES routine is deprecated in OpenSSL 3; the legacy text form
// needs exactly one DES block at a time, which it gives.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/conf/confenv.h"
#include "base/log/errors.h"
#include "base/util/mbtext.h"
#include "base/util/procutil.h"
#include "nt/pwkeys.h"

namespace {

// Fills the last block and marks the end of the password when decoding. It lies below 32, so
// printable() refuses it and a checked password cannot contain it.
constexpr unsigned char padByte = 0x1C;
constexpr int desBlockSize = 8;
// The two alphabets of 16 characters do not overlap, so a text of one cipher given to the other's
// decoder is refused by fromText instead of yielding garbage.
constexpr int desBase = 33;   // DES text characters: 33 to 48
constexpr int aesBase = 49;   // AES text characters: 49 to 64
// Fixed parameters of the pass-phrase fold.
constexpr unsigned char phraseSalt[] = "zor.passwd.phrase.v1";
// Salt and count are part of the text format: changing either gives another key for the same
// phrase, and texts already enciphered under it no longer decode.
constexpr int phraseIterations = 10000;

// Set to 1 by readPasswdCipher_ and back to 0 only by resetPasswdCipher_.
int cipherSwitch = 0;
// One schedule and one direction for the whole process: desBlock_ uses whatever the last
// desSetKey_ left, so the key must be set right before a run of blocks.
DES_key_schedule desSchedule;
int desDirection = 1;
unsigned char rtKey[aesBlockSize];
// 0 means rtKey holds nothing usable yet and runTimeKey() must fill it from the AES key.
int rtKeySet = 0;

// One ECB block of libcrypto per direction, kept per thread and set up again
// when the key changes.
struct aesEngine {
    // Each direction has its own context and key copy, so alternating between enciphering and
    // deciphering with one key does not set the key up again.
    EVP_CIPHER_CTX* enc = nullptr;
    EVP_CIPHER_CTX* dec = nullptr;
    unsigned char encKey[aesBlockSize] = {};
    unsigned char decKey[aesBlockSize] = {};
    bool encReady = false;
    bool decReady = false;
    // Runs when the thread ends. Freeing a null context is allowed, so a thread that used one
    // direction only needs no special case.
    ~aesEngine()
    {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
        OPENSSL_cleanse(encKey, sizeof encKey);
        OPENSSL_cleanse(decKey, sizeof decKey);
    }
};
thread_local aesEngine engine;

bool aesBlock(const unsigned char* key, const unsigned char* in, unsigned char* out, bool encrypt)
{
    // References into the thread's engine: assigning to c or ready below updates the cache itself.
    EVP_CIPHER_CTX*& c = encrypt ? engine.enc : engine.dec;
    unsigned char* cachedKey = encrypt ? engine.encKey : engine.decKey;
    bool& ready = encrypt ? engine.encReady : engine.decReady;
    if (c == nullptr && (c = EVP_CIPHER_CTX_new()) == nullptr)
        return false;
    // The key is compared by content, not by address, because callers pass keys from short-lived
    // contexts whose memory is reused.
    if (!ready || std::memcmp(cachedKey, key, aesBlockSize) != 0) {
        // Cleared first, so that a failed setup is not taken for a usable context on the next
        // call.
        ready = false;
        if (EVP_CipherInit_ex(c, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1)
            return false;
        // With padding on, a decipher update would hold back the block for a final call and give n
        // = 0, so the length test below would fail.
        EVP_CIPHER_CTX_set_padding(c, 0);
        std::memcpy(cachedKey, key, aesBlockSize);
        ready = true;
    }
    int n = 0;
    return EVP_CipherUpdate(c, out, &n, in, aesBlockSize) == 1 && n == aesBlockSize;
}

bool printable(const char* password)
{
    // Bytes are read as unsigned so that those above 127 are refused, not seen as negative. 127
    // itself passes.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(password); *p != 0; ++p) {
        if (*p < 32 || *p > 127)
            return false;
    }
    return true;
}

void toText(const unsigned char* bytes, size_t n, int base, char* out)
{
    // Each byte gives two characters, the low half first. Byte 0xA3 with base 33 becomes 36 and
    // 43, the text "$+"; with base 49 it becomes 52 and 59, the text "4;".
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = static_cast<char>((bytes[i] & 0x0F) + base);
        out[2 * i + 1] = static_cast<char>((bytes[i] >> 4) + base);
    }
    out[2 * n] = '\0';
}

// Bytes of a text, null when a character is outside base to base + 15.
bool fromText(const char* text, size_t n, int base, unsigned char* out)
{
    // Undoes toText: 36 and 43 with base 33 give 3 and 10, and 3 + 16 * 10 is 163, or 0xA3. The
    // caller must have checked that the text holds 2 * n characters.
    for (size_t i = 0; i < n; ++i) {
        const int lo = static_cast<unsigned char>(text[2 * i]) - base;
        const int hi = static_cast<unsigned char>(text[2 * i + 1]) - base;
        if (lo < 0 || lo > 15 || hi < 0 || hi > 15)
            return false;
        out[i] = static_cast<unsigned char>(lo + 16 * hi);
    }
    return true;
}

// Wipes what follows the terminator of a decoded password (its padding and
// anything after a cut) so that freeClearPasswd_ leaves nothing behind.
void wipeTail(char* plain, size_t n)
{
    // Relies on the terminator at plain[n], which bounds the strlen. Wiping writes zeros and
    // includes the terminator's own byte, so the string still ends at the same place.
    const size_t used = std::strlen(plain);
    OPENSSL_cleanse(plain + used, n + 1 - used);
}

// The frame both encodings share: `password` padded with pad bytes to `padded`
// bytes, enciphered by `encipher(keys, plain, padded, text)` into the text of
// its blocks. The plain copy is wiped before it is freed.
template <class Encipher>
char* encodeText(const char* password, size_t padded, Encipher encipher)
{
    // The built-in keys are needed even when the caller brings its own AES key, since the chaining
    // start value comes from them.
    const passwdKeys* keys = getPasswdKeys_();
    if (keys == nullptr)
        return nullptr;
    const size_t n = std::strlen(password);
    // The extra byte keeps the request above zero when padded is 0, so a null result does mean
    // that memory ran out.
    unsigned char* plain = static_cast<unsigned char*>(std::malloc(padded + 1));
    char* text = static_cast<char*>(std::malloc(2 * padded + 1));
    if (plain == nullptr || text == nullptr) {
        std::free(plain);
        std::free(text);
        zrerrno = ZRE_NO_MEMORY;
        return nullptr;
    }
    std::memcpy(plain, password, n);
    std::memset(plain + n, padByte, padded - n);
    // With padded 0 the cipher loop does not run, and this alone makes the result a valid, empty
    // text.
    text[0] = '\0';
    encipher(*keys, plain, padded, text);
    OPENSSL_cleanse(plain, padded + 1);
    std::free(plain);
    return text;
}

// Whether `password` may be encoded (printable when `check`); ZRE_BAD_ARGS if not.
bool encodable(const char* password, bool check)
{
    if (password != nullptr && (!check || printable(password)))
        return true;
    zrerrno = ZRE_BAD_ARGS;
    return false;
}

char* encodeDes(const char* password, bool check)
{
    if (!encodable(password, check))
        return nullptr;
    // There is at least one pad byte: 5 characters fill 8 bytes, but 8 characters take 16. The
    // text is twice as long, here 16 and 32 characters.
    const size_t padded = desBlockSize * (std::strlen(password) / desBlockSize + 1);
    return encodeText(password, padded,
                      [](const passwdKeys& keys, const unsigned char* plain, size_t size, char* text) {
                          // Blocks are enciphered independently, without chaining, so equal groups
                          // of 8 password bytes give equal pieces of text.
                          desSetKey_(keys.des, 1);
                          for (size_t b = 0; b < size; b += desBlockSize) {
                              unsigned char out[desBlockSize];
                              desBlock_(plain + b, out);
                              toText(out, desBlockSize, desBase, text + 2 * b);
                          }
                      });
}

char* encodeAes(const char* password, const unsigned char* key, bool check)
{
    if (!encodable(password, check))
        return nullptr;
    // Rounds up without adding a block to a full one: 5 characters take 16 bytes, 16 also take 16,
    // and 17 take 32. A password that fills its blocks therefore has no pad byte, and its decoding
    // ends at the terminator.
    const size_t padded = (std::strlen(password) + aesBlockSize - 1) / aesBlockSize * aesBlockSize;
    return encodeText(password, padded,
                      [key](const passwdKeys& keys, const unsigned char* plain, size_t size, char* text) {
                          aesCtx ctx;
                          // A given key replaces only the key; the start value is the built-in one
                          // in either case, and decodeAes must use the same pair.
                          aesInit_(&ctx, key != nullptr ? key : keys.aes, 128, AES_MODE_CBC, keys.aesIv);
                          for (size_t b = 0; b < size; b += aesBlockSize) {
                              unsigned char out[aesBlockSize];
                              aesEncrypt_(&ctx, plain + b, out);
                              toText(out, aesBlockSize, aesBase, text + 2 * b);
                          }
                          aesWipe_(&ctx);
                      });
}

// The frame both decodings share: `text` of whole `block`-byte blocks in the
// characters from `base` up, its bytes deciphered by `decipher(keys, bytes,
// plain, n)`, then cut at the pad byte `findPad(plain, n)` finds. What follows
// the cut and the enciphered bytes are wiped.
template <class Decipher, class FindPad>
char* decodeText(const char* text, size_t block, int base, Decipher decipher, FindPad findPad)
{
    if (text == nullptr)
        return nullptr;
    const size_t len = std::strlen(text);
    // The text must consist of whole blocks at two characters a byte: a multiple of 16 for DES, of
    // 32 for AES. The empty text is refused as well. These refusals leave zrerrno alone.
    if (len == 0 || len % (2 * block) != 0)
        return nullptr;
    const passwdKeys* keys = getPasswdKeys_();
    if (keys == nullptr)
        return nullptr;
    const size_t n = len / 2;
    unsigned char* bytes = static_cast<unsigned char*>(std::malloc(n));
    char* plain = static_cast<char*>(std::malloc(n + 1));
    if (bytes == nullptr || plain == nullptr) {
        std::free(bytes);
        std::free(plain);
        zrerrno = ZRE_NO_MEMORY;
        return nullptr;
    }
    if (!fromText(text, n, base, bytes)) {
        std::free(bytes);
        std::free(plain);
        return nullptr;
    }
    decipher(*keys, bytes, reinterpret_cast<unsigned char*>(plain), n);
    // Set before the pad is looked for, because the DES search reads plain as a string, and it
    // remains the end when no pad is found.
    plain[n] = '\0';
    char* pad = findPad(plain, n);
    if (pad != nullptr)
        *pad = '\0';
    wipeTail(plain, n);
    OPENSSL_cleanse(bytes, n);
    std::free(bytes);
    return plain;
}

// The DES text's pad is found as a character of the (possibly multi-byte)
// text; the AES text's as the first pad byte.
char* decodeDes(const char* text)
{
    return decodeText(
        text, desBlockSize, desBase,
        [](const passwdKeys& keys, const unsigned char* bytes, unsigned char* plain, size_t n) {
            // Switches the shared schedule to deciphering; the next encoding sets its own
            // direction again.
            desSetKey_(keys.des, 0);
            for (size_t b = 0; b < n; b += desBlockSize)
                desBlock_(bytes + b, plain + b);
        },
        [](char* plain, size_t) { return mbStrchr_(plain, padByte); });
}

char* decodeAes(const char* text, const unsigned char* key)
{
    return decodeText(
        text, aesBlockSize, aesBase,
        [key](const passwdKeys& keys, const unsigned char* bytes, unsigned char* plain, size_t n) {
            aesCtx ctx;
            aesInit_(&ctx, key != nullptr ? key : keys.aes, 128, AES_MODE_CBC, keys.aesIv);
            for (size_t b = 0; b < n; b += aesBlockSize)
                aesDecrypt_(&ctx, bytes + b, plain + b);
            aesWipe_(&ctx);
        },
        [](char* plain, size_t n) { return static_cast<char*>(std::memchr(plain, padByte, n)); });
}

// The run-time key, taken from the AES key until a phrase replaced it.
const unsigned char* runTimeKey()
{
    // The built-in key is copied at first use, so the run-time functions work before any phrase is
    // given, and then under the same key as the plain AES functions.
    if (rtKeySet == 0) {
        const passwdKeys* keys = getPasswdKeys_();
        if (keys == nullptr)
            return nullptr;
        std::memcpy(rtKey, keys->aes, sizeof rtKey);
        rtKeySet = 1;
    }
    return rtKey;
}

} // namespace

int readPasswdCipher_(const char* dir)
{
    confParam table[] = {
        {"ZOR_ENABLE_VAK", nullptr},
        {"ZOR_EXEC_PASSWORD_CIPHER", nullptr},
        {"VAK_EXEC_PASSWORD_CIPHER", nullptr},
        {nullptr, nullptr},
    };
    // The table is the question and the answer: initenv_ is given the names and the values are
    // read back from the same rows, in the order they are listed.
    const int rc = initenv_(table, dir);
    if (rc == 0) {
        const char* enable = table[0].value;
        // The first row decides which of the two cipher rows counts; the other is ignored even
        // when it is set.
        const char* cipher = enable != nullptr && strcasecmp(enable, "y") == 0 ? table[2].value : table[1].value;
        // Any other value, or none, leaves the switch as it is, so reading a second configuration
        // cannot turn AES off.
        if (cipher != nullptr && strcasecmp(cipher, "aes128") == 0)
            cipherSwitch = 1;
    }
    // The values are freed whether or not the read succeeded. A positive rc is not reported as an
    // error, but does not touch the switch either.
    for (confParam* row = table; row->name != nullptr; ++row) {
        std::free(row->value);
        row->value = nullptr;
    }
    return rc < 0 ? -1 : 0;
}

int usesAesPasswd_() { return cipherSwitch; }

char* encryptPasswd_(const char* password) { return encodeDes(password, true); }
char* encryptPasswdAny_(const char* password) { return encodeDes(password, false); }
char* decryptPasswd_(const char* text) { return decodeDes(text); }
char* encryptPasswdAES_(const char* password) { return encodeAes(password, nullptr, true); }
char* decryptPasswdAES_(const char* text) { return decodeAes(text, nullptr); }

int derivePasswdKey_(const char* phrase)
{
    // No phrase means keep the present run-time key: the one from an earlier phrase, or the
    // built-in key if there was none.
    if (phrase == nullptr)
        return 0;
    if (getPasswdKeys_() == nullptr)
        return -1;
    unsigned char key[aesBlockSize];
    // The terminators of phrase and salt are left out of the derivation. The key goes to a local
    // buffer first, so a failure leaves the old run-time key whole.
    if (PKCS5_PBKDF2_HMAC(phrase, static_cast<int>(std::strlen(phrase)), phraseSalt, sizeof phraseSalt - 1,
                          phraseIterations, EVP_sha256(), sizeof key, key) != 1) {
        zrerrno = ZRE_NO_MEMORY;
        return -1;
    }
    std::memcpy(rtKey, key, sizeof rtKey);
    OPENSSL_cleanse(key, sizeof key);
    rtKeySet = 1;
    return 0;
}

char* encryptPasswdRtKey_(const char* password)
{
    const unsigned char* key = runTimeKey();
    return key != nullptr ? encodeAes(password, key, true) : nullptr;
}

char* decryptPasswdRtKey_(const char* text)
{
    const unsigned char* key = runTimeKey();
    return key != nullptr ? decodeAes(text, key) : nullptr;
}

char* encryptPasswdPhrase_(const char* phrase, const char* password)
{
    // With AES switched on the phrase is not used at all, and the run-time key stays unchanged.
    if (usesAesPasswd_())
        return encryptPasswdAES_(password);
    if (derivePasswdKey_(phrase) != 0)
        return nullptr;
    return encryptPasswdRtKey_(password);
}

char* decryptPasswdPhrase_(const char* phrase, const char* text)
{
    if (usesAesPasswd_())
        return decryptPasswdAES_(text);
    // Must take the same branch as encryptPasswdPhrase_ did: a text made under a phrase does not
    // decode to its password through the built-in key. The derived key also stays in force for
    // later run-time key calls.
    if (derivePasswdKey_(phrase) != 0)
        return nullptr;
    return decryptPasswdRtKey_(text);
}

void desSetKey_(const unsigned char* key, int direction)
{
    DES_cblock block;
    std::memcpy(block, key, sizeof block);
    // This variant does not check parity, so any 8 bytes are accepted as a key.
    DES_set_key_unchecked(&block, &desSchedule);
    OPENSSL_cleanse(block, sizeof block);
    desDirection = direction;
}

void desBlock_(const unsigned char* in, unsigned char* out)
{
    DES_cblock input;
    DES_cblock output;
    // Working on local copies lets in and out be the same buffer and puts no alignment demand on
    // the caller.
    std::memcpy(input, in, sizeof input);
    DES_ecb_encrypt(&input, &output, &desSchedule, desDirection != 0 ? DES_ENCRYPT : DES_DECRYPT);
    std::memcpy(out, output, sizeof output);
    OPENSSL_cleanse(input, sizeof input);
    OPENSSL_cleanse(output, sizeof output);
}

#pragma GCC diagnostic pop

int aesInit_(aesCtx* ctx, const unsigned char* key, int keyBits, int mode, const unsigned char* iv)
{
    // 128 bits is all the two key arrays are filled for. The context is not touched when the
    // length is refused.
    if (keyBits > 128 || keyBits < 0)
        return -1;
    std::memset(ctx, 0, sizeof *ctx);
    // A shorter key fills only the front of the array and the memset above leaves the rest zero.
    // Both directions keep the same raw key, as libcrypto derives its own schedules.
    std::memcpy(ctx->encKey, key, static_cast<size_t>(keyBits / 8));
    std::memcpy(ctx->decKey, ctx->encKey, sizeof ctx->decKey);
    // 128 bits give 128 / 32 + 6 = 10 rounds.
    ctx->rounds = keyBits / 32 + 6;
    if (iv != nullptr)
        std::memcpy(ctx->reg, iv, sizeof ctx->reg);
    ctx->mode = mode;
    return 0;
}

void aesEncrypt_(aesCtx* ctx, const unsigned char* in, unsigned char* out)
{
    unsigned char t[aesBlockSize];
    switch (ctx->mode) {
    case AES_MODE_ECB:
        aesBlock(ctx->encKey, in, out, true);
        break;
    case AES_MODE_CBC:
        // The input is folded into the register before out is written, so one buffer can serve as
        // both, as aesEncryptBuffer_ does.
        for (int i = 0; i < aesBlockSize; ++i)
            ctx->reg[i] ^= in[i];
        aesBlock(ctx->encKey, ctx->reg, t, true);
        // The enciphered block becomes the chaining value of the next one, so blocks must be
        // passed in order through one context.
        std::memcpy(ctx->reg, t, aesBlockSize);
        std::memcpy(out, t, aesBlockSize);
        break;
    case AES_MODE_OFB:
        // The register is enciphered over and over without regard to the data, which gives a key
        // stream that is only XORed with the input.
        aesBlock(ctx->encKey, ctx->reg, t, true);
        std::memcpy(ctx->reg, t, aesBlockSize);
        for (int i = 0; i < aesBlockSize; ++i)
            out[i] = t[i] ^ in[i];
        break;
    default:
        break;
    }
    OPENSSL_cleanse(t, sizeof t);
}

void aesDecrypt_(aesCtx* ctx, const unsigned char* in, unsigned char* out)
{
    unsigned char t[aesBlockSize];
    switch (ctx->mode) {
    case AES_MODE_ECB:
        aesBlock(ctx->decKey, in, out, false);
        break;
    case AES_MODE_CBC: {
        unsigned char saved[aesBlockSize];
        std::memcpy(saved, in, aesBlockSize);   // in and out may be one buffer
        aesBlock(ctx->decKey, saved, t, false);
        for (int i = 0; i < aesBlockSize; ++i)
            out[i] = t[i] ^ ctx->reg[i];
        // The next block is chained to this block's enciphered form, so the saved input is kept,
        // not the result.
        std::memcpy(ctx->reg, saved, aesBlockSize);
        break;
    }
    case AES_MODE_OFB:
        // XORing with the same key stream twice restores the data, so this mode deciphers by
        // enciphering, with encKey and from the same start value.
        aesEncrypt_(ctx, in, out);
        break;
    default:
        break;
    }
    OPENSSL_cleanse(t, sizeof t);
}

void aesWipe_(aesCtx* ctx) { OPENSSL_cleanse(ctx, sizeof *ctx); }

int aesEncryptBuffer_(const unsigned char* data, int length, unsigned char** out, int* outLength,
                      const unsigned char* key)
{
    // Empty data may be null. The upper bound keeps the sums for blocks and total within an int.
    if ((data == nullptr && length > 0) || length < 0 || out == nullptr || outLength == nullptr || key == nullptr ||
        length > (1 << 30))
        return -1;
    // Always adds padding: 5 bytes take one block and 32 bytes in all with the start value in
    // front, while 16 bytes take two blocks and 48.
    const int blocks = length / aesBlockSize + 1;
    const int total = aesBlockSize + aesBlockSize * blocks;
    unsigned char* buf = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(total)));
    if (buf == nullptr)
        return -1;
    // The first block is a fresh random start value, sent along unenciphered, so equal data gives
    // a different result each time.
    if (fillRandomBytes_(buf, aesBlockSize) != aesBlockSize) {
        std::free(buf);
        return -1;
    }
    // Each pad byte holds the pad's length, from 1 to 16: 5 bytes of data get 11 bytes of value
    // 11, and 16 bytes get a whole block of 16s.
    const int pad = aesBlockSize - length % aesBlockSize;
    unsigned char* body = buf + aesBlockSize;
    if (length > 0)
        std::memcpy(body, data, static_cast<size_t>(length));
    std::memset(body + length, pad, static_cast<size_t>(pad));
    aesCtx ctx;
    aesInit_(&ctx, key, 128, AES_MODE_CBC, buf);
    for (int b = 0; b < blocks; ++b)
        aesEncrypt_(&ctx, body + b * aesBlockSize, body + b * aesBlockSize);
    aesWipe_(&ctx);
    *out = buf;
    *outLength = total;
    return 0;
}

int aesDecryptBuffer_(const unsigned char* data, int length, unsigned char** out, int* outLength,
                      const unsigned char* key)
{
    if (data == nullptr || length <= 0 || length % aesBlockSize != 0 || out == nullptr || outLength == nullptr ||
        key == nullptr)
        return -2;
    const int n = length - aesBlockSize;
    // The extra byte matters for input of just the start value, where n is 0 and the terminator
    // still needs room.
    unsigned char* buf = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (buf == nullptr)
        return -1;
    aesCtx ctx;
    // The first block of the input is the start value that aesEncryptBuffer_ put there.
    aesInit_(&ctx, key, 128, AES_MODE_CBC, data);
    for (int b = 0; b < n; b += aesBlockSize)
        aesDecrypt_(&ctx, data + aesBlockSize + b, buf + b);
    aesWipe_(&ctx);
    int keep = 0;
    if (n > 0) {
        // The last byte tells how much to drop: of 16 deciphered bytes ending in 11, 5 are kept. A
        // value outside 1 to 16 usually means a wrong key or damaged data.
        const int pad = buf[n - 1];
        if (pad < 1 || pad > aesBlockSize) {
            OPENSSL_cleanse(buf, static_cast<size_t>(n));
            std::free(buf);
            return -2;
        }
        keep = n - pad;
    }
    // Terminates the result for callers that treat it as a string; the terminator is not counted
    // in *outLength.
    buf[keep] = 0;
    *out = buf;
    *outLength = keep;
    return 0;
}

void freeClearPasswd_(char* password)
{
    if (password == nullptr)
        return;
    // Wiping up to the terminator is enough for decoded passwords, since wipeTail has already
    // cleared what lies behind it.
    OPENSSL_cleanse(password, std::strlen(password));
    std::free(password);
}

void resetPasswdCipher_()
{
    cipherSwitch = 0;
    OPENSSL_cleanse(rtKey, sizeof rtKey);
    // Makes the next run-time key call start again from the built-in AES key.
    rtKeySet = 0;
}
