#pragma once
// ICE-style connectivity checks with short-term credentials for one path: Binding requests to
// every candidate of the peer every 0.05 s, answers to the peer's checks, and the selection of
// the first peer address whose answer proves it knows the session's password. Both devices run
// the same code against each other. Everything but stop() runs on the path's queue; no locks.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LumetraNet/Path/Candidate.hpp"
#include "LumetraNet/Path/DatagramProxy.hpp"

namespace lumetra {

class Puncher : public std::enable_shared_from_this<Puncher> {
public:
    using Selected = std::function<void(std::optional<Candidate>)>;

    static constexpr auto passInterval = std::chrono::milliseconds(50);
    // A peer decides what we send checks to; these bound how many addresses it can name, so a
    // hostile candidate list or a flood of checks from new ports cannot make us spray datagrams.
    static constexpr size_t maxPeerCandidates = 16;
    static constexpr size_t maxPeerReflexive = 8;

    static std::shared_ptr<Puncher> create(std::shared_ptr<DatagramProxy> proxy, std::shared_ptr<SerialQueue> queue);

    const std::string localUfrag;     // 8 characters
    const std::string localPassword;  // 24 characters
    // Filter for sending checks to, and answering checks from, an address. Queue-owned.
    std::function<bool(const SocketAddress&)> mayCheck = [](const SocketAddress&) { return true; };

    // On the queue: stores the peer's credentials, adds its candidates as targets and runs the
    // first pass at once. `onSelected` runs at most once, on the queue: with the target whose
    // answer verified, or with none at the time-out; never after stop().
    void start(std::string remoteUfrag, std::string remotePassword, const std::vector<Candidate>& candidates,
               Clock::Duration timeout, Selected onSelected);
    // On the queue: true when the datagram was a check or an answer to one (consumed).
    bool handle(ByteView data, const SocketAddress& from);
    // Any thread: no more passes, no callback.
    void stop();

    // Read-outs, on the queue.
    const std::optional<Candidate>& selected() const { return selected_; }
    const std::vector<Candidate>& targets() const { return targets_; }
    int checksSent() const { return checksSent_; }
    int checksAnswered() const { return checksAnswered_; }
    bool isStopped() const { return stopped_; }
    const std::optional<std::string>& remoteUfrag() const { return remoteUfrag_; }
    const std::optional<std::string>& remotePassword() const { return remotePassword_; }

private:
    Puncher(std::shared_ptr<DatagramProxy> proxy, std::shared_ptr<SerialQueue> queue);
    void pass(Clock::TimePoint deadline);
    void sendCheck(const SocketAddress& to);
    bool isTarget(const SocketAddress& address) const;

    std::shared_ptr<DatagramProxy> proxy_;
    std::shared_ptr<SerialQueue> queue_;
    std::optional<std::string> remoteUfrag_;
    std::optional<std::string> remotePassword_;
    std::vector<Candidate> targets_;
    std::map<Bytes, SocketAddress> outstanding_;
    Selected onSelected_;
    std::optional<Candidate> selected_;
    bool stopped_ = false;
    int checksSent_ = 0;
    int checksAnswered_ = 0;
    size_t reflexiveLearned_ = 0;
};

}  // namespace lumetra
