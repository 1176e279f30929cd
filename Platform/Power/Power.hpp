#pragma once
// Keeping the computer and its display awake. An assertion holds its locks for as long as the
// object lives: logind inhibitor locks over the system bus, and for the display also the X
// screen saver's suspension on the caller's display. Thread-safe; creation waits at most about
// two seconds for the bus.
#include <memory>
#include <string>
#include <string_view>

#include "LumetraCore/Result.hpp"

namespace lumetra {
class SharedXDisplay;
}

namespace lumetra::power {

enum class AssertionKind {
    preventUserIdleSystemSleep,   // logind "sleep:idle"
    preventUserIdleDisplaySleep,  // logind "idle" and the X screen saver suspended
};

class Assertion {
public:
    virtual ~Assertion() = default;  // releases everything it holds
};

struct PowerError {
    std::string text;
    bool noSystemBus = false;  // no bus at all (a desktop without logind), not a refusal
};

// A held assertion, or why none could be taken: the system sleep assertion needs logind, the
// display assertion logind or an X display (`display`, null when there is none).
Result<std::unique_ptr<Assertion>, PowerError> createAssertion(AssertionKind kind, std::string_view name,
                                                               SharedXDisplay* display);

// Tells the X server of `display` the user is active (resets its screen saver and wakes the
// display). Does nothing without an X display.
void declareUserActivity(std::string_view name, SharedXDisplay* display);

}  // namespace lumetra::power
