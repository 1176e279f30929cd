#pragma once
// A completion that runs at most once, whichever of several racing paths gets there first
// (a continuation resumed exactly once).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra {

template <class... Args>
class OnceCompletion {
public:
    OnceCompletion() = default;
    explicit OnceCompletion(std::function<void(Args...)> fn) : shared_(std::make_shared<Shared>()) {
        shared_->fn = std::move(fn);
    }
    // Returns true for the one call that ran the completion.
    bool operator()(Args... args) const {
        if (!shared_) return false;
        std::function<void(Args...)> fn;
        {
            LockGuard guard(shared_->lock);
            if (shared_->done) return false;
            shared_->done = true;
            fn = std::move(shared_->fn);
        }
        if (fn) fn(std::forward<Args>(args)...);
        return true;
    }
    bool isDone() const {
        if (!shared_) return true;
        LockGuard guard(shared_->lock);
        return shared_->done;
    }

private:
    struct Shared {
        Mutex lock;
        bool done LUMETRA_GUARDED_BY(lock) = false;
        std::function<void(Args...)> fn LUMETRA_GUARDED_BY(lock);
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace lumetra
