#include "LumetraHost/Session/PowerAssertion.hpp"

#include <atomic>

#include "Platform/Power/Power.hpp"

namespace lumetra {

std::unique_ptr<PowerAssertion> PowerAssertion::create(std::string_view type, std::string_view name,
                                                       SharedXDisplay* display) {
    power::AssertionKind kind;
    if (type == preventUserIdleSystemSleep) {
        kind = power::AssertionKind::preventUserIdleSystemSleep;
    } else if (type == preventUserIdleDisplaySleep) {
        kind = power::AssertionKind::preventUserIdleDisplaySleep;
    } else {
        return nullptr;
    }
    auto held = power::createAssertion(kind, name, display);
    if (!held) return nullptr;
    static std::atomic<uint32_t> nextID{1};
    return std::unique_ptr<PowerAssertion>(new PowerAssertion(nextID.fetch_add(1), std::move(held.value())));
}

PowerAssertion::PowerAssertion(uint32_t id, std::unique_ptr<power::Assertion> held)
    : id_(id), held_(std::move(held)) {}

PowerAssertion::~PowerAssertion() = default;

void PowerAssertion::declareUserActivity(std::string_view name, SharedXDisplay* display) {
    power::declareUserActivity(name, display);
}

}  // namespace lumetra
