// Test fixture of the kernel request operations: the fake kernel with one
// master and the request handlers (tests/peers/puxkd_requests.py), a
// connection opened to it, and the events the core queued on it.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "grid/api/kernel/puxcall.h"
#include "grid/api/kernel/puxconn.h"
#include "grid/api/kernel/puxevent.h"
#include "grid/support/core/link.h"
#include "tests/unit/grid/fakekernel.h"
#include "tests/unit/testutil.h"

namespace reqtest {

// One fake kernel and a connection to it.
class Kernel {
public:
    Kernel() : fake(dir.path()) { fake.masters.resize(1); }
    ~Kernel() { close(); }

    // Starts the fake with `extra` script members and `replies` steps, and opens.
    ::testing::AssertionResult open(const std::string& extra = "", const std::string& replies = "{}")
    {
        fake.extra = extra;
        fake.replies = replies;
        if (!dir.ok() || !fake.start())
            return ::testing::AssertionFailure() << "the fake kernel did not start";
        fake.writeConf();
        h = pux_openconf(nullptr);
        if (h == nullptr)
            return ::testing::AssertionFailure() << "pux_openconf failed, pux_errno " << pux_errno;
        return ::testing::AssertionSuccess();
    }
    void close()
    {
        if (h != nullptr)
            pux_close(h);
        h = nullptr;
        fake.stop();
    }
    // The types of the events queued on the connection, in order (they are freed).
    std::vector<int> takeEvents()
    {
        std::vector<int> types;
        while (void* p = linkPop(h->events)) {
            auto* ev = static_cast<puxEvent*>(p);
            types.push_back(ev->type);
            freeEvent(ev);
        }
        return types;
    }

    testutil::TempDir dir{"kreq"};
    kdtest::FakeKernel fake;
    puxHandle* h = nullptr;
};

}  // namespace reqtest
