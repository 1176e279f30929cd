#pragma once
// The socket's operations as Asio asynchronous operations, for coroutines (use_awaitable) and
// races: a receive whose awaiting coroutine is cancelled ends the way a cancelled caller leaves,
// closing the socket with code 1001. Asio headers only; Beast stays in the socket's source.
#include <atomic>
#include <memory>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <nlohmann/json.hpp>

#include "LumetraNet/Common/AsyncCompletion.hpp"
#include "LumetraNet/Rendezvous/RendezvousSocket.hpp"
#include "Platform/Dispatch/AsioExecutor.hpp"

namespace lumetra {

// Signature void(Status<NetError>).
template <class Token>
auto asyncSend(const std::shared_ptr<RendezvousSocket>& socket, nlohmann::json message, Token&& token) {
    return boost::asio::async_initiate<Token, void(Status<NetError>)>(
        [socket, message = std::move(message)](auto handler) mutable {
            auto done = detail::completionFor<Status<NetError>>(std::move(handler), executorOf(socket->queue()));
            socket->send(message, std::move(done));
        },
        token);
}

// Signature void(Result<nlohmann::json, NetError>).
template <class Token>
auto asyncReceive(const std::shared_ptr<RendezvousSocket>& socket, Token&& token) {
    return boost::asio::async_initiate<Token, void(Result<nlohmann::json, NetError>)>(
        [socket](auto handler) {
            // The slot belongs to the awaiting side's thread; a flag, not slot.clear() from the
            // socket's queue, keeps a late cancellation from closing a socket that answered.
            auto finished = std::make_shared<std::atomic<bool>>(false);
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                std::weak_ptr<RendezvousSocket> weak = socket;
                slot.assign([weak, finished](boost::asio::cancellation_type) {
                    if (finished->load()) return;
                    if (auto s = weak.lock()) s->cancelReceive();
                });
            }
            auto done = detail::completionFor<Result<nlohmann::json, NetError>>(std::move(handler),
                                                                                 executorOf(socket->queue()));
            socket->receive([finished, done](Result<nlohmann::json, NetError> result) mutable {
                finished->store(true);
                done(std::move(result));
            });
        },
        token);
}

}  // namespace lumetra
