/*
 * Checks matching, validation, expansion and family tests of address range lists against tables of
 * literal inputs. Most cases compare a returned number or text directly; the validation table also
 * needs a log file, because the reason for a refusal appears only there. Its fixture opens the log
 * in a fresh directory, and the test reads back just what each call appended. Matching and
 * validation answer different questions: an empty list is valid yet matches nothing, while a null
 * list is valid and matches everything.
 */
#include "naming/addrrange.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/log/syslog.h"
#include "tests/unit/testutil.h"

namespace {

// The answer is compared by equality, so a match has to return exactly 1, not just a non-zero
// value.
struct MatchCase {
    const char* list;
    const char* addr;
    int want;
};

TEST(AddrRange, MatchTable)
{
    // Mapped and plain IPv4 forms match each other in both directions. The huge numbers are picked
    // for 32-bit wrapping: 4294967306 is 2^32 + 10 and would turn into 10, and 4294967297 would
    // turn into 1, so a wrapping parser would report a match.
    const MatchCase cases[] = {
        {"10.1.*.1-100", "10.1.7.50", 1},
        {"10.1.*.1-100", "10.1.7.101", 0},
        {"10.1.*.1-100", "10.2.7.50", 0},
        {"10.1.*.1-100", "10.1.7.1", 1},
        {"10.1.*.1-100", "10.1.7.100", 1},
        {"10.1", "10.1.200.3", 1},
        {"10.1", "10.10.200.3", 0},
        {"*", "192.168.0.1", 1},
        {"*", "fe80::1", 1},
        {"*", "::", 1},
        {"fe80::1-ff", "fe80::10", 1},
        {"fe80::1-ff", "fe80:0:0:0:0:0:0:1", 1},
        {"fe80::1-ff", "fe80::100", 0},
        {"fe80::1-ff", "FE80::ff", 1},
        {"::ffff:10.1.*.*", "::ffff:10.1.2.3", 1},
        {"::ffff:10.1.*.*", "10.1.2.3", 1},
        {"::FFFF:10.1.*.*", "::ffff:10.2.2.3", 0},
        {"10.1.*.*", "::FFFF:10.1.9.9", 1},
        // IPv6 patterns never match IPv4 addresses and the other way round.
        {"fe80::* 2001::*", "10.1.2.3", 0},
        {"10.*", "fe80::1", 0},
        // A later pattern matches when an earlier one does not.
        {"10.2.*.* 10.1.*.*", "10.1.2.3", 1},
        // Bounds open on one side: '*' or nothing.
        {"10.*-5", "10.4.0.0", 1},
        {"10.*-5", "10.6.0.0", 0},
        {"10.200-*", "10.255.0.0", 1},
        {"10.200-", "10.255.0.0", 1},
        {"10.-5", "10.3.0.0", 1},
        // A plain field that is only valid as hexadecimal names IPv6 addresses.
        {"fe80", "fe80::1", 1},
        {"ff", "10.1.2.3", 0},
        {"10-20", "15.1.2.3", 1},
        // An empty field reads as 0.
        {"10..2", "10.0.2.3", 1},
        {"10..2", "10.1.2.3", 0},
        // Numbers beyond the int range never match, nor wrap to a small value.
        {"4294967306.1.1.1", "10.1.1.1", 0},
        {"10.1.1.0-4294967296", "10.1.1.5", 0},
        {"10.1.1.1", "10.1.1.4294967297", 0},
        {"0-99999999999999999999", "5.1.1.1", 0},
        // Malformed patterns and addresses match nothing.
        {"1::2::3", "1:0:0:0:0:0:2:3", 0},
        {"*x.1.1.1", "1.1.1.1", 0},
        {"10.1.1.1", "host.example", 0},
        {"10.1.1.1", "1::2::3", 0},
        {"10.1.1.1", "abc", 0},
    };
    for (const auto& c : cases) {
        // Every row fails on the same source line, so the trace names the list and address.
        SCOPED_TRACE(std::string(c.list) + " / " + c.addr);
        EXPECT_EQ(matchAddrRange_(c.list, c.addr), c.want);
    }
}

// A null list acts as no restriction, even for a null address, but a list that is present and
// blank matches nothing. The pattern * still needs an address and refuses both an empty and a null
// one.
TEST(AddrRange, NullAndEmptyLists)
{
    EXPECT_EQ(matchAddrRange_(nullptr, "10.1.1.1"), 1);
    EXPECT_EQ(matchAddrRange_(nullptr, nullptr), 1);
    EXPECT_EQ(matchAddrRange_("", "10.1.1.1"), 0);
    EXPECT_EQ(matchAddrRange_(" \t ", "10.1.1.1"), 0);
    EXPECT_EQ(matchAddrRange_("*", ""), 0);
    EXPECT_EQ(matchAddrRange_("*", nullptr), 0);
    EXPECT_EQ(validateAddrRange(nullptr), 1);
    EXPECT_EQ(validateAddrRange(""), 1);
}

// The log lines of the level-3 reports, through a log file in a fresh directory.
class AddrRangeLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X in place, hence a modifiable string whose changed text
        // becomes dir.
        std::string tmpl = testutil::startTmpDir + "/addrrange.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        // Static because the hooks are passed by address and are used after SetUp has returned.
        static logHooks hooks{};
        // A fixed host name keeps the log file's name predictable; logText() relies on this "h".
        hooks.myHostName = [] { return "h"; };
        setLogHooks_(&hooks);
        ASSERT_EQ(zr_openlog("addrrange", dir.c_str(), 0, nullptr), 0);
    }
    void TearDown() override
    {
        setLogHooks_(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        (void)std::system(cmd.c_str());
    }
    // Rereads the whole file on each call. A file that cannot be opened gives an empty text rather
    // than a failure.
    std::string logText() const
    {
        std::ifstream in(dir + "/addrrange.log.h.txt");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir;
};

struct ValidCase {
    const char* list;
    int want;
    const char* message;  // expected log text, or null for none
};

TEST_F(AddrRangeLog, ValidationTableWithItsMessages)
{
    // Eight groups after a leading :: are accepted, while eight groups around an inner :: are too
    // many. In a list of several patterns the message quotes only the bad one, as with zz.
    const ValidCase cases[] = {
        {"10.1.*.1-100 fe80::1-ff ::ffff:10.1.*.* * 10-20", 1, nullptr},
        {"::", 1, nullptr},
        {"1:2:3:4:5:6:7:8", 1, nullptr},
        {"::2:3:4:5:6:7:8:9", 1, nullptr},
        {"300.1.1.1", 0, "validateAddrRange: invalid address range <300.1.1.1>"},
        {"10.1.1.1.1", 0, "validateAddrRange: too many fields in address range <10.1.1.1.1>"},
        {"1:2:3:4:5:6:7:8:9", 0, "validateAddrRange: too many fields in address range <1:2:3:4:5:6:7:8:9>"},
        {"1::3:4:5:6:7:8:9", 0, "validateAddrRange: too many fields in address range <1::3:4:5:6:7:8:9>"},
        {"10-5.1.1.1", 0, "validateAddrRange: invalid address range <10-5.1.1.1>"},
        {"*x.1.1.1", 0, "validateAddrRange: invalid address range <*x.1.1.1>"},
        {"fe80::1g", 0, "validateAddrRange: invalid address range <fe80::1g>"},
        {"fe80::10000", 0, "validateAddrRange: invalid address range <fe80::10000>"},
        {"4294967306.1.1.1", 0, "validateAddrRange: invalid address range <4294967306.1.1.1>"},
        {"10.1.1.1 zz", 0, "validateAddrRange: invalid address range <zz>"},
        {"1::2::3", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        // The log grows over all the rows, so its size before the call marks where this row's own
        // text begins.
        size_t before = logText().size();
        EXPECT_EQ(validateAddrRange(c.list), c.want);
        std::string added = logText().substr(before);
        // A null message demands an unchanged log even for a refusal: 1::2::3 is turned down
        // silently.
        if (c.message == nullptr) {
            EXPECT_EQ(added, "");
        } else {
            EXPECT_NE(added.find(" 3 "), std::string::npos) << added;
            EXPECT_NE(added.find(c.message), std::string::npos) << added;
        }
    }
}

TEST(AddrRange, FieldChecks)
{
    // Kind 1 reads decimal up to 255 and kind 2 hexadecimal up to ffff, where 10000 is already one
    // too many. Kind 3 refuses even a plain 5.
    struct FieldCase { const char* field; int kind; int want; };
    const FieldCase cases[] = {
        {"255", 1, 1}, {"256", 1, 0}, {"ff", 1, 0}, {"ffff", 2, 1}, {"10000", 2, 0},
        {"*", 1, 1}, {"*-*", 2, 1}, {"*-7", 1, 1}, {"7-*", 1, 1}, {"9-7", 1, 0},
        {"7-7", 1, 1}, {"", 1, 1}, {"**", 1, 0}, {"1-2-3", 1, 0}, {"5", 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " kind " + std::to_string(c.kind));
        EXPECT_EQ(validateAddrField_(c.field, c.kind), c.want);
    }
    // The same texts match as hexadecimal (kind 2) and fail as decimal (kind 1).
    EXPECT_EQ(compareAddrValues("a-f", "c", 2), 1);
    EXPECT_EQ(compareAddrValues("a-f", "c", 1), 0);
    // Even * stops at 2147483647, the largest 32-bit int; one more no longer counts as a value.
    EXPECT_EQ(compareAddrValues("*", "2147483647", 1), 1);
    EXPECT_EQ(compareAddrValues("*", "2147483648", 1), 0);
    EXPECT_EQ(compareAddrValues("5", "5", 0), 0);
}

// The :: is filled up to eight groups: 1:2::7:8 has four, so four zeros go in. Text without ::
// comes back unchanged, even when it is as short as 1:2:3.
TEST(AddrRange, Expansion)
{
    EXPECT_STREQ(expandIPv6Pattern_("fe80::1"), "fe80:0:0:0:0:0:0:1");
    EXPECT_STREQ(expandIPv6Pattern_("::"), "0:0:0:0:0:0:0:0");
    EXPECT_STREQ(expandIPv6Pattern_("::1"), "0:0:0:0:0:0:0:1");
    EXPECT_STREQ(expandIPv6Pattern_("fe80::"), "fe80:0:0:0:0:0:0:0");
    EXPECT_STREQ(expandIPv6Pattern_("1:2::7:8"), "1:2:0:0:0:0:7:8");
    EXPECT_STREQ(expandIPv6Pattern_("1:2:3"), "1:2:3");
    // The buffer is bounded, whatever the text.
    std::string longText(5000, '1');
    // The ::1 makes the long text one that needs expanding, so the bound is tested on that path
    // too.
    longText += "::1";
    EXPECT_LT(std::string(expandIPv6Pattern_(longText.c_str())).size(), size_t(addrRangeTextMax + 32));
}

// A mapped pattern counts as IPv4 only, and * counts for both families. A null list has neither
// family although matchAddrRange_ lets it match, so one answer cannot stand in for the other.
TEST(AddrRange, Families)
{
    struct FamilyCase { const char* list; int v4; int v6; };
    const FamilyCase cases[] = {
        {"10.1.*.*", 1, 0},
        {"fe80::* 2001::1", 0, 1},
        {"::ffff:10.*.*.*", 1, 0},
        {"*", 1, 1},
        {"fe80::1 10.1", 1, 1},
        {"", 0, 0},
        {nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list != nullptr ? c.list : "(null)");
        EXPECT_EQ(addrRangeHasFamily_(c.list, AF_INET), c.v4);
        EXPECT_EQ(addrRangeHasFamily_(c.list, AF_INET6), c.v6);
        EXPECT_EQ(addrRangeHasFamily_(c.list, AF_UNIX), 0);
    }
}

TEST(AddrRange, KindsAndCopy)
{
    // Must be a writable array: the check lower-cases the prefix in place, as the next comparison
    // shows.
    char mapped[] = "::FFFF:10.1.1.1";
    EXPECT_EQ(isMappedIPv4Pattern_(mapped), 1);
    EXPECT_STREQ(mapped, "::ffff:10.1.1.1");
    EXPECT_EQ(isIPv4Pattern_("::FFFF:10.1.1.1"), 0);
    EXPECT_EQ(isIPv4Pattern_("10.1"), 1);
    EXPECT_EQ(isIPv6Pattern_("fe80::1"), 1);
    EXPECT_EQ(isIPv6Pattern_("*"), 0);
    char buf[4];
    // Four bytes hold three characters and the terminating null.
    EXPECT_STREQ(copyTruncated_(buf, "abcdef", sizeof buf), "abc");
}

} // namespace
