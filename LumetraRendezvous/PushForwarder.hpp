#pragma once
// The push relay's second half: a checked relay request from a registered host goes to Apple's
// push service under this service's own provider token, and APNs' answer comes back as status,
// body and channel id. Only the push service's own hosts, paths and "apns-" headers pass, so
// the relay cannot be made to carry the token anywhere else.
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

    // None without a key file; an error text when the key cannot be read.
    static std::unique_ptr<PushForwarder> make(const PushSettings& settings, std::string& error);
    ~PushForwarder();

    // Blocks for up to 20 s. Any thread.
    std::variant<Answer, Refusal> forward(const std::string& requestText);

    struct Key;

private:
    PushForwarder(PushSettings settings, std::unique_ptr<Key> key);
    std::optional<std::string> providerToken(std::string& error);

    PushSettings settings_;
    std::unique_ptr<Key> key_;
};

}  // namespace rendezvous
