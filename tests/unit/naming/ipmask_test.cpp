/*
 * Checks how preferred-address masks and address families reorder look-up results, both in
 * addrinfo chains and in hostent records. Hand-built lists go through two mask forms, the raw text
 * and a parsed mask list, and the tests compare the order, the place of the canonical name and the
 * return code. A parsed list belongs to the test, which releases it with freePreferredIPMaskList_.
 * The family tests hand in the IPv4 and IPv6 probe results themselves, so the expected order does
 * not depend on the network of the machine.
 */
#include "naming/ipmask.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "naming/sockaddr.h"

namespace {

// An address list built by hand: "10.1.2.3", "fe80::1", or "unix" for a node of
// another family. The first node carries the canonical name when one is given.
class AddrList {
public:
    AddrList(const std::vector<std::string>& addrs, const char* canon = nullptr)
    {
        // Both vectors get their full size before an address is taken from them. Growing them
        // inside the loop could move the elements and leave earlier ai_addr and ai_next pointers
        // dangling.
        nodes_.resize(addrs.size());
        storage_.resize(addrs.size());
        for (size_t i = 0; i < addrs.size(); ++i) {
            addrinfo& n = nodes_[i];
            sockaddr_storage& ss = storage_[i];
            std::memset(&ss, 0, sizeof ss);
            n.ai_addr = reinterpret_cast<sockaddr*>(&ss);
            if (addrs[i] == "unix") {
                ss.ss_family = AF_UNIX;
                n.ai_family = AF_UNIX;
                n.ai_addrlen = sizeof ss;
            } else if (addrs[i].find(':') != std::string::npos) {
                auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
                s->sin6_family = AF_INET6;
                inet_pton(AF_INET6, addrs[i].c_str(), &s->sin6_addr);
                n.ai_family = AF_INET6;
                n.ai_addrlen = sizeof(sockaddr_in6);
            } else {
                auto* s = reinterpret_cast<sockaddr_in*>(&ss);
                s->sin_family = AF_INET;
                inet_pton(AF_INET, addrs[i].c_str(), &s->sin_addr);
                n.ai_family = AF_INET;
                n.ai_addrlen = sizeof(sockaddr_in);
            }
            n.ai_next = i + 1 < addrs.size() ? &nodes_[i + 1] : nullptr;
        }
        if (canon != nullptr && !nodes_.empty()) {
            // ai_canonname is a bare pointer, so canon_ holds the characters for as long as the
            // list lives. Nodes, addresses and name belong to this object and must not be passed
            // to a function that frees lists.
            canon_ = canon;
            nodes_[0].ai_canonname = canon_.data();
        }
        head = nodes_.empty() ? nullptr : &nodes_[0];
    }

    std::vector<std::string> order() const
    {
        std::vector<std::string> out;
        for (const addrinfo* n = head; n != nullptr; n = n->ai_next) {
            char buf[64];
            if (n->ai_family == AF_UNIX)
                out.push_back("unix");
            else
                out.push_back(sockaddr_ntop(n->ai_addr, buf, sizeof buf, 0));
        }
        return out;
    }

    // The canonical names of the nodes in list order ("" for none).
    std::vector<std::string> canonNames() const
    {
        std::vector<std::string> out;
        for (const addrinfo* n = head; n != nullptr; n = n->ai_next)
            out.push_back(n->ai_canonname != nullptr ? n->ai_canonname : "");
        return out;
    }

