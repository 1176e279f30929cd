#pragma once
// Sends the phone the list of displays it may pick from at the start and whenever the
// arrangement changes: a cheap signature of it is compared every 2 seconds on a queue of its own.
#include <cstdint>
#include <memory>
#include <vector>

#include "LumetraHost/Session/SessionEnvironment.hpp"
#include "LumetraHost/Session/PartTimer.hpp"
#include "LumetraHost/Session/SessionLink.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"

namespace lumetra {

class DisplayListWatcher final : public std::enable_shared_from_this<DisplayListWatcher> {
public:
    static constexpr auto interval = std::chrono::seconds(2);

    static std::shared_ptr<DisplayListWatcher> create(Clock& clock, std::weak_ptr<SessionLink> link,
                                                      std::shared_ptr<SessionDisplays> displays);
    ~DisplayListWatcher();

    // Any thread.
    void start();
    void stop();

    SerialQueue& queue() const { return *queue_; }

private:
    DisplayListWatcher(Clock& clock, std::weak_ptr<SessionLink> link, std::shared_ptr<SessionDisplays> displays);
    void tick();

    const std::shared_ptr<SerialQueue> queue_;
    const std::weak_ptr<SessionLink> link_;
    const std::shared_ptr<SessionDisplays> displays_;

    PartTimer timer_;
    std::vector<std::uint64_t> lastSignature_;  // on the queue
};

}  // namespace lumetra
