#pragma once
// The push relay of the rendezvous service, for a computer without an APNs key of its own: one
// prepared APNs request (minus its authorization) goes to the relay inside an envelope signed
// with the host's device key, and the relay's answer comes back as APNs' status, body and
// channel id. Also the loader of the host's device identity, which the server's rendezvous
// agent and the relay share.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "LumetraCore/Result.hpp"
#include "LumetraHost/Push/PushHttp.hpp"
#include "LumetraNet/Common/NetError.hpp"
#include "LumetraNet/Identity/SoftwareIdentity.hpp"
#include "Platform/Dispatch/Clock.hpp"
#include "Platform/Http/Http.hpp"  // isLoopbackHost

namespace lumetra {

class PushRelay {
public:
    struct Reply {
        int status = 0;                        // what APNs answered the relay
        std::optional<std::string> channelID;  // APNs' "apns-channel-id", when passed on
        nlohmann::json body = nlohmann::json::object();
    };
    using Completion = std::function<void(Result<Reply, NetError>)>;

    // A relay at `rendezvous` (its base address). A base that is plain http is refused unless its
    // host is a loopback address: the envelope would otherwise cross the network in the clear.
    static Result<std::shared_ptr<PushRelay>, NetError> make(std::shared_ptr<const SoftwareIdentity> identity,
                                                             const boost::urls::url& rendezvous,
                                                             std::shared_ptr<PushHttpClient> http,
                                                             Clock& clock = Clock::system());

    // Completes exactly once; on the caller's thread when nothing could be sent.
    void send(const PushHttpRequest& request, Completion completion) const;

    // The relay request as its serialized text (sorted keys, compact); none without a host.
    static std::optional<std::string> relayRequestText(const PushHttpRequest& request);
    // The envelope for that text, signed now with a fresh nonce.
    Result<std::string, NetError> envelope(const std::string& requestText) const;
    static Result<Reply, NetError> handleReply(const PushHttpResult& result);

    const std::string& hostID() const { return hostID_; }
    std::string endpointURL() const;

    // host-identity.json in the host data folder, loaded or created, with the computer's name as
    // the certificate's common name (fallbackComputerName when the system gives none). Serialised
    // across threads and processes, so two first starts cannot make two keys. Errors come back
    // unchanged.
    static Result<std::shared_ptr<const SoftwareIdentity>, NetError> loadIdentity();
    static Result<std::shared_ptr<const SoftwareIdentity>, NetError> loadIdentity(const std::filesystem::path& file,
                                                                                const std::string& commonName);

    PushRelay(std::shared_ptr<const SoftwareIdentity> identity, boost::urls::url rendezvous,
              std::shared_ptr<PushHttpClient> http, Clock& clock);

private:
    std::shared_ptr<const SoftwareIdentity> identity_;
    std::string hostID_;
    boost::urls::url rendezvous_;
    std::shared_ptr<PushHttpClient> http_;
    Clock& clock_;
};

}  // namespace lumetra
