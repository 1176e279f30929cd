#pragma once
// Where the Live Activity service gets the agents' state each tick: the agent monitor in the
// host, a scripted deck in tests.
#include <memory>
#include <optional>
#include <string>

#include "LumetraCore/AgentDeck.hpp"

namespace lumetra {

class SerialQueue;

class DeckSnapshotSource {
public:
    virtual ~DeckSnapshotSource() = default;
    virtual void setCodexRecentMinutes(double) {}
    // Starts the usage fetches that are due; their results are applied later on `queue`.
    virtual void refreshUsage(const std::shared_ptr<SerialQueue>&) {}
    // Called on the service's queue.
    virtual AgentDeckState snapshot() = 0;
    // The Claude usage poller's note for the status line, if any.
    virtual std::optional<std::string> usageNote() { return std::nullopt; }
};

}  // namespace lumetra
