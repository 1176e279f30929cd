// Phones registering through their sessions, and what push results do to lanes and tokens.
#include <nlohmann/json.hpp>

#include "LumetraHost/LiveActivity/LiveActivityService.hpp"

namespace lumetra {

namespace {
bool isDeadTokenReason(const std::string& reason) {
    return reason == "BadDeviceToken" || reason == "Unregistered" || reason == "DeviceTokenNotForTopic" ||
           reason == "ExpiredToken";
}
bool containsChannel(const std::string& reason) {
    std::string lower;
    for (char c : reason) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return lower.find("channel") != std::string::npos;
}
}  // namespace

msg::LiveActivityInfo LiveActivityService::channelInfo(PushEnvironment environment) {
    Store::Lane current = lane(environment);
    msg::LiveActivityInfo info;
    info.macName = macName_;
    if (clients_.contains(environment) && current.channelID && !current.channelID->empty()) {
        info.available = true;
        info.channelID = *current.channelID;
    } else {
        info.available = false;
        info.note = setupProblem_ ? *setupProblem_ : "电脑正在准备推送频道";
    }
    return info;
}

void LiveActivityService::setPhone(const std::string& id, PushEnvironment environment,
                                   const std::string& pushToStartToken, bool enabled, bool hasActivity) {
    std::optional<Store::Phone> old;
    if (auto it = store_.phones.find(id); it != store_.phones.end()) old = it->second;
    std::string token = pushToStartToken;
    if (token.empty() && old && old->environment.value_or(PushEnvironment::sandbox) == environment)
        token = old->pushToStartToken;
    Date current = now();
    store_.phones[id] = Store::Phone{enabled, token, current, environment};
    if (!old || old->enabled != enabled) log("live activity: " + id + " turned it " + (enabled ? "on" : "off"));
    if (enabled) {
        if (!hasActivity) {
            auto lanePhones = phones(environment);
            long switchedOn = std::count_if(lanePhones.begin(), lanePhones.end(),
                                            [](const auto& entry) { return entry.second.enabled; });
            if (switchedOn == 1) {
                store_.lanes[rawValue(environment)].activeSince.reset();
                pacingEntry(environment).lastStartAttempt = Date::distantPast();
            }
        } else {
            auto& laneEntry = store_.lanes[rawValue(environment)];
            if (!laneEntry.activeSince) {
                laneEntry.activeSince = current;
                lastWorkAt_ = current;
            }
            pacingEntry(environment).lastPushedState.reset();
        }
    }
    saveStore();
    tick();
}

void LiveActivityService::handlePushResult(const lumetra::Status<APNsClient::Failure>& result, const std::string& what,
                                           PushEnvironment environment) {
    if (result.ok()) {
        lastResult_.reset();
    } else {
        const auto& failure = result.error();
        lastResult_ = "推送 " + what + " 失败：" + failure.description();
        if (failure.status == 0 || failure.status == 429) {
            pacingEntry(environment).pausedUntil = Date{now().timeIntervalSinceReferenceDate + 60};
        } else if (what != "start" && (failure.status == 404 || containsChannel(failure.reason))) {
            log("live activity: " + std::string(rawValue(environment)) + " channel rejected (" + failure.description() +
                "), creating a new one");
            store_.lanes[rawValue(environment)] = Store::Lane{};
            saveStore();
        }
    }
    publishStatus();
}

void LiveActivityService::handleStartResult(const lumetra::Status<APNsClient::Failure>& result,
                                            const std::string& phoneID, PushEnvironment environment) {
    if (!result.ok()) {
        const auto& failure = result.error();
        log("live activity: start on " + phoneID + " failed (" + failure.description() + ")");
        if (isDeadTokenReason(failure.reason)) {
            if (auto it = store_.phones.find(phoneID); it != store_.phones.end()) {
                it->second.pushToStartToken.clear();
                saveStore();
            }
        }
    } else {
        log("live activity: started on " + phoneID);
        auto& laneEntry = store_.lanes[rawValue(environment)];
        if (!laneEntry.activeSince) laneEntry.activeSince = now();
        pacingEntry(environment).lastPushedState.reset();
        saveStore();
    }
    handlePushResult(result, "start", environment);
}

}  // namespace lumetra
