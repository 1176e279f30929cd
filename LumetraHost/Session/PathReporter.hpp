#pragma once
// Tells the phone which network path the session runs over: a path the connection was made on
// (a remote session), "本机测试" off the tailnet, or what `tailscale status` says of the peer's
// address, asked every 5 seconds on a queue of its own and sent whenever it changes.
#include <memory>
#include <optional>
#include <string>

#include "LumetraHost/Session/SessionEnvironment.hpp"
#include "LumetraHost/Session/PartTimer.hpp"
#include "LumetraHost/Session/SessionLink.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"
#include "Platform/Log/Log.hpp"

namespace lumetra {

class PathReporter final : public std::enable_shared_from_this<PathReporter> {
public:
    static constexpr auto interval = std::chrono::seconds(5);
    static constexpr double statusTimeout = 5.0;

    static std::shared_ptr<PathReporter> create(Clock& clock, std::weak_ptr<SessionLink> link,
                                                std::shared_ptr<SessionPathLookup> paths, std::string peerAddress,
                                                std::optional<std::string> fixedPath);
    ~PathReporter();

    // Any thread.
    void start();
    void stop();
    // The path last sent, for the statistics line.
    std::optional<std::string> current() const;

    SerialQueue& queue() const { return *queue_; }

private:
    PathReporter(Clock& clock, std::weak_ptr<SessionLink> link, std::shared_ptr<SessionPathLookup> paths,
                 std::string peerAddress, std::optional<std::string> fixedPath);
    void tick();
    void report(const std::string& text);

    const std::shared_ptr<SerialQueue> queue_;
    const std::weak_ptr<SessionLink> link_;
    const std::shared_ptr<SessionPathLookup> paths_;
    const std::string peerAddress_;
    const std::optional<std::string> fixedPath_;
    Logger log_{"session"};

    PartTimer timer_;
    mutable Mutex lock_;
    std::optional<std::string> current_ LUMETRA_GUARDED_BY(lock_);
    bool asking_ = false;  // on the queue: a status run is under way
};

}  // namespace lumetra
