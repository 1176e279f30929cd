// The user unit through `systemctl --user`, argv only, and the autostart entry beside it.
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "Platform/Files/Files.hpp"
#include "Platform/LoginItem/DesktopEntry.hpp"
#include "Platform/LoginItem/LoginItem.hpp"
#include "Platform/Process/Process.hpp"

namespace lumetra {

bool launchedByLaunchd() {
    auto is = [](std::string_view variable, std::string_view value) {
        const char* set = std::getenv(std::string(variable).c_str());
        return set && std::string_view(set) == value;
    };
    return is(unitVariable, launchAgentUnitName) || is(unitVariableBeforeReinstall, launchAgentLabel);
}

bool setsUnitVariable(std::string_view environmentEntry) {
    for (auto variable : {unitVariable, unitVariableBeforeReinstall}) {
        if (environmentEntry.starts_with(variable) && environmentEntry.substr(variable.size()).starts_with('=')) return true;
    }
    return false;
}

LoginItem::Status LoginItem::statusFromIsEnabled(std::string_view output) {
    auto end = output.find_first_of("\r\n");
    std::string_view first = output.substr(0, end);
    while (!first.empty() && first.back() == ' ') first.remove_suffix(1);
    if (first == "enabled" || first == "enabled-runtime" || first == "alias") return Status::enabled;
    if (first == "disabled" || first == "static" || first == "indirect" || first == "linked" ||
        first == "linked-runtime" || first == "generated" || first == "transient") {
        return Status::notRegistered;
    }
    if (first == "masked" || first == "masked-runtime") return Status::requiresApproval;
    return Status::notFound;
}

std::string LoginItem::autostartEntry(const std::filesystem::path& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Lumetra Host\n"
           "Comment=Let a paired phone see and operate this computer\n"
           "Exec=" + desktopentry::execArgument(program.string()) + "\n"
           "TryExec=" + desktopentry::stringValue(program.string()) + "\n"
           "Terminal=false\n";
}

bool LoginItem::autostartEntryActive(const std::filesystem::path& file) {
    auto keys = desktopentry::read(file);
    auto value = [&](const char* key) {
        auto it = keys.find(key);
        return it == keys.end() ? std::string() : it->second;
    };
    if (value("Type") != "Application" || value("Exec").empty()) return false;
    if (value("Hidden") == "true" || value("X-GNOME-Autostart-enabled") == "false") return false;
    // Desktops skip an entry whose TryExec program is gone (an uninstalled copy).
    auto tryExec = value("TryExec");
    return tryExec.empty() || tryExec.front() != '/' || ::access(tryExec.c_str(), X_OK) == 0;
}

namespace {

std::filesystem::path home() {
    const char* h = std::getenv("HOME");
    return h && *h ? std::filesystem::path(h) : std::filesystem::path("/");
}

std::filesystem::path defaultAutostartFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    return (config && *config == '/' ? std::filesystem::path(config) : home() / ".config") / "autostart";
}

std::string defaultSystemctl() {
    for (const char* candidate : {"/usr/bin/systemctl", "/bin/systemctl"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return "/usr/bin/systemctl";
}

std::string text(const Bytes& bytes) {
    std::string out(bytes.begin(), bytes.end());
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

class SystemdLoginItem final : public LoginItem {
public:
    explicit SystemdLoginItem(SystemdOptions options) : options_(std::move(options)) {
        if (options_.systemctl.empty()) options_.systemctl = defaultSystemctl();
        if (options_.autostartFolder.empty()) options_.autostartFolder = defaultAutostartFolder();
        if (options_.program.empty()) options_.program = home() / ".local/opt/lumetra-host/bin/lumetra-host-app";
    }

    Status status() override {
        auto outcome = run({"--user", "is-enabled", options_.unitName});
        if (!outcome.ok()) return Status::notFound;
        auto unit = statusFromIsEnabled(text(outcome->standardOutput));
        if (unit == Status::requiresApproval || unit == Status::notFound) return unit;
        if (autostartEntryActive(entryFile())) return Status::enabled;
        // Without the entry only a session that starts graphical-session.target starts the unit.
        if (unit == Status::enabled) {
            auto session = run({"--user", "is-active", "graphical-session.target"});
            if (session.ok() && text(session->standardOutput) == "active") return Status::enabled;
        }
        return Status::notRegistered;
    }
    lumetra::Status<std::string> registerItem() override {
        if (auto enabled = check(run({"--user", "enable", options_.unitName})); !enabled.ok()) return enabled;
        std::error_code error;
        std::filesystem::create_directories(options_.autostartFolder, error);
        auto entry = autostartEntry(options_.program);
        if (auto written = files::writeAtomically(entryFile(), asBytes(entry), 0644); !written.ok()) {
            return fail("cannot write " + entryFile().string() + ": " + written.error().message());
        }
        return {};
    }
    lumetra::Status<std::string> unregisterItem() override {
        std::error_code error;
        std::filesystem::remove(entryFile(), error);
        // Disabling is what the next login sees; a copy the unit runs is stopped apart from it,
        // and only when one runs or is on its way, so that neither step's outcome is taken for
        // the other's. is-active exits 0 only for "active" (and "reloading"): a unit waiting to
        // restart a crashed copy says "activating" and would bring that copy back against the
        // switch.
        auto disabled = check(run({"--user", "disable", options_.unitName}));
        if (disabled.ok()) {
            auto active = run({"--user", "is-active", options_.unitName});
            if (active.ok() && active->exited && (active->exitStatus == 0 || unitStarts(text(active->standardOutput))))
                disabled = check(run({"--user", "stop", options_.unitName}));
        }
        if (error) return fail("cannot remove " + entryFile().string() + ": " + error.message());
        return disabled;
    }
    lumetra::Status<std::string> start() override {
        // The unit's copy needs this session's X display; a desktop that did not hand it to the
        // user manager would see the copy fail and be restarted in a loop.
        std::vector<std::string> import{"--user", "import-environment"};
        for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
            if (const char* value = std::getenv(name); value && *value) import.push_back(name);
        }
        if (import.size() > 2) (void)check(run(import));
        return check(run({"--user", "start", options_.unitName}));
    }

private:
    // is-active's answer (exit status 3) for a unit that is about to start a copy.
    static bool unitStarts(const std::string& state) { return state.substr(0, state.find('\n')) == "activating"; }

    std::filesystem::path entryFile() const { return options_.autostartFolder / std::string(autostartEntryName); }

    ProcessOutcome run(std::vector<std::string> arguments) const {
        ProcessOptions process;
        process.executable = options_.systemctl;
        process.arguments = std::move(arguments);
        process.timeout = options_.timeout;
        return runProcess(process);
    }

    static lumetra::Status<std::string> check(const ProcessOutcome& outcome) {
        if (!outcome.ok()) return fail(std::string(outcome.error().text));
        const auto& result = outcome.value();
        if (result.timedOut) return fail(std::string("systemctl did not answer in time"));
        if (!result.exited) return fail(std::string("systemctl ended by signal " + std::to_string(result.termSignal)));
        if (result.exitStatus != 0) {
            auto reason = failureText(text(result.standardError));
            if (reason.empty()) reason = "systemctl exited with status " + std::to_string(result.exitStatus);
            return fail(std::string(reason));
        }
        return {};
    }

    // systemctl reports each link it made or removed on standard error, also when it succeeds;
    // those lines say nothing about a failure.
    static std::string failureText(const std::string& errors) {
        std::string out;
        std::istringstream lines(errors);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("Removed ") || line.starts_with("Created symlink ")) continue;
            out += (out.empty() ? "" : "\n") + line;
        }
        return out;
    }

    SystemdOptions options_;
};

}  // namespace

std::unique_ptr<LoginItem> LoginItem::createSystemd(SystemdOptions options) {
    return std::make_unique<SystemdLoginItem>(std::move(options));
}

}  // namespace lumetra
