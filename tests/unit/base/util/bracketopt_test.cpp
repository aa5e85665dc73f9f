/*
 * Tests two small parsers: one picks a key's value out of text such as NAME[KEY=value,...], the
 * other works out which authentication mode and name apply to a peer host. Both return 0 or -1,
 * and output buffers are preloaded with junk so that the tests can tell what a call really wrote.
 * Malformed text is refused even when the part asked for could be read.
 */
#include "base/util/bracketopt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The closing nullptr ends the key list, since bracketOptKeys carries no count.
const char* const sslKeys[] = {"CERT", "KEY", "CA", nullptr};
const bracketOptKeys sslAllowed = {"SSL", sslKeys};

TEST(GetBracketOption, KeysValuesAndBadTexts) {
    // A null want means the buffer is not checked. A key that is absent from well-formed text is
    // no error: it gives 0 and an empty value, as does a null text. With an allowed set, one
    // unknown key fails the whole text, even if the wanted key is fine.
    struct { const char* text; const bracketOptKeys* allowed; const char* key; int rc; const char* want; } cases[] = {
        {"SSL[CERT=a.crt,KEY=b.key]", nullptr, "KEY", 0, "b.key"},
        {"SSL[CERT=a.crt,KEY=b.key]", nullptr, "CERT", 0, "a.crt"},
        {"SSL[CERT=a.crt,KEY=b.key]", nullptr, "CA", 0, ""},
        {"ssl[CERT=a.crt,KEY=b.key]", &sslAllowed, "KEY", 0, "b.key"},
        {"SSL(CERT=a.crt)", &sslAllowed, "CERT", -1, nullptr},
        {"SSL", &sslAllowed, "CERT", -1, nullptr},
        {"SSL[BAD=1,KEY=k]", &sslAllowed, "KEY", -1, nullptr},
        {"SSL[CERT=a.crt", nullptr, "CERT", -1, nullptr},
        {"SSL[CERT=a.crt", nullptr, "CA", -1, nullptr},
        {"SSL[=x]", nullptr, "CA", -1, nullptr},
        {"SSL[CERT]", nullptr, "CERT", -1, nullptr},
        {nullptr, nullptr, "KEY", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text != nullptr ? c.text : "(null)") + " " + c.key);
        char buf[32];
        // The old content proves that an absent key empties the buffer rather than leaving it
        // alone.
        std::strcpy(buf, "old");
        EXPECT_EQ(getBracketOption_(c.text, c.allowed, c.key, buf, sizeof buf), c.rc);
        if (c.want != nullptr) {
            EXPECT_STREQ(buf, c.want);
        }
    }
}

TEST(GetBracketOption, ValueMustFitAndArgumentsChecked) {
    char buf[6];
    // Five characters and the null exactly fill the 6 bytes; the six-character value below would
    // need 7.
    EXPECT_EQ(getBracketOption_("X[K=12345]", nullptr, "K", buf, 6), 0);
    EXPECT_STREQ(buf, "12345");
    EXPECT_EQ(getBracketOption_("X[K=123456]", nullptr, "K", buf, 6), -1);
    EXPECT_EQ(getBracketOption_("X[K=1]", nullptr, "K", nullptr, 6), -1);
    EXPECT_EQ(getBracketOption_("X[K=1]", nullptr, "K", buf, 0), -1);
    // Checking a text against the allowed keys only.
    EXPECT_EQ(getBracketOption_("SSL[CA=x]", &sslAllowed, nullptr, nullptr, 0), 0);
    // With a null key no buffer is needed, and the result only tells whether the text is
    // acceptable.
    EXPECT_EQ(getBracketOption_("SSL[XX=x]", &sslAllowed, nullptr, nullptr, 0), -1);
}

TEST(ParseServerAuth, ModesAndNames) {
    // Mode 0 is "none", 1 is "Host" and 2 means a name was chosen. A peer's own entry wins over
    // the leading {default}: hostA gets nameA, while hostB, having no entry, gets dflt.
    struct { const char* setting; const char* peer; int rc; int mode; const char* name; } cases[] = {
        {"{dflt}hostA{nameA}", "hostA", 0, 2, "nameA"},
        {"{dflt}hostA{nameA}", "hostB", 0, 2, "dflt"},
        {"{dflt}hostA{nameA}hostB{nameB}", "hostB", 0, 2, "nameB"},
        {"none", "hostA", 0, 0, ""},
        {"Host", "hostA", 0, 1, ""},
        {"hostA{nameA}", "hostB", -1, -9, ""},      // no default and no match
        {"hostA{}", "hostA", -1, -9, ""},
        {"{dflt", "hostA", -1, -9, ""},
        {"{dflt}{x}", "hostA", -1, -9, ""},          // empty key
        {"{dflt}hostA{nameA", "hostB", -1, -9, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " " + c.peer);
        serverAuth r;
        // The value -9 is no real mode, so the failing rows show that mode stays untouched while
        // name is emptied.
        r.mode = -9;
        std::strcpy(r.name, "junk");
        EXPECT_EQ(parseServerAuth_(c.setting, c.peer, &r), c.rc);
        EXPECT_EQ(r.mode, c.mode);
        EXPECT_STREQ(r.name, c.name);
    }
    EXPECT_EQ(parseServerAuth_(nullptr, "h", nullptr), -1);
    // The result pointer may be null, which leaves a pure syntax check; the trailing text without
    // braces below still fails it.
    EXPECT_EQ(parseServerAuth_("{d}a{b}", "x", nullptr), 0);
    EXPECT_EQ(parseServerAuth_("{d}a{b}tail", "x", nullptr), -1);

    // 1023 characters is the longest name accepted, filling 1024 bytes with its null; one more is
    // refused rather than cut.
    std::string longName = "{" + std::string(1024, 'n') + "}";
    serverAuth r;
    EXPECT_EQ(parseServerAuth_(longName.c_str(), "x", &r), -1);
    longName = "{" + std::string(1023, 'n') + "}";
    EXPECT_EQ(parseServerAuth_(longName.c_str(), "x", &r), 0);
    EXPECT_EQ(std::strlen(r.name), 1023u);
}

} // namespace
