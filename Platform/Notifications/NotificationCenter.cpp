#include "Platform/Notifications/NotificationCenter.hpp"

#include "Platform/Dispatch/ThreadAnnotations.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace lumetra {

struct NotificationCenter::Observer::Entry {
    std::string name;
    Callback callback;
    // Held while the callback runs; recursive so that removal from inside the callback works.
    std::recursive_mutex running;
    bool active = true;
    std::weak_ptr<NotificationCenter::State> center;
};

struct NotificationCenter::State {
    Mutex lock;
    std::vector<std::shared_ptr<Observer::Entry>> entries LUMETRA_GUARDED_BY(lock);
};

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter::Observer NotificationCenter::observe(std::string name, Callback callback) {
    auto entry = std::make_shared<Observer::Entry>();
    entry->name = std::move(name);
    entry->callback = std::move(callback);
    entry->center = state_;
    LockGuard guard(state_->lock);
    state_->entries.push_back(entry);
    return Observer(entry);
}

void NotificationCenter::post(std::string_view name) {
    std::vector<std::shared_ptr<Observer::Entry>> matching;
    {
        LockGuard guard(state_->lock);
        for (const auto& entry : state_->entries)
            if (entry->name == name) matching.push_back(entry);
    }
    for (const auto& entry : matching) {
        std::lock_guard running(entry->running);
        if (entry->active) entry->callback();
    }
}

void NotificationCenter::Observer::reset() {
    if (!entry_) return;
    auto entry = std::move(entry_);
    if (auto state = entry->center.lock()) {
        LockGuard guard(state->lock);
        std::erase(state->entries, entry);
    }
    std::lock_guard running(entry->running);
    entry->active = false;
}

}  // namespace lumetra
