#include "LumetraHost/App/PairingNotices.hpp"

#include <vector>

#include "LumetraHost/Common/ConnectionLog.hpp"
#include "LumetraHost/Pairing/PairingStore.hpp"

namespace lumetra {

PairingNotices::PairingNotices(PairingStore& store, NotificationCenter& center,
                               std::function<void(const std::string&)> say)
    : store_(store), say_(std::move(say)) {
    for (const auto& device : store_.devices()) known_.insert(device.id);
    pending_ = store_.pending().has_value();
    observer_ = center.observe(std::string(pairingStoreDidChange), [this] { storeChanged(); });
}

void PairingNotices::storeChanged() {
    std::vector<std::string> lines;
    {
        LockGuard guard(lock_);
        bool paired = false;
        for (const auto& device : store_.devices()) {
            if (!known_.insert(device.id).second) continue;
            // The phone chose its name: no control character of it reaches the terminal.
            lines.push_back("phone paired: " + ConnectionLog::escape(device.name));
            paired = true;
        }
        bool pending = store_.pending().has_value();
        if (pending_ && !pending && !paired) lines.push_back(expiredLine);
        pending_ = pending;
    }
    for (const auto& line : lines) say_(line);
}

}  // namespace lumetra
