#pragma once
// The host's deck source: the agent monitor, polled on the service's queue.
#include <memory>

#include "LumetraHost/Agents/AgentMonitor.hpp"
#include "LumetraHost/LiveActivity/DeckSnapshotSource.hpp"

namespace lumetra {

class AgentMonitorDeck final : public DeckSnapshotSource {
public:
    explicit AgentMonitorDeck(std::unique_ptr<AgentMonitor> monitor) : monitor_(std::move(monitor)) {}
    void setCodexRecentMinutes(double minutes) override { monitor_->codexRecentMinutes = minutes; }
    void refreshUsage(const std::shared_ptr<SerialQueue>& queue) override { monitor_->refreshUsage(queue); }
    AgentDeckState snapshot() override { return monitor_->snapshot(); }
    std::optional<std::string> usageNote() override { return monitor_->claudeUsage().note(); }

private:
    std::unique_ptr<AgentMonitor> monitor_;
};

}  // namespace lumetra
