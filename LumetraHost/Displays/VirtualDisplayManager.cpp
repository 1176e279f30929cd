#include "LumetraHost/Displays/VirtualDisplayManager.hpp"

#include <algorithm>


namespace lumetra {

namespace {

constexpr int kCreateAttempts = 8;
constexpr auto kCreatePause = std::chrono::milliseconds(300);
constexpr auto kMirrorPause = std::chrono::milliseconds(250);
constexpr size_t kMirrorMaxDisplays = 16;

std::string fmtLong(long v) { return std::to_string(v); }

}  // namespace

VirtualDisplayManager::VirtualDisplayManager(OpenDisplays open, Clock& clock)
    : queue_(SerialQueue::create("dev.lumetra.host.display", clock)), open_(std::move(open)) {}

VirtualDisplayManager::~VirtualDisplayManager() {
    // A creation still being retried may have saved the arrangement already.
    if ((display_ || busy_) && displays_) displays_->restoreArrangement();
}

std::shared_ptr<VirtualDisplayManager> VirtualDisplayManager::create(OpenDisplays open, Clock& clock) {
    return std::shared_ptr<VirtualDisplayManager>(new VirtualDisplayManager(std::move(open), clock));
}

Displays* VirtualDisplayManager::displays() {
    if (!displays_ && open_) displays_ = open_();
    return displays_.get();
}

bool VirtualDisplayManager::deferWhileBusy(std::function<void()> work) {
    if (!busy_) return false;
    waiting_.push_back(std::move(work));
    return true;
}

template <class Done, class Value>
void VirtualDisplayManager::answer(Done& done, Value value) {
    busy_ = false;
    auto finished = std::move(done);
    if (finished) finished(std::move(value));
    while (!busy_ && !waiting_.empty()) {
        auto next = std::move(waiting_.front());
        waiting_.pop_front();
        next();
    }
}

void VirtualDisplayManager::retryAfter(Clock::Duration pause, std::function<void(VirtualDisplayManager&)> next) {
    busy_ = true;
    queue_->after(pause, [weak = weak_from_this(), next = std::move(next)] {
        if (auto self = weak.lock()) next(*self);
    });
}

void VirtualDisplayManager::acquire(const Owner& owner, int width, int height, Acquired done) {
    LUMETRA_ASSERT_ON(*queue_);
    if (deferWhileBusy([this, owner, width, height, done]() mutable { acquire(owner, width, height, std::move(done)); }))
        return;
    owner_ = owner;
    if (display_) {
        auto current = pointSize_.value_or(std::make_pair(0, 0));
        if (current != std::make_pair(width, height)) (void)applyMode(width, height, *display_);
        answer(done, std::optional<uint32_t>(display_->displayID()));
        return;
    }
    tryCreate(1, width, height, std::move(done));
}

void VirtualDisplayManager::tryCreate(int attempt, int width, int height, Acquired done) {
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
    if (!made) {
        log_.notice("virtual display not created (attempt " + fmtLong(attempt) + "); displays may still be waking");
        retryAfter(kCreatePause, [attempt, width, height, done = std::move(done)](VirtualDisplayManager& self) mutable {
            if (attempt < kCreateAttempts) return self.tryCreate(attempt + 1, width, height, std::move(done));
            self.log_.error("could not create virtual display");
            // A refused creation may still have saved the arrangement: put it back and forget it.
            if (auto* last = self.displays()) last->restoreArrangement();
            self.answer(done, std::optional<uint32_t>());
        });
        return;
    }
    display_ = std::move(made);
    mirrored_ = false;
    if (!applyMode(width, height, *display_)) {
        display_.reset();
        d->restoreArrangement();
        answer(done, std::optional<uint32_t>());
        return;
    }
    uint32_t id = display_->displayID();
    log_.info("virtual display " + std::to_string(id) + " at " + fmtLong(width) + "x" + fmtLong(height) + " pt");
    answer(done, std::optional<uint32_t>(id));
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

void VirtualDisplayManager::mirrorPhysicalDisplays(const Owner& owner, int attempts, Mirrored done) {
    LUMETRA_ASSERT_ON(*queue_);
    if (deferWhileBusy([this, owner, attempts, done]() mutable { mirrorPhysicalDisplays(owner, attempts, std::move(done)); }))
        return;
    tryMirror(owner, 1, std::max(attempts, 1), std::move(done));
}

void VirtualDisplayManager::tryMirror(const Owner& owner, int attempt, int attempts, Mirrored done) {
    auto result = mirrorIfOwner(owner);
    if (!result || result->ok()) return answer(done, result.has_value());
    const MirrorError error = result->error();
    log_.notice("mirroring attempt " + fmtLong(attempt) + " failed: " + std::to_string(static_cast<int32_t>(error)));
    auto giveUp = [](VirtualDisplayManager& self, Mirrored& finished) {
        self.log_.error("could not mirror physical displays; the virtual display stays an extra screen");
        self.answer(finished, false);
    };
    if (error == MirrorError::connectionLost) return giveUp(*this, done);  // no later attempt can reach the server
    retryAfter(kMirrorPause, [owner, attempt, attempts, giveUp, done = std::move(done)](VirtualDisplayManager& self) mutable {
        if (attempt < attempts) return self.tryMirror(owner, attempt + 1, attempts, std::move(done));
        giveUp(self, done);
    });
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
    if (deferWhileBusy([this, owner] { releaseIfOwner(owner); })) return;
    releaseIfOwner(owner);
}

void VirtualDisplayManager::release(const Owner& owner, double seconds) {
    std::weak_ptr<VirtualDisplayManager> weak = weak_from_this();
    queue_->after(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds)),
                  [weak, owner] {
                      if (auto self = weak.lock()) self->release(owner);
                  });
}

void VirtualDisplayManager::releaseCurrent() {
    LUMETRA_ASSERT_ON(*queue_);
    if (deferWhileBusy([this] { releaseCurrent(); })) return;
    if (owner_) releaseIfOwner(*owner_);
}

std::optional<VirtualDisplayManager::Owner> VirtualDisplayManager::currentOwner() {
    return queue_->syncResult([&] { return owner_; });
}

bool VirtualDisplayManager::isMirrored() {
    return queue_->syncResult([&] { return mirrored_; });
}

}  // namespace lumetra
