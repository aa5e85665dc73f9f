/*
 * Checks the password encodings from the bare block ciphers up to the text forms, the key file and
 * the choice of cipher. The block and buffer tests hand their keys in, so they need no key file.
 * The fixture tests first write made-up keys into a fresh directory, because the text forms read
 * their keys from there and the module remembers them between calls. A test that changes the key
 * file must therefore call resetPasswdKeys_, directly or through writeKeys, before the next
 * encoding. The cipher switch is tested in forked children, and the exit status carries the answer
 * back.
 */
#include "nt/pwcipher.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log/errors.h"
#include "tests/unit/childexit.h"
#include "tests/unit/nt/pwtestkeys.h"
#include "tests/unit/testutil.h"

namespace {

// Takes two digits per byte. std::stoi throws on a pair that does not start with a hex digit, so a
// mistyped vector ends the test.
std::vector<unsigned char> hex(const std::string& h)
{
    std::vector<unsigned char> out;
    // Comparing i + 1 with the size skips a lone last digit and also copes with an empty string,
    // where size() - 1 would wrap round to a huge number.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

std::string toHex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Frees a heap result of the module.
std::string take(char* text)
{
    // The marker keeps a refused call apart from an empty password, which comes back as "".
    if (text == nullptr)
        return "<null>";
    // The copy must be made before the next line, which releases the text.
    std::string s = text;
    freeClearPasswd_(text);
    return s;
}

// The DES text of `password` (checked or not) decoded again.
std::string desRoundTrip(const char* password, bool anyBytes)
{
    // The two encoders differ in the characters they accept. Both results are read by the same
    // decoder, so there is no second decoding function to choose.
    char* text = anyBytes ? encryptPasswdAny_(password) : encryptPasswd_(password);
    if (text == nullptr)
        return "<null>";
    std::string back = take(decryptPasswd_(text));
    // The encoded text is released with plain free, while the decoded password goes through
    // freeClearPasswd_ inside take.
    std::free(text);
    return back;
}

class PwCipher : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        // The account store has to be in place before keys are first read: it makes the running
        // user an administrator, so that a key file this user owns is accepted.
        pwtest::adminRoot(dir_.path());
        pwtest::writeKeys(dir_.path());
        resetPasswdCipher_();
    }
    testutil::TempDir dir_{"pwcipher"};
};

TEST(PwBlockCiphers, DesAgainstTheStandardsVector)
{
    // The worked example of the DES standard: key 133457799BBCDFF1.
    const auto key = hex("133457799bbcdff1");
    const auto plain = hex("0123456789abcdef");
    unsigned char out[8];
    // desSetKey_ takes no context, so desBlock_ works with whatever key and direction were set
    // last. 1 prepares encryption and 0 decryption.
    desSetKey_(key.data(), 1);
    desBlock_(plain.data(), out);
    EXPECT_EQ(toHex(out, 8), "85e813540f0ab405");
    unsigned char back[8];
    // Without this second call desBlock_ would encrypt the block again instead of undoing it.
    desSetKey_(key.data(), 0);
    desBlock_(out, back);
    EXPECT_EQ(toHex(back, 8), "0123456789abcdef");
}

struct AesVector {
    int mode;
    // Null for ECB, which uses no vector. The other texts are hex, two digits per byte.
    const char* iv;
    const char* plain;
    const char* cipher;
};

