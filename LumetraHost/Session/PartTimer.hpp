#pragma once
// The repeating timer of a session part: started once, stopped for good, both from any thread.
#include <functional>
#include <memory>

#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra {

class PartTimer {
public:
    ~PartTimer() { stop(); }

    // Does nothing once started or stopped.
    void start(SerialQueue& queue, Clock::Duration interval, Clock::Duration firstAfter, std::function<void()> tick) {
        LockGuard guard(lock_);
        if (stopped_ || timer_) return;
        timer_ = queue.repeating(interval, std::move(tick), firstAfter);
    }
    void stop() {
        std::unique_ptr<RepeatingTimer> timer;  // cancelled outside the lock
        LockGuard guard(lock_);
        stopped_ = true;
        timer = std::move(timer_);
    }
    bool stopped() const {
        LockGuard guard(lock_);
        return stopped_;
    }

private:
    mutable Mutex lock_;
    std::unique_ptr<RepeatingTimer> timer_ LUMETRA_GUARDED_BY(lock_);
    bool stopped_ LUMETRA_GUARDED_BY(lock_) = false;
};

}  // namespace lumetra
