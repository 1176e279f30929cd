#include "LumetraNet/Path/Puncher.hpp"

#include <algorithm>

#include "LumetraNet/Stun/StunMessage.hpp"

namespace lumetra {

using Type = StunMessage::AttributeType;

std::shared_ptr<Puncher> Puncher::create(std::shared_ptr<DatagramProxy> proxy, std::shared_ptr<SerialQueue> queue) {
    return std::shared_ptr<Puncher>(new Puncher(std::move(proxy), std::move(queue)));
}

Puncher::Puncher(std::shared_ptr<DatagramProxy> proxy, std::shared_ptr<SerialQueue> queue)
    : localUfrag(randomString(8)), localPassword(randomString(24)), proxy_(std::move(proxy)), queue_(std::move(queue)) {}

bool Puncher::isTarget(const SocketAddress& address) const {
    return std::any_of(targets_.begin(), targets_.end(), [&](const Candidate& c) { return c.address == address; });
}

void Puncher::start(std::string remoteUfrag, std::string remotePassword, const std::vector<Candidate>& candidates,
                    Clock::Duration timeout, Selected onSelected) {
    remoteUfrag_ = std::move(remoteUfrag);
    remotePassword_ = std::move(remotePassword);
    for (auto& candidate : peerCandidates(candidates, maxPeerCandidates)) {
        if (!isTarget(candidate.address)) targets_.push_back(std::move(candidate));
    }
    onSelected_ = std::move(onSelected);
    pass(queue_->clock().now() + timeout);
}

void Puncher::pass(Clock::TimePoint deadline) {
    if (selected_ || stopped_) return;
    if (queue_->clock().now() >= deadline) {
        auto callback = std::move(onSelected_);
        onSelected_ = nullptr;
        if (callback) callback(std::nullopt);
        return;
    }
    std::weak_ptr<Puncher> weak = weak_from_this();
    queue_->after(passInterval, [weak, deadline] {
        if (auto self = weak.lock()) self->pass(deadline);
    });
    for (const auto& target : std::vector<Candidate>(targets_)) {
        if (mayCheck(target.address) && remoteUfrag_ && remotePassword_) sendCheck(target.address);
    }
}

void Puncher::sendCheck(const SocketAddress& to) {
    auto id = StunMessage::newTransactionID();
    outstanding_[id] = to;
    StunMessage check(StunMessage::Method::binding, StunMessage::Class::request, id,
                      {StunMessage::text(Type::username, *remoteUfrag_ + ":" + localUfrag)});
    proxy_->network()->send(check.encode(asBytes(*remotePassword_)), to);
    ++checksSent_;
}

bool Puncher::handle(ByteView data, const SocketAddress& from) {
    auto message = StunMessage::decode(data);
    if (!message || message->method != StunMessage::Method::binding) return false;
    switch (message->messageClass) {
        case StunMessage::Class::success: {
            auto entry = outstanding_.find(message->transactionID);
            if (entry == outstanding_.end()) return false;
            auto sentTo = entry->second;
            outstanding_.erase(entry);
            if (sentTo != from || !remotePassword_ || !StunMessage::hasValidIntegrity(data, asBytes(*remotePassword_)))
                return true;
            proxy_->validatedPeers.insert(from);
            if (!selected_) {
                auto target = std::find_if(targets_.begin(), targets_.end(),
                                           [&](const Candidate& c) { return c.address == from; });
                if (target != targets_.end()) {
                    selected_ = *target;
                    auto callback = std::move(onSelected_);
                    onSelected_ = nullptr;
                    if (callback) callback(*selected_);
                }
            }
            return true;
        }
        case StunMessage::Class::error:
        case StunMessage::Class::indication:
            return outstanding_.erase(message->transactionID) > 0;
        case StunMessage::Class::request:
            break;
    }
    if (!remoteUfrag_) return true;
    auto username = message->textAttribute(Type::username);
    if (!username || *username != localUfrag + ":" + *remoteUfrag_) return true;
    if (!StunMessage::hasValidIntegrity(data, asBytes(localPassword))) return true;
    if (!mayCheck(from)) return true;
    proxy_->validatedPeers.insert(from);
    StunMessage answer(StunMessage::Method::binding, StunMessage::Class::success, message->transactionID,
                       {StunMessage::xorAddress(Type::xorMappedAddress, from, message->transactionID)});
    proxy_->network()->send(answer.encode(asBytes(localPassword)), from);
    ++checksAnswered_;
    if (isTarget(from) || reflexiveLearned_ == maxPeerReflexive) return true;
    targets_.push_back({from, "prflx"});
    ++reflexiveLearned_;
    if (!selected_ && mayCheck(from) && remotePassword_) sendCheck(from);
    return true;
}

void Puncher::stop() {
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->stopped_ = true;
            self->onSelected_ = nullptr;
        }
    });
}

}  // namespace lumetra
