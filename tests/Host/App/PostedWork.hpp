#pragma once
// The UI thread's queue for controller tests: work posted from any thread, run on the test's.
#include <chrono>
#include <deque>
#include <functional>

#include "Platform/Dispatch/ThreadAnnotations.hpp"
#include "support/Settle.hpp"

namespace lumetra::test {

class PostedWork {
public:
    void push(std::function<void()> work) {
        LockGuard guard(lock_);
        queue_.push_back(std::move(work));
    }
    void runAll() {
        for (;;) {
            std::function<void()> work;
            {
                LockGuard guard(lock_);
                if (queue_.empty()) return;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
        }
    }
    // Runs what arrives until `done`, for up to 20 s.
    bool runUntil(const std::function<bool()>& done) {
        return waitUntil([&] {
            runAll();
            return done();
        }, std::chrono::seconds(20));
    }

private:
    Mutex lock_;
    std::deque<std::function<void()>> queue_ LUMETRA_GUARDED_BY(lock_);
};

}  // namespace lumetra::test
