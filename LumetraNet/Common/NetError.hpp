#pragma once
// The network library's one error type: what the caller should do next, and a plain English
// description as it ends up in logs. Texts start in lower case without a final full stop; a
// lower-level error follows after ": ". What the log and the menu print is exactly `description`.
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>

namespace lumetra {

struct NetError {
    // The caller's next step.
    enum class Next : uint8_t {
        retry,  // transient: the same request may succeed when made again (after a back-off)
        wait,   // the peer or a resource is not ready yet; wait for an event, then go on
        drop,   // this path, socket or session is done; tear it down, others may go on
        fatal,  // a setting or local resource is wrong; retrying cannot help
    };

    Next next = Next::drop;
    std::string description;

    NetError() = default;
    explicit NetError(std::string text) : description(std::move(text)) {}
    NetError(Next step, std::string text) : next(step), description(std::move(text)) {}

    const std::string& what() const { return description; }
    const std::string& errorDescription() const { return description; }
    bool operator==(const NetError&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const NetError& error) { return out << error.description; }

// The process-wide sink for the phone-side connector's lines. Empty by default; the host never
// sets one. The handler runs outside the lock, so it may log or replace itself.
class NetLog {
public:
    using Handler = std::function<void(const std::string&)>;

    static Handler handler();
    static void setHandler(Handler handler);
    // Read, change and write back (two separate lock holds).
    static void modifyHandler(const std::function<void(Handler&)>& change);

    // Builds the line only when a handler is set.
    template <class Build>
    static void write(Build&& build) {
        if (auto current = handler()) current(std::forward<Build>(build)());
    }
};

}  // namespace lumetra
