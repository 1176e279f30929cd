#pragma once
// The application object: the one owner of the host's shared parts. It makes them in order
// (connection log, notification center, pairing store, the shared X connection, display list,
// virtual display manager, privacy screen, Live Activity service, session environment, server),
// wires them by reference and takes them down in the reverse order. Both the headless program
// and the tray app run the host through it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LumetraCore/PairingLink.hpp"
#include "LumetraHost/Common/HostConfig.hpp"
#include "LumetraHost/LiveActivity/LiveActivityService.hpp"
#include "LumetraHost/Server/ServerEvent.hpp"
#include "LumetraHost/Session/SessionEnvironment.hpp"
#include "Platform/Dispatch/Clock.hpp"
#include "Platform/X11/SharedXDisplay.hpp"

namespace lumetra {

class ConnectionLog;
class DisplayList;
class HostServer;
class NotificationCenter;
class PairingStore;
class PowerAssertion;
class PrivacyScreen;

class VirtualDisplayManager;

class HostApp {
public:
    struct Options {
        HostConfig config;  // HostConfig::load() for the user's own
        Clock* clock = &Clock::system();
        // The log in ConnectionLog::defaultFolder() when null; a program that logs before the
        // application exists (the tray app's installer) passes its own.
        std::shared_ptr<ConnectionLog> connectionLog;
        // The Live Activity service's surroundings; LiveActivityService::hostDependencies(log) when
        // absent. The log is always the application's.
        std::optional<LiveActivityService::Dependencies> liveActivity;
        // What HostConfig::load() found wrong with the settings files; start() puts each into
        // the connection log (the tray app's controller also among the panel's recent events).
        std::vector<HostConfig::Warning> settingsWarnings;
    };
    // Makes and wires every part; starts nothing and touches no screen.
    static std::unique_ptr<HostApp> create(Options options);
    ~HostApp();
    HostApp(const HostApp&) = delete;
    HostApp& operator=(const HostApp&) = delete;

    struct StartOptions {
        std::string version = "?";
        std::string build = "?";
        bool launchedByServiceManager = false;
        // Put back screens an earlier run left blanked or rearranged, before anything touches them.
        bool restoreAfterCrash = true;
        // Let SIGTERM/SIGINT/a crash put back what this run changed.
        bool installSignalHandlers = true;
        // The Live Activity service's polling and pushes (host.json's liveActivity).
        bool startLiveActivity = true;
        // Given the link of a pairing begun because no phone is paired yet (Tailscale only),
        // before the first listener starts, so that listener already takes its key.
        std::function<void(const std::string& link)> offerPairing;
    };
    // Once: the start-up steps in order, then the server.
    void start(const StartOptions& options);
    // The quit path, once (later calls do nothing): the lock a session asked for, the
    // rendezvous agent stopped and its last lines written, events no longer passed on, this
    // run's screens put back, and the "host quit" marker as the log's last line.
    void quit();
    // The last step of quit(), for an owner with a quit path of its own: "host quit" into the
    // log, waited for; when it cannot be written, the run's marker beside the log still says
    // that this run ended cleanly, so the next start does not take it for a crash.
    void logQuit();
    // Part of quit(), for an owner with a quit path of its own, before its last line: once (later
    // calls do nothing), the agent stopped with its last lines written and cut off, the server's
    // events no longer passed on. Whatever still runs of them touches nothing of the application.
    void detachFromServer();

    // Once, when the X server of this run's display ends (its connection is dead for good):
    // `ended` with the display's name, on the main queue. Never without an X display.
    void whenDisplayEnds(std::function<void(const std::string& display)> ended);

    // Events of the server, on the server queue. Set before start().
    std::function<void(const ServerEvent&)> onEvent;

    const HostConfig& config() const { return config_; }
    const std::vector<HostConfig::Warning>& settingsWarnings() const { return settingsWarnings_; }
    HostServer& server() { return *server_; }
    PairingStore& pairingStore() { return *pairingStore_; }
    ConnectionLog& connectionLog() { return *connectionLog_; }
    LiveActivityService& liveActivity() { return *liveActivity_; }
    NotificationCenter& notifications() { return *notifications_; }
    VirtualDisplayManager& virtualDisplays() { return *virtualDisplays_; }
    PrivacyScreen& privacyScreen() { return *privacy_; }
    DisplayList& displayList() { return *displayList_; }
    SharedXDisplay* xDisplay() { return x_.get(); }  // null without an X display
    // Without an X display no session can run: what is missing and what to do, for the user;
    // start() also logs it. None when the display opened.
    std::optional<std::string> displayProblem() const;
    // The same, for a program that must know before the application exists (the tray app's
    // toolkit aborts without a display): tries to open $DISPLAY now.
    static std::optional<std::string> displayProblemNow();
    const SessionEnvironment& sessionEnvironment() const { return sessions_; }

private:
    explicit HostApp(Options options);
    void makeDataFolderPrivate();
    std::filesystem::path runMarkerFile() const;

    HostConfig config_;
    std::vector<HostConfig::Warning> settingsWarnings_;
    Clock& clock_;
    bool started_ = false;
    bool quit_ = false;
    bool detached_ = false;
    // In the order made; destroyed in reverse.
    std::shared_ptr<ConnectionLog> connectionLog_;
    std::unique_ptr<NotificationCenter> notifications_;
    std::shared_ptr<PairingStore> pairingStore_;
    std::shared_ptr<SharedXDisplay> x_;  // may be null: no X display
    SharedXDisplay::Subscription displayLoss_;
    std::shared_ptr<DisplayList> displayList_;
    std::shared_ptr<VirtualDisplayManager> virtualDisplays_;
    std::shared_ptr<PrivacyScreen> privacy_;
    std::shared_ptr<LiveActivityService> liveActivity_;
    SessionEnvironment sessions_;
    std::shared_ptr<HostServer> server_;
    std::unique_ptr<PowerAssertion> keepAwake_;
};

}  // namespace lumetra
