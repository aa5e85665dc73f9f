/*
 * Runs security contexts against a real plug-in library, whose parameter text ("rounds=2",
 * "omit=16") selects the behaviour a test needs. The fixture's load() installs it as the default
 * and keeps its module handle; a test then creates a context from attribute records, calls
 * operations on it and destroys it. TearDown reads the plug-in's count of live contexts before
 * unloading, so a test has to destroy what it created and release extra plug-in references first.
 * Tokens come back as heap memory that the test frees.
 */
#include "grid/support/plugin/secctx.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "grid/support/plugin/secplugin.h"
#include "tests/plugins/zrtestsec.h"

namespace {

const std::string mainPlugin = std::string(ZOR_BINARY_DIR) + "/plugins/zrtestsec.so";

// The logons' getter: a heap copy of the text and its length.
int textGetter(int, void* data, void* r1, void* r2)
{
    if (r1 == nullptr || r2 == nullptr) {
        return 1;
    }
    *static_cast<char**>(r1) = nullptr;
    *static_cast<int*>(r2) = 0;
    // The results are already cleared here, so a caller that ignores the status sees null and
    // length 0.
    if (data == nullptr) {
        return 1;
    }
    *static_cast<char**>(r1) = strdup(static_cast<const char*>(data));
    *static_cast<int*>(r2) = static_cast<int>(strlen(static_cast<const char*>(data)));
    return 0;
}

std::string sha256Hex(const std::string& text)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    // Two hex digits and the terminator; the 32 digest bytes become 64 characters.
    char two[3];
    for (unsigned int i = 0; i < len; ++i) {
        snprintf(two, sizeof two, "%02x", md[i]);
        hex += two;
    }
    return hex;
}

// Takes a token handed out by the plug-in (freed here).
std::string take(void* data, int len)
{
    // Built from the length, so the token needs no terminating zero, and copied before the memory
    // is freed.
    std::string s(static_cast<const char*>(data), static_cast<size_t>(len));
    free(data);
    return s;
}

// The default plug-in loaded with `param` for one case.
class SecCtxTest : public ::testing::Test {
protected:
    void load(const char* param)
    {
        // A failed assertion leaves this helper but not the test; module then stays null, which
        // tells TearDown that there is nothing to unload.
        ASSERT_EQ(secPluginLoadDefault(mainPlugin.c_str(), param), 0);
        module = secPluginDefaultEntry_()->module;
    }
    void TearDown() override
    {
        if (module != nullptr) {
            // Asked before the unload, because the statistics function lives inside the library.
            EXPECT_EQ(stats().liveContexts, 0);
            EXPECT_EQ(secPluginUnloadDefault(), 0);
        }
        // -1 is the registry's "not set up" state, so a plug-in reference still held by the test
        // fails here.
        EXPECT_EQ(secPluginRegistryState_()->count, -1);
    }
    zrtestsecStats stats()
    {
        zrtestsecStats st{};
        // Looked up in the loaded module by name, so the numbers come from the same library image
        // that serves the contexts.
        auto fn = reinterpret_cast<int (*)(zrtestsecStats*)>(win::GetProcAddress(module, "zrtestsec_stats"));
        EXPECT_NE(fn, nullptr);
        if (fn != nullptr) {
            fn(&st);
        }
        return st;
    }
    char user[8] = "alice";
    char password[16] = "s3cret";
    char lifetime[8] = "600";
    // Keys 1, 3 and 4 carry the user, password and lifetime; the record with key 0 ends the list.
    secAttr attrs[4] = {{1, textGetter, user}, {3, textGetter, password}, {4, textGetter, lifetime}, {0, nullptr, nullptr}};
    win::HMODULE module = nullptr;
};

TEST_F(SecCtxTest, TwoRoundExchange)
{
    load("rounds=2");
    secCtx* ctx = nullptr;
    ASSERT_EQ(secCtxCreate(&ctx, attrs), 0);
    EXPECT_EQ(stats().liveContexts, 1);
    EXPECT_EQ(secCtxCheck(ctx), 10);  // nothing authenticated yet
    void* data = nullptr;
    int len = 0;
    ASSERT_EQ(secCtxNextToken(ctx, &data, &len), 0);
    // The proof hashes user, password and round number, so round 2 needs a different one from
    // round 1.
    EXPECT_EQ(take(data, len), "ZRSEC1 round=1 of=2 user=alice lifetime=600 proof=" + sha256Hex("zrsec1|alice|s3cret|1"));
    const std::string ok1 = "ZRSEC1 ok round=1";
    // Accepting a reply also hands out the next round's token, so secCtxNextToken is not called
    // between rounds.
    ASSERT_EQ(secCtxAcceptReply(ctx, ok1.data(), static_cast<int>(ok1.size()), &data, &len), 0);
    EXPECT_EQ(take(data, len), "ZRSEC1 round=2 of=2 user=alice lifetime=600 proof=" + sha256Hex("zrsec1|alice|s3cret|2"));
    const std::string ok2 = "ZRSEC1 ok round=2";
    // 9 means the exchange is finished and there is no token to take; data still holds the pointer
    // that take() freed, so it must not be freed again.
    EXPECT_EQ(secCtxAcceptReply(ctx, ok2.data(), static_cast<int>(ok2.size()), &data, &len), 9);
    EXPECT_EQ(secCtxNextToken(ctx, &data, &len), 9);
    EXPECT_EQ(secCtxCheck(ctx), 0);
    EXPECT_EQ(secCtxDestroy(&ctx), 0);
    EXPECT_EQ(ctx, nullptr);
}

