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

// The unit's label: its file name without the suffix.
inline constexpr std::string_view launchAgentLabel = "com.orbelvane.lumetra.host";
// The unit's file name, shipped with the app and put into the user's unit folder by the installer.
inline constexpr std::string_view launchAgentUnitName = "com.orbelvane.lumetra.host.service";
// The autostart entry's file name, in the user's autostart folder.
inline constexpr std::string_view autostartEntryName = "com.orbelvane.lumetra.host.desktop";

// The unit sets this variable to its file name in the environment of the copy it starts.
inline constexpr std::string_view unitVariable = "LUMETRA_HOST_UNIT";
// A unit file that this version's installer has not yet rewritten sets this one to the label
// instead; it counts the same until the next install.
inline constexpr std::string_view unitVariableBeforeReinstall = "XPC_SERVICE_NAME";

// True when unitVariable equals launchAgentUnitName exactly, or unitVariableBeforeReinstall
// equals launchAgentLabel exactly.
bool launchedByLaunchd();
// True for an environment entry ("NAME=value") that sets either of the unit's variables: what
// a copy started by hand must not inherit.
bool setsUnitVariable(std::string_view environmentEntry);

// Start at login: the user unit, which sessions that start graphical-session.target start
// themselves, and an XDG autostart entry for every desktop that runs those (most do; GNOME and
// Plasma both). The entry runs the installed program by hand, which hands over to the unit as
// any hand-started copy does, so the unit's restart after a crash holds either way; where both
// fire, the registry of running copies leaves one. Every call runs the service manager's tool
// and waits for it (bounded by a deadline): keep it off the UI thread where it repeats.
class LoginItem {
public:
    enum class Status { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

    struct SystemdOptions {
        std::string systemctl;  // absolute path; empty: /usr/bin/systemctl, else /bin/systemctl
        std::string unitName = std::string(launchAgentUnitName);
        std::chrono::milliseconds timeout{10000};
        // Empty: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
        std::filesystem::path autostartFolder;
        // The program the entry starts. Empty: the installed one the shipped unit starts,
        // ~/.local/opt/lumetra-host/bin/lumetra-host-app.
        std::filesystem::path program;
    };

    virtual ~LoginItem() = default;

    // What the next login will do. From `systemctl --user is-enabled`: masked needs the user's
    // approval (an unmask); no unit or no reachable user manager is not found. Otherwise
    // enabled when the autostart entry is in place and not switched off by the desktop
    // (Hidden, X-GNOME-Autostart-enabled=false, a TryExec that is gone), or when the unit is
    // enabled and this session started graphical-session.target; else not registered.
    virtual Status status() = 0;
    // enable, then the autostart entry (not written when enable failed) / the entry removed,
    // then disable, and stop when the unit's copy runs or is about to (re)start / start (a no-op
    // for a unit that runs; DISPLAY and XAUTHORITY are imported into the user manager first).
    // Each step is judged by systemctl's exit status; the error text says what failed.
    virtual lumetra::Status<std::string> registerItem() = 0;
    virtual lumetra::Status<std::string> unregisterItem() = 0;
    virtual lumetra::Status<std::string> start() = 0;

    static std::unique_ptr<LoginItem> createSystemd(SystemdOptions options);
    static std::unique_ptr<LoginItem> createSystemd() { return createSystemd(SystemdOptions{}); }

    // is-enabled's first output line as a status.
    static Status statusFromIsEnabled(std::string_view output);
    // The autostart entry that starts `program`.
    static std::string autostartEntry(const std::filesystem::path& program);
    // The entry at `file` is there and a desktop would run it.
    static bool autostartEntryActive(const std::filesystem::path& file);
};

// The running copies of the app: each holds a lock on a file named after its pid in a folder
// of the runtime directory while it lives, so a crashed copy's entry is recognised as stale.
// Other copies are reached through pidfds, so a signal never hits a recycled pid. Copies started
// by hand make their start-up decision one at a time, under a lock file in the same folder, so
// that of two started together the second sees the first.
class InstanceRegistry {
public:
    struct Instance {
        int pid = 0;
        bool operator==(const Instance&) const = default;
    };

    virtual ~InstanceRegistry() = default;

    // Registers this process until leave() or its end. Call once, in the start-up decision,
    // after SIGUSR1 is blocked.
    virtual lumetra::Status<std::string> enter() = 0;
    // This process no longer counts as a running copy: for a copy that decided to exit, so that
    // the next one to decide does not yield to it.
    virtual void leave() = 0;
    // The other live copies, in pid order; removes stale entries.
    virtual std::vector<Instance> others() = 0;
    virtual bool isTerminated(const Instance& instance) = 0;
    // SIGTERM (polite) or SIGKILL; nothing for a copy that already ended.
    virtual void terminate(const Instance& instance, bool force) = 0;
    // Asks the copy to show its window (SIGUSR1). Only a copy that blocks SIGUSR1 before it
    // enters may be in the registry: the signal's default action ends a process.
    virtual void activate(const Instance& instance) = 0;
    // The decision lock: true once this process holds it, false while another copy does (no
    // wait). Held until releaseDecision() or the process's end.
    virtual bool tryTakeDecision() = 0;
    virtual void releaseDecision() = 0;
    // The pid of the process that holds the decision lock or held it last; none when unknown.
    virtual std::optional<int> decider() = 0;

    // files::runtimeFolder(): $XDG_RUNTIME_DIR/lumetra-host, else $TMPDIR/lumetra-host-<uid>.
    // Used only while it is this user's own (files::PrivateFolder); else the registry is empty.
    static std::filesystem::path defaultFolder();
    static std::unique_ptr<InstanceRegistry> create(std::filesystem::path folder = defaultFolder());
};

// Starts `executable` detached, in a scope of its own when a user manager runs
// (`systemd-run --user --scope`), so that stopping the unit that started this copy does not end
// it too. Returns the error text when nothing could be started.
lumetra::Status<std::string> openNewInstance(const std::string& executable);

}  // namespace lumetra