    // The sort functions receive the address of this pointer and can make it name another node
    // than nodes_[0], so order() and canonNames() start their walk here.
    addrinfo* head;

private:
    std::vector<addrinfo> nodes_;
    std::vector<sockaddr_storage> storage_;
    std::string canon_;
};

using Strings = std::vector<std::string>;

// One case with the addresses before and after sorting. The text form and the parsed form have a
// return code each, because the same input can give different ones: a single node that does not
// match yields 0 from the text form and 2 from the list form.
struct MaskRow {
    const char* mask;
    Strings addrs;
    Strings want;
    int textRc;
    int listRc;
};

TEST(MaskOrder, FirstMatchingNodeMovesToTheFrontWithTheCanonicalName) {
    const MaskRow rows[] = {
        {"10.1.0.0/16", {"192.168.1.5", "10.1.2.3", "10.1.2.4"}, {"10.1.2.3", "192.168.1.5", "10.1.2.4"}, 1, 1},
        {"0.0.0.0/0", {"192.168.1.5", "10.1.2.3"}, {"192.168.1.5", "10.1.2.3"}, 1, 1},
        {"10.1.2.4/32", {"10.1.2.3", "192.168.1.5", "10.1.2.4"}, {"10.1.2.4", "10.1.2.3", "192.168.1.5"}, 1, 1},
        {"10.1.2.5/32", {"10.1.2.3", "10.1.2.4"}, {"10.1.2.3", "10.1.2.4"}, 0, 0},
        // The first node in list order wins, not the first item.
        {"10.0.0.0/8 192.168.0.0/16", {"172.16.0.1", "192.168.1.5", "10.1.1.1"}, {"192.168.1.5", "172.16.0.1", "10.1.1.1"}, 1, 1},
        // Malformed items are skipped; an empty item ends the list.
        {"10.0.0.0/33 10.0.0.0/8", {"192.168.1.5", "10.1.1.1"}, {"10.1.1.1", "192.168.1.5"}, 1, 1},
        {"172.16.0.0/12  10.0.0.0/8", {"192.168.1.5", "10.1.1.1"}, {"192.168.1.5", "10.1.1.1"}, 0, 0},
        {"10.0.0.0/8", {"192.168.1.5"}, {"192.168.1.5"}, 0, 2},
        // IPv4 masks never match IPv6 nodes.
        {"0.0.0.0/0", {"fe80::1", "10.1.1.1"}, {"10.1.1.1", "fe80::1"}, 1, 1},
    };
    for (const auto& r : rows) {
        for (int form = 0; form < 2; ++form) {
            SCOPED_TRACE(std::string(r.mask) + (form == 0 ? " text" : " list"));
            // Sorting changes the chain, so each form starts from a list of its own.
            AddrList l(r.addrs, "host.a.com");
            int rc;
            if (form == 0) {
                rc = sortAddrinfoByMaskText_(&l.head, r.mask);
                EXPECT_EQ(rc, r.textRc);
            } else {
                preferredIPMaskList* masks = nullptr;
                ASSERT_EQ(parsePreferredIPMaskList_(r.mask, &masks), 0);
                rc = sortAddrinfoByMaskList_(&l.head, masks);
                freePreferredIPMaskList_(masks);
                EXPECT_EQ(rc, r.listRc);
            }
            EXPECT_EQ(l.order(), r.want);
            // Callers of getaddrinfo look for the canonical name on the first node. The name
            // therefore has to pass to the new head, and the node that had it must lose it.
            Strings names = l.canonNames();
            EXPECT_EQ(names[0], "host.a.com");
            for (size_t i = 1; i < names.size(); ++i)
                EXPECT_EQ(names[i], "");
        }
    }
}

TEST(MaskOrder, TextFormTakesIPv6Items) {
    AddrList l({"10.1.1.1", "2001:db8::1", "fe80::1"}, "host6");
    // The first ten bits of fe80::1 are 1111111010 and equal those of the mask, while 2001:db8::1
    // starts with 0010 and is passed over although it comes earlier.
    EXPECT_EQ(sortAddrinfoByMaskText_(&l.head, "fe80::/10"), 1);
    EXPECT_EQ(l.order(), (Strings{"fe80::1", "10.1.1.1", "2001:db8::1"}));
    EXPECT_EQ(l.canonNames(), (Strings{"host6", "", ""}));
}

TEST(MaskOrder, NoMask) {
    AddrList l({"10.1.1.1"});
    // The two forms answer a missing mask differently: 3 from the list form, 0 from the text form.
    EXPECT_EQ(sortAddrinfoByMaskList_(&l.head, nullptr), 3);
    EXPECT_EQ(sortAddrinfoByMaskText_(&l.head, nullptr), 0);
}

TEST(MaskCheck, RefusesMalformedItems) {
    struct Row { const char* text; int want; };
    const Row rows[] = {
        {nullptr, 0},
        {"", 0},
        {"10.1.0.0/16", 0},
        {"10.0.0.0/8 192.168.0.0/16", 0},
        {"0.0.0.0/0", 0},
        {"10.0.0.0/", 0},
        {"10.0.0.1/32", 0},
        {"10.0.0.0/33", -1},
        {"10.0.0.0", -1},
        {"10.0.0/8", -1},
        {"10.0.0.0/8x", -1},
        {"10.0.0.0/-8", -1},
        {"10.0.0.0/8  192.168.0.0/16", -1},
        {"10.0.0.0/8 ", -1},
        {" 10.0.0.0/8", -1},
        {"255.255.255.255/32", -1},
        {"a.b.c.d/8", -1},
        {"10.0.0.0/8 bad", -1},
        {"10.0.0.0/0000000000000000000000000000000000000008", -1},  // 47 characters
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text != nullptr ? r.text : "(null)");
        EXPECT_EQ(checkPreferredIPMask_(r.text), r.want);
    }
}