TEST_F(SecCtxTest, FailingRoundsAndReplies)
{
    // "fail=2:10" makes round 2 fail with 10: the first token comes out normally, and the error
    // appears when the good reply to round 1 asks for the second.
    load("rounds=3;fail=2:10");
    secCtx* ctx = nullptr;
    ASSERT_EQ(secCtxCreate(&ctx, attrs), 0);
    void* data = nullptr;
    int len = 0;
    ASSERT_EQ(secCtxNextToken(ctx, &data, &len), 0);
    free(data);
    const std::string ok1 = "ZRSEC1 ok round=1";
    EXPECT_EQ(secCtxAcceptReply(ctx, ok1.data(), static_cast<int>(ok1.size()), &data, &len), 10);
    const std::string bad = "ZRSEC1 fail";
    // A refusal from the other side gives 11, distinct from the 10 of a round that failed locally.
    EXPECT_EQ(secCtxAcceptReply(ctx, bad.data(), static_cast<int>(bad.size()), &data, &len), 11);
    EXPECT_EQ(secCtxDestroy(&ctx), 0);
}

TEST_F(SecCtxTest, ExportAndImport)
{
    load(nullptr);
    secCtx* ctx = nullptr;
    ASSERT_EQ(secCtxCreate(&ctx, attrs), 0);
    char* cred = nullptr;
    int len = 0;
    ASSERT_EQ(secCtxExportToken(ctx, &cred, &len), 0);
    const std::string text(cred, static_cast<size_t>(len));
    // rfind with position 0 tests for a prefix: it finds the text at the start or not at all.
    EXPECT_EQ(text.rfind("ZRSEC1CRED user=alice expires=", 0), 0u) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    // The expiry changes from run to run, so it is cut out of the credential and put into the
    // expected hash. "expires=" has 8 characters, which puts exp on the first digit; the value
    // ends at the next space.
    const size_t exp = text.find("expires=") + 8;
    const std::string expires = text.substr(exp, text.find(' ', exp) - exp);
    EXPECT_EQ(text.substr(text.find("proof=") + 6), sha256Hex("zrsec1cred|alice|s3cret|" + expires));
    // The exported credential belongs to the caller and outlives its context; it is imported below
    // and freed at the end.
    EXPECT_EQ(secCtxDestroy(&ctx), 0);

    // A context without the password signs its tokens with the imported credential.
    secAttr userOnly[] = {{1, textGetter, user}, {0, nullptr, nullptr}};
    ASSERT_EQ(secCtxCreate(&ctx, userOnly), 0);
    EXPECT_EQ(secCtxImportToken(ctx, cred, len), 0);
    // The import alone authenticates the context: 0 without a single round, where a fresh context
    // gives 10.
    EXPECT_EQ(secCtxCheck(ctx), 0);
    void* data = nullptr;
    int tlen = 0;
    ASSERT_EQ(secCtxNextToken(ctx, &data, &tlen), 0);
    const std::string token = take(data, tlen);
    EXPECT_EQ(token.substr(token.find("proof=") + 6), text.substr(text.find("proof=") + 6));
    EXPECT_EQ(secCtxImportToken(ctx, "garbage", 7), 11);
    EXPECT_EQ(secCtxDestroy(&ctx), 0);
    // Freeing sets the caller's pointer to null, which makes the repeated call harmless; a null
    // address is accepted too.
    secFreeToken(&cred);
    EXPECT_EQ(cred, nullptr);
    secFreeToken(&cred);
    secFreeToken(nullptr);
}

