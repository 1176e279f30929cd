#include "LumetraHost/Agents/AgentMonitor.hpp"

#include <algorithm>

namespace lumetra {

namespace {

int rank(AgentPhase phase) {
    switch (phase) {
        case AgentPhase::waiting: return 0;
        case AgentPhase::running: return 1;
        case AgentPhase::idle: return 2;
    }
    return 2;
}

}  // namespace

AgentMonitor::AgentMonitor(Settings settings, Clock& clock)
    : clock_(clock),
      claude_(settings.claudeRoot),
      codex_(settings.codexRoot, std::move(settings.log)),
      claudeUsage_(std::move(settings.claudeUsage), clock),
      codexUsage_(std::move(settings.codexUsage), clock) {}

AgentDeckState AgentMonitor::deck(std::vector<AgentTask> tasks, std::optional<AgentUsage> claude,
                                  std::optional<AgentUsage> codex, Date now) {
    std::stable_sort(tasks.begin(), tasks.end(), [](const AgentTask& a, const AgentTask& b) {
        if (rank(a.phase) != rank(b.phase)) return rank(a.phase) < rank(b.phase);
        return a.since > b.since;
    });
    AgentDeckState state;
    for (const auto& t : tasks) {
        (t.phase == AgentPhase::running ? state.running : t.phase == AgentPhase::waiting ? state.waiting : state.idle)++;
    }
    if (tasks.size() > static_cast<size_t>(AgentDeck::maxTasks)) tasks.resize(AgentDeck::maxTasks);
    state.tasks = std::move(tasks);
    state.claude = std::move(claude);
    state.codex = std::move(codex);
    state.updatedAt = now;
    return state;
}

AgentDeckState AgentMonitor::snapshot() {
    Date now = Date::fromSystemTime(clock_.wallNow());
    auto tasks = claude_.tasks(now);
    auto codexTasks = codex_.tasks(codexRecentMinutes, now);
    tasks.insert(tasks.end(), std::make_move_iterator(codexTasks.begin()), std::make_move_iterator(codexTasks.end()));
    auto codexLimits = codexUsage_.usage() ? codexUsage_.usage() : codex_.usage();
    return deck(std::move(tasks), claudeUsage_.usage(), codexLimits, now);
}

void AgentMonitor::refreshUsage(const std::shared_ptr<SerialQueue>& queue) {
    claudeUsage_.refresh(queue);
    codexUsage_.refresh(queue);
}

std::unique_ptr<RepeatingTimer> AgentMonitor::startPolling(const std::shared_ptr<SerialQueue>& queue,
                                                           std::chrono::milliseconds interval,
                                                           std::function<void(const AgentDeckState&)> onSnapshot) {
    std::weak_ptr<SerialQueue> weakQueue = queue;
    return queue->repeating(
        interval,
        [this, weakQueue, onSnapshot = std::move(onSnapshot)] {
            auto q = weakQueue.lock();
            if (!q) return;
            refreshUsage(q);
            onSnapshot(snapshot());
        },
        Clock::Duration::zero());
}

}  // namespace lumetra
