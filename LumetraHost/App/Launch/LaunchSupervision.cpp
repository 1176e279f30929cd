#include "LumetraHost/App/Launch/LaunchSupervision.hpp"

#include <thread>

namespace lumetra {

using namespace std::chrono_literals;

namespace {

// What the next login will do, as the log says it.
const char* describe(LoginItem::Status status) {
    switch (status) {
        case LoginItem::Status::enabled: return "enabled";
        case LoginItem::Status::requiresApproval: return "masked";
        case LoginItem::Status::notFound: return "not found";
        case LoginItem::Status::notRegistered: break;
    }
    return "not enabled";
}

}  // namespace

LaunchSupervisor::LaunchSupervisor(Environment environment) : env_(std::move(environment)) {
    if (!env_.sleep) env_.sleep = [](Clock::Duration d) { std::this_thread::sleep_for(d); };
    if (!env_.launchAtLoginDisabled) env_.launchAtLoginDisabled = [] { return false; };
    if (!env_.setLaunchAtLoginDisabled) env_.setLaunchAtLoginDisabled = [](bool) {};
}

LaunchSupervisor::Instances LaunchSupervisor::otherRunningInstances() const {
    Instances out;
    for (auto& i : env_.instances->others()) {
        if (!env_.instances->isTerminated(i)) out.push_back(i);
    }
    return out;
}

bool LaunchSupervisor::waitForTermination(const Instances& instances, Clock::Duration timeout) const {
    auto deadline = env_.clock->now() + timeout;
    for (;;) {
        bool pending = false;
        for (auto& i : instances) {
            if (!env_.instances->isTerminated(i)) {
                pending = true;
                break;
            }
        }
        if (!pending) return true;
        if (env_.clock->now() >= deadline) return false;
        env_.sleep(pollInterval);
    }
}

void LaunchSupervisor::terminateInstances(const Instances& instances) const {
    if (instances.empty()) return;
    for (auto& i : instances) env_.instances->terminate(i, false);
    if (waitForTermination(instances, 3s)) return;
    for (auto& i : instances) env_.instances->terminate(i, true);
    (void)waitForTermination(instances, 2s);
}

bool LaunchSupervisor::waitForOtherInstance(Clock::Duration timeout) const {
    auto deadline = env_.clock->now() + timeout;
    while (env_.clock->now() < deadline) {
        if (!otherRunningInstances().empty()) return true;
        env_.sleep(pollInterval);
    }
    return false;
}

lumetra::Status<std::string> LaunchSupervisor::registerLaunchAgent() const {
    auto result = env_.loginItem->registerItem();
    if (result.ok()) {
        log_.notice(std::string("start at login turned on; the user's systemd unit is ") +
                    describe(env_.loginItem->status()));
    } else {
        log_.error("start at login not turned on: " + result.error());
    }
    return result;
}

lumetra::Status<std::string> LaunchSupervisor::unregisterLaunchAgent() const {
    auto result = env_.loginItem->unregisterItem();
    if (result.ok()) {
        log_.notice("start at login turned off; the user's systemd unit is disabled");
    } else {
        log_.error("start at login not turned off: " + result.error());
    }
    return result;
}

void LaunchSupervisor::kickstartLaunchAgent() const {
    auto result = env_.loginItem->start();
    if (!result.ok()) log_.error("systemctl --user start failed: " + result.error());
}

bool LaunchSupervisor::superviseLaunch() {
    if (env_.launchedByLaunchd) {
        terminateInstances(otherRunningInstances());
        return true;
    }
    // A copy outside the install location runs only alone.
    if (!env_.installed) return !yieldToRunningCopy();

    // A: the user's wish, re-applied by every hand-started installed copy.
    auto status = env_.loginItem->status();
    if (env_.launchAtLoginDisabled()) {
        if (status == LoginItem::Status::enabled) {
            (void)unregisterLaunchAgent();
            (void)waitForTermination(otherRunningInstances(), 5s);
        }
    } else if (status != LoginItem::Status::enabled) {
        (void)registerLaunchAgent();
    }
    // B: hand over to the unit.
    if (env_.loginItem->status() == LoginItem::Status::enabled) {
        kickstartLaunchAgent();
        if (waitForOtherInstance(5s)) return false;
        log_.error("the user's service manager (systemd) did not start the host; running unsupervised");
    }
    // C: yield to a running copy.
    return !yieldToRunningCopy();
}

bool LaunchSupervisor::yieldToRunningCopy() const {
    auto others = otherRunningInstances();
    if (others.empty()) return false;
    // The user asked for the app: the running copy shows its panel.
    env_.instances->activate(others.front());
    return true;
}

lumetra::Status<std::string> LaunchSupervisor::setLaunchAtLogin(bool on) {
    // The wish is kept even when it cannot take effect yet: every hand-started installed copy
    // applies it again at its start.
    env_.setLaunchAtLoginDisabled(!on);
    // A copy that was not installed has no unit of its own; one left by an earlier install is
    // not this copy's to enable. The installed copy applies the wish at its start.
    if (on && !env_.installed) return {};
    if (on) {
        auto registered = registerLaunchAgent();
        if (env_.loginItem->status() == LoginItem::Status::enabled && !env_.launchedByLaunchd) {
            kickstartLaunchAgent();
        }
        return registered;
    }
    if (env_.launchedByLaunchd) {
        // Disabling the unit stops this copy; a hand-started copy outside the unit takes over.
        env_.openNewInstance();
        return {};
    }
    return unregisterLaunchAgent();
}

}  // namespace lumetra
