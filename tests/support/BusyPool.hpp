#pragma once
// Fills every thread of the blocking-work pool with an item that waits to be let go, and tells
// which threads those are: work queued meanwhile waits its turn and, once they are let go, runs
// on one of them.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "Platform/Dispatch/BlockingWork.hpp"

namespace lumetra::test {

class BusyPool {
public:
    BusyPool() : state_(std::make_shared<State>()) {
        for (std::size_t i = 0; i < blocking::maxThreads; ++i) {
            blocking::run([state = state_] {
                std::unique_lock lock(state->m);
                state->threads.insert(std::this_thread::get_id());
                state->changed.notify_all();
                state->changed.wait(lock, [&] { return state->open; });
            });
        }
    }
    ~BusyPool() { release(); }
    BusyPool(const BusyPool&) = delete;
    BusyPool& operator=(const BusyPool&) = delete;

    // True once every thread of the pool holds one of the items.
    bool full(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(state_->m);
        return state_->changed.wait_for(lock, limit, [&] { return state_->threads.size() == blocking::maxThreads; });
    }
    void release() {
        {
            std::lock_guard lock(state_->m);
            state_->open = true;
        }
        state_->changed.notify_all();
    }
    bool isPoolThread(std::thread::id id) const {
        std::lock_guard lock(state_->m);
        return state_->threads.count(id) == 1;
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable changed;
        std::set<std::thread::id> threads;
        bool open = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace lumetra::test
