#pragma once
// Two real path set-ups (host role and phone role) joined by an in-memory rendezvous: candidates
// and credentials handed over directly, signal items delivered into the other side's inbox.
// Used by the tests against coturn and across the simulated NATs, and by the benchmark.
#include <future>
#include <mutex>

#include "LumetraNet/Path/PathSetup.hpp"
#include "support/Settle.hpp"

namespace lumetra::test {

struct PathSide {
    using Outcome = Result<std::string, NetError>;

    std::string name;
    std::shared_ptr<PathSetup> path;
    std::shared_ptr<SignalInbox> inbox = SignalInbox::create();
    std::shared_ptr<SignalInbox> peerInbox;
    std::vector<Candidate> candidates;
    std::mutex lock;
    std::vector<std::string> logs;     // guarded by lock
    std::vector<std::string> changes;  // guarded by lock
    std::vector<nlohmann::json> sentToPeer;  // guarded by lock
    std::promise<Outcome> result;
    std::shared_future<Outcome> future = result.get_future().share();

    PathSide(std::string n, std::shared_ptr<PathSetup> p) : name(std::move(n)), path(std::move(p)) {
        path->queue()->sync([&] {
            path->onLog = [this](const std::string& line) {
                std::lock_guard guard(lock);
                logs.push_back(line);
            };
            path->onPathChange = [this](const std::string& line) {
                std::lock_guard guard(lock);
                changes.push_back(line);
            };
        });
    }
    ~PathSide() {
        path->close();
        path->queue()->sync([] {});
    }

    // Gathers, keeping only candidates that `keep` accepts (tests stay inside their networks).
    void gather(const std::function<bool(const Candidate&)>& keep) {
        std::promise<std::vector<Candidate>> got;
        path->gather(PathSetup::Gathered([&](std::vector<Candidate> c) { got.set_value(std::move(c)); }));
        for (auto& c : got.get_future().get())
            if (keep(c)) candidates.push_back(c);
    }
    SignalPipe pipe() {
        return SignalPipe{[this](nlohmann::json object, SignalPipe::Sent done) {
                              {
                                  std::lock_guard guard(lock);
                                  sentToPeer.push_back(object);
                              }
                              if (peerInbox) peerInbox->deliver(std::move(object));
                              done({});
                          },
                          inbox};
    }
    void establish(const std::string& ufrag, const std::string& password, std::vector<Candidate> remote,
                   std::optional<TurnCredentials> credentials) {
        path->establish(ufrag, password, std::move(remote), std::move(credentials), pipe(),
                        PathSetup::Established([this](Outcome o) { result.set_value(std::move(o)); }));
    }
    void establish(PathSide& peer, std::optional<TurnCredentials> credentials) {
        peerInbox = peer.inbox;
        establish(peer.path->puncher()->localUfrag, peer.path->puncher()->localPassword, peer.candidates,
                  std::move(credentials));
    }
    bool done() { return future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }
    std::string outcome(std::chrono::seconds limit = std::chrono::seconds(30)) {
        if (future.wait_for(limit) != std::future_status::ready) return "no result";
        const auto& o = future.get();
        return o ? o.value() : "error: " + o.error().description;
    }
    template <class F>
    auto onQueue(F f) {
        return path->queue()->syncResult(f);
    }
    std::vector<std::string> routeIDs() {
        return onQueue([&] {
            std::vector<std::string> ids;
            for (const auto& r : path->routes()) ids.push_back(r.id);
            return ids;
        });
    }
    bool hasLog(const std::string& prefix) {
        std::lock_guard guard(lock);
        for (const auto& l : logs)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    std::string summary() {
        return onQueue([&] { return path->summary(); });
    }
    std::vector<nlohmann::json> sent() {
        std::lock_guard guard(lock);
        return sentToPeer;
    }
    std::vector<std::string> logLines() {
        std::lock_guard guard(lock);
        return logs;
    }
    std::vector<std::string> changeLines() {
        std::lock_guard guard(lock);
        return changes;
    }
};

}  // namespace lumetra::test
