#include "LumetraHost/App/PairingNotices.hpp"

#include <vector>

#include "LumetraHost/Common/ConnectionLog.hpp"
#include "LumetraHost/Pairing/PairingStore.hpp"

namespace lumetra {

PairingNotices::PairingNotices(PairingStore& store, NotificationCenter& center,
                               std::function<void(const std::string&)> say)
    : store_(store), say_(std::move(say)) {
    for (const auto& device : store_.devices()) known_[device.id] = device.pairedAt;
    pending_ = store_.pending().has_value();
    (void)store_.saveNoticesAfter(noticesSeen_);
    observer_ = center.observe(std::string(pairingStoreDidChange), [this] { storeChanged(); });
    saveObserver_ = center.observe(std::string(pairingStoreSaveNotice), [this] { saveNoticed(); });
}

void PairingNotices::storeChanged() {
    std::vector<std::string> lines;
    {
        LockGuard guard(lock_);
        bool paired = false;
        for (const auto& device : store_.devices()) {
            // A phone pairing again keeps its id; its new pairing time tells it.
            auto [at, added] = known_.try_emplace(device.id, device.pairedAt);
            if (!added && at->second == device.pairedAt) continue;
            at->second = device.pairedAt;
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

void PairingNotices::saveNoticed() {
    std::vector<std::string> lines;
    {
        LockGuard guard(lock_);
        const std::string file = store_.fileURL().string();
        for (const auto& notice : store_.saveNoticesAfter(noticesSeen_)) {
            const std::string name = ConnectionLog::escape(notice.deviceName);
            const std::string why = "cannot save " + file + ": " + notice.error.message();
            switch (notice.kind) {
            case PairingStore::SaveNotice::Kind::pairingNotSaved:
                lines.push_back("phone not paired: " + name + " (" + why +
                                "); once the file can be written, the same pairing link works again");
                break;
            case PairingStore::SaveNotice::Kind::removalNotSaved:
                lines.push_back("phone removed until the host restarts: " + name + " (" + why +
                                "); retrying every " +
                                std::to_string(PairingStore::saveRetryInterval.count()) + " s");
                break;
            case PairingStore::SaveNotice::Kind::removalSaved:
                lines.push_back("the removal of " + name + " is saved");
                break;
            }
        }
    }
    for (const auto& line : lines) say_(line);
}

}  // namespace lumetra
