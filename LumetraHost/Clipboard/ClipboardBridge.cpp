#include "LumetraHost/Clipboard/ClipboardBridge.hpp"

#include <algorithm>
#include <mutex>

#include "Platform/Log/Log.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra {

namespace {

// The X clipboard owner lives as long as the process: a text pasted from the phone must stay
// on the clipboard after its session ends, and X forgets a selection whose owner is gone.
struct PasteboardSlot {
    Mutex lock;
    std::shared_ptr<Pasteboard> pasteboard LUMETRA_GUARDED_BY(lock);
};

std::shared_ptr<Pasteboard> sharedPasteboard() {
    static auto* slot = new PasteboardSlot();  // lives for the process
    LockGuard g(slot->lock);
    auto& pasteboard = slot->pasteboard;
    if (!pasteboard) {
        auto opened = Pasteboard::open();
        if (opened) {
            pasteboard = std::move(opened).value();
        } else {
            Logger("clipboard").error("cannot open the X clipboard; clipboard texts are not bridged");
        }
    }
    return pasteboard;
}

}  // namespace

ClipboardBridge::ClipboardBridge(std::shared_ptr<SerialQueue> queue, std::shared_ptr<Pasteboard> pasteboard)
    : queue_(std::move(queue)), pasteboard_(std::move(pasteboard)) {
    if (pasteboard_) lastChangeCount_ = pasteboard_->changeCount();
}

std::shared_ptr<ClipboardBridge> ClipboardBridge::create(std::shared_ptr<SerialQueue> queue,
                                                         std::shared_ptr<Pasteboard> pasteboard) {
    if (!queue) queue = SerialQueue::create("dev.lumetra.host.clipboard");
    if (!pasteboard) pasteboard = sharedPasteboard();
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
