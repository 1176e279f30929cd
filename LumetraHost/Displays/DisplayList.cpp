#include "LumetraHost/Displays/DisplayList.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "LumetraHost/Displays/VirtualDisplayManager.hpp"
#include "Platform/Displays/Displays.hpp"

namespace lumetra {

namespace {

std::mutex gLock;

// The shared connection, opened on first use and again after a failed open.
Displays* source() {
    static std::unique_ptr<Displays> displays;
    if (!displays) {
        auto d = Displays::open();
        if (d) displays = std::move(d).value();
    }
    return displays.get();
}

std::vector<DisplayInfo> physical() {
    std::lock_guard<std::mutex> g(gLock);
    std::vector<DisplayInfo> out;
    auto* d = source();
    if (!d) return out;
    for (auto& info : d->online())
        if (info.vendor != virtualDisplayVendorID) out.push_back(info);
    return out;
}

// Screen names by display id: added or overwritten, never removed, so a display that comes
// back keeps its name.
std::map<uint32_t, std::string>& displayNames() {
    static std::map<uint32_t, std::string> names;
    return names;
}
std::mutex gNamesLock;

std::optional<DisplayInfo> infoOf(uint32_t id) {
    std::lock_guard<std::mutex> g(gLock);
    auto* d = source();
    if (!d) return std::nullopt;
    return d->find(id);
}

uint32_t mainID() {
    std::lock_guard<std::mutex> g(gLock);
    auto* d = source();
    return d ? d->mainDisplayID() : 0;
}

}  // namespace

std::vector<uint32_t> onlineDisplays() {
    std::vector<uint32_t> ids;
    for (auto& d : physical()) ids.push_back(d.id);
    return ids;
}

std::vector<DisplayDescriptor> displayDescriptors() {
    auto list = physical();
    {
        std::lock_guard<std::mutex> g(gNamesLock);
        for (auto& d : list)
            if (!d.edidName.empty()) displayNames()[d.id] = d.edidName;
    }
    std::vector<DisplayDescriptor> out;
    for (size_t i = 0; i < list.size(); ++i) out.push_back(displayDescriptor(static_cast<int>(i), list[i].id));
    return out;
}

DisplayDescriptor displayDescriptor(int index, uint32_t displayID) {
    DisplayDescriptor desc;
    desc.id = displayID;
    auto info = infoOf(displayID);
    desc.name = info && info->builtin ? std::string("内建显示器") : "显示器 " + std::to_string(int64_t(index) + 1);
    {
        std::lock_guard<std::mutex> g(gNamesLock);
        auto it = displayNames().find(displayID);
        if (it != displayNames().end()) desc.name = it->second;
    }
    if (info) {
        desc.widthPt = info->widthPt();
        desc.heightPt = info->heightPt();
    }
    desc.isMain = displayID == mainID();
    return desc;
}

uint32_t captureDisplayID() {
    uint32_t main = mainID();
    // RandR cannot tell a sleeping display from an awake one: every online display counts awake.
    auto awake = onlineDisplays();
    for (auto id : awake)
        if (id == main) return main;
    if (!awake.empty()) return awake.front();
    auto fresh = onlineDisplays();
    return fresh.empty() ? main : fresh.front();
}

std::vector<uint64_t> displaySignature() {
    std::vector<uint64_t> sig;
    for (auto& d : physical())
        sig.push_back(uint64_t(d.id) << 32 | uint64_t(d.widthPt()) << 16 | uint64_t(d.heightPt()));
    return sig;
}

std::optional<uint32_t> displayPixelWidth(uint32_t displayID) {
    auto info = infoOf(displayID);
    if (!info) return std::nullopt;
    return info->widthPx;
}

}  // namespace lumetra
