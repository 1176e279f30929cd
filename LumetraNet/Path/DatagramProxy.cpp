#include "LumetraNet/Path/DatagramProxy.hpp"

#include "LumetraNet/Path/PathText.hpp"
#include "LumetraNet/Stun/StunMessage.hpp"

namespace lumetra {

Result<std::shared_ptr<DatagramProxy>, NetError> DatagramProxy::create(std::shared_ptr<SerialQueue> queue) {
    auto network = UDPSocket::create("0.0.0.0", 0, queue);
    if (!network) return fail(network.error());
    auto local = UDPSocket::create("127.0.0.1", 0, queue);
    if (!local) {
        (*network)->close();
        return fail(local.error());
    }
    std::shared_ptr<DatagramProxy> proxy(new DatagramProxy(queue, *network, *local));
    std::weak_ptr<DatagramProxy> weak = proxy;
    // Installed on the queue so no datagram can race the assignment. Posted, not waited for:
    // nobody knows the new ports yet, and whatever the caller does next on the queue comes after.
    queue->async([weak] {
        auto proxy = weak.lock();
        if (!proxy) return;
        proxy->network_->onReceive = [weak](ByteView data, const SocketAddress& from) {
            if (auto self = weak.lock()) self->receiveFromNetwork(data, from);
        };
        proxy->local_->onReceive = [weak](ByteView data, const SocketAddress& from) {
            if (auto self = weak.lock()) self->receiveFromLocal(data, from);
        };
    });
    return proxy;
}

DatagramProxy::DatagramProxy(std::shared_ptr<SerialQueue> queue, std::shared_ptr<UDPSocket> network,
                             std::shared_ptr<UDPSocket> local)
    : queue_(std::move(queue)), network_(std::move(network)), local_(std::move(local)) {}

DatagramProxy::~DatagramProxy() { close(); }

void DatagramProxy::receiveFromNetwork(ByteView data, const SocketAddress& from) {
    for (const auto& turn : turns) {
        if (turn->socket() == network_ && turn->handle(data, from)) return;
    }
    if (validatedPeers.count(from) && !StunMessage::looksLikeStun(data)) {
        forwardToQuic(data);
        return;
    }
    if (onOtherDatagram) onOtherDatagram(data, from);
}

void DatagramProxy::receiveFromRelaySocket(ByteView data, const SocketAddress& from, const UDPSocket& socket) {
    for (const auto& turn : turns) {
        if (turn->socket().get() == &socket && turn->handle(data, from)) return;
    }
}

void DatagramProxy::forwardToQuic(ByteView data) {
    if (!quicEndpoint) return;
    ++received;
    lastReceived = queue_->clock().now();
    local_->send(data, *quicEndpoint);
}

void DatagramProxy::receiveFromLocal(ByteView data, const SocketAddress& from) {
    if (!quicEndpoint) {
        quicEndpoint = from;
    } else if (from != *quicEndpoint) {
        ++ignoredLocal;
        ignoredLocalPort = from.port;
        return;
    }
    if (data.size() > maxDatagram) {
        ++droppedOversize;
        return;
    }
    if (!path) return;
    if (send(data, *path)) {
        ++sent;
        largestSent = std::max<std::int64_t>(largestSent, static_cast<std::int64_t>(data.size()));
    }
}

bool DatagramProxy::send(ByteView data, const Path& on) {
    if (const auto* direct = std::get_if<Direct>(&on)) {
        network_->send(data, direct->address);
        return true;
    }
    const auto& turn = std::get<Turn>(on);
    if (blockedTurn && blockedTurn == turn.client) {
        ++droppedBlocked;
        return false;
    }
    turn.client->socket()->send(ChannelData::encode(turn.channel, data), turn.client->server());
    return true;
}

Result<std::shared_ptr<UDPSocket>, NetError> DatagramProxy::addRelaySocket() {
    auto socket = UDPSocket::create("0.0.0.0", 0, queue_);
    if (!socket) return fail(socket.error());
    std::weak_ptr<DatagramProxy> weak = weak_from_this();
    std::weak_ptr<UDPSocket> weakSocket = *socket;
    auto install = [&] {
        (*socket)->onReceive = [weak, weakSocket](ByteView data, const SocketAddress& from) {
            auto self = weak.lock();
            auto s = weakSocket.lock();
            if (self && s) self->receiveFromRelaySocket(data, from, *s);
        };
        relaySockets.push_back(*socket);
    };
    queue_->sync(install);
    return *socket;
}

void DatagramProxy::receiveFromTurn(ByteView payload, std::uint16_t channel, const std::shared_ptr<TurnClient>& client,
                                    std::uint16_t boundChannel) {
    if (channel != boundChannel) return;
    if (StunMessage::looksLikeStun(payload)) {
        if (onRelayedStun) onRelayedStun(payload, Turn{client, channel});
        return;
    }
    forwardToQuic(payload);
}

std::string DatagramProxy::summary() const {
    std::string text = "sent " + std::to_string(sent) + ", received " + std::to_string(received);
    if (lastReceived) text += ", last received " + oneDecimal(secondsBetween(*lastReceived, queue_->clock().now())) + " s ago";
    if (droppedOversize >= 1) text += ", dropped " + std::to_string(droppedOversize) + " oversize";
    if (droppedBlocked >= 1) text += ", dropped " + std::to_string(droppedBlocked) + " by the test switch";
    if (ignoredLocal >= 1)
        text += ", ignored " + std::to_string(ignoredLocal) + " from local port " + std::to_string(ignoredLocalPort);
    return text;
}

void DatagramProxy::close() {
    network_->close();
    local_->close();
    for (const auto& socket : relaySockets) socket->close();
}

}  // namespace lumetra
