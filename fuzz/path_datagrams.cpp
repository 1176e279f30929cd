// What a peer or the network can hand a path: datagrams on the internet socket (probe answers,
// connectivity checks, binding answers), STUN inside a bound TURN channel, and candidate JSON
// from the signalling. No crash, no over-read, and nothing unverified becomes a validated peer.
#include <cstdlib>
#include <future>

#include "LumetraNet/Path/PathSetup.hpp"

using namespace lumetra;

namespace {

std::shared_ptr<PathSetup> makePath() {
    auto path = *PathSetup::create(PathSetup::Settings{});
    std::promise<void> started;
    SignalPipe pipe{[](nlohmann::json, SignalPipe::Sent done) { done({}); }, SignalInbox::create()};
    // A peer with no candidates: the remote credentials are known, nothing is ever sent.
    path->establish("fuzzPeer", "fuzzPasswordOf24Letters0", {}, std::nullopt, pipe, PathSetup::Established([](auto) {}));
    path->queue()->sync([] {});
    path->queue()->sync([] {});
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static auto path = makePath();
    static auto relay = TurnClient::create(path->proxy()->network(), {SocketAddress(Bytes{127, 0, 0, 1}, 9)}, "u", "p",
                                           path->queue());
    if (size == 0) return 0;
    ByteView rest(data + 1, size - 1);
    const SocketAddress from(Bytes{127, 0, 0, 1}, 9);
    switch (data[0] % 3) {
        case 0:
            path->queue()->sync([&] {
                path->proxy()->receiveFromNetwork(rest, from);
                if (!path->proxy()->validatedPeers.empty()) std::abort();  // nobody proved the password
            });
            break;
        case 1:
            path->queue()->sync([&] {
                path->proxy()->receiveFromTurn(rest, 0x4000, relay, 0x4000);
                if (path->proxy()->lastReceived) std::abort();
            });
            break;
        default: {
            auto json = nlohmann::json::parse(rest.begin(), rest.end(), nullptr, false);
            if (auto candidate = Candidate::fromJSON(json)) {
                auto again = Candidate::fromJSON(candidate->json());
                if (candidate->address.isIPv4() && (!again || again->address != candidate->address)) std::abort();
            }
            break;
        }
    }
    return 0;
}
