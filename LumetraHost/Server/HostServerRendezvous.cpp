// The server's side of the rendezvous agent: the agent made with this computer's identity, its
// callbacks turned into pairings, look-ups of paired phones and sessions, and the record the
// pairing link carries.
#include "LumetraHost/Common/ComputerName.hpp"
#include "LumetraHost/Common/ConnectionLog.hpp"
#include "LumetraHost/Common/SaveFailureText.hpp"
#include "LumetraHost/Pairing/PairingStore.hpp"
#include "LumetraHost/Server/HostServer.hpp"
#include "LumetraNet/Agent/HostAgent.hpp"
#include "LumetraNet/Rendezvous/Rendezvous.hpp"

namespace lumetra {

namespace {

// What a rendezvous session's lines show as the peer's address.
constexpr const char* rendezvousPeerAddress = "会合服务";

PathSetup::Settings pathSettings(const HostConfig& config) {
    auto settings = PathSetup::Settings::fromEnvironment();
    if (auto stun = HostConfig::serverAddress(config.stunServer, settings.stunPort)) {
        settings.stunHost = stun->first;
        settings.stunPort = stun->second;
    }
    // Port 0 stands for none given (the parse refuses it written out): the server is then used
    // on both ports of the path's default, 3478 first; an explicit port is the only one.
    if (auto turn = HostConfig::serverAddress(config.turnServer, 0)) {
        settings.turnHost = turn->first;
        if (turn->second != 0) settings.turnPorts = {turn->second};
    }
    return settings;
}

}  // namespace

void HostServer::startRendezvous() {
    LUMETRA_ASSERT_ON(*queue_);
    if (agent_ || !env_.loadIdentity) return;
    auto name = computerName().value_or(fallbackComputerName);
    auto identity = env_.loadIdentity();
    if (!identity) {
        log("rendezvous: cannot load or create this computer's key: " + identity.error().description);
        raise(serverevent::NoComputerKey{identity.error().description});
        return;
    }
    HostAgent::Settings settings;
    settings.path = pathSettings(config_);
    settings.clock = env_.clock;
    auto agent = HostAgent::create(*identity, name, config_.rendezvousEndpoint(), settings);
    auto hostID = agent->hostID();
    auto reviewCode = config_.reviewPairingSecret();
    std::weak_ptr<HostServer> weak = weak_from_this();
    ConnectionLog* connectionLog = env_.connectionLog;
    PairingStore* store = env_.pairingStore;

    agent->onLog = [connectionLog](const std::string& line) { connectionLog->write("rendezvous: " + line); };
    // The agent holds this callback: a weak reference back to it, not a cycle.
    std::weak_ptr<HostAgent> weakAgent = agent;
    agent->onRegistered = [weak, weakAgent, hostID](bool registered) {
        auto self = weak.lock();
        auto agent = weakAgent.lock();
        if (!self || !agent) return;
        auto failure = registered ? std::nullopt : agent->lastRegistrationFailure();
        // Events reach the app on the server queue, as every other one does.
        self->queue_->async([weak, hostID, registered, failure] {
            if (auto server = running(weak))
                server->raise(serverevent::Rendezvous{registered ? std::optional(hostID) : std::nullopt, failure});
        });
    };
    agent->pair = [store, hostID, reviewCode](const std::string& deviceName, const Bytes& publicKey,
                                              const Bytes& proof) -> HostAgent::PairAnswer {
        auto device = store->pairRemote(deviceName, publicKey, proof, hostID, reviewCode);
        if (!device && device.error().notSaved) return HostAgent::PairAnswer::refused(pairingNotSavedText(*device.error().notSaved));
        return device.ok();
    };
    agent->phone = [store](const Bytes& fingerprint) -> std::optional<HostAgent::Phone> {
        auto device = store->deviceForFingerprint(fingerprint);
        if (!device || !device->publicKey) return std::nullopt;
        return HostAgent::Phone{device->id, device->name, *device->publicKey};
    };
    agent->onStream = [weak](std::unique_ptr<QuicStream> stream, HostAgent::Phone phone, std::string path,
                             HostAgent::Release release) {
        auto self = weak.lock();
        if (!self) return;  // no session and no release: the stream goes with the server
        auto shared = std::make_shared<std::unique_ptr<QuicStream>>(std::move(stream));
        self->queue_->async([weak, shared, phone = std::move(phone), path = std::move(path),
                             release = std::move(release)]() mutable {
            if (auto server = running(weak))
                server->acceptRendezvousStream(std::move(*shared), phone.name, phone.id, path, std::move(release));
        });
    };
    agent->start();
    agent_ = std::move(agent);
}

std::optional<RemoteHost> HostServer::remoteHostForPairing() const {
    if (!agent_) return std::nullopt;
    return RemoteHost{agent_->hostID(), agent_->identity()->fingerprint(), agent_->rendezvous(),
                      computerName().value_or(fallbackComputerName)};
}

void HostServer::acceptRendezvousStream(std::unique_ptr<Connection> connection, const std::string& phoneName,
                                        const std::string& deviceID, const std::string& path,
                                        std::function<void()> release) {
    LUMETRA_ASSERT_ON(*queue_);
    // The agent already checked the phone's signed request against its paired key: no address
    // test or whois here.
    setUpSession(std::move(connection), phoneName, rendezvousPeerAddress, path, std::move(release), deviceID);
}

std::shared_ptr<HostAgent> HostServer::agent() const { return agent_; }

}  // namespace lumetra
