#pragma once
// The UDP relay between the local QUIC endpoint and a remote session's chosen path. QUIC talks
// plain UDP to `local` (127.0.0.1); the proxy forwards those datagrams straight to the peer from
// `network` (0.0.0.0) or as TURN ChannelData through a relay, and hands what comes back to the
// QUIC endpoint. Everything that is not QUIC (connectivity checks, binding answers, probes, TURN
// control traffic) is sorted out here and given to the TURN clients or to the path set-up.
//
// Every member belongs to `queue` (the path's serial queue): the sockets deliver there, and
// callers enter it (sync or async) before touching a field. The forwarding paths log nothing and
// keep only counters, which surface in summary().
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "LumetraCore/Result.hpp"
#include "LumetraNet/Common/NetError.hpp"
#include "LumetraNet/Common/UDPSocket.hpp"
#include "LumetraNet/Turn/TurnClient.hpp"

namespace lumetra {

class DatagramProxy : public std::enable_shared_from_this<DatagramProxy> {
public:
    // Sent from `network` straight to the peer.
    struct Direct {
        SocketAddress address;
        bool operator==(const Direct&) const = default;
    };
    // Sent as ChannelData on `channel` from the client's socket to its TURN server.
    struct Turn {
        std::shared_ptr<TurnClient> client;
        std::uint16_t channel = 0;
        bool operator==(const Turn&) const = default;
    };
    using Path = std::variant<Direct, Turn>;

    // The QUIC packet size the QUIC parameters allow; a ChannelData frame is then at most 1354.
    static constexpr size_t maxDatagram = 1350;

    // Opens `network` on 0.0.0.0 and `local` on 127.0.0.1 (both port 0, both delivering on
    // `queue`). A socket error is returned unchanged and no proxy exists.
    static Result<std::shared_ptr<DatagramProxy>, NetError> create(std::shared_ptr<SerialQueue> queue);
    ~DatagramProxy();
    DatagramProxy(const DatagramProxy&) = delete;
    DatagramProxy& operator=(const DatagramProxy&) = delete;

    SerialQueue& queue() const { return *queue_; }
    const std::shared_ptr<SerialQueue>& queuePtr() const { return queue_; }
    // Faces the internet: the direct peer, the STUN server, the main TURN server.
    const std::shared_ptr<UDPSocket>& network() const { return network_; }
    // Faces the local QUIC endpoint; its port keys the session's QUIC connection.
    const std::shared_ptr<UDPSocket>& local() const { return local_; }

    // Where datagrams from the QUIC endpoint go; none drops them.
    std::optional<Path> path;
    // Peers a connectivity check succeeded with; their non-STUN datagrams go to QUIC.
    std::unordered_set<SocketAddress> validatedPeers;
    // The local QUIC endpoint: preset by the host, else learned from the first local sender.
    std::optional<SocketAddress> quicEndpoint;
    // Every TURN client of this path, in order of creation (main relay, then backup).
    std::vector<std::shared_ptr<TurnClient>> turns;
    // Network datagrams that are neither TURN traffic nor QUIC from a validated peer.
    std::function<void(ByteView data, const SocketAddress& from)> onOtherDatagram;
    // STUN messages that arrived inside a bound TURN channel, with the path they came on.
    std::function<void(ByteView data, const Path& path)> onRelayedStun;
    // Test switch: everything meant for this client is dropped (compared by identity).
    std::shared_ptr<TurnClient> blockedTurn;
    // Extra internet-facing sockets, one per backup TURN allocation.
    std::vector<std::shared_ptr<UDPSocket>> relaySockets;

    // Counters.
    std::int64_t sent = 0;              // QUIC datagrams sent on the path
    std::int64_t received = 0;          // datagrams handed to the QUIC endpoint
    std::int64_t droppedOversize = 0;   // local datagrams over maxDatagram
    std::int64_t droppedBlocked = 0;    // datagrams meant for blockedTurn
    std::int64_t largestSent = 0;       // largest QUIC datagram sent on the path
    std::int64_t ignoredLocal = 0;      // local datagrams from a sender other than quicEndpoint
    std::uint16_t ignoredLocalPort = 0; // port of the last such sender
    // Last time a datagram went to QUIC, or a verified probe answer or relayed check arrived.
    std::optional<Clock::TimePoint> lastReceived;

    // Sends one datagram on a path (QUIC data, probes, probe answers); false only when the test
    // switch refused it. Socket errors are not reported.
    bool send(ByteView data, const Path& on);
    // One more internet-facing socket on 0.0.0.0, port 0, for a backup TURN client; its datagrams
    // go only to the TURN clients on it. Socket errors as for create().
    Result<std::shared_ptr<UDPSocket>, NetError> addRelaySocket();
    // A TURN client's ChannelData: payloads on other channels than `boundChannel` are dropped,
    // STUN goes to onRelayedStun, the rest to QUIC.
    void receiveFromTurn(ByteView payload, std::uint16_t channel, const std::shared_ptr<TurnClient>& client,
                         std::uint16_t boundChannel);
    // "sent N, received M" and the non-zero drop counts, for the line logged when a path closes.
    std::string summary() const;
    // Closes every socket; later sends do nothing and nothing more is delivered.
    void close();

    // Socket entry points, public so tests can feed the proxy without a network.
    void receiveFromNetwork(ByteView data, const SocketAddress& from);
    void receiveFromLocal(ByteView data, const SocketAddress& from);
    void receiveFromRelaySocket(ByteView data, const SocketAddress& from, const UDPSocket& socket);

private:
    DatagramProxy(std::shared_ptr<SerialQueue> queue, std::shared_ptr<UDPSocket> network,
                  std::shared_ptr<UDPSocket> local);
    void forwardToQuic(ByteView data);

    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<UDPSocket> network_;
    std::shared_ptr<UDPSocket> local_;
};

}  // namespace lumetra
