#include "LumetraHost/Displays/VirtualDisplayManager.hpp"

#include <thread>


namespace lumetra {

namespace {

constexpr int kCreateAttempts = 8;
constexpr auto kCreatePause = std::chrono::milliseconds(300);
constexpr auto kMirrorPause = std::chrono::milliseconds(250);
constexpr size_t kMirrorMaxDisplays = 16;

std::string fmtLong(long v) { return std::to_string(v); }

}  // namespace

void VirtualDisplayManager::realSleep(Clock::Duration d) { std::this_thread::sleep_for(d); }

VirtualDisplayManager::VirtualDisplayManager(OpenDisplays open, Sleep sleep, Clock& clock)
    : queue_(SerialQueue::create("dev.lumetra.host.display", clock)), open_(std::move(open)), sleep_(std::move(sleep)) {}

VirtualDisplayManager::~VirtualDisplayManager() {
    if (display_ && displays_) displays_->restoreArrangement();
}

std::shared_ptr<VirtualDisplayManager> VirtualDisplayManager::create(OpenDisplays open, Sleep sleep, Clock& clock) {
    return std::shared_ptr<VirtualDisplayManager>(new VirtualDisplayManager(std::move(open), std::move(sleep), clock));
}

Displays* VirtualDisplayManager::displays() {
    if (!displays_ && open_) displays_ = open_();
    return displays_.get();
}

std::optional<uint32_t> VirtualDisplayManager::acquire(const Owner& owner, int width, int height) {
    LUMETRA_ASSERT_ON(*queue_);
    owner_ = owner;
    if (display_) {
        auto current = pointSize_.value_or(std::make_pair(0, 0));
        if (current != std::make_pair(width, height)) (void)applyMode(width, height, *display_);
        return display_->displayID();
    }
    auto* d = displays();
    Displays::VirtualDisplayDescriptor desc;
    desc.name = "Lumetra";
    desc.maxPixelsWide = 8192;
    desc.maxPixelsHigh = 8192;
    desc.widthMillimeters = 170;
    desc.heightMillimeters = 120;
    desc.vendorID = virtualDisplayVendorID;
    desc.productID = 1;
    desc.serialNum = 1;
    auto made = d ? d->createVirtualDisplay(desc) : nullptr;
    for (int attempt = 1; !made; ++attempt) {
        log_.notice("virtual display not created (attempt " + fmtLong(attempt) + "); displays may still be waking");
        sleep_(kCreatePause);
        if (attempt == kCreateAttempts) {
            log_.error("could not create virtual display");
            // A refused creation may still have saved the arrangement: put it back and forget it.
            if (d) d->restoreArrangement();
            return std::nullopt;
        }
        d = displays();
        made = d ? d->createVirtualDisplay(desc) : nullptr;
    }
    display_ = std::move(made);
    mirrored_ = false;
    if (!applyMode(width, height, *display_)) {
        display_.reset();
        d->restoreArrangement();
        return std::nullopt;
    }
    uint32_t id = display_->displayID();
    log_.info("virtual display " + std::to_string(id) + " at " + fmtLong(width) + "x" + fmtLong(height) + " pt");
    return id;
}

bool VirtualDisplayManager::applyMode(int width, int height, Displays::VirtualDisplay& display) {
    Displays::VirtualDisplaySettings settings;
    settings.hiDPI = true;
    settings.modes.push_back({static_cast<uint32_t>(width), static_cast<uint32_t>(height), 60.0});
    if (width <= 0 || height <= 0 || !display.applySettings(settings)) {
        log_.error("applySettings " + fmtLong(width) + "x" + fmtLong(height) + " failed");
        return false;
    }
    pointSize_ = std::make_pair(width, height);
    return true;
}

bool VirtualDisplayManager::mirrorPhysicalDisplays(const Owner& owner, int attempts) {
    LUMETRA_ASSERT_ON(*queue_);
    attempts = std::max(attempts, 1);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        auto result = mirrorIfOwner(owner);
        if (!result) return false;
        if (result->ok()) return true;
        const MirrorError error = result->error();
        log_.notice("mirroring attempt " + fmtLong(attempt) + " failed: " + std::to_string(static_cast<int32_t>(error)));
        if (error == MirrorError::connectionLost) break;  // no later attempt can reach the server
        sleep_(kMirrorPause);
    }
    log_.error("could not mirror physical displays; the virtual display stays an extra screen");
    return false;
}

std::optional<Status<MirrorError>> VirtualDisplayManager::mirrorIfOwner(const Owner& owner) {
    if (owner_ != owner || !display_) return std::nullopt;
    if (mirrored_) return Status<MirrorError>{};
    auto* d = displays();
    if (!d) return Status<MirrorError>(fail(MirrorError::failed));
    auto result = d->mirrorOnlineDisplays(display_->displayID(), kMirrorMaxDisplays);
    mirrored_ = result.ok();
    return result;
}

void VirtualDisplayManager::releaseIfOwner(const Owner& owner) {
    if (owner_ != owner || !display_) return;
    // The saved arrangement first (it undoes the mirroring), then the display goes.
    if (auto* d = displays()) d->restoreArrangement();
    display_.reset();
    pointSize_.reset();
    mirrored_ = false;
    owner_.reset();
    log_.info("virtual display removed, display arrangement restored");
}

void VirtualDisplayManager::release(const Owner& owner) {
    LUMETRA_ASSERT_ON(*queue_);
    releaseIfOwner(owner);
}

void VirtualDisplayManager::release(const Owner& owner, double seconds) {
    std::weak_ptr<VirtualDisplayManager> weak = weak_from_this();
    queue_->after(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds)),
                  [weak, owner] {
                      if (auto self = weak.lock()) self->releaseIfOwner(owner);
                  });
}

void VirtualDisplayManager::releaseCurrent() {
    LUMETRA_ASSERT_ON(*queue_);
    if (owner_) releaseIfOwner(*owner_);
}

std::optional<VirtualDisplayManager::Owner> VirtualDisplayManager::currentOwner() {
    return queue_->syncResult([&] { return owner_; });
}

bool VirtualDisplayManager::isMirrored() {
    return queue_->syncResult([&] { return mirrored_; });
}

}  // namespace lumetra
