#pragma once
// The app's one controller: the host's start-up (the unclean-exit check, the start line, the
// settings, the server and the keep-awake assertion), the state the panel shows, and the
// panel's actions. Lives on the UI thread for the life of the process; everything it publishes
// changes there. Holds no UI toolkit type: the shell gives it the hop to its thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "LumetraHost/App/Controller/HostState.hpp"
#include "Platform/Notifications/NotificationCenter.hpp"

namespace lumetra {

class HostApp;
class HostServer;
class LaunchSupervisor;

class HostController {
public:
    struct Environment {
        // Runs work later on the UI thread, in order. Required.
        std::function<void(std::function<void()>)> postToMain;
        // Ends the application through its normal quit path (which calls lockOnQuit, logQuit).
        std::function<void()> quitApplication;
        // May be null: start at login unavailable. Read on the blocking pool: it must outlive
        // the reads the controller started.
        LoginItem* loginItem = nullptr;
        LaunchSupervisor* supervisor = nullptr;  // for the start-at-login switch
        bool launchedByLaunchd = false;
        std::string version = "?";
        std::string build = "?";
        // The Live Activity service's status line, read under its lock; the shared service's
        // once start() ran when not set.
        std::function<LiveActivityStatus()> liveActivityStatus;
        // The application the controller runs; start() and the quit handlers need it.
        HostApp* app = nullptr;
        PairingStore* pairingStore = nullptr;  // the application's when null
        // Where that store posts; the application's, from start() on, when null.
        NotificationCenter* notifications = nullptr;
        Clock* clock = &Clock::system();  // the retries of an unsaved start-at-login wish
    };

    static constexpr auto statusInterval = std::chrono::seconds(3);

    explicit HostController(Environment environment);
    ~HostController();
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    // The host's start-up, once: log lines, settings, server, observers, keep-awake, first
    // status, server start. The shell then refreshes the status every statusInterval.
    void start();

    const HostState& state() const { return state_; }
    const HostConfig& config() const { return config_; }
    // Called on the UI thread after every change of state().
    std::function<void()> onChange;
    // The time of day of an event line as the shell writes it (the user's locale); 24-hour
    // HH:MM when not set. On the UI thread.
    hoststate::TimeFormat shortTime;

    void handle(const ServerEvent& event);
    void addEvent(std::string_view text);
    void refreshStatus();

    void startPairing();
    void showPairing(std::optional<std::string> address, std::optional<std::string> dnsName,
                     std::optional<RemoteHost> remoteHost, std::uint16_t port);
    void refreshPairing();
    void cancelPairing();
    // Removes the phone from the store; the server ends its live sessions on the change.
    void removeDevice(const std::string& id);
    std::optional<std::string> reviewPairingLink() const;
    // Copies the review link through `setClipboard` and adds the event line; nothing without one.
    void copyReviewLink(const std::function<void(const std::string&)>& setClipboard);

    void restoreDisplays();
    bool launchAtLogin() const { return state_.launchAgentStatus == LoginItem::Status::enabled; }
    // The switch: runs the change, then shows the unit's real status and, when that differs
    // from `on`, why (state().launchAtLoginProblem). Waits for systemctl.
    void setLaunchAtLogin(bool on);

    void quit();
    // connections.log, for the panel's "show the log".
    std::filesystem::path connectionLogFile() const;
    // The two quit handlers, in this order: the lock a session asked for, then "host quit" on
    // disk (the last line of a clean quit).
    void lockOnQuit();
    void logQuit();

    // Tests set what the panel shows without starting a host.
    HostState& stateForTesting() { return state_; }
    HostConfig& configForTesting() { return config_; }

    // Test seam: the address look-ups of a pairing (Tailscale address, DNS name).
    std::function<std::optional<std::string>()> tailscaleAddress;
    std::function<std::optional<std::string>()> tailscaleDNSName;
    // Run on the server's queue: the rendezvous agent's host record for a pairing link; none
    // while no agent runs. start() sets the server's own unless a test set one.
    std::function<std::optional<RemoteHost>()> remoteHostForPairing;

private:
    void changed();
    PairingStore& store() const;
    void observeStore(NotificationCenter& center);
    // The store's notices of saves that failed or landed, as recent events.
    void showSaveNotices();
    void readLoginItem();
    // The panel's and the events' word on the switch's wish after a save or a retry.
    void showWishSaved();

    Environment env_;
    HostState state_;
    HostConfig config_;
    HostServer* server_ = nullptr;  // the application's, once started
    NotificationCenter::Observer pairingObserver_;
    NotificationCenter::Observer saveObserver_;
    std::uint64_t saveNoticesSeen_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool started_ = false;
    bool loginItemReading_ = false;
    // Bumped by the switch: a read begun before it answers with the state before it.
    unsigned loginItemGeneration_ = 0;
    std::optional<bool> launchAtLoginWish_;  // the switch's last value, once used
    Clock::TimePoint lastWishSave_{};
};

}  // namespace lumetra
