// QEV control-request bodies: the lock request's wire order and name bounds,
// and the live-configuration list and change, encoded byte for byte, decoded
// back, refused when cut short at any point, and refused before allocating when
// a count exceeds what the stream holds.
#include "comm/wire/qev_control.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/unit/comm/qevwire.h"

TEST(QevControlCodecs, LockRequestWireOrder)
{
    lockReq req{};
    req.uid = 1001;
    req.op = 1;
    req.duration = 3600;
    std::snprintf(req.userName, sizeof req.userName, "%s", "alice");
    const auto bytes = qevtest::encode([&](XDR* x) { return xdr_lockReq(x, &req, nullptr); });
    const auto want = qevtest::Wire().i(1).w(3600).i(1001).s("alice").b;
    EXPECT_EQ(bytes, want);

    // A 40-character name does not fit the field.
    std::memset(req.userName, 'x', sizeof req.userName);
    EXPECT_FALSE(qevtest::encodes([&](XDR* x) { return xdr_lockReq(x, &req, nullptr); }));
    // A peer's 40-byte name is refused on decode.
    const auto longName = qevtest::Wire().i(1).w(5).i(7).s(std::string(40, 'y')).b;
    qevtest::Decoder d(longName);
    lockReq out{};
    EXPECT_FALSE(xdr_lockReq(&d.xdrs, &out, nullptr));
}

TEST(QevControlCodecs, LiveConfigurationRecords)
{
    char t1[] = "ZOR_A=1";
    char t2[] = "ZOR_B=2";
    char* texts[] = {t1, t2};
    liveConfList list{2, 7, texts};
    const auto bytes = qevtest::encode([&](XDR* x) { return xdr_liveConfList(x, &list, nullptr); });
    EXPECT_EQ(bytes, qevtest::Wire().i(2).i(7).s("ZOR_A=1").s("ZOR_B=2").b);
    qevtest::everyPrefixFails(bytes, [](XDR* x) {
        liveConfList back{};
        if (!xdr_liveConfList(x, &back, nullptr)) {
            return false;
        }
        const bool same = back.count == 2 && back.second == 7 && std::strcmp(back.texts[1], "ZOR_B=2") == 0;
        x->x_op = XDR_FREE;
        xdr_liveConfList(x, &back, nullptr);
        return same;
    });
    // A count larger than the stream holds is refused before allocating.
    qevtest::Decoder big(qevtest::Wire().i(0x7fffffff).i(1).b);
    liveConfList back{};
    EXPECT_FALSE(xdr_liveConfList(&big.xdrs, &back, nullptr));
    EXPECT_EQ(back.texts, nullptr);

    char n1[] = "K";
    char v1[] = "V";
    char* names[] = {n1};
    char* values[] = {v1};
    char text[] = "why";
    liveConf conf{3, 4, text, 1, names, values};
    const auto cbytes = qevtest::encode([&](XDR* x) { return xdr_liveConf(x, &conf, nullptr); });
    EXPECT_EQ(cbytes, qevtest::Wire().i(3).i(4).s("why").i(1).s("K").s("V").b);
    qevtest::everyPrefixFails(cbytes, [](XDR* x) {
        liveConf got{};
        if (!xdr_liveConf(x, &got, nullptr)) {
            return false;
        }
        const bool same = got.count == 1 && std::strcmp(got.values[0], "V") == 0;
        freeupZorLiveConf(&got);
        return same;
    });
}