TEST_F(SecCtxTest, ExpiredImportAndLastError)
{
    load("expired=1;lasterror=2");
    secCtx* ctx = nullptr;
    ASSERT_EQ(secCtxCreate(&ctx, attrs), 0);
    const std::string cred = "ZRSEC1CRED user=alice expires=99999999999 proof=00";
    EXPECT_EQ(secCtxImportToken(ctx, cred.c_str(), static_cast<int>(cred.size())), 18);
    // Starts at -1 so that the 2 from "lasterror=2" proves the call wrote it. The return value
    // reports whether the query worked, not the error itself.
    int status = -1;
    EXPECT_EQ(secCtxLastError(ctx, &status), 0);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(secCtxLastError(ctx, nullptr), 8);
    EXPECT_EQ(secCtxDestroy(&ctx), 0);
}

TEST_F(SecCtxTest, AttributeCopies)
{
    load(nullptr);
    const secAttr startsWithZero[] = {{0, textGetter, user}, {1, textGetter, user}};
    const secAttr* lists[] = {nullptr, startsWithZero, attrs};
    // Records expected before the terminator. A null list and one that starts with key 0 both give
    // an empty copy, even though a usable record follows the zero.
    const size_t counts[] = {0, 0, 3};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        secCtx* ctx = nullptr;
        ASSERT_EQ(secCtxCreate(&ctx, lists[i]), 0);
        ASSERT_NE(ctx->attributes, nullptr);
        EXPECT_NE(ctx->attributes, lists[i]);
        for (size_t k = 0; k < counts[i]; ++k) {
            EXPECT_EQ(ctx->attributes[k].key, attrs[k].key);
            // The copy shares the data pointers, so the texts behind them must stay alive as long
            // as a getter may be called.
            EXPECT_EQ(ctx->attributes[k].data, attrs[k].data);
        }
        EXPECT_EQ(ctx->attributes[counts[i]].key, 0);
        // The second list's zero record has a getter and data, yet the copy's terminator must be
        // blank: it is not taken over from the source.
        EXPECT_EQ(ctx->attributes[counts[i]].getter, nullptr);
        EXPECT_EQ(ctx->attributes[counts[i]].data, nullptr);
        EXPECT_EQ(ctx->privateWord != 0, true);  // the plug-in's state
        // Points into the registry entry instead of at a copy, so the plug-in has to stay loaded
        // while the context exists.
        EXPECT_EQ(ctx->ops, &secPluginDefaultEntry_()->ops);
        EXPECT_EQ(secCtxDestroy(&ctx), 0);
    }
}

TEST_F(SecCtxTest, FailingDestroyKeepsTheContext)
{
    // The first destroy of a context returns 5 and the next one succeeds, which both kinds go
    // through below.
    load("destroyfail=5");
    for (bool second : {false, true}) {
        SCOPED_TRACE(second);
        secCtx* ctx = nullptr;
        ASSERT_EQ(second ? secCtx2Create(&ctx, attrs) : secCtxCreate(&ctx, attrs), 0);
        secCtx* kept = ctx;
        EXPECT_EQ(second ? secCtx2Destroy(&ctx) : secCtxDestroy(&ctx), 5);
        // On failure the caller keeps its pointer; clearing it would leave the plug-in's live
        // context out of reach.
        EXPECT_EQ(ctx, kept);
        EXPECT_EQ(stats().liveContexts, 1);
        EXPECT_EQ(secCtxControl(ctx, 1), 0);  // still usable
        EXPECT_EQ(second ? secCtx2Destroy(&ctx) : secCtxDestroy(&ctx), 0);
        EXPECT_EQ(ctx, nullptr);
    }
    secCtx* none = nullptr;
    EXPECT_EQ(secCtxDestroy(&none), 8);
    EXPECT_EQ(secCtxDestroy(nullptr), 8);
    EXPECT_EQ(secCtx2Destroy(nullptr), 8);
}