TEST(MaskList, ParsesWellFormedItemsUntilAnEmptyOne) {
    // The pointer starts with a non-null value that is never followed, so the null check below
    // proves that the parser stored null and did not just leave the variable alone.
    preferredIPMaskList* masks = reinterpret_cast<preferredIPMaskList*>(&masks);
    ASSERT_EQ(parsePreferredIPMaskList_(nullptr, &masks), 0);
    EXPECT_EQ(masks, nullptr);
    EXPECT_EQ(parsePreferredIPMaskList_("10.0.0.0/8", nullptr), -1);

    ASSERT_EQ(parsePreferredIPMaskList_("10.0.0.0/8 bad 192.168.0.0/16 10.0.0/8  172.16.0.0/12", &masks), 0);
    ASSERT_NE(masks, nullptr);
    ASSERT_EQ(masks->count, 3);  // 10.0.0/8 converts with inet_addr; the list ends at the double blank
    const auto* first = reinterpret_cast<const sockaddr_in*>(&masks->items[0].addr);
    EXPECT_EQ(first->sin_family, AF_INET);
    EXPECT_EQ(ntohl(first->sin_addr.s_addr), 0x0A000000u);
    EXPECT_EQ(masks->items[0].prefixLen, 8);
    EXPECT_EQ(masks->items[1].prefixLen, 16);
    EXPECT_EQ(freePreferredIPMaskList_(masks), 0);
    EXPECT_EQ(freePreferredIPMaskList_(nullptr), -1);
}

TEST(MaskPrefix, BitTests) {
    // Both addresses are compared on their leading bits only: at length 16 0x0A010203 and
    // 0x0A010000 share 0x0A01. Length 0 has to match everything and needs care in an
    // implementation, since shifting a 32-bit value by 32 is undefined in C++.
    EXPECT_EQ(matchIPv4Prefix_(0x0A010203, 0x0A010000, 16), 1);
    EXPECT_EQ(matchIPv4Prefix_(0x0A020203, 0x0A010000, 16), 0);
    EXPECT_EQ(matchIPv4Prefix_(0xC0A80105, 0x0A000000, 0), 1);
    EXPECT_EQ(matchIPv4Prefix_(0x0A010203, 0x0A010203, 32), 1);
    EXPECT_EQ(matchIPv4Prefix_(0x0A010202, 0x0A010203, 32), 0);
    EXPECT_EQ(matchIPv4Prefix_(0x0A010202, 0x0A010203, 31), 1);
    // The second bytes 0x80 (10000000) and 0xbf (10111111) agree in two bits and differ in the
    // third. With the common first byte that makes ten equal bits, so length 10 matches and 11
    // does not.
    uint8_t a[16] = {0xfe, 0x80}, p[16] = {0xfe, 0xbf, 1};
    EXPECT_EQ(matchIPv6Bits_(a, p, 10), 1);
    EXPECT_EQ(matchIPv6Bits_(a, p, 11), 0);
    EXPECT_EQ(matchIPv6Bits_(a, p, 0), 1);
}

