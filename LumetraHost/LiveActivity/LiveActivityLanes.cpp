// Lane evaluation and pacing: per environment, create the channel, start the activity by
// push-to-start, update it on the channel, or end it.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "LumetraHost/LiveActivity/LiveActivityService.hpp"

namespace lumetra {

namespace {
double seconds(Date later, Date earlier) { return later.timeIntervalSinceReferenceDate - earlier.timeIntervalSinceReferenceDate; }
}  // namespace

LiveActivityService::Store::Lane LiveActivityService::lane(PushEnvironment environment) const {
    auto it = store_.lanes.find(rawValue(environment));
    return it == store_.lanes.end() ? Store::Lane{} : it->second;
}

void LiveActivityService::setLane(const Store::Lane& lane, const Pacing& pacing, PushEnvironment environment) {
    store_.lanes[rawValue(environment)] = lane;
    pacing_[environment] = pacing;
}

std::vector<std::pair<std::string, LiveActivityService::Store::Phone>> LiveActivityService::phones(
    PushEnvironment environment) const {
    std::vector<std::pair<std::string, Store::Phone>> out;
    for (const auto& [id, phone] : store_.phones)
        if (phone.environment.value_or(PushEnvironment::sandbox) == environment) out.emplace_back(id, phone);
    return out;
}

std::vector<std::pair<std::string, LiveActivityService::Store::Phone>> LiveActivityService::enabledPhones(
    PushEnvironment environment) const {
    auto out = phones(environment);
    std::erase_if(out, [](const auto& entry) { return !entry.second.enabled || entry.second.pushToStartToken.empty(); });
    return out;
}

void LiveActivityService::evaluate(PushEnvironment environment, Date now) {
    auto clientIt = clients_.find(environment);
    if (clientIt == clients_.end()) return;
    auto client = clientIt->second;
    auto lanePhones = phones(environment);
    Store::Lane current = lane(environment);
    // The sandbox channel waits for a sandbox phone; production's is made as soon as possible.
    if (environment == PushEnvironment::sandbox && lanePhones.empty() && !current.channelID) return;
    if (!current.channelID) {
        ensureChannel(client, environment);
        return;
    }
    std::string channel = *current.channelID;
    auto pacingIt = pacing_.find(environment);
    Pacing pacing = pacingIt == pacing_.end() ? Pacing{} : pacingIt->second;
    if (now < pacing.pausedUntil) return;
    auto reachable = enabledPhones(environment);
    std::weak_ptr<LiveActivityService> weak = weak_from_this();

    if (current.activeSince) {
        Date started = *current.activeSince;
        double age = seconds(now, started);
        std::optional<std::string> endReason;
        if (!state_.hasWork()) {
            double idle = seconds(now, std::max(started, lastWorkAt_));
            bool idleTooLong = idle > config_.idleEndMinutes * 60;
            if (idleTooLong || age > maxActivityAge) endReason = idleTooLong ? "idle" : "age or switched off";
        } else if (age > maxActivityAge) {
            endReason = "age or switched off";
        }
        if (!endReason && std::none_of(lanePhones.begin(), lanePhones.end(),
                                       [](const auto& entry) { return entry.second.enabled; })) {
            endReason = "age or switched off";
        }
        if (endReason) return endActivity(environment, client, current, pacing, *endReason);

        bool changed = !pacing.lastPushedState || !state_.sameContent(*pacing.lastPushedState);
        bool phaseChange = !pacing.lastPushedState || state_.phaseSignature() != pacing.lastPushedState->phaseSignature();
        double since = seconds(now, pacing.lastPushAt);
        std::optional<bool> lowPriority;
        if (!changed) {
            if (since >= heartbeat) lowPriority = true;
        } else if (phaseChange) {
            if (since >= 1) lowPriority = false;
        } else if (since >= 5) {
            lowPriority = true;
        }
        if (lowPriority) {
            pacing.lastPushedState = state_;
            pacing.lastPushAt = now;
            client->broadcast(makePayload(Event::update, channel), channel, *lowPriority,
                              [weak, environment](lumetra::Status<APNsClient::Failure> result) {
                                  auto self = weak.lock();
                                  if (!self) return;
                                  self->queue_->async([weak, result, environment] {
                                      if (auto service = weak.lock()) service->handlePushResult(result, "update", environment);
                                  });
                              });
        }
        setLane(current, pacing, environment);
        return;
    }

    if (state_.hasWork() && !reachable.empty() && seconds(now, pacing.lastStartAttempt) > heartbeat) {
        pacing.lastStartAttempt = now;
        std::stable_sort(reachable.begin(), reachable.end(),
                         [](const auto& a, const auto& b) { return a.second.updatedAt > b.second.updatedAt; });
        std::set<std::string> used;
        auto payload = makePayload(Event::start, channel);
        for (const auto& [id, phone] : reachable) {
            if (!used.insert(phone.pushToStartToken).second) continue;
            client->push(payload, phone.pushToStartToken, false,
                         [weak, phoneID = id, environment](lumetra::Status<APNsClient::Failure> result) {
                             auto self = weak.lock();
                             if (!self) return;
                             self->queue_->async([weak, result, phoneID, environment] {
                                 if (auto service = weak.lock()) service->handleStartResult(result, phoneID, environment);
                             });
                         });
        }
    }
    setLane(current, pacing, environment);
}

void LiveActivityService::endActivity(PushEnvironment environment, const std::shared_ptr<APNsClient>& client,
                                      Store::Lane current, Pacing pacing, const std::string& reason) {
    std::weak_ptr<LiveActivityService> weak = weak_from_this();
    client->broadcast(makePayload(Event::end, *current.channelID), *current.channelID, false,
                      [weak, environment](lumetra::Status<APNsClient::Failure> result) {
                          auto self = weak.lock();
                          if (!self) return;
                          self->queue_->async([weak, result, environment] {
                              if (auto service = weak.lock()) service->handlePushResult(result, "end", environment);
                          });
                      });
    current.activeSince.reset();
    pacing.lastPushedState.reset();
    pacing.lastStartAttempt = Date::distantPast();
    store_.lanes[rawValue(environment)] = current;
    saveStore();
    // Logged once the end is on disk, so whoever reads the line finds the store agreeing.
    log("live activity: ended in " + std::string(rawValue(environment)) + " (" + reason + ")");
    setLane(current, pacing, environment);
}

void LiveActivityService::ensureChannel(const std::shared_ptr<APNsClient>& client, PushEnvironment environment) {
    auto it = pacing_.find(environment);
    Pacing pacing = it == pacing_.end() ? Pacing{} : it->second;
    if (pacing.creatingChannel || now() < pacing.channelRetryAt) return;
    pacing_[environment].creatingChannel = true;
    std::weak_ptr<LiveActivityService> weak = weak_from_this();
    client->createChannel([weak, environment](Result<std::string, APNsClient::Failure> result) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, result, environment] {
            if (auto service = weak.lock()) service->channelCreated(result, environment);
        });
    });
}

void LiveActivityService::channelCreated(const Result<std::string, APNsClient::Failure>& result,
                                         PushEnvironment environment) {
    Pacing& pacing = pacingEntry(environment);
    pacing.creatingChannel = false;
    if (!result.ok()) {
        pacing.channelRetryAt = Date{now().timeIntervalSinceReferenceDate + 300};
        lastResult_ = "建推送频道失败：" + result.error().description();
        log("live activity: creating the " + std::string(rawValue(environment)) + " channel failed (" +
            result.error().description() + ")");
    } else {
        store_.lanes[rawValue(environment)] = Store::Lane{result.value(), std::nullopt};
        saveStore();
        log("live activity: created broadcast channel (" + std::string(rawValue(environment)) + ")");
        lastResult_.reset();
    }
    publishStatus();
}

}  // namespace lumetra
