#pragma once
// Blacks out the computer's own displays while a phone operates it: an all-zero gamma ramp on
// every online physical display's CRTC, loaded again every second while on (a display that
// comes online is darkened at the next tick). Off puts the saved ramps back. Our virtual
// display is never darkened (the display list leaves it out).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Displays/Displays.hpp"

namespace lumetra {

class PrivacyScreen : public std::enable_shared_from_this<PrivacyScreen> {
public:
    // Where "privacy screen on/off" goes (the application's connection log); none until the
    // owner sets one.
    using LogSink = std::function<void(const std::string&)>;
    using OnlineDisplays = std::function<std::vector<uint32_t>()>;

    // `displays` may be null (no X display: nothing to darken).
    static std::shared_ptr<PrivacyScreen> create(std::unique_ptr<Displays> displays, OnlineDisplays online,
                                                 Clock& clock = Clock::system());
    ~PrivacyScreen();

    // Returns at once; switches on queue() and then calls `completion` there (also when there
    // was nothing to do).
    void setEnabled(bool on, std::function<void()> completion = {});
    void setLogSink(LogSink sink);

    // "dev.lumetra.host.privacy".
    SerialQueue& queue() { return *queue_; }

private:
    PrivacyScreen(std::unique_ptr<Displays> displays, OnlineDisplays online, Clock& clock);
    void apply(bool on, const std::function<void()>& completion);
    void blackOut();
    void write(const std::string& line);

    std::shared_ptr<SerialQueue> queue_;
    // On queue_.
    std::unique_ptr<Displays> displays_;
    OnlineDisplays online_;
    std::unique_ptr<RepeatingTimer> timer_;
    LogSink sink_;
};

}  // namespace lumetra
