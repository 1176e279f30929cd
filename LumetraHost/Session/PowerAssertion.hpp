#pragma once
// One power assertion for as long as the object lives: the controller holds a
// "PreventUserIdleSystemSleep" one for the host's whole run, each greeted session a
// "PreventUserIdleDisplaySleep" one. Dropping the object releases it.
#include <cstdint>
#include <memory>
#include <string_view>

namespace lumetra {

class SharedXDisplay;

namespace power {
class Assertion;
}

class PowerAssertion final {
public:
    static constexpr std::string_view preventUserIdleSystemSleep = "PreventUserIdleSystemSleep";
    static constexpr std::string_view preventUserIdleDisplaySleep = "PreventUserIdleDisplaySleep";

    // The held assertion, or null when the system refused it (logged; the holder works on
    // without). An unknown type is refused. `display` is the application's X connection (null
    // without one). Any thread.
    static std::unique_ptr<PowerAssertion> create(std::string_view type, std::string_view name,
                                                  SharedXDisplay* display);
    ~PowerAssertion();

    PowerAssertion(const PowerAssertion&) = delete;
    PowerAssertion& operator=(const PowerAssertion&) = delete;

    // Nonzero, unique within this run of the host.
    uint32_t id() const { return id_; }

    // Declares user activity, which wakes the display; the result is ignored.
    static void declareUserActivity(std::string_view name, SharedXDisplay* display);

private:
    PowerAssertion(uint32_t id, std::unique_ptr<power::Assertion> held);
    uint32_t id_;
    std::unique_ptr<power::Assertion> held_;
};

}  // namespace lumetra