TEST(PwBlockCiphers, AesAgainstFips197AndSp80038a)
{
    const AesVector cases[] = {
        // FIPS-197 appendix C.1 (key 000102...0f).
        {AES_MODE_ECB, nullptr, "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        // SP 800-38A F.2.1 and F.4.1 (key 2b7e1516...), two blocks each.
        {AES_MODE_CBC, "000102030405060708090a0b0c0d0e0f",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
        {AES_MODE_OFB, "000102030405060708090a0b0c0d0e0f",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
         "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto key = hex(c.mode == AES_MODE_ECB ? "000102030405060708090a0b0c0d0e0f"
                                                    : "2b7e151628aed2a6abf7158809cf4f3c");
        // ECB rows get sixteen zero bytes, so that iv.data() can be passed in the same way for
        // each mode.
        const auto iv = c.iv != nullptr ? hex(c.iv) : std::vector<unsigned char>(16, 0);
        const auto plain = hex(c.plain);
        std::vector<unsigned char> out(plain.size());
        aesCtx ctx;
        ASSERT_EQ(aesInit_(&ctx, key.data(), 128, c.mode, iv.data()), 0);
        // AES with a 128-bit key has ten rounds.
        EXPECT_EQ(ctx.rounds, 10);
        // The context carries the chain from one block to the next. The second 16 bytes of the CBC
        // and OFB rows come out right only if the first block was run through the same context
        // before them.
        for (size_t b = 0; b < plain.size(); b += 16)
            aesEncrypt_(&ctx, plain.data() + b, out.data() + b);
        EXPECT_EQ(toHex(out.data(), out.size()), c.cipher);

        std::vector<unsigned char> back(out.size());
        // Encryption has moved the chain on, so the context must start again from the vector.
        // Otherwise the first CBC or OFB block would decode to something else.
        ASSERT_EQ(aesInit_(&ctx, key.data(), 128, c.mode, iv.data()), 0);
        for (size_t b = 0; b < out.size(); b += 16)
            aesDecrypt_(&ctx, out.data() + b, back.data() + b);
        EXPECT_EQ(toHex(back.data(), back.size()), c.plain);
    }
    aesCtx ctx;
    const unsigned char longKey[32] = {};
    // The key really is 32 bytes long, so the refusal is about the size asked for and not about a
    // short array.
    EXPECT_EQ(aesInit_(&ctx, longKey, 256, AES_MODE_ECB, nullptr), -1);
}

// The buffer form takes its key from the caller: no key file.
TEST(PwBlockCiphers, BufferForm)
{
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The lengths lie on both sides of a block border: nothing, part of a block, one byte short,
    // exactly one block, and two blocks and a half.
    for (int length : {0, 5, 15, 16, 40}) {
        SCOPED_TRACE(length);
        std::vector<unsigned char> data(static_cast<size_t>(length) + 1, 0x5a);   // never empty: memcmp takes no null
        unsigned char* enc = nullptr;
        int encLength = 0;
        ASSERT_EQ(aesEncryptBuffer_(data.data(), length, &enc, &encLength, key), 0);
        // One block for the vector, then the padded data. Padding adds at least one byte, so a
        // full block gets another: 15 bytes give 16 + 16 = 32, 16 bytes give 16 + 32 = 48, and 40
        // bytes give 16 + 48 = 64.
        EXPECT_EQ(encLength, 16 + 16 * (length / 16 + 1));
        unsigned char* dec = nullptr;
        // Starts at -1 so that the length 0 of an empty text must have been written by the call.
        int decLength = -1;
        ASSERT_EQ(aesDecryptBuffer_(enc, encLength, &dec, &decLength, key), 0);
        EXPECT_EQ(decLength, length);
        EXPECT_EQ(std::memcmp(dec, data.data(), static_cast<size_t>(length)), 0);
        // A wrong key leaves a padding byte out of range, or another text. Only
        // the last byte is checked, so for an empty text a wrong key gives an
        // empty text again with one vector in 256 (its last byte decoded as 16):
        // there is nothing to tell apart.
        if (length > 0) {
            unsigned char* other = nullptr;
            int otherLength = 0;
            const unsigned char wrong[16] = {};
            const int rc = aesDecryptBuffer_(enc, encLength, &other, &otherLength, wrong);
            // The order of the tests matters: memcmp runs only when the call was not refused with
            // -2 and the length is the same, so `other` then holds `length` bytes to compare.
            EXPECT_TRUE(rc == -2 || otherLength != length ||
                        std::memcmp(other, data.data(), static_cast<size_t>(length)) != 0);
            std::free(other);
        }
        std::free(enc);
        std::free(dec);
    }
    const unsigned char sixteen[16] = {};
    unsigned char* out = nullptr;
    int outLength = -1;
    // Sixteen bytes are a vector with no data block after it. That is accepted as an empty text,
    // although the encoder writes 32 bytes for one.
    ASSERT_EQ(aesDecryptBuffer_(sixteen, 16, &out, &outLength, key), 0);
    EXPECT_EQ(outLength, 0);
    std::free(out);
    const unsigned char twenty[20] = {};
    // 20 is not a multiple of 16, and 0 leaves no room for the vector. Both give -2, the same
    // result as bad padding.
    EXPECT_EQ(aesDecryptBuffer_(twenty, 20, &out, &outLength, key), -2);
    EXPECT_EQ(aesDecryptBuffer_(twenty, 0, &out, &outLength, key), -2);
}

struct TextCase {
    const char* name;
    std::string password;
    bool aes;
    size_t length;   // of the text
};

TEST_F(PwCipher, TextLengthsAndRoundTrips)
{
    // Each byte becomes two characters. DES pads up to the next multiple of 8 and adds a whole
    // block when the password already fills one: 7 bytes give 8 and so 16 characters, 8 give 16
    // and so 32. AES only rounds up to 16: 16 bytes stay 16 and give 32 characters, 17 become 32
    // and give 64.
    const TextCase cases[] = {
        {"des 7", std::string(7, 'a'), false, 16},
        {"des 8", "abcdefgh", false, 32},
        {"des 31", std::string(31, 'x'), false, 64},
        {"des 32", std::string(32, 'x'), false, 80},
        {"des empty", "", false, 16},
        {"aes 16", "0123456789abcdef", true, 32},
        {"aes 17", "0123456789abcdefg", true, 64},
        {"aes 1", "p", true, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char* text = c.aes ? encryptPasswdAES_(c.password.c_str()) : encryptPasswd_(c.password.c_str());
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::strlen(text), c.length);
        // A character stands for four bits, added to a base of 33 for DES and 49 for AES. The
        // ranges 33 to 48 and 49 to 64 do not overlap, so no character can belong to both forms.
        const int lo = c.aes ? 49 : 33;
        for (const char* p = text; *p != 0; ++p)
            ASSERT_TRUE(*p >= lo && *p <= lo + 15) << int(*p);
        EXPECT_EQ(take(c.aes ? decryptPasswdAES_(text) : decryptPasswd_(text)), c.password);
        std::free(text);
    }
    // The chain starts from the vector for every password: equal passwords
    // give equal texts.
    EXPECT_EQ(take(encryptPasswdAES_("same")), take(encryptPasswdAES_("same")));
}

TEST_F(PwCipher, EmptyAesTextAndCharacterChecks)
{
    // The result is an allocated empty string, not null, since take would turn null into "<null>".
    // The decoder refuses that same text, so an empty password does not make the round trip in AES
    // as it does in DES.
    EXPECT_EQ(take(encryptPasswdAES_("")), "");
    EXPECT_EQ(decryptPasswdAES_(""), nullptr);

    // The literal is split after \xc8 because b is a hex digit and would otherwise be read as part
    // of the escape.
    const std::string refused[] = {"with\ttab", "high\xc8" "byte", "\x1f"};
    for (const auto& pw : refused) {
        SCOPED_TRACE(pw);
        zrerrno = 0;
        EXPECT_EQ(encryptPasswd_(pw.c_str()), nullptr);
        EXPECT_EQ(zrerrno, ZRE_BAD_ARGS);
        EXPECT_EQ(encryptPasswdAES_(pw.c_str()), nullptr);
        EXPECT_EQ(desRoundTrip(pw.c_str(), true), pw);   // the unchecked encoder takes it
    }
}

TEST_F(PwCipher, BadTextsDecodeToNull)
{
    // Ten characters fill two DES blocks or one AES block, which is 32 characters of text either
    // way. The last row below can thus fail on its characters alone and not on its length.
    const std::string des = take(encryptPasswd_("secret-ish"));
    const std::string aes = take(encryptPasswdAES_("secret-ish"));
    ASSERT_EQ(des.size(), 32u);
    ASSERT_EQ(aes.size(), 32u);
    struct Bad {
        const char* name;
        std::string text;
        bool aes;
    };
    // Each row spoils one thing. The row named "des 17" has 33 characters, and its added ! is code
    // 33, which is allowed, so only the length is wrong. 48 characters would suit DES but are one
    // and a half AES blocks. The character rows use the codes just outside each range: 32 and 49
    // for DES, 48 and 65 for AES.
    const Bad cases[] = {
        {"des 15", des.substr(0, 15), false},
        {"des 17", des + "!", false},
        {"des empty", "", false},
        {"des char 49", std::string("1") + des.substr(1), false},
        {"des char 32", std::string(" ") + des.substr(1), false},
        {"aes 31", aes.substr(0, 31), true},
        {"aes 48", aes + aes.substr(0, 16), true},
        {"aes char 48", std::string("0") + aes.substr(1), true},
        {"aes char 65", std::string("A") + aes.substr(1), true},
        {"aes des text", des, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.aes ? decryptPasswdAES_(c.text.c_str()) : decryptPasswd_(c.text.c_str()), nullptr);
    }
}

TEST_F(PwCipher, PhraseAndRunTimeKey)
{
    // Before any phrase the run-time key is the AES key.
    EXPECT_EQ(take(encryptPasswdRtKey_("pw-1")), take(encryptPasswdAES_("pw-1")));
    const std::string a = take(encryptPasswdPhrase_("phrase one", "pw-1"));
    // This call replaces the run-time key, so the later check with "phrase one" also shows that
    // the key is derived anew from the phrase and not left over.
    const std::string b = take(encryptPasswdPhrase_("phrase two", "pw-1"));
    EXPECT_NE(a, b);
    EXPECT_NE(a, take(encryptPasswdAES_("pw-1")));
    EXPECT_EQ(take(encryptPasswdPhrase_("phrase one", "pw-1")), a);   // same phrase, same key
    EXPECT_EQ(take(decryptPasswdPhrase_("phrase one", a.c_str())), "pw-1");
    EXPECT_EQ(derivePasswdKey_(nullptr), 0);   // keeps the key of "phrase one"
    // Depends on the order above: the last phrase used must be "phrase one", because the run-time
    // key is state shared by these calls.
    EXPECT_EQ(take(decryptPasswdRtKey_(a.c_str())), "pw-1");
}

struct KeyFileCase {
    const char* name;
    std::string text;
    mode_t mode;
};

TEST(PwKeys, MissingOrUnsafeKeysGive25)
{
    testutil::TempDir dir("pwkeys");
    ASSERT_TRUE(dir.ok());
    pwtest::adminRoot(dir.path());
    // The first two rows have good text and a bad mode, the others a good mode and bad text. "key
    // missing" leaves out the aesiv line, yet DES encryption must fail too: the file is accepted
    // or refused as a whole.
    const KeyFileCase cases[] = {
        {"group writable", pwtest::fakeKeyText, 0620},
        {"others writable", pwtest::fakeKeyText, 0602},
        {"key missing", "des 0123456789abcdef\naes 00112233445566778899aabbccddeeff\n", 0600},
        {"short key", "des 0123\naes 00112233445566778899aabbccddeeff\naesiv 00112233445566778899aabbccddeeff\n", 0600},
        {"given twice", std::string(pwtest::fakeKeyText) + "des 0123456789abcdef\n", 0600},
        {"not hex", "des 0123456789abcdeg\naes 00112233445566778899aabbccddeeff\naesiv 00112233445566778899aabbccddeeff\n", 0600},
        {"unknown line", std::string(pwtest::fakeKeyText) + "rsa 00\n", 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // writeKeys also drops the remembered keys, so each row is judged on its own file and not
        // on what an earlier row left.
        pwtest::writeKeys(dir.path(), c.text, c.mode);
        zrerrno = 0;
        EXPECT_EQ(encryptPasswd_("pw"), nullptr);
        EXPECT_EQ(zrerrno, ZRE_BAD_ENV);
        zrerrno = 0;
        // Thirty-two characters of code 49 are a well-formed AES text of one block, so the failure
        // can only come from the keys.
        EXPECT_EQ(decryptPasswdAES_(std::string(32, '1').c_str()), nullptr);
        EXPECT_EQ(zrerrno, ZRE_BAD_ENV);
    }
    // No file at all; a symlink to a good file is not followed.
    const std::string good = dir.path() + "/good";
    ASSERT_TRUE(testutil::writeFile(good, pwtest::fakeKeyText));
    // The target has good text and a good mode, so the link itself is the only reason left for
    // refusing it.
    ASSERT_EQ(::chmod(good.c_str(), 0600), 0);
    const std::string path = dir.path() + "/" + pwKeyFileName;
    ::unlink(path.c_str());
    // The file was removed without writeKeys, so the remembered keys have to be dropped by hand.
    resetPasswdKeys_();
    zrerrno = 0;
    EXPECT_EQ(encryptPasswdAES_("pw"), nullptr);
    EXPECT_EQ(zrerrno, ZRE_BAD_ENV);
    ASSERT_EQ(::symlink(good.c_str(), path.c_str()), 0);
    resetPasswdKeys_();
    EXPECT_EQ(encryptPasswdAES_("pw"), nullptr);
    // Owned by another user.
    ::unlink(path.c_str());
    // The link had to go first, or the write would have gone through it into the good file.
    pwtest::writeKeys(dir.path());
    // Only root may give a file away, so this part is skipped for other users.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
        resetPasswdKeys_();
        EXPECT_EQ(encryptPasswd_("pw"), nullptr);
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    }
    // With the owner put right the same file works, which shows that the refusals above did not
    // come from the setup.
    resetPasswdKeys_();
    EXPECT_EQ(desRoundTrip("pw", false), "pw");
}

// readPasswdCipher_ reads the configuration once per process: each row runs
// in a child of its own.
struct CipherConfCase {
    const char* name;
    const char* zorConf;   // after the two directory lines
    // Null means that no vak.conf is written.
    const char* vakConf;
    int want;
};

TEST(PwCipherSwitch, ChosenByEnableVak)
{
    // Where a key is to be ignored, its value would give the opposite answer if it were read.
    // Upper and lower case both appear in the values, and aes256 counts as not AES128, so the
    // result is 0.
    const CipherConfCase cases[] = {
        {"zor key, VAK off", "ZOR_ENABLE_VAK=N\nZOR_EXEC_PASSWORD_CIPHER=AES128\n", nullptr, 1},
        {"vak key ignored, VAK off", "ZOR_ENABLE_VAK=n\n", "VAK_EXEC_PASSWORD_CIPHER=aes128\n", 0},
        {"vak key, VAK on", "ZOR_ENABLE_VAK=Y\nZOR_EXEC_PASSWORD_CIPHER=des\n", "VAK_EXEC_PASSWORD_CIPHER=aes128\n", 1},
        {"zor key ignored, VAK on", "ZOR_ENABLE_VAK=y\nZOR_EXEC_PASSWORD_CIPHER=aes128\n", "VAK_EXEC_PASSWORD_CIPHER=des\n", 0},
        {"other cipher", "ZOR_ENABLE_VAK=N\nZOR_EXEC_PASSWORD_CIPHER=aes256\n", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir("pwswitch");
        ASSERT_TRUE(testutil::writeFile(dir.path() + "/zor.conf",
                                        "ZOR_CONFDIR=" + dir.path() + "\nZOR_SERVERDIR=" + dir.path() + "\n" +
                                            c.zorConf));
        if (c.vakConf != nullptr) {
            ASSERT_TRUE(testutil::writeFile(dir.path() + "/vak.conf", c.vakConf));
        }
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The environment is changed after the fork, so the parent and the later rows keep theirs.
        // The two cipher variables are removed so that inherited values cannot stand in for the
        // files.
        if (pid == 0) {
            ::unsetenv("ZOR_ENVDIR");
            ::unsetenv("VAK_ENVDIR");
            ::setenv("VAK_CONFDIR", dir.path().c_str(), 1);
            ::unsetenv("ZOR_EXEC_PASSWORD_CIPHER");
            ::unsetenv("VAK_EXEC_PASSWORD_CIPHER");
            if (readPasswdCipher_(dir.path().c_str()) != 0)
                testutil::childExit(10);
            // The exit status is the answer, 0 or 1. The 10 above lies outside both, so a failed
            // read cannot pass for a choice of cipher.
            testutil::childExit(usesAesPasswd_());
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(testutil::childLeakFree(status));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.want);
    }
}

} // namespace
