#pragma once
// Start at login and restart after a crash: the host's systemd user unit, and the registry of
// the host's running copies, so that only one of them runs.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LumetraCore/Result.hpp"

namespace lumetra {

// The unit's label; the unit sets it as XPC_SERVICE_NAME in the environment of the copy it starts.
inline constexpr std::string_view launchAgentLabel = "com.orbelvane.lumetra.host";
// The unit's file name, shipped with the app and put into the user's unit folder by the installer.
inline constexpr std::string_view launchAgentUnitName = "com.orbelvane.lumetra.host.service";

// True when XPC_SERVICE_NAME equals launchAgentLabel exactly.
bool launchedByLaunchd();

// The user unit. Every call runs the service manager's tool and waits for it (bounded by a
// deadline); call it from the main thread only where a short wait is fine.
class LoginItem {
public:
    enum class Status { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

    struct SystemdOptions {
        std::string systemctl;  // absolute path; empty: /usr/bin/systemctl, else /bin/systemctl
        std::string unitName = std::string(launchAgentUnitName);
        std::chrono::milliseconds timeout{10000};
    };

    virtual ~LoginItem() = default;

    // From `systemctl --user is-enabled`: enabled; disabled, static or linked count as not
    // registered; masked as needing the user's approval (an unmask); anything else, or no
    // reachable user manager, as not found.
    virtual Status status() = 0;
    // enable / disable --now (which also stops a running copy of the unit) / start (a no-op
    // for a unit that runs; DISPLAY and XAUTHORITY are imported into the user manager first).
    // The error text says what the tool said.
    virtual lumetra::Status<std::string> registerItem() = 0;
    virtual lumetra::Status<std::string> unregisterItem() = 0;
    virtual lumetra::Status<std::string> start() = 0;

    static std::unique_ptr<LoginItem> createSystemd(SystemdOptions options);
    static std::unique_ptr<LoginItem> createSystemd() { return createSystemd(SystemdOptions{}); }

    // is-enabled's first output line as a status.
    static Status statusFromIsEnabled(std::string_view output);
};

// The running copies of the app: each holds a lock on a file named after its pid in a folder
// of the runtime directory while it lives, so a crashed copy's entry is recognised as stale.
// Other copies are reached through pidfds, so a signal never hits a recycled pid.
class InstanceRegistry {
public:
    struct Instance {
        int pid = 0;
        bool operator==(const Instance&) const = default;
    };

    virtual ~InstanceRegistry() = default;

    // Registers this process until leave() or its end. Call once, early.
    virtual lumetra::Status<std::string> enter() = 0;
    // This process no longer counts as a running copy: for a copy that has started its
    // successor and only has to exit, so the successor does not yield to it.
    virtual void leave() = 0;
    // The other live copies, in pid order; removes stale entries.
    virtual std::vector<Instance> others() = 0;
    virtual bool isTerminated(const Instance& instance) = 0;
    // SIGTERM (polite) or SIGKILL; nothing for a copy that already ended.
    virtual void terminate(const Instance& instance, bool force) = 0;
    // Asks the copy to show its window (SIGUSR1).
    virtual void activate(const Instance& instance) = 0;

    // $XDG_RUNTIME_DIR/lumetra-host, else /tmp/lumetra-host-<uid>.
    static std::filesystem::path defaultFolder();
    static std::unique_ptr<InstanceRegistry> create(std::filesystem::path folder = defaultFolder());
};

// Starts `executable` detached, in a scope of its own when a user manager runs
// (`systemd-run --user --scope`), so that stopping the unit that started this copy does not end
// it too. Returns the error text when nothing could be started.
lumetra::Status<std::string> openNewInstance(const std::string& executable);

}  // namespace lumetra
