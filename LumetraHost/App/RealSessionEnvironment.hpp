#pragma once
// The session services over the application's real parts; HostApp makes the one set.
#include <memory>
#include <string>

#include "LumetraHost/Session/SessionEnvironment.hpp"

namespace lumetra {

class ConnectionLog;
class DisplayList;
class LiveActivityService;
class PairingStore;
class SharedXDisplay;
class VirtualDisplayManager;

// What the environment forwards to. Shared, so a session that outlives the application's
// teardown by a moment still finds them.
struct RealSessionParts {
    std::shared_ptr<SharedXDisplay> x;  // the application's X connection; null without an X display
    std::shared_ptr<ConnectionLog> connectionLog;
    std::shared_ptr<PairingStore> pairingStore;
    std::shared_ptr<LiveActivityService> liveActivity;
    std::shared_ptr<VirtualDisplayManager> virtualDisplays;
    std::shared_ptr<DisplayList> displayList;
};

SessionEnvironment makeRealSessionEnvironment(RealSessionParts parts);

// Why no X display is open: "no X display: DISPLAY is not set" or "no X display: cannot open
// DISPLAY \":5\"".
std::string noXDisplayCause();

}  // namespace lumetra
