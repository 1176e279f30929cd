#pragma once
// One TURN (RFC 5766) allocation on one server over UDP: Allocate, Refresh, CreatePermission and
// ChannelBind with long-term credentials, our own retransmission schedule, and the ChannelData
// the server relays back. Only what the relay routes need: IPv4, no Send/Data indications, no
// FINGERPRINT.
//
// All state belongs to `queue` (the path's serial queue). The asynchronous operations may be
// started from any thread: they hop onto the queue, and complete either a plain callback on the
// queue or an Asio completion token (use_awaitable) on the awaiting coroutine's executor.
// handle() is called on the queue by whoever reads the socket.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LumetraCore/Result.hpp"
#include "LumetraNet/Common/AsyncCompletion.hpp"
#include "LumetraNet/Common/NetError.hpp"
#include "LumetraNet/Stun/StunMessage.hpp"
#include "LumetraNet/Common/UDPSocket.hpp"
#include "Platform/Dispatch/AsioExecutor.hpp"

namespace lumetra {

class TurnClient : public std::enable_shared_from_this<TurnClient> {
public:
    using Method = StunMessage::Method;
    // Makes an attribute for a transaction ID (XOR-PEER-ADDRESS depends on it).
    using AttributeBuilder = std::function<StunMessage::Attribute(ByteView transactionID)>;
    using ChannelDataHandler = std::function<void(std::uint16_t channel, ByteView payload)>;

    // One answered transaction: the response of any class, its raw bytes and its sender.
    struct Answer {
        StunMessage response;
        Bytes raw;
        SocketAddress from;
    };

    // A request goes out at 0, 0.5, 1.5 and 3.5 s and fails at 7.5 s without an answer.
    static constexpr std::array<std::chrono::milliseconds, 4> retransmitDelays = {
        std::chrono::milliseconds(500), std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
        std::chrono::milliseconds(4000)};

    // `candidates` (at least one) are tried until one answers. Nothing is sent yet.
    static std::shared_ptr<TurnClient> create(std::shared_ptr<UDPSocket> socket, std::vector<SocketAddress> candidates,
                                              std::string username, std::string password,
                                              std::shared_ptr<SerialQueue> queue);
    // The TURN host resolved on port 3478, then on 443, off `queue`; `done` runs on `queue`.
    // Fails with "cannot resolve " + host.
    static void candidatesFor(const std::string& host, std::shared_ptr<SerialQueue> queue,
                              std::function<void(Result<std::vector<SocketAddress>, NetError>)> done);

    // Read-outs, on the queue.
    const std::shared_ptr<UDPSocket>& socket() const { return socket_; }
    const std::vector<SocketAddress>& candidates() const { return candidates_; }
    const SocketAddress& server() const { return server_; }
    const std::optional<SocketAddress>& relayed() const { return relayed_; }
    const std::optional<SocketAddress>& mapped() const { return mapped_; }
    int verifiedResponses() const { return verifiedResponses_; }
    SerialQueue& queue() const { return *queue_; }

    // Receives every ChannelData frame from the server, whatever its channel. Queue-owned.
    ChannelDataHandler onChannelData;

    // Offers one datagram that arrived on the socket; true when it belonged to this client.
    bool handle(ByteView data, const SocketAddress& from);

