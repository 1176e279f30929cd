#pragma once
// A line that reports a state checked again and again (no Tailscale address, a port in use, a
// rendezvous service out of reach): said when the state changes, not at every check that finds
// it as it was, so one waiting state cannot fill a log and push its history out.
#include <optional>
#include <string>
#include <string_view>

namespace lumetra {

class StateLine {
public:
    // True when `line` differs from the last one taken (it is then the one remembered).
    bool changedTo(std::string_view line) {
        if (last_ && *last_ == line) return false;
        last_ = std::string(line);
        return true;
    }
    // The state ended (a success, say): the next line is said whatever it is.
    void clear() { last_.reset(); }
    const std::optional<std::string>& last() const { return last_; }

private:
    std::optional<std::string> last_;
};

}  // namespace lumetra
