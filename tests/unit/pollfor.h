// Waiting for another thread's or process's effect: poll for the state with a
// deadline, never a fixed sleep; a call that may block, run with a limit.
#pragma once
#include <atomic>
#include <chrono>
#include <thread>

namespace testutil {

// Polls `done` every few milliseconds until it holds or `limit` has passed; what
// it gives last.
template <typename Pred>
bool pollFor(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(20000))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs `call` on a thread of its own and waits up to `limit` for it to end;
// when it has not, runs `unblock` (stops the peer that holds it), so that the
// thread can be joined. Whether the call ended within the limit; its time in
// seconds in *took.
template <typename Call, typename Unblock>
bool callWithin(Call call, std::chrono::milliseconds limit, Unblock unblock, double* took)
{
    std::atomic<bool> done{false};
    std::thread caller([&] {
        const auto t0 = std::chrono::steady_clock::now();
        call();
        *took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        done = true;
    });
    const bool ended = pollFor([&] { return done.load(); }, limit);
    if (!ended)
        unblock();
    caller.join();
    return ended;
}

}  // namespace testutil
