#pragma once
// Reports the pointer to the phone 30 times a second, as fractions of the captured display, and
// (for a phone that draws its own cursor) the cursor's image whenever it changes. Runs on a queue
// of its own; the image is read where the cursor service reads it and comes back here.
#include <cstdint>
#include <memory>
#include <optional>

#include "LumetraHost/Session/SessionEnvironment.hpp"
#include "LumetraHost/Session/PartTimer.hpp"
#include "LumetraHost/Session/SessionLink.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra {

class CursorReporter final : public std::enable_shared_from_this<CursorReporter> {
public:
    static constexpr auto interval = std::chrono::milliseconds(33);
    static constexpr int ticksPerImage = 3;

    // `input` reports where the pointer is (any thread); `sendsImages`: the phone draws the cursor.
    static std::shared_ptr<CursorReporter> create(Clock& clock, std::weak_ptr<SessionLink> link,
                                                  std::shared_ptr<SessionDisplays> displays,
                                                  std::shared_ptr<SessionDevices> devices,
                                                  std::shared_ptr<SessionInput> input, bool sendsImages);
    ~CursorReporter();

    // Any thread.
    void start();
    // The captured display; none reports nothing.
    void setDisplay(std::optional<std::uint32_t> displayID);
    void stop();

    SerialQueue& queue() const { return *queue_; }

private:
    CursorReporter(Clock& clock, std::weak_ptr<SessionLink> link, std::shared_ptr<SessionDisplays> displays,
                   std::shared_ptr<SessionDevices> devices, std::shared_ptr<SessionInput> input, bool sendsImages);
    void tick();
    void askForImage(std::optional<std::uint32_t> display);
    void imageArrived(std::optional<SessionCursorImage> shape);
    std::optional<std::uint32_t> display();

    const std::shared_ptr<SerialQueue> queue_;
    const std::weak_ptr<SessionLink> link_;
    const std::shared_ptr<SessionDisplays> displays_;
    const std::shared_ptr<SessionDevices> devices_;
    const std::shared_ptr<SessionInput> input_;
    const bool sendsImages_;

    PartTimer timer_;
    Mutex lock_;
    std::optional<std::uint32_t> display_ LUMETRA_GUARDED_BY(lock_);

    // On the queue.
    struct LastPosition {
        float x, y;
        std::uint32_t appliedMoves;
    };
    std::optional<LastPosition> last_;
    int ticks_ = 0;
    std::optional<std::uint64_t> lastFingerprint_;
    std::uint32_t imageID_ = 0;
    bool imageAsked_ = false;  // an image is on its way
};

}  // namespace lumetra
