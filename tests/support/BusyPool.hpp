#pragma once
// Fills every thread of the blocking-work pool with an item that waits to be let go, and tells
// which threads those are: work queued meanwhile waits its turn and, once they are let go, runs
// on one of them.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <set>
#include <thread>

#include "Platform/Dispatch/BlockingWork.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra::test {

class BusyPool {
public:
    BusyPool() : state_(std::make_shared<State>()) {
        for (std::size_t i = 0; i < blocking::maxThreads; ++i) {
            blocking::run([state = state_] {
                UniqueLock lock(state->m);
                state->threads.insert(std::this_thread::get_id());
                state->changed.notify_all();
                state->changed.wait(lock, [&]() LUMETRA_NO_THREAD_SAFETY_ANALYSIS { return state->open; });
            });
        }
    }
    ~BusyPool() { release(); }
    BusyPool(const BusyPool&) = delete;
    BusyPool& operator=(const BusyPool&) = delete;

    // True once every thread of the pool holds one of the items.
    bool full(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        UniqueLock lock(state_->m);
        return state_->changed.wait_for(lock, limit, [&]() LUMETRA_NO_THREAD_SAFETY_ANALYSIS {
            return state_->threads.size() == blocking::maxThreads;
        });
    }
    void release() {
        {
            LockGuard lock(state_->m);
            state_->open = true;
        }
        state_->changed.notify_all();
    }
    bool isPoolThread(std::thread::id id) const {
        LockGuard lock(state_->m);
        return state_->threads.count(id) == 1;
    }

private:
    struct State {
        mutable Mutex m;
        std::condition_variable_any changed;
        std::set<std::thread::id> threads LUMETRA_GUARDED_BY(m);
        bool open LUMETRA_GUARDED_BY(m) = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace lumetra::test
