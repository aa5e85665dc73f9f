// Test fixture of the path-node, record administration and other kernel
// requests: the fake kernel (tests/unit/grid/fakekernel.h) with the handler
// module tests/peers/puxkd_ops.py, a connection to it, the script table
// written per request opcode, and the requests it received read back from its
// log (opcode, body length, body bytes).
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "grid/api/kernel/puxconn.h"
#include "tests/unit/grid/fakekernel.h"
#include "tests/unit/testutil.h"

namespace opsfake {

using Bytes = std::vector<uint8_t>;

struct Request {
    int op = -1;
    int length = -1;
    Bytes body;
};

inline std::string hex(const Bytes& b)
{
    std::string out;
    char two[3];
    for (uint8_t c : b) {
        snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

class Kernel {
    testutil::TempDir tmp_{"kernelops."};
    std::string dir_;
    kdtest::FakeKernel fake_;
    puxHandle* h_ = nullptr;
    size_t seen_ = 0;  // requests logged before the last script()

public:
    Kernel() : dir_(tmp_.ok() ? tmp_.path() : "/tmp"), fake_(dir_)
    {
        testutil::setEnv("FAKEPUXKD_OPS_TABLE", (dir_ + "/ops.json").c_str());
        fake_.masters.resize(1);
        fake_.extra = R"("handlers": ["puxkd_ops"])";
        if (!fake_.start())
            return;
        fake_.writeConf();
        h_ = pux_openconf(nullptr);
    }
    ~Kernel()
    {
        // No logoff: these tests never log on.
        freeConnection(h_);
        fake_.stop();
    }
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    puxHandle* handle() const { return h_; }

    // The kernel's one row from now on: `op` answered with `replyOp`, `status`
    // and `body`; requests() starts again.
    void script(int op, int replyOp, int status, const Bytes& body)
    {
        testutil::writeFile(dir_ + "/ops.json", "{\"" + std::to_string(op) + "\": {\"reply\": " +
                                                    std::to_string(replyOp) + ", \"status\": " +
                                                    std::to_string(status) + ", \"body\": \"" + hex(body) + "\"}}");
        seen_ = fake_.requests().size();
    }

    // The requests the fake answered since the last script().
    std::vector<Request> requests() const
    {
        std::vector<Request> out;
        const auto lines = fake_.requests();
        for (size_t i = seen_; i < lines.size(); ++i) {
            Request r;
            r.op = std::atoi(kdtest::jsonField(lines[i], "op").c_str());
            r.length = std::atoi(kdtest::jsonField(lines[i], "length").c_str());
            const std::string body = kdtest::jsonField(lines[i], "body");
            for (size_t k = 0; k + 1 < body.size(); k += 2)
                r.body.push_back(static_cast<uint8_t>(std::stoi(body.substr(k, 2), nullptr, 16)));
            out.push_back(r);
        }
        return out;
    }
};

}  // namespace opsfake
