#include "LumetraNet/Path/PathRegistry.hpp"

#include <vector>

namespace lumetra {

void PathRegistry::replace(const std::string& key, std::shared_ptr<PathSetup> path) {
    std::shared_ptr<PathSetup> old;
    {
        LockGuard guard(lock_);
        auto& slot = paths_[key];
        if (slot != path) old = std::move(slot);
        slot = std::move(path);
    }
    // Closed outside the lock: close() only enqueues, but it must never wait on us.
    if (old) old->close();
}

bool PathRegistry::release(const std::string& key, const PathSetup& path) {
    std::shared_ptr<PathSetup> gone;
    {
        LockGuard guard(lock_);
        auto entry = paths_.find(key);
        if (entry == paths_.end() || entry->second.get() != &path) return false;
        gone = std::move(entry->second);
        paths_.erase(entry);
    }
    gone->close();
    return true;
}

std::shared_ptr<PathSetup> PathRegistry::find(const std::string& key) const {
    LockGuard guard(lock_);
    auto entry = paths_.find(key);
    return entry == paths_.end() ? nullptr : entry->second;
}

size_t PathRegistry::size() const {
    LockGuard guard(lock_);
    return paths_.size();
}

void PathRegistry::closeAll() {
    std::map<std::string, std::shared_ptr<PathSetup>> all;
    {
        LockGuard guard(lock_);
        all.swap(paths_);
    }
    for (auto& [key, path] : all) path->close();
}

}  // namespace lumetra
