#pragma once
// Work that blocks (a name look-up, a child process, a tool run, a signal pipe) runs here, off
// every serial queue, on one bounded pool of its own; its result hops back to the caller's queue.
// At most maxThreads items run at once, the rest wait their turn in order. The pool lives for the
// process: its threads are never joined, so an item still blocked at exit holds nothing up.
#include <cstddef>
#include <functional>
#include <memory>

#include "Platform/Dispatch/SerialQueue.hpp"

namespace lumetra::blocking {

inline constexpr std::size_t maxThreads = 16;

// Runs `work` on the pool.
void run(std::function<void()> work);

// Runs `work` on the pool and hands its result to `done` on `queue`; nothing when the queue is
// gone by then.
template <class R>
void runThenHop(std::function<R()> work, const std::shared_ptr<SerialQueue>& queue, std::function<void(R)> done) {
    std::weak_ptr<SerialQueue> weakQueue = queue;
    run([work = std::move(work), weakQueue, done = std::move(done)]() mutable {
        auto result = std::make_shared<R>(work());
        if (auto q = weakQueue.lock()) q->async([result, done = std::move(done)] { done(std::move(*result)); });
    });
}

}  // namespace lumetra::blocking
