#include "LumetraHost/Session/DisplayListWatcher.hpp"

namespace lumetra {

std::shared_ptr<DisplayListWatcher> DisplayListWatcher::create(Clock& clock, std::weak_ptr<SessionLink> link,
                                                               std::shared_ptr<SessionDisplays> displays) {
    return std::shared_ptr<DisplayListWatcher>(new DisplayListWatcher(clock, std::move(link), std::move(displays)));
}

DisplayListWatcher::DisplayListWatcher(Clock& clock, std::weak_ptr<SessionLink> link,
                                       std::shared_ptr<SessionDisplays> displays)
    : queue_(SerialQueue::create("dev.lumetra.host.session.display-watch", clock)),
      link_(std::move(link)),
      displays_(std::move(displays)) {}

DisplayListWatcher::~DisplayListWatcher() { stop(); }

void DisplayListWatcher::start() {
    timer_.start(*queue_, interval, std::chrono::milliseconds(0), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->tick();
    });
}

void DisplayListWatcher::stop() { timer_.stop(); }

void DisplayListWatcher::tick() {
    auto signature = displays_->displaySignature();
    if (signature == lastSignature_) return;
    lastSignature_ = signature;
    if (timer_.stopped()) return;
    if (auto link = link_.lock()) link->send(msg::DisplayList{displays_->displayDescriptors()});
}

}  // namespace lumetra
