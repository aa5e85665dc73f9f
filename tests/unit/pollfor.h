// Waiting for another thread's or process's effect: poll for the state with a
// deadline, never a fixed sleep.
#pragma once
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

}  // namespace testutil
