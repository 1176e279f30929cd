// The user unit through `systemctl --user`, argv only.
#include <unistd.h>

#include <cstdlib>

#include "Platform/LoginItem/LoginItem.hpp"
#include "Platform/Process/Process.hpp"

namespace lumetra {

bool launchedByLaunchd() {
    const char* name = std::getenv("XPC_SERVICE_NAME");
    return name && std::string_view(name) == launchAgentLabel;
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

namespace {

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
    }

    Status status() override {
        auto outcome = run({"--user", "is-enabled", options_.unitName});
        if (!outcome.ok()) return Status::notFound;
        return statusFromIsEnabled(text(outcome->standardOutput));
    }
    lumetra::Status<std::string> registerItem() override { return check(run({"--user", "enable", options_.unitName})); }
    lumetra::Status<std::string> unregisterItem() override {
        return check(run({"--user", "disable", "--now", options_.unitName}));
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
            auto reason = text(result.standardError);
            if (reason.empty()) reason = "systemctl exited with status " + std::to_string(result.exitStatus);
            return fail(std::string(reason));
        }
        return {};
    }

    SystemdOptions options_;
};

}  // namespace

std::unique_ptr<LoginItem> LoginItem::createSystemd(SystemdOptions options) {
    return std::make_unique<SystemdLoginItem>(std::move(options));
}

}  // namespace lumetra
