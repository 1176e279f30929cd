#include "LumetraHost/Clipboard/ClipboardBridge.hpp"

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

void ClipboardBridge::start(OnChange onChange) {
    queue_->sync([&] {
        timer_.reset();
        if (pasteboard_) lastChangeCount_ = pasteboard_->changeCount();
        std::weak_ptr<ClipboardBridge> weak = weak_from_this();
        timer_ = queue_->repeating(std::chrono::milliseconds(500), [weak, onChange] {
            if (auto self = weak.lock()) self->poll(onChange);
        });
    });
}

void ClipboardBridge::stop() {
    queue_->sync([&] { timer_.reset(); });
}

void ClipboardBridge::write(const std::string& text) {
    queue_->sync([&] {
        if (!pasteboard_) return;
        lastChangeCount_ = pasteboard_->setString(text);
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
