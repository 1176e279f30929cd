#include "LumetraHost/Session/CursorReporter.hpp"

#include <cmath>

namespace lumetra {

std::shared_ptr<CursorReporter> CursorReporter::create(Clock& clock, std::weak_ptr<SessionLink> link,
                                                       std::shared_ptr<SessionDisplays> displays,
                                                       std::shared_ptr<SessionDevices> devices,
                                                       std::shared_ptr<SessionInput> input, bool sendsImages) {
    return std::shared_ptr<CursorReporter>(new CursorReporter(clock, std::move(link), std::move(displays),
                                                              std::move(devices), std::move(input), sendsImages));
}

CursorReporter::CursorReporter(Clock& clock, std::weak_ptr<SessionLink> link, std::shared_ptr<SessionDisplays> displays,
                               std::shared_ptr<SessionDevices> devices, std::shared_ptr<SessionInput> input,
                               bool sendsImages)
    : queue_(SerialQueue::create("dev.lumetra.host.cursor", clock)),
      link_(std::move(link)),
      displays_(std::move(displays)),
      devices_(std::move(devices)),
      input_(std::move(input)),
      sendsImages_(sendsImages) {}

CursorReporter::~CursorReporter() { stop(); }

void CursorReporter::start() {
    timer_.start(*queue_, interval, std::chrono::milliseconds(0), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->tick();
    });
}

void CursorReporter::setDisplay(std::optional<std::uint32_t> displayID) {
    LockGuard guard(lock_);
    display_ = displayID;
}

void CursorReporter::stop() {
    timer_.stop();
    LockGuard guard(lock_);
    display_.reset();
}

std::optional<std::uint32_t> CursorReporter::display() {
    LockGuard guard(lock_);
    return display_;
}

void CursorReporter::tick() {
    auto link = link_.lock();
    if (!link) return;
    auto current = display();
    ticks_ += 1;
    if (sendsImages_ && ticks_ % ticksPerImage == 0) askForImage(current);
    if (!current) return;
    SessionInput::Pointer pointer = input_->pointerState();
    auto bounds = displays_->displayBounds(*current);
    if (!bounds || !(bounds->width > 0) || !(bounds->height > 0)) return;
    float x = static_cast<float>((pointer.x - bounds->x) / bounds->width);
    float y = static_cast<float>((pointer.y - bounds->y) / bounds->height);
    if (last_ && last_->appliedMoves == pointer.appliedMoves && std::fabs(x - last_->x) < 0.0005f &&
        std::fabs(y - last_->y) < 0.0005f) {
        return;
    }
    last_ = LastPosition{x, y, pointer.appliedMoves};
    link->send(msg::CursorPosition{x, y, pointer.appliedMoves});
}

// One read at a time; the answer comes back to this queue.
void CursorReporter::askForImage(std::optional<std::uint32_t> display) {
    if (imageAsked_) return;
    imageAsked_ = true;
    std::weak_ptr<CursorReporter> weak = weak_from_this();
    devices_->currentCursor(display, [weak](std::optional<SessionCursorImage> shape) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, shape = std::move(shape)]() mutable {
            if (auto s = weak.lock()) s->imageArrived(std::move(shape));
        });
    });
}

void CursorReporter::imageArrived(std::optional<SessionCursorImage> shape) {
    imageAsked_ = false;
    if (!shape || lastFingerprint_ == shape->fingerprint) return;
    auto link = link_.lock();
    if (!link) return;
    auto png = shape->png ? shape->png() : std::nullopt;
    if (!png) return;
    lastFingerprint_ = shape->fingerprint;
    imageID_ += 1;
    link->send(msg::CursorImage{imageID_, float(shape->hotX), float(shape->hotY), float(shape->widthPt),
                                float(shape->heightPt), std::move(*png)});
}

}  // namespace lumetra
