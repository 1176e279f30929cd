// lumetra-host: the host without its tray, started by the user's service manager or by hand.
// Reads host.json once, runs the server until SIGTERM or SIGINT, and leaves "host quit" as the
// connection log's last line on a clean exit.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/signal_set.hpp>

#include "LumetraCore/PairingLink.hpp"
#include "LumetraHost/Common/ComputerName.hpp"
#include "LumetraHost/Common/ConnectionLog.hpp"
#include "LumetraHost/Pairing/PairingStore.hpp"
#include "LumetraHost/Server/TailscaleCLI.hpp"
#include "LumetraHost/Common/HostConfig.hpp"
#include "LumetraHost/LiveActivity/LiveActivityService.hpp"
#include "LumetraHost/Server/HostServer.hpp"
#include "LumetraHost/Session/PowerAssertion.hpp"
#include "LumetraHost/Session/SessionEnvironment.hpp"
#include "Platform/Dispatch/AsioExecutor.hpp"
#include "Platform/Displays/DisplayRestore.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Log/Log.hpp"

#ifndef LUMETRA_VERSION
#define LUMETRA_VERSION "?"
#endif
#ifndef LUMETRA_BUILD
#define LUMETRA_BUILD "?"
#endif

using namespace lumetra;

namespace {

std::string describe(const ServerEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, serverevent::Listening>) {
                return e.address ? "listening on " + *e.address : std::string("not listening");
            } else if constexpr (std::is_same_v<T, serverevent::AllowedLogins>) {
                std::string out = "allowed logins:";
                for (auto& l : e.logins) out += " " + l;
                return out;
            } else if constexpr (std::is_same_v<T, serverevent::SessionStarted>) {
                return "session started: " + e.peer;
            } else if constexpr (std::is_same_v<T, serverevent::SessionEnded>) {
                return "session ended: " + e.peer + ": " + e.reason.value_or("closed");
            } else if constexpr (std::is_same_v<T, serverevent::Rejected>) {
                return "rejected " + e.text;
            } else if constexpr (std::is_same_v<T, serverevent::Stats>) {
                return e.line;
            } else {
                return e.hostID ? "rendezvous registered as " + *e.hostID : std::string("rendezvous not registered");
            }
        },
        event);
}

// Without the tray there is no menu to start a pairing from: while no phone is paired, a
// pairing starts with the host and its link is printed (valid for 300 seconds).
void offerPairing(const HostConfig& config) {
    if (!config.requirePairing || config.allowLoopbackForTesting) return;
    auto& store = PairingStore::shared();
    if (!store.devices().empty()) return;
    auto address = TailscaleCLI::tailscaleIPv4();
    if (!address) return;
    auto pending = store.beginPairing();
    PairingLink link;
    link.hostName = computerName().value_or("Mac");
    link.address = *address;
    link.dnsName = TailscaleCLI::ownDNSName();
    link.port = config.port;
    link.pairingID = pending.key.identity;
    link.key = pending.key.secret;
    std::printf("no phone is paired yet; pair within 5 minutes with:\n  %s\n", link.url().c_str());
    std::fflush(stdout);
}

// The user unit sets XPC_SERVICE_NAME to its label, as the platform's service manager does.
bool launchedByServiceManager() {
    const char* name = std::getenv("XPC_SERVICE_NAME");
    return name && *name && std::string(name) != "0";
}
}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    Logger log("launch");

    if (auto last = ConnectionLog::lastLine(); last && !last->ends_with("host quit")) {
        ConnectionLog::log("previous run ended unexpectedly (last entry: " + *last + ")");
    }
    ConnectionLog::log(std::string("host started ") + LUMETRA_VERSION + " (" + LUMETRA_BUILD + "), " +
                       (launchedByServiceManager() ? "by launchd" : "by hand"));

    // A crash of an earlier run may have left the screens blanked or rearranged; put them back
    // before anything else touches them. Our own signal handling below takes over SIGTERM and
    // SIGINT, so the quit path restores what this run changed.
    displayrestore::restoreAfterCrash();
    displayrestore::installSignalHandlers();

    // Both signals end the run through the one quit path on the main queue.
    auto& main = MainQueue::shared();
    boost::asio::signal_set signals(ioContextOf(main), SIGTERM, SIGINT);
    signals.async_wait([](const boost::system::error_code& error, int) {
        if (!error) MainQueue::stop();
    });

    HostConfig config = HostConfig::load();
    LiveActivityService::installShared(LiveActivityService::hostDependencies());
    LiveActivityService::shared().start(config.liveActivity, config.rendezvous ? std::optional(config.rendezvousEndpoint())
                                                                                : std::nullopt);
    HostServer::Environment serverEnvironment;
    serverEnvironment.sessions = SessionEnvironment::real();
    auto server = HostServer::create(config, std::move(serverEnvironment));
    server->onEvent = [&log](const ServerEvent& event) {
        if (!std::holds_alternative<serverevent::Stats>(event)) {
            std::printf("%s\n", describe(event).c_str());
            std::fflush(stdout);
        }
        log.info(describe(event));
    };
    auto keepAwake = PowerAssertion::create(PowerAssertion::preventUserIdleSystemSleep,
                                            "Lumetra Host keeps this Mac reachable");
    // The pairing goes first, so that the first listener already takes its key: a link printed
    // before a listener rebuild could be refused for a moment.
    offerPairing(config);
    server->start();

    MainQueue::run();

    // Quit: the marker first, then the lock a session asked for.
    ConnectionLog::log("host quit");
    (void)ConnectionLog::lastLine();  // waits until the line is in the file
    server->queue().sync([&] { server->lockIfNeededOnQuit(); });
    displayrestore::restoreOwn();
    return 0;
}
