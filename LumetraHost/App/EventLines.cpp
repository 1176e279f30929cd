#include "LumetraHost/App/EventLines.hpp"

#include <type_traits>

#include "LumetraHost/Common/ConnectionLog.hpp"

namespace lumetra {

namespace {

std::string describe(const ServerEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, serverevent::Listening>) {
                if (e.address) return "listening on " + *e.address;
                return e.reason ? "not listening: " + *e.reason : std::string("not listening");
            } else if constexpr (std::is_same_v<T, serverevent::AllowedLogins>) {
                std::string out = "allowed logins:";
                for (auto& l : e.logins) out += " " + l;
                return out;
            } else if constexpr (std::is_same_v<T, serverevent::SessionStarted>) {
                return "session started: " + e.peer;
            } else if constexpr (std::is_same_v<T, serverevent::SessionEnded>) {
                return "session ended: " + e.peer + ": " + e.reason.value_or("closed");
            } else if constexpr (std::is_same_v<T, serverevent::Rejected>) {
                return "rejected " + e.text;
            } else if constexpr (std::is_same_v<T, serverevent::Stats>) {
                return e.line;
            } else if constexpr (std::is_same_v<T, serverevent::NoComputerKey>) {
                return "cannot load or create this computer's key: " + e.reason +
                       "; without it the rendezvous service cannot reach this computer, so there are no remote "
                       "sessions and no pairing through the service's link (make the settings folder writable or free "
                       "space, then start the host again)";
            } else {
                if (e.hostID) return "rendezvous registered as " + *e.hostID;
                return e.failure ? "rendezvous not registered: " + *e.failure : std::string("rendezvous not registered");
            }
        },
        event);
}

}  // namespace

// The fixed parts hold no control character, so escaping the whole line escapes just the
// outside text in it.
std::string eventLine(const ServerEvent& event) { return ConnectionLog::escape(describe(event)); }

}  // namespace lumetra
