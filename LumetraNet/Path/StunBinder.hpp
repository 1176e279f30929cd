#pragma once
// Asks a STUN server under which address the outside sees the proxy's network socket (the
// server-reflexive candidate). Requests go out at 0, 0.5, 1.0 and 1.5 s with one transaction ID;
// without an answer the binding fails at 3.0 s. Everything runs on the path's queue, which is
// also where the proxy delivers the answer through handle().
#include <functional>
#include <map>
#include <memory>

#include "LumetraCore/Result.hpp"
#include "LumetraNet/Common/AsyncCompletion.hpp"
#include "LumetraNet/Common/NetError.hpp"
#include "LumetraNet/Path/DatagramProxy.hpp"
#include "LumetraNet/Stun/StunMessage.hpp"
#include "Platform/Dispatch/AsioExecutor.hpp"

namespace lumetra {

class StunBinder : public std::enable_shared_from_this<StunBinder> {
public:
    using Outcome = Result<SocketAddress, NetError>;
    using Done = std::function<void(Outcome)>;

    static std::shared_ptr<StunBinder> create(std::shared_ptr<SerialQueue> queue);

    // The mapped address from the answer; fails with "Binding response without
    // XOR-MAPPED-ADDRESS" or "STUN Binding to <server> timed out". `done` runs once, on the queue.
    // Any thread.
    void binding(std::shared_ptr<DatagramProxy> proxy, SocketAddress server, Done done);
    template <class Token>
    auto binding(std::shared_ptr<DatagramProxy> proxy, SocketAddress server, Token&& token) {
        return boost::asio::async_initiate<Token, void(Outcome)>(
            [self = shared_from_this(), proxy, server](auto handler) {
                self->binding(proxy, server, Done(detail::completionFor<Outcome>(std::move(handler), executorOf(*self->queue_))));
            },
            token);
    }

    // Offers one network datagram, on the queue; true when it answered a pending request.
    bool handle(ByteView data);

    size_t pendingCount() const { return pending_.size(); }

private:
    explicit StunBinder(std::shared_ptr<SerialQueue> queue) : queue_(std::move(queue)) {}

    std::shared_ptr<SerialQueue> queue_;
    std::map<Bytes, std::function<void(const StunMessage&)>> pending_;
};

}  // namespace lumetra