struct FamilyRow {
    int ipv4, ipv6, preference;
    Strings want;
};

TEST(FamilyOrder, PreferredFamilyFirstWithTheCanonicalNameOnTheHead) {
    setIPv6Enabled_(1);
    // A and C are IPv6, B and D IPv4, then one node of another family.
    const Strings in = {"2001:db8::a", "10.0.0.2", "2001:db8::c", "10.0.0.4", "unix"};
    // When just one probe is 1, that family goes first whatever the preference says, and -1 counts
    // like 0 here. With equal probes the preference decides: 1 puts IPv6 first, 0 puts IPv4 first.
    // Inside a family the input order stays, and the node of another family remains last.
    const FamilyRow rows[] = {
        {1, 1, 0, {"10.0.0.2", "10.0.0.4", "2001:db8::a", "2001:db8::c", "unix"}},
        {1, 1, 1, {"2001:db8::a", "2001:db8::c", "10.0.0.2", "10.0.0.4", "unix"}},
        {0, 1, 0, {"2001:db8::a", "2001:db8::c", "10.0.0.2", "10.0.0.4", "unix"}},
        {1, 0, 1, {"10.0.0.2", "10.0.0.4", "2001:db8::a", "2001:db8::c", "unix"}},
        {1, -1, 1, {"10.0.0.2", "10.0.0.4", "2001:db8::a", "2001:db8::c", "unix"}},
        {0, 0, 1, {"2001:db8::a", "2001:db8::c", "10.0.0.2", "10.0.0.4", "unix"}},
        {0, 0, 0, {"10.0.0.2", "10.0.0.4", "2001:db8::a", "2001:db8::c", "unix"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("ipv4 " + std::to_string(r.ipv4) + " ipv6 " + std::to_string(r.ipv6) +
                     " preference " + std::to_string(r.preference));
        setIPProbesForTest_(r.ipv4, r.ipv6);
        AddrList l(in, "A.canon");
        sortAddrinfoByFamily_(&l.head, r.preference);
        EXPECT_EQ(l.order(), r.want);
        Strings names = l.canonNames();
        EXPECT_EQ(names[0], "A.canon");
        int named = 0;
        // Counting the names catches a copy left on the old head, which the check of names[0]
        // alone would miss.
        for (const auto& n : names)
            named += !n.empty();
        EXPECT_EQ(named, 1);
    }
}

// The record only borrows its data: h_addr_list points into ptrs, whose entries point into addrs.
// Neither vector may be resized or destroyed while the record is in use. The null pointer at the
// end closes the list, as readers of a hostent expect.
hostent makeHostent(std::vector<in_addr>& addrs, std::vector<char*>& ptrs)
{
    ptrs.clear();
    for (auto& a : addrs)
        ptrs.push_back(reinterpret_cast<char*>(&a));
    ptrs.push_back(nullptr);
    hostent h{};
    h.h_name = const_cast<char*>("node1");
    h.h_addrtype = AF_INET;
    h.h_length = 4;
    h.h_addr_list = ptrs.data();
    return h;
}

std::string firstAddr(const hostent& h)
{
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, h.h_addr_list[0], buf, sizeof buf);
}

TEST(HostentMask, SwapsTheMatchingAddressToTheFront) {
    std::vector<in_addr> addrs(3);
    inet_pton(AF_INET, "192.168.1.5", &addrs[0]);
    inet_pton(AF_INET, "10.1.2.3", &addrs[1]);
    inet_pton(AF_INET, "10.1.2.4", &addrs[2]);
    std::vector<char*> ptrs;
    hostent h = makeHostent(addrs, ptrs);
    EXPECT_EQ(sortHostentByMaskText_(&h, "10.1.0.0/16"), 1);
    EXPECT_EQ(firstAddr(h), "10.1.2.3");
    // These calls work on one record, each on the order left by the one before. A mask without a
    // match returns 0, and a null mask returns 3 in both forms.
    EXPECT_EQ(sortHostentByMaskText_(&h, "172.16.0.0/12"), 0);
    EXPECT_EQ(sortHostentByMaskText_(&h, nullptr), 3);

    preferredIPMaskList* masks = nullptr;
    ASSERT_EQ(parsePreferredIPMaskList_("192.168.0.0/16", &masks), 0);
    EXPECT_EQ(sortHostentByMaskList_(&h, masks), 1);
    EXPECT_EQ(firstAddr(h), "192.168.1.5");
    EXPECT_EQ(sortHostentByMaskList_(&h, nullptr), 3);

    std::vector<in_addr> one(1);
    inet_pton(AF_INET, "10.1.2.3", &one[0]);
    std::vector<char*> onePtrs;
    hostent single = makeHostent(one, onePtrs);
    // A record with a single address gives 2 in both forms, unlike a one-node addrinfo list, where
    // the text form gives 0.
    EXPECT_EQ(sortHostentByMaskList_(&single, masks), 2);
    EXPECT_EQ(sortHostentByMaskText_(&single, "192.168.0.0/16"), 2);
    freePreferredIPMaskList_(masks);
}

TEST(HostentCopy, CopiesIntoTheBufferAndRefusesShortOnes) {
    hostent record{};
    hostent* result = nullptr;
    int error = -1;
    std::vector<char> big(1024);
    ASSERT_EQ(gethostbynameCopy_("127.0.0.1", &record, big.data(), static_cast<int>(big.size()), &result, &error), 0);
    EXPECT_EQ(result, &record);
    EXPECT_EQ(error, 0);
    EXPECT_STREQ(record.h_name, "127.0.0.1");
    EXPECT_EQ(firstAddr(record), "127.0.0.1");
    EXPECT_EQ(record.h_addr_list[1], nullptr);
    // The name and the address have to lie inside the caller's buffer, because the caller has no
    // other block to release.
    ASSERT_GE(record.h_name, big.data());
    EXPECT_LT(record.h_addr_list[0], big.data() + big.size());

    // Every buffer too small for the copy is refused without writing past it
    // (each one is an exact-size heap block, so a stray byte shows).
    size_t needed = static_cast<size_t>(record.h_addr_list[0] + 4 - big.data());
    // The value of needed is measured in the large buffer, up to the end of the four address
    // bytes. The loop stops 9 bytes below it, so sizes near the exact fit are not tried.
    for (size_t size = 1; size < needed - 8; ++size) {
        SCOPED_TRACE(size);
        std::unique_ptr<char[]> small(new char[size]);
        // Both outputs get the values of a success first, so the checks below show that a refusal
        // overwrites them.
        result = &record;
        error = 0;
        EXPECT_EQ(gethostbynameCopy_("127.0.0.1", &record, small.get(), static_cast<int>(size), &result, &error), -1);
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(error, 11003);
    }

    EXPECT_EQ(gethostbynameCopy_(nullptr, &record, big.data(), 1024, &result, &error), -1);
    EXPECT_EQ(error, 11003);
    EXPECT_EQ(gethostbynameCopy_("127.0.0.1", nullptr, big.data(), 1024, &result, &error), -1);
    EXPECT_EQ(gethostbynameCopy_("127.0.0.1", &record, big.data(), 1024, nullptr, &error), -1);
}

TEST(GetaddrinfoMask, ReordersAndMapsFailures) {
    setIPv6Enabled_(0);
    addrinfo hints{};
    // AI_NUMERICHOST keeps getaddrinfo from asking a name server, so "node1.invalid" fails without
    // any network.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    ASSERT_EQ(getaddrinfoMask_("10.1.2.3", "80", &hints, &res, "10.0.0.0/8", 0), 0);
    ASSERT_NE(res, nullptr);
    char buf[64];
    EXPECT_STREQ(sockaddr_ntop(res->ai_addr, buf, sizeof buf, 1), "10.1.2.3:80");
    freeaddrinfoMask_(res);
    // A non-null start value shows that a failed call clears the result pointer.
    res = reinterpret_cast<addrinfo*>(&hints);
    EXPECT_EQ(getaddrinfoMask_("node1.invalid", nullptr, &hints, &res, nullptr, 0), 11001);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(getaddrinfoMaskList_("node1.invalid", nullptr, &hints, &res, nullptr, 0), 11001);
}

} // namespace
