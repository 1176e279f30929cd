#pragma once
// Waits for a rendezvous socket's completions from a test thread.
#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "LumetraNet/Rendezvous/RendezvousSocket.hpp"

namespace lumetra::test {

inline Result<nlohmann::json, NetError> receiveFrom(RendezvousSocket& socket,
                                                    std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto promise = std::make_shared<std::promise<Result<nlohmann::json, NetError>>>();
    auto future = promise->get_future();
    socket.receive([promise](Result<nlohmann::json, NetError> result) { promise->set_value(std::move(result)); });
    if (future.wait_for(limit) != std::future_status::ready) {
        socket.cancelReceive();
        future.wait();
        return fail(NetError("the test gave up waiting"));
    }
    return future.get();
}

inline Status<NetError> sendTo(RendezvousSocket& socket, const nlohmann::json& message) {
    auto promise = std::make_shared<std::promise<Status<NetError>>>();
    auto future = promise->get_future();
    socket.send(message, [promise](Status<NetError> status) { promise->set_value(std::move(status)); });
    return future.get();
}

inline Status<NetError> sendTextTo(RendezvousSocket& socket, std::string text) {
    auto promise = std::make_shared<std::promise<Status<NetError>>>();
    auto future = promise->get_future();
    socket.sendText(std::move(text), [promise](Status<NetError> status) { promise->set_value(std::move(status)); });
    return future.get();
}

}  // namespace lumetra::test
