#pragma once
// The path set-ups of the remote sessions, by session key. A set-up registered under a key that
// already has one replaces it, and the old one is closed first (its sockets, relays and upkeep
// would otherwise live on). Releases name the set-up they mean, so a late release or timer of a
// replaced path never removes or closes the newer one. Any thread.
#include <map>
#include <memory>
#include <string>

#include "LumetraNet/Path/PathSetup.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra {

class PathRegistry {
public:
    // Registers `path` under `key`; a different set-up already there is closed.
    void replace(const std::string& key, std::shared_ptr<PathSetup> path);
    // Removes and closes `path` when it is still the one under `key`; false (and nothing done)
    // when the key holds another set-up or none.
    bool release(const std::string& key, const PathSetup& path);
    std::shared_ptr<PathSetup> find(const std::string& key) const;
    size_t size() const;
    // Closes and forgets every set-up.
    void closeAll();

private:
    mutable Mutex lock_;
    std::map<std::string, std::shared_ptr<PathSetup>> paths_ LUMETRA_GUARDED_BY(lock_);
};

}  // namespace lumetra
