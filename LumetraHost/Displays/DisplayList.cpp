#include "LumetraHost/Displays/DisplayList.hpp"

#include <chrono>
#include <thread>

#include "LumetraHost/Displays/VirtualDisplayManager.hpp"

namespace lumetra {

DisplayList::DisplayList(OpenDisplays open) : open_(std::move(open)) {}

Displays* DisplayList::source() {
    if (!displays_ && open_) displays_ = open_();
    return displays_.get();
}

std::vector<DisplayInfo> DisplayList::physical() {
    LockGuard g(lock_);
    std::vector<DisplayInfo> out;
    auto* d = source();
    if (!d) return out;
    for (auto& info : d->online())
        if (info.vendor != virtualDisplayVendorID) out.push_back(info);
    return out;
}

std::optional<DisplayInfo> DisplayList::infoOf(uint32_t id) {
    LockGuard g(lock_);
    auto* d = source();
    if (!d) return std::nullopt;
    return d->find(id);
}

uint32_t DisplayList::mainID() {
    LockGuard g(lock_);
    auto* d = source();
    return d ? d->mainDisplayID() : 0;
}

std::vector<uint32_t> DisplayList::onlineDisplays() {
    std::vector<uint32_t> ids;
    for (auto& d : physical()) ids.push_back(d.id);
    return ids;
}

std::vector<DisplayDescriptor> DisplayList::displayDescriptors() {
    auto list = physical();
    {
        LockGuard g(namesLock_);
        for (auto& d : list)
            if (!d.edidName.empty()) names_[d.id] = d.edidName;
    }
    std::vector<DisplayDescriptor> out;
    for (size_t i = 0; i < list.size(); ++i) out.push_back(displayDescriptor(static_cast<int>(i), list[i].id));
    return out;
}

DisplayDescriptor DisplayList::displayDescriptor(int index, uint32_t displayID) {
    DisplayDescriptor desc;
    desc.id = displayID;
    auto info = infoOf(displayID);
    desc.name = info && info->builtin ? std::string("内建显示器") : "显示器 " + std::to_string(int64_t(index) + 1);
    {
        LockGuard g(namesLock_);
        auto it = names_.find(displayID);
        if (it != names_.end()) desc.name = it->second;
    }
    if (info) {
        desc.widthPt = info->widthPt();
        desc.heightPt = info->heightPt();
    }
    desc.isMain = displayID == mainID();
    return desc;
}

uint32_t DisplayList::captureDisplayID() {
    uint32_t main = mainID();
    std::vector<uint32_t> awake;
    for (auto& d : physical())
        if (d.active && !d.asleep) awake.push_back(d.id);
    for (auto id : awake)
        if (id == main) return main;
    if (!awake.empty()) return awake.front();
    // Everything asleep: the first online display, which need not be the main one.
    auto fresh = onlineDisplays();
    return fresh.empty() ? main : fresh.front();
}

std::vector<uint64_t> DisplayList::displaySignature() {
    std::vector<uint64_t> sig;
    for (auto& d : physical())
        sig.push_back(uint64_t(d.id) << 32 | uint64_t(d.widthPt()) << 16 | uint64_t(d.heightPt()));
    return sig;
}

std::optional<uint32_t> DisplayList::displayPixelWidth(uint32_t displayID) {
    auto info = infoOf(displayID);
    if (!info) return std::nullopt;
    return info->widthPx;
}

namespace {
constexpr auto pixelWidthPoll = std::chrono::milliseconds(50);

void pollPixelWidth(std::shared_ptr<DisplayList> list, uint32_t displayID, uint32_t width, Clock::TimePoint deadline,
                    std::shared_ptr<SerialQueue> queue, std::function<void()> done) {
    auto px = list->displayPixelWidth(displayID);
    if ((px && *px == width) || queue->clock().now() >= deadline) return done();
    std::weak_ptr<SerialQueue> weakQueue = queue;
    queue->after(pixelWidthPoll, [list = std::move(list), displayID, width, deadline, weakQueue,
                                  done = std::move(done)]() mutable {
        if (auto q = weakQueue.lock()) pollPixelWidth(std::move(list), displayID, width, deadline, std::move(q), std::move(done));
    });
}
}  // namespace

void DisplayList::whenPixelWidth(std::shared_ptr<DisplayList> list, uint32_t displayID, uint32_t width, double timeout,
                                 std::shared_ptr<SerialQueue> queue, std::function<void()> done) {
    auto deadline = queue->clock().now() +
                    std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(timeout));
    queue->async([list = std::move(list), displayID, width, deadline, queue, done = std::move(done)]() mutable {
        pollPixelWidth(std::move(list), displayID, width, deadline, std::move(queue), std::move(done));
    });
}

void DisplayList::waitForPixelWidth(uint32_t displayID, uint32_t width, double timeout) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(timeout));
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto px = displayPixelWidth(displayID); px && *px == width) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace lumetra
