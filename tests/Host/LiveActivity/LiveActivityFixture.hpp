#pragma once
// A Live Activity service on a manual clock with its own data folder, a scripted deck and a
// recording transport in place of the network; the push client above the transport is the real
// one.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "LumetraHost/LiveActivity/LiveActivityService.hpp"
#include "LumetraHost/Push/PushRelay.hpp"
#include "support/PushStandIn.hpp"
#include "support/Settle.hpp"
#include "support/TempDir.hpp"

namespace lumetra::test {

class ScriptedDeck final : public DeckSnapshotSource {
public:
    AgentDeckState snapshot() override {
        std::lock_guard guard(lock);
        return deck;
    }
    std::optional<std::string> usageNote() override {
        std::lock_guard guard(lock);
        return note;
    }
    void set(AgentDeckState state) {
        std::lock_guard guard(lock);
        deck = std::move(state);
    }
    std::mutex lock;
    AgentDeckState deck;
    std::optional<std::string> note;
};

// Answers at once, on the caller's thread, from rules matched by path prefix; records requests.
class RecordingTransport final : public PushHttpClient {
public:
    struct Rule {
        std::string match;
        PushHttpResult answer;
        int times = 1;
    };
    void send(PushHttpRequest request, Completion completion) override {
        PushHttpResult answer = PushHttpResponse{200, {}, ""};
        {
            std::lock_guard guard(lock);
            requests.push_back(request);
            std::string path = request.url.substr(request.url.find('/', 8));
            bool ruled = false;
            for (auto it = rules.begin(); it != rules.end(); ++it) {
                if (!path.starts_with(it->match)) continue;
                answer = it->answer;
                if (--it->times == 0) rules.erase(it);
                ruled = true;
                break;
            }
            if (!ruled && path.find("/channels") != std::string::npos)
                answer = PushHttpResponse{201, {{"apns-channel-id", "Y2hhbm5lbC0" + std::to_string(++channels)}}, ""};
        }
        completion(answer);
    }
    void answer(std::string match, int status, std::string body = "", int times = 1) {
        std::lock_guard guard(lock);
        rules.push_back({std::move(match), PushHttpResponse{status, {}, std::move(body)}, times});
    }
    void failTransport(std::string match, std::string text, int times = 1) {
        std::lock_guard guard(lock);
        rules.push_back({std::move(match), fail(std::move(text)), times});
    }
    std::vector<PushHttpRequest> take() {
        std::lock_guard guard(lock);
        return std::exchange(requests, {});
    }
    std::mutex lock;
    std::vector<PushHttpRequest> requests;
    std::deque<Rule> rules;
    int channels = 0;
};

inline nlohmann::json bodyOf(const PushHttpRequest& request) { return nlohmann::json::parse(request.body.value_or("null")); }
inline std::string pathOf(const PushHttpRequest& request) { return request.url.substr(request.url.find('/', 8)); }

inline AgentTask task(std::string id, AgentPhase phase, std::string title = "t") {
    return AgentTask{std::move(id), AgentKind::claude, std::move(title), "proj", phase, std::nullopt, Date{1000}};
}
inline AgentDeckState deckOf(std::vector<AgentTask> tasks) {
    AgentDeckState s;
    for (auto& t : tasks) (t.phase == AgentPhase::running ? s.running : t.phase == AgentPhase::waiting ? s.waiting : s.idle)++;
    s.tasks = std::move(tasks);
    s.updatedAt = Date{5000};
    return s;
}

class LiveActivityTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    void TearDown() override {
        if (service) settle({&service->queue()}, 2);
    }

    void withKey(const std::string& keyID = "KID1") { ASSERT_TRUE(TeamKey::make(dir.path(), keyID).ok); }

    template <class F>
    auto onQueue(F&& f) -> decltype(f()) {
        return service->queue().syncResult(std::forward<F>(f));
    }
    // Makes and starts the service (clients set up; no timer ticks unless the clock moves).
    void start(HostConfig::LiveActivity config = {}, std::optional<boost::urls::url> relay = std::nullopt) {
        LiveActivityService::Dependencies d;
        d.clock = &clock;
        d.dataFolder = dir.path();
        d.macName = "Desk";
        d.monitor = deck;
        d.log = [this](const std::string& line) {
            std::lock_guard guard(logLock);
            logLines.push_back(line);
        };
        d.http = transport;
        d.endpoints = [](bool sandbox) { return APNsEndpoints{sandbox ? "sb.invalid" : "pr.invalid", 443, "ch.invalid", static_cast<std::uint16_t>(sandbox ? 2195 : 2196)}; };
        d.loadIdentity = [this] { return PushRelay::loadIdentity(dir / "host-identity.json", "Desk"); };
        service = LiveActivityService::create(std::move(d));
        onQueue([&] { service->startOnQueue(config, relay); });
    }
    void settleAll() { settle({&service->queue()}, 3); }
    void tick() {
        onQueue([&] { service->tick(); });
        settleAll();
    }
    void advance(double seconds) { clock.skip(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds))); }
    void registerPhone(const std::string& id, LiveActivityService::PushEnvironment environment, const std::string& token,
                       bool enabled = true, bool hasActivity = false) {
        onQueue([&] { service->setPhone(id, environment, token, enabled, hasActivity); });
        settleAll();
    }
    std::vector<std::string> logs() {
        std::lock_guard guard(logLock);
        return logLines;
    }
    bool logged(const std::string& line) {
        auto all = logs();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    LiveActivityStore store() {
        return onQueue([&] { return service->store(); });
    }

    TempDir dir{"lmpush-la"};
    ManualClock clock;
    std::shared_ptr<ScriptedDeck> deck = std::make_shared<ScriptedDeck>();
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    std::shared_ptr<LiveActivityService> service;
    std::mutex logLock;
    std::vector<std::string> logLines;
};

}  // namespace lumetra::test
