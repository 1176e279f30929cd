#pragma once
// The phone's half of the rendezvous protocol: pairing through the service with the code of a
// pairing link, and connecting a paired phone to the host: a signed session request, the path
// set-up with the host's candidates and the service's TURN credentials, and a QUIC connection to
// the local end of the path's proxy, pinned to the host's key. The flows are asynchronous; their
// completions run on the queue the caller gives.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "LumetraCore/Result.hpp"
#include "LumetraNet/Common/NetError.hpp"
#include "LumetraNet/Identity/SoftwareIdentity.hpp"
#include "LumetraNet/Path/PathSetup.hpp"
#include "LumetraNet/Quic/QuicEndpoint.hpp"
#include "LumetraNet/Rendezvous/Rendezvous.hpp"
#include "LumetraNet/Rendezvous/RendezvousSocket.hpp"
#include "LumetraNet/Rendezvous/TurnCredentials.hpp"

namespace lumetra {

// What a successful connect hands over: the QUIC stream (not started) with what must stay alive
// under it. close() tears it all down; dropping it only drops references.
class RemoteTransport {
public:
    RemoteTransport(std::unique_ptr<QuicEndpoint> endpoint, std::unique_ptr<QuicStream> connection, std::string path,
                    std::shared_ptr<PathSetup> setup, std::shared_ptr<RendezvousSocket> socket);
    ~RemoteTransport();

    // Taken by the caller to run the session on; the transport keeps the endpoint under it.
    std::unique_ptr<QuicStream> connection;
    const std::string& path() const { return path_; }
    const std::shared_ptr<PathSetup>& setup() const { return setup_; }
    // Enter the path's queue: never call them on it.
    std::string summary() const;
    std::optional<double> secondsSinceReceived() const;
    std::optional<double> secondsSinceAnswered() const;
    // Any thread; more calls do nothing more.
    void close();

private:
    std::unique_ptr<QuicEndpoint> endpoint_;
    std::string path_;
    std::shared_ptr<PathSetup> setup_;
    std::shared_ptr<RendezvousSocket> socket_;
    bool closed_ = false;
};

struct RemoteConnector {
    // A failure of a flow: the host's refusal (`refused`, with its reason for the user) or any
    // other error, with its text.
    struct Failure {
        std::string description;
        bool refused = false;
        bool operator==(const Failure&) const = default;
    };
    struct Answer {
        nlohmann::json response = nlohmann::json::object();
        std::optional<TurnCredentials> turn;
    };
    static constexpr auto answerWait = std::chrono::seconds(15);
    static constexpr auto socketLinger = std::chrono::seconds(15);

    // The service's first message after a request, within 15 s.
    static void awaitAnswer(std::shared_ptr<RendezvousSocket> socket, std::string hostName,
                            std::shared_ptr<SerialQueue> queue, std::function<void(Result<Answer, Failure>)> done);

    static void pair(RemotePairingLink link, std::shared_ptr<const DeviceIdentity> identity, std::string deviceName,
                     std::shared_ptr<SerialQueue> queue, std::function<void(Result<RemoteHost, Failure>)> done);

    static void connect(RemoteHost host, std::shared_ptr<const DeviceIdentity> identity, std::string pushToken,
                        PathSetup::Settings settings, std::shared_ptr<SerialQueue> queue,
                        std::function<void(Result<std::shared_ptr<RemoteTransport>, Failure>)> done);

    // Blocking, at most `timeout` in all (a name the system resolver is still looking up can
    // hold it longer): the service's answer to whether the host is registered, whatever the
    // status code; none when no usable answer came in time.
    static std::optional<bool> isOnline(const std::string& hostID, const boost::urls::url& base,
                                        std::chrono::seconds timeout = std::chrono::seconds(5));

    // The request object of a session request, signed; the members as sent.
    static Result<nlohmann::json, NetError> sessionRequest(const RemoteHost& host, const DeviceIdentity& identity,
                                                          std::int64_t timestamp, const std::string& nonce,
                                                          const Puncher& puncher,
                                                          const std::vector<Candidate>& candidates,
                                                          const std::string& pushToken);
};

}  // namespace lumetra
