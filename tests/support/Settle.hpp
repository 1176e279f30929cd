#pragma once
// Waiting in tests: for queued work and the hops it makes to run out, or for a condition.
#include <chrono>
#include <functional>
#include <initializer_list>
#include <thread>

#include "Platform/Dispatch/SerialQueue.hpp"

namespace lumetra::test {

// Lets work queued on `queues` run, `rounds` times over, so a hop from one queue to another (or
// to the main queue that `between` drains) and back is done too. `pause` gives threads outside
// the queues (a fake connection's reader) a moment between rounds.
inline void settle(std::initializer_list<SerialQueue*> queues, int rounds, const std::function<void()>& between = {},
                   std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    for (int i = 0; i < rounds; ++i) {
        for (SerialQueue* q : queues)
            if (q) q->sync([] {});
        if (between) between();
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
}

// Polls `done` until it holds or `limit` passes; whether it held.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace lumetra::test
