#pragma once
// The start-up decision every copy makes before it creates its controller: a copy started by
// the user unit takes over from copies started by hand; a copy started by hand hands over to
// the unit, yields to a running copy, or runs unsupervised. Also the start-at-login switch.
// Copies started by hand decide one at a time (the registry's decision lock) and enter the
// registry as they decide. Main thread only; the waits sleep the calling thread (at most about
// 5 s on any one path, after the wait for the decision of a copy started just before, which
// ends after decisionWaitLimit).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/Clock.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/LoginItem/LoginItem.hpp"

namespace lumetra {

class LaunchSupervisor {
public:
    using Instances = std::vector<InstanceRegistry::Instance>;

    // What the decision works with; everything outlives the supervisor.
    struct Environment {
        bool launchedByLaunchd = false;
        bool installed = false;  // this copy runs from the install location
        LoginItem* loginItem = nullptr;
        InstanceRegistry* instances = nullptr;
        Clock* clock = &Clock::system();
        std::function<void(Clock::Duration)> sleep;  // the poll's pause
        std::function<bool()> launchAtLoginDisabled;  // the user's switch; absent reads false
        std::function<lumetra::Status<std::string>(bool)> setLaunchAtLoginDisabled;  // the failure's text
        std::function<void()> openNewInstance;  // a copy started by hand, outside this one's unit
    };

    static constexpr auto pollInterval = std::chrono::milliseconds(100);
    // The longest wait for another copy's decision; a decision takes about 5 s at most.
    static constexpr auto decisionWaitLimit = std::chrono::seconds(10);
    // The pause between saves of a start-at-login wish that the disk refused.
    static constexpr auto wishRetryInterval = std::chrono::seconds(30);

    explicit LaunchSupervisor(Environment environment);

    // true: this copy runs; false: it must exit with status 0.
    bool superviseLaunch();
    // The panel's switch; the failure of the registration it ran, if one did (also logged).
    lumetra::Status<std::string> setLaunchAtLogin(bool on);
    // Why the switch's last wish is not saved yet (the next hand-started copy would apply the
    // one before); none once it is.
    const std::optional<std::string>& wishNotSaved() const { return unsavedReason_; }
    // Saves that wish again; in the unit's copy a wish for off that lands then starts the
    // copy that does the disabling. Nothing to do when none is pending.
    void saveWishAgain();
    bool installed() const { return env_.installed; }

    Instances otherRunningInstances() const;
    bool waitForTermination(const Instances& instances, Clock::Duration timeout) const;
    // SIGTERM, up to 3 s, SIGKILL, up to 2 s.
    void terminateInstances(const Instances& instances) const;
    bool waitForOtherInstance(Clock::Duration timeout) const;

    // Failures are logged and returned.
    lumetra::Status<std::string> registerLaunchAgent() const;
    lumetra::Status<std::string> unregisterLaunchAgent() const;
    void kickstartLaunchAgent() const;

private:
    // Rows 2 and 3 of the decision, under the decision lock.
    bool decideByHand();
    void enterRegistry() const;
    // Asks a running copy to show its panel; true when there was one (this copy then exits).
    bool yieldToRunningCopy() const;

    // Stores the wish; a failure is logged when its reason is new, and kept for a retry.
    bool saveWish(bool disabled);

    Environment env_;
    Logger log_{"launch"};
    std::optional<bool> unsavedDisabled_;
    std::optional<std::string> unsavedReason_;
    // The copy whose decision this one stopped waiting for: not a running copy.
    std::optional<int> stuckDecider_;
};

}  // namespace lumetra
