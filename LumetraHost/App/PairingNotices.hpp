#pragma once
// For a host without a menu: what became of the pairing it offered, as lines for the terminal.
// A phone that paired is named; a link that expired unused is said, with how to get a new one;
// a pairing or removal that could not be saved is said, with why.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "Platform/Dispatch/Clock.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"
#include "Platform/Notifications/NotificationCenter.hpp"

namespace lumetra {

class PairingStore;

class PairingNotices {
public:
    static constexpr const char* expiredLine =
        "the pairing link expired unused; start lumetra-host again for a new one";

    // Watches `store` through `center` (both outlive this); `say` gets each line, on the thread
    // that changed the store.
    PairingNotices(PairingStore& store, NotificationCenter& center, std::function<void(const std::string&)> say);

private:
    void storeChanged();
    void saveNoticed();

    PairingStore& store_;
    std::function<void(const std::string&)> say_;
    // The store may change on any thread.
    Mutex lock_;
    std::map<std::string, Clock::WallTime> known_ LUMETRA_GUARDED_BY(lock_);  // id: when paired
    bool pending_ LUMETRA_GUARDED_BY(lock_) = false;
    std::uint64_t noticesSeen_ LUMETRA_GUARDED_BY(lock_) = 0;
    NotificationCenter::Observer observer_;
    NotificationCenter::Observer saveObserver_;
};

}  // namespace lumetra
