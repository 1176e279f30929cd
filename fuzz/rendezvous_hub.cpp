// The rendezvous service's hub under any sequence of host and phone sockets opening, talking and
// closing. Besides not crashing (ASan watches the peers the hub points at), every phone hears at
// most one answer to its request, plus at most one "offline" after an "accepted".
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "LumetraNet/Identity/KeyFingerprint.hpp"
#include "LumetraNet/Identity/P256.hpp"
#include "LumetraRendezvous/Hub.hpp"
#include "Platform/Crypto/Base64.hpp"

namespace {

using nlohmann::json;

struct FakePeer final : rendezvous::Peer {
    bool host = false;
    bool closing = false;
    bool ended = false;
    std::vector<json> received;
    void sendText(std::string text) override { received.push_back(json::parse(text)); }
    size_t queuedBytes() const override { return 0; }
    void closeWith(std::uint16_t, std::string) override { closing = true; }
    void armDeadline(std::chrono::seconds) override {}
    void disarmDeadline() override {}
};

// Reads the script: one byte at a time, and short texts.
struct Script {
    const std::uint8_t* data;
    size_t size;
    size_t at = 0;
    bool done() const { return at >= size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::string text() {
        size_t length = byte();
        std::string out;
        while (length-- > 0 && !done()) out.push_back(char(byte()));
        return out;
    }
};

void checkAnswers(const FakePeer& phone) {
    int answers = 0, offlineAfterAccept = 0;
    bool accepted = false;
    for (const auto& message : phone.received) {
        std::string type = message.value("type", "");
        if (type == "offline" && accepted) {
            ++offlineAfterAccept;
        } else if (type == "accepted" || type == "rejected" || type == "offline") {
            ++answers;
            accepted = type == "accepted";
        }
    }
    if (answers > 1 || offlineAfterAccept > 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static rendezvous::ServiceLog log;
    static bool opened = log.open("/dev/null");
    (void)opened;
    static const lumetra::P256PrivateKey keys[2] = {lumetra::P256PrivateKey::generateCompactRepresentable(),
                                                    lumetra::P256PrivateKey::generateCompactRepresentable()};
    static const std::string ids[2] = {lumetra::KeyFingerprint::hostID(keys[0].publicKeyX963()),
                                       lumetra::KeyFingerprint::hostID(keys[1].publicKeyX963())};

    rendezvous::HubSettings settings;
    settings.turn.secret = "secret";
    rendezvous::Hub hub(log, settings, [] { return std::int64_t(1'800'000'000); });
    std::vector<std::unique_ptr<FakePeer>> peers;
    Script script{data, size};
    auto pick = [&]() -> FakePeer* {
        if (peers.empty()) return nullptr;
        FakePeer* peer = peers[script.byte() % peers.size()].get();
        return peer->ended ? nullptr : peer;
    };
    auto end = [&](FakePeer& peer) {
        peer.ended = true;
        if (peer.host) {
            hub.hostClosed(peer);
        } else {
            hub.phoneClosed(peer);
        }
    };

    while (!script.done() && peers.size() < 64) {
        std::uint8_t op = script.byte();
        size_t which = op >> 4 & 1;
        switch (op % 8) {
            case 0: {  // a host socket opens
                peers.push_back(std::make_unique<FakePeer>());
                peers.back()->host = true;
                hub.hostOpened(*peers.back(), ids[which]);
                break;
            }
            case 1: {  // a phone socket opens and asks
                peers.push_back(std::make_unique<FakePeer>());
                hub.phoneOpened(*peers.back(), ids[which]);
                hub.phoneText(*peers.back(), {{"type", "connect"}, {"request", {{"purpose", which ? "pair" : "session"}}}});
                break;
            }
            case 2: {  // a host registers properly, answering its challenge
                FakePeer* peer = pick();
                if (!peer || !peer->host || peer->received.empty()) break;
                const json& challenge = peer->received.front();
                std::string id = ids[which];
                auto proof = lumetra::toBytes("lumetra-host-v1|" + id + "|" + challenge.value("nonce", ""));
                hub.hostText(*peer, {{"type", "register"},
                                     {"publicKey", lumetra::crypto::base64Encode(keys[which].publicKeyX963())},
                                     {"signature", lumetra::crypto::base64Encode(*keys[which].signatureRaw(proof))}});
                break;
            }
            case 3: {  // a host answers the last request it got
                FakePeer* peer = pick();
                if (!peer || !peer->host) break;
                std::string session;
                for (const auto& m : peer->received)
                    if (m.value("type", "") == "connect") session = m.value("session", "");
                static const char* types[] = {"accept", "reject", "signal", "nonsense"};
                hub.hostText(*peer, {{"type", types[script.byte() % 4]}, {"session", session},
                                     {"response", json::object()}, {"data", {{"x", 1}}}});
                break;
            }
            case 4:
            case 5: {  // any JSON the script holds, from either side
                FakePeer* peer = pick();
                auto message = json::parse(script.text(), nullptr, false);
                if (!peer || !message.is_object()) break;
                if (peer->host) {
                    hub.hostText(*peer, message);
                } else {
                    hub.phoneText(*peer, message);
                }
                break;
            }
            case 6: {  // a socket ends
                if (FakePeer* peer = pick()) end(*peer);
                break;
            }
            case 7: {
                (void)hub.checkPushEnvelope(ids[which], script.text());
                break;
            }
        }
        // What the server does after a close frame went out: the socket ends.
        for (auto& peer : peers)
            if (peer->closing && !peer->ended) end(*peer);
    }
    for (auto& peer : peers) {
        if (!peer->host) checkAnswers(*peer);
        if (!peer->ended) end(*peer);
    }
    return 0;
}
