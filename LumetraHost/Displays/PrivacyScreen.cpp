#include "LumetraHost/Displays/PrivacyScreen.hpp"


namespace lumetra {

PrivacyScreen::PrivacyScreen(std::unique_ptr<Displays> displays, OnlineDisplays online, Clock& clock)
    : queue_(SerialQueue::create("dev.lumetra.host.privacy", clock)),
      displays_(std::move(displays)),
      online_(std::move(online)) {}

PrivacyScreen::~PrivacyScreen() {
    timer_.reset();
    if (displays_) displays_->restoreGamma();
}

std::shared_ptr<PrivacyScreen> PrivacyScreen::create(std::unique_ptr<Displays> displays, OnlineDisplays online,
                                                     Clock& clock) {
    return std::shared_ptr<PrivacyScreen>(new PrivacyScreen(std::move(displays), std::move(online), clock));
}

void PrivacyScreen::setLogSink(LogSink sink) {
    queue_->sync([&] { sink_ = std::move(sink); });
}

void PrivacyScreen::setEnabled(bool on, std::function<void()> completion) {
    std::weak_ptr<PrivacyScreen> weak = weak_from_this();
    queue_->async([weak, on, completion = std::move(completion)] {
        if (auto self = weak.lock()) self->apply(on, completion);
    });
}

void PrivacyScreen::apply(bool on, const std::function<void()>& completion) {
    LUMETRA_ASSERT_ON(*queue_);
    if (on && !timer_) {
        // Runs on queue_ and is cancelled in the destructor before `this` goes.
        blackOut();
        timer_ = queue_->repeating(std::chrono::seconds(1), [this] { blackOut(); });
        write("privacy screen on");
    } else if (!on && timer_) {
        timer_.reset();
        if (displays_) displays_->restoreGamma();
        write("privacy screen off");
    }
    if (completion) completion();
}

void PrivacyScreen::blackOut() {
    if (!displays_) return;
    for (auto id : online_()) (void)displays_->blackOut(id);  // a refusal is retried next tick
}

void PrivacyScreen::write(const std::string& line) {
    if (sink_) sink_(line);
}

}  // namespace lumetra
