#pragma once
// The push relay's second half: a checked relay request from a registered host goes to Apple's
// push service under this service's own provider token, and APNs' answer comes back as status,
// body and channel id. Only the push service's own hosts, paths and "apns-" headers pass, so
// the relay cannot be made to carry the token anywhere else.
//
// Requests are carried side by side on one thread of curl's multi interface (HTTP/2 streams on a
// shared connection), so one that stalls holds back no other. What the forwarder holds at once is
// bounded, in all and for each host ID, so that one sender cannot fill it for the others.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace rendezvous {

struct PushSettings {
    std::string keyFile;    // the .p8 key (PEM P-256); no key: the relay forwards nothing
    std::string keyID;
    std::string teamID;
    std::string connectTo;  // tests: "127.0.0.1:PORT" in place of resolving the push hosts
    std::string caFile;     // tests: the CA to trust in place of the system's
    size_t queueLimit = 256;  // requests held at once, all host IDs together
    size_t hostLimit = 8;     // requests held at once for one host ID
};

class PushForwarder {
public:
    struct Answer {
        int status = 0;
        std::string body;
        std::optional<std::string> channelID;
    };
    struct Refusal {
        std::string text;
        bool upstream = false;  // the push service gave no answer (as opposed to a bad request)
    };
    using Outcome = std::variant<Answer, Refusal>;
    using Done = std::function<void(Outcome)>;

    enum class Taken { yes, hostBusy, full };

    // None without a key file; an error text when the key cannot be read.
    static std::unique_ptr<PushForwarder> make(const PushSettings& settings, std::string& error);
    // Requests still in flight are dropped: their `done` is destroyed uncalled.
    ~PushForwarder();

    // Takes the request for `hostID` unless that host ID or the whole forwarder already holds its
    // limit; `done` is then called exactly once: at once on the caller's thread for a request
    // refused before sending, else on the forwarder's thread within about 20 s. Any thread.
    Taken forward(const std::string& hostID, const std::string& requestText, Done done);

    struct Key;
    struct Transfer;
    struct Transfers;

private:
    PushForwarder(PushSettings settings, std::unique_ptr<Key> key);
    std::optional<std::string> providerToken(std::string& error);
    // Checks the request and readies its curl handle; the refusal when it may not go.
    std::optional<Refusal> prepare(const std::string& requestText, Transfer& transfer);

    PushSettings settings_;
    std::unique_ptr<Key> key_;
    std::unique_ptr<Transfers> transfers_;
};

}  // namespace rendezvous
