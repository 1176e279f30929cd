#pragma once
// The start-up decision every copy makes before it creates its controller: a copy started by
// the user unit takes over from copies started by hand; a copy started by hand hands over to
// the unit, yields to a running copy, or runs unsupervised. Also the start-at-login switch.
// Main thread only; the waits sleep the calling thread (at most about 5 s on any one path).
#include <functional>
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
        std::function<void(bool)> setLaunchAtLoginDisabled;
        std::function<void()> openNewInstance;  // a copy started by hand, outside this one's unit
    };

    static constexpr auto pollInterval = std::chrono::milliseconds(100);

    explicit LaunchSupervisor(Environment environment);

    // true: this copy runs; false: it must exit with status 0.
    bool superviseLaunch();
    // The panel's switch; the failure of the registration it ran, if one did (also logged).
    lumetra::Status<std::string> setLaunchAtLogin(bool on);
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
    // Asks a running copy to show its panel; true when there was one (this copy then exits).
    bool yieldToRunningCopy() const;

    Environment env_;
    Logger log_{"launch"};
};

}  // namespace lumetra
