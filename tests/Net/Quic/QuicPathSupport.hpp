#pragma once
// Two datagram proxies between a QUIC client and server, as a remote session has them: the
// host's faces the loopback listener, the phone's the client; between them a direct UDP path or
// the host's relay on a TURN server.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "LumetraNet/Path/DatagramProxy.hpp"
#include "Net/Quic/QuicTestSupport.hpp"
#include "support/FreePort.hpp"
#include "support/TurnServer.hpp"

namespace lumetra::test {

inline SocketAddress loopback(std::uint16_t port) { return SocketAddress(Bytes{127, 0, 0, 1}, port); }

constexpr std::uint16_t relayChannel = 0x4000;

struct Proxies {
    std::shared_ptr<SerialQueue> hostQueue = SerialQueue::create("test.path.host");
    std::shared_ptr<SerialQueue> phoneQueue = SerialQueue::create("test.path.phone");
    std::shared_ptr<DatagramProxy> host = DatagramProxy::create(hostQueue).value();
    std::shared_ptr<DatagramProxy> phone = DatagramProxy::create(phoneQueue).value();

    ~Proxies() {
        hostQueue->sync([&] { host->close(); });
        phoneQueue->sync([&] { phone->close(); });
    }
    SocketAddress networkOf(const DatagramProxy& proxy) { return loopback(proxy.network()->localAddress().port); }

    // Both ends send straight to each other's network socket.
    void direct(const SocketAddress& listener) {
        auto hostNet = networkOf(*host), phoneNet = networkOf(*phone);
        hostQueue->sync([&] {
            host->quicEndpoint = listener;
            host->validatedPeers.insert(phoneNet);
            host->path = DatagramProxy::Direct{phoneNet};
        });
        phoneQueue->sync([&] {
            phone->validatedPeers.insert(hostNet);
            phone->path = DatagramProxy::Direct{hostNet};
        });
    }

    // The host relays through its allocation on `server`; the phone sends to the relayed address.
    std::string relayed(const SocketAddress& listener, const SocketAddress& server) {
        auto phoneNet = networkOf(*phone);
        auto credentials = TurnServer::credentials("quic-test");
        auto client = TurnClient::create(host->network(), {server}, credentials.username, credentials.credential,
                                         hostQueue);
        std::weak_ptr<DatagramProxy> weakProxy = host;
        std::weak_ptr<TurnClient> weakClient = client;
        hostQueue->sync([&] {
            host->quicEndpoint = listener;
            host->turns.push_back(client);
            client->onChannelData = [weakProxy, weakClient](std::uint16_t ch, ByteView payload) {
                auto p = weakProxy.lock();
                auto c = weakClient.lock();
                if (p && c) p->receiveFromTurn(payload, ch, c, relayChannel);
            };
        });
        using namespace std::chrono_literals;
        auto wait = [](auto start) -> std::string {
            auto done = std::make_shared<std::promise<Status<NetError>>>();
            auto future = done->get_future();
            start([done](Status<NetError> s) { done->set_value(std::move(s)); });
            if (future.wait_for(20s) != std::future_status::ready) return "no answer";
            auto s = future.get();
            return s ? "" : s.error().description;
        };
        if (auto e = wait([&](auto cb) { client->allocate(cb); }); !e.empty()) return "allocate: " + e;
        if (auto e = wait([&](auto cb) { client->createPermission(phoneNet, cb); }); !e.empty()) return "permission: " + e;
        if (auto e = wait([&](auto cb) { client->channelBind(relayChannel, phoneNet, cb); }); !e.empty()) return "bind: " + e;
        auto relayedAddress = hostQueue->syncResult([&] { return client->relayed(); });
        if (!relayedAddress) return "no relayed address";
        hostQueue->sync([&] { host->path = DatagramProxy::Turn{client, relayChannel}; });
        phoneQueue->sync([&] {
            phone->validatedPeers.insert(*relayedAddress);
            phone->path = DatagramProxy::Direct{*relayedAddress};
        });
        return "";
    }

    std::pair<std::int64_t, std::int64_t> dropped() {
        return {hostQueue->syncResult([&] { return host->droppedOversize; }),
                phoneQueue->syncResult([&] { return phone->droppedOversize; })};
    }
    std::pair<std::int64_t, std::int64_t> largest() {
        return {hostQueue->syncResult([&] { return host->largestSent; }),
                phoneQueue->syncResult([&] { return phone->largestSent; })};
    }
};

// coturn on 127.0.0.1 with the REST secret, and its address.
inline std::unique_ptr<TurnServer> startTurnServer() { return std::make_unique<TurnServer>("127.0.0.1", freeUdpPort()); }
inline SocketAddress addressOf(const TurnServer& server) { return loopback(server.port()); }

// Where the client dials: the phone proxy's loopback socket.
inline SocketAddress phoneSide(const Proxies& proxies) { return loopback(proxies.phone->local()->localAddress().port); }

}  // namespace lumetra::test
