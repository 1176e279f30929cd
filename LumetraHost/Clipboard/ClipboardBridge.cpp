#include "LumetraHost/Clipboard/ClipboardBridge.hpp"

#include <utility>

#include <algorithm>

namespace lumetra {

ClipboardBridge::ClipboardBridge(std::shared_ptr<SerialQueue> queue, std::shared_ptr<Pasteboard> pasteboard)
    : queue_(std::move(queue)), pasteboard_(std::move(pasteboard)) {
    if (pasteboard_) lastChangeCount_ = pasteboard_->changeCount();
}

std::shared_ptr<ClipboardBridge> ClipboardBridge::create(std::shared_ptr<SerialQueue> queue,
                                                         std::shared_ptr<Pasteboard> pasteboard) {
    if (!queue) queue = SerialQueue::create("dev.lumetra.host.clipboard");
    return std::shared_ptr<ClipboardBridge>(new ClipboardBridge(std::move(queue), std::move(pasteboard)));
}

// Each call is posted to the bridge's queue and returns at once; the work holds the bridge, so
// a text written just before the session drops its bridge still lands.
void ClipboardBridge::start(OnChange onChange) {
    queue_->async([self = shared_from_this(), onChange = std::move(onChange)] {
        self->timer_.reset();
        if (self->pasteboard_) self->lastChangeCount_ = self->pasteboard_->changeCount();
        std::weak_ptr<ClipboardBridge> weak = self;
        self->timer_ = self->queue_->repeating(std::chrono::milliseconds(500), [weak, onChange] {
            if (auto s = weak.lock()) s->poll(onChange);
        });
    });
}

void ClipboardBridge::stop() {
    queue_->async([self = shared_from_this()] { self->timer_.reset(); });
}

void ClipboardBridge::write(const std::string& text) {
    {
        LockGuard guard(writeLock_);
        bool posted = pendingWrite_.has_value();
        pendingWrite_ = text;
        if (posted) return;
    }
    queue_->async([self = shared_from_this()] {
        std::optional<std::string> text;
        {
            LockGuard guard(self->writeLock_);
            text = std::exchange(self->pendingWrite_, std::nullopt);
        }
        if (!text || !self->pasteboard_) return;
        self->lastChangeCount_ = self->pasteboard_->setString(*text);
    });
}

void ClipboardBridge::poll(const OnChange& onChange) {
    if (!pasteboard_) return;
    auto count = pasteboard_->changeCount();
    if (count == lastChangeCount_) return;
    lastChangeCount_ = count;  // consumed even when nothing is sent
    auto types = pasteboard_->types();
    for (const char* marker : markerTypes)
        if (std::find(types.begin(), types.end(), marker) != types.end()) return;
    auto text = pasteboard_->string(textLimit);
    if (!text || text->empty() || text->size() > textLimit) return;
    onChange(*text);
}

}  // namespace lumetra
