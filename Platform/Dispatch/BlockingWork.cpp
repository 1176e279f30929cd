#include "Platform/Dispatch/BlockingWork.hpp"

#include <condition_variable>
#include <deque>
#include <thread>

#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra::blocking {

namespace {

class Pool {
public:
    void add(std::function<void()> work) {
        LockGuard guard(lock_);
        waiting_.push_back(std::move(work));
        // A new thread only when the idle ones cannot take every waiting item, never more than
        // maxThreads.
        if (waiting_.size() > idle_ && threads_ < maxThreads) {
            ++threads_;
            std::thread([this] { serve(); }).detach();
        } else {
            changed_.notify_one();
        }
    }

private:
    void serve() {
        UniqueLock guard(lock_);
        for (;;) {
            ++idle_;
            changed_.wait(guard, [this]() LUMETRA_REQUIRES(lock_) { return !waiting_.empty(); });
            --idle_;
            auto work = std::move(waiting_.front());
            waiting_.pop_front();
            guard.unlock();
            work();
            work = nullptr;  // its captures go before the next item
            guard.lock();
        }
    }

    Mutex lock_;
    std::condition_variable_any changed_;
    std::deque<std::function<void()>> waiting_ LUMETRA_GUARDED_BY(lock_);
    std::size_t threads_ LUMETRA_GUARDED_BY(lock_) = 0;
    std::size_t idle_ LUMETRA_GUARDED_BY(lock_) = 0;
};

Pool& pool() {
    static auto* instance = new Pool();  // lives for the process, see the header
    return *instance;
}

}  // namespace

void run(std::function<void()> work) { pool().add(std::move(work)); }

}  // namespace lumetra::blocking
