#pragma once
// What both usage pollers share: the refresh gate (at most one fetch at a time, starts at
// least `interval` apart) and a blocking fetch on the blocking-work pool whose result is applied
// on the caller's queue, unless the poller is gone by then.
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "Platform/Dispatch/BlockingWork.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"

namespace lumetra {

struct UsagePollGate {
    std::chrono::duration<double> interval;
    std::optional<Clock::TimePoint> lastAttempt;
    bool inFlight = false;

    // True when a fetch starts now; it then counts as in flight until finish().
    bool begin(Clock::TimePoint now) {
        if (inFlight) return false;
        if (lastAttempt && now - *lastAttempt < interval) return false;
        lastAttempt = now;
        inFlight = true;
        return true;
    }
    void finish() { inFlight = false; }
};

// Runs `fetch()` off the queue, then `apply(result)` on `queue` while `alive` still exists.
template <class Fetch, class Apply>
void fetchInBackground(const std::shared_ptr<SerialQueue>& queue, std::weak_ptr<void> alive, Fetch fetch, Apply apply) {
    std::weak_ptr<SerialQueue> weakQueue = queue;
    blocking::run([weakQueue, alive = std::move(alive), fetch = std::move(fetch), apply = std::move(apply)]() mutable {
        auto result = std::make_shared<decltype(fetch())>(fetch());
        if (auto q = weakQueue.lock()) {
            q->async([alive, result, apply = std::move(apply)]() mutable {
                if (alive.lock()) apply(std::move(*result));
            });
        }
    });
}

}  // namespace lumetra
