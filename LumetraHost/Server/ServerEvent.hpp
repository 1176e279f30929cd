#pragma once
// What the server tells the app, the only channel it has. Raised on the server queue, none
// after HostServer::stop(); the app hops to its main thread and the server never waits for it.
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lumetra {

namespace serverevent {
// The listener is ready ("host:port"), or none: it failed, could not be made, or there is no
// Tailscale address; `reason` then says which, as the logs do. Such a state is raised when it
// begins or changes, not at every check that finds it again.
struct Listening {
    std::optional<std::string> address;
    std::optional<std::string> reason;
    bool operator==(const Listening&) const = default;
};
struct AllowedLogins {
    std::vector<std::string> logins;
    bool operator==(const AllowedLogins&) const = default;
};
struct SessionStarted {
    std::string peer;
    bool operator==(const SessionStarted&) const = default;
};
struct SessionEnded {
    std::string peer;
    std::optional<std::string> reason;
    bool operator==(const SessionEnded&) const = default;
};
// A refused connection ("peer：reason"), or a session that failed its TLS handshake.
struct Rejected {
    std::string text;
    bool operator==(const Rejected&) const = default;
};
struct Stats {
    std::string line;
    bool operator==(const Stats&) const = default;
};
// Registered under hostID, or not (none): then `failure` is why the last attempt ended, once
// one has.
struct Rendezvous {
    std::optional<std::string> hostID;
    std::optional<std::string> failure;
    bool operator==(const Rendezvous&) const = default;
};
// This computer's key could not be loaded or made (`reason`, the identity's own text): no
// rendezvous agent runs this time, so neither remote sessions nor pairing through the service.
struct NoComputerKey {
    std::string reason;
    bool operator==(const NoComputerKey&) const = default;
};
}  // namespace serverevent

using ServerEvent = std::variant<serverevent::Listening, serverevent::AllowedLogins, serverevent::SessionStarted,
                                 serverevent::SessionEnded, serverevent::Rejected, serverevent::Stats,
                                 serverevent::Rendezvous, serverevent::NoComputerKey>;

}  // namespace lumetra