    // Signature void(Status<NetError>): completes when the allocation exists (relayed is set).
    template <class Token>
    auto allocate(Token&& token) {
        return start<Status<NetError>>(std::forward<Token>(token), [](TurnClient& c, auto done) {
            c.allocateOnQueue(std::move(done));
        });
    }
    // Signature void(Status<NetError>); a lifetime of 0 ends the allocation.
    template <class Token>
    auto refresh(std::uint32_t lifetime, Token&& token) {
        return start<Status<NetError>>(std::forward<Token>(token), [lifetime](TurnClient& c, auto done) {
            c.refreshOnQueue(lifetime, std::move(done));
        });
    }
    // Signature void(Status<NetError>): a permission for the peer's address.
    template <class Token>
    auto createPermission(const SocketAddress& peer, Token&& token) {
        return start<Status<NetError>>(std::forward<Token>(token), [peer](TurnClient& c, auto done) {
            c.requestOnQueue(Method::createPermission, {peerAddress(peer)}, 0, dropResponse(std::move(done)));
        });
    }
    // Signature void(Status<NetError>).
    template <class Token>
    auto channelBind(std::uint16_t channel, const SocketAddress& peer, Token&& token) {
        return start<Status<NetError>>(std::forward<Token>(token), [channel, peer](TurnClient& c, auto done) {
            c.requestOnQueue(Method::channelBind, channelBindAttributes(channel, peer), 0,
                             dropResponse(std::move(done)));
        });
    }
    // Signature void(Result<StunMessage, NetError>): the success response of a request under the
    // long-term credentials, after at most two challenges.
    template <class Token>
    auto request(Method method, std::vector<AttributeBuilder> attributes, int attempt, Token&& token) {
        return start<Result<StunMessage, NetError>>(
            std::forward<Token>(token), [method, attributes = std::move(attributes), attempt](TurnClient& c, auto done) {
                c.requestOnQueue(method, attributes, attempt, std::move(done));
            });
    }
    template <class Token>
    auto request(Method method, std::vector<StunMessage::Attribute> attributes, Token&& token) {
        return request(method, fixed(std::move(attributes)), 0, std::forward<Token>(token));
    }
    // Signature void(Result<Answer, NetError>): one transaction with its retransmissions.
    template <class Token>
    auto transact(Method method, std::vector<AttributeBuilder> attributes, Token&& token) {
        return start<Result<Answer, NetError>>(
            std::forward<Token>(token), [method, attributes = std::move(attributes)](TurnClient& c, auto done) {
                c.transactOnQueue(method, attributes, std::move(done));
            });
    }
    // Signature void(): a Refresh with LIFETIME 0 whose failure is ignored.
    template <class Token>
    auto release(Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [self = shared_from_this()](auto handler) {
                auto done = detail::completionFor(std::move(handler), executorOf(*self->queue_));
                self->queue_->async([self, done] {
                    self->refreshOnQueue(0, [done](Status<NetError>) { done(); });
                });
            },
            token);
    }

    // The attribute builders of the requests, as the upkeep of a relay route repeats them.
    static AttributeBuilder peerAddress(const SocketAddress& peer);
    static std::vector<AttributeBuilder> channelBindAttributes(std::uint16_t channel, const SocketAddress& peer);
    static std::vector<AttributeBuilder> fixed(std::vector<StunMessage::Attribute> attributes);

private:
    using StatusDone = std::function<void(Status<NetError>)>;
    using ResponseDone = std::function<void(Result<StunMessage, NetError>)>;
    using AnswerDone = std::function<void(Result<Answer, NetError>)>;

    struct Transaction {
        Method method;
        Bytes bytes;
        std::vector<SocketAddress> targets;
        bool withIntegrity = false;
        bool beforeChallenge = false;
        size_t step = 0;
        TimerHandle timer;
        AnswerDone done;
    };

    TurnClient(std::shared_ptr<UDPSocket> socket, std::vector<SocketAddress> candidates, std::string username,
               std::string password, std::shared_ptr<SerialQueue> queue);

    // Runs `begin` on the queue with a callback that completes the token.
    template <class Arg, class Token, class Begin>
    auto start(Token&& token, Begin begin) {
        return boost::asio::async_initiate<Token, void(Arg)>(
            [self = shared_from_this(), begin = std::move(begin)](auto handler) mutable {
                std::function<void(Arg)> done = detail::completionFor<Arg>(std::move(handler), executorOf(*self->queue_));
                self->queue_->async([self, begin = std::move(begin), done = std::move(done)]() mutable {
                    begin(*self, std::move(done));
                });
            },
            token);
    }
    static ResponseDone dropResponse(StatusDone done);

    void allocateOnQueue(StatusDone done);
    void refreshOnQueue(std::uint32_t lifetime, StatusDone done);
    void requestOnQueue(Method method, std::vector<AttributeBuilder> attributes, int attempt, ResponseDone done);
    void transactOnQueue(Method method, const std::vector<AttributeBuilder>& attributes, AnswerDone done);
    void retransmit(const Bytes& transactionID);
    bool isAcceptedSender(const SocketAddress& from) const;

    std::shared_ptr<UDPSocket> socket_;
    std::vector<SocketAddress> candidates_;
    SocketAddress server_;
    std::string username_;
    std::string password_;
    std::shared_ptr<SerialQueue> queue_;
    std::optional<SocketAddress> relayed_;
    std::optional<SocketAddress> mapped_;
    int verifiedResponses_ = 0;
    std::optional<std::string> realm_;
    std::optional<std::string> nonce_;
    std::optional<Bytes> key_;
    std::map<Bytes, Transaction> pending_;
};

}  // namespace lumetra
