#include "LumetraHost/App/Launch/LaunchSupervision.hpp"

#include <string>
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
    if (!env_.setLaunchAtLoginDisabled) env_.setLaunchAtLoginDisabled = [](bool) { return lumetra::Status<std::string>{}; };
}

LaunchSupervisor::Instances LaunchSupervisor::otherRunningInstances() const {
    Instances out;
    for (auto& i : env_.instances->others()) {
        if (i.pid == stuckDecider_) continue;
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

void LaunchSupervisor::enterRegistry() const {
    if (auto entered = env_.instances->enter(); !entered.ok()) log_.error(entered.error());
}

bool LaunchSupervisor::superviseLaunch() {
    if (env_.launchedByLaunchd) {
        enterRegistry();
        terminateInstances(otherRunningInstances());
        return true;
    }
    // Copies started by hand decide one at a time and count as running copies from then on,
    // so that of two started together the second finds the first. A copy that exits leaves the
    // registry before the next one decides.
    // A copy that hangs in its decision (stopped, or stuck in a call) must not keep every later
    // start waiting: after a bound this one decides without it, and does not count it as a
    // running copy to yield to.
    auto deadline = env_.clock->now() + decisionWaitLimit;
    while (!env_.instances->tryTakeDecision()) {
        if (env_.clock->now() >= deadline) {
            stuckDecider_ = env_.instances->decider();
            log_.error("another copy" + (stuckDecider_ ? " (pid " + std::to_string(*stuckDecider_) + ")" : std::string()) +
                       " has been deciding for " + std::to_string(decisionWaitLimit.count()) +
                       " s without an end; deciding without it");
            break;
        }
        env_.sleep(pollInterval);
    }
    enterRegistry();
    bool runs = decideByHand();
    if (!runs) env_.instances->leave();
    env_.instances->releaseDecision();
    return runs;
}

bool LaunchSupervisor::decideByHand() {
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
    // B: hand over to the unit, unless a copy already runs: the user asked for the app, which
    // that copy shows. A copy that shows up after the start is the unit's own.
    if (env_.loginItem->status() == LoginItem::Status::enabled) {
        if (yieldToRunningCopy()) return false;
        auto started = env_.loginItem->start();
        if (!started.ok()) {
            // No user service manager to answer (or it refused): waiting would change nothing.
            log_.error("the user's service manager (systemd) cannot start the host (" + started.error() +
                       "); running unsupervised");
        } else {
            if (waitForOtherInstance(5s)) return false;
            log_.error("the user's service manager (systemd) did not start the host; running unsupervised");
        }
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

bool LaunchSupervisor::saveWish(bool disabled) {
    auto saved = env_.setLaunchAtLoginDisabled(disabled);
    if (saved.ok()) {
        if (unsavedReason_) log_.notice(std::string("the start-at-login wish (") + (disabled ? "off" : "on") + ") is saved now");
        unsavedDisabled_.reset();
        unsavedReason_.reset();
        return true;
    }
    if (unsavedReason_ != saved.error()) {
        log_.error(std::string("the start-at-login wish (") + (disabled ? "off" : "on") + ") is not saved: " + saved.error() +
                   "; trying again every " + std::to_string(wishRetryInterval.count()) + " s");
    }
    unsavedDisabled_ = disabled;
    unsavedReason_ = saved.error();
    return false;
}

void LaunchSupervisor::saveWishAgain() {
    if (!unsavedDisabled_) return;
    bool disabled = *unsavedDisabled_;
    if (saveWish(disabled) && disabled && env_.launchedByLaunchd) env_.openNewInstance();
}

lumetra::Status<std::string> LaunchSupervisor::setLaunchAtLogin(bool on) {
    // The wish is kept even when it cannot take effect yet: every hand-started installed copy
    // applies it again at its start.
    bool saved = saveWish(!on);
    // A copy that was not installed has no unit of its own; one left by an earlier install is
    // not this copy's to enable or disable. The installed copy applies the wish at its start.
    if (!env_.installed) return {};
    if (on) {
        auto registered = registerLaunchAgent();
        if (env_.loginItem->status() == LoginItem::Status::enabled && !env_.launchedByLaunchd) {
            kickstartLaunchAgent();
        }
        return registered;
    }
    if (env_.launchedByLaunchd) {
        // Disabling the unit stops this copy; a hand-started copy outside the unit takes over.
        // It reads the wish from the file: not before the file holds it.
        if (saved) env_.openNewInstance();
        return {};
    }
    return unregisterLaunchAgent();
}

}  // namespace lumetra