TEST_F(SecCtxTest, ArgumentChecksAndOptionalSlots)
{
    load("omit=16;omit=22");
    secCtx* ctx = nullptr;
    ASSERT_EQ(secCtxCreate(&ctx, attrs), 0);
    void* p = nullptr;
    int n = 0;
    char* text = nullptr;
    int st = 0;
    struct Case {
        const char* what;
        int got;
        int want;
    };
    // The calls run in order while this table is built; the loop below just compares. Argument
    // checks come before the slot check: op12 with a null argument gives 8, with good ones 4. op23
    // gets nulls and still gives 4.
    const Case cases[] = {
        {"next token, null data address", secCtxNextToken(ctx, nullptr, &n), 8},
        {"next token, null context", secCtxNextToken(nullptr, &p, &n), 8},
        {"accept, null length address", secCtxAcceptReply(ctx, "x", 1, &p, nullptr), 8},
        {"op7, null third", secOp7(ctx, &p, &p, nullptr, &p), 8},
        {"op7", secOp7(ctx, nullptr, nullptr, &p, &p), 0},
        {"op8, null fourth", secOp8(ctx, &p, &p, &p, nullptr), 8},
        {"control 0", secCtxControl(ctx, 0), 8},
        {"control", secCtxControl(ctx, 3), 0},
        {"op11 0", secOp11(ctx, 0), 8},
        {"op12 null argument", secOp12(ctx, &p, nullptr, &p, &p), 8},
        {"op12 not provided", secOp12(ctx, &p, &p, &p, &p), 4},
        {"op13 not provided", secOp13(ctx, &p, &p, &p, &p), 4},
        {"op14 not provided", secOp14(ctx, &p, &p, &p, &p), 4},
        {"op15 null context", secOp15(nullptr, &p, &p, &p, &p), 8},
        {"export without slot 16", secCtxExportToken(ctx, &text, &n), 4},
        {"export, null length", secCtxExportToken(ctx, &text, nullptr), 8},
        {"import, null context", secCtxImportToken(nullptr, "x", 1), 8},
        {"op18 not provided", secOp18(ctx), 4},
        {"op20 not provided", secOp20(ctx), 4},
        {"op21 not provided", secOp21(ctx), 4},
        {"check, null context", secCtxCheck(nullptr), 8},
        {"last error without slot 22", secCtxLastError(ctx, &st), 4},
        {"op23 not provided", secOp23(ctx, nullptr, nullptr, nullptr, nullptr), 4},
        {"op24", secOp24(ctx, nullptr), 0},
        {"op24 null context", secOp24(nullptr, nullptr), 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got, c.want);
    }
    EXPECT_EQ(secCtxDestroy(&ctx), 0);
}

TEST_F(SecCtxTest, CreatorsByKindAndName)
{
    load(nullptr);
    char* handle = nullptr;
    // Shares the default plug-in's entry by its base name and adds a reference, which the unload
    // at the end gives back.
    ASSERT_EQ(secPluginLoad("zrtestsec.so", nullptr, &handle), 0);
    secCtx* ctx = nullptr;
    // With a null name the first two kinds give 1, but the third gives 21, the same as for a name
    // that is not registered.
    EXPECT_EQ(secCtxCreateNamed(&ctx, attrs, nullptr), 1);
    EXPECT_EQ(secCtx2CreateNamed(&ctx, attrs, nullptr), 1);
    EXPECT_EQ(secCtx3CreateNamed(&ctx, attrs, nullptr), 21);
    EXPECT_EQ(secCtxCreateNamed(&ctx, attrs, "other.so"), 21);
    EXPECT_EQ(secCtxCreate(nullptr, attrs), 8);
    EXPECT_EQ(secCtxCreateNamed(nullptr, attrs, "zrtestsec.so"), 8);
    // None of the refused calls above may have written to the caller's pointer.
    EXPECT_EQ(ctx, nullptr);

    ASSERT_EQ(secCtxCreateNamed(&ctx, attrs, "zrtestsec.so"), 0);
    EXPECT_EQ(secCtxDestroy(&ctx), 0);
    ASSERT_EQ(secCtx2CreateNamed(&ctx, attrs, "zrtestsec.so"), 0);
    EXPECT_EQ(secCtx2Destroy(&ctx), 0);
    // A third-kind context calls nothing of the plug-in.
    ASSERT_EQ(secCtx3CreateNamed(&ctx, attrs, "zrtestsec.so"), 0);
    // The plug-in has no state for this kind, so its count stays at 0 and the private word is
    // zero.
    EXPECT_EQ(stats().liveContexts, 0);
    EXPECT_EQ(ctx->privateWord, 0u);
    EXPECT_EQ(secCtxDestroy(&ctx), 0);
    ASSERT_EQ(secCtx3Create(&ctx, nullptr), 0);
    EXPECT_EQ(secCtxDestroy(&ctx), 0);
    EXPECT_EQ(secPluginUnload(&handle), 0);
}

TEST_F(SecCtxTest, ThirdKindNeedsSlot24)
{
    load("omit=24;omit=19;omit=17");
    secCtx* ctx = nullptr;
    // Creation checks that slot 24 is there, although it calls nothing: without it the third kind
    // is refused with 4 at once.
    EXPECT_EQ(secCtx3Create(&ctx, attrs), 4);
    EXPECT_EQ(ctx, nullptr);
    ASSERT_EQ(secCtxCreate(&ctx, attrs), 0);
    EXPECT_EQ(secCtxCheck(ctx), 4);
    // A missing slot is reported before the text is looked at: 4 here, not the 11 that a malformed
    // credential gives.
    EXPECT_EQ(secCtxImportToken(ctx, "x", 1), 4);
    EXPECT_EQ(secOp24(ctx, nullptr), 4);
    EXPECT_EQ(secCtxDestroy(&ctx), 0);
}

} // namespace
