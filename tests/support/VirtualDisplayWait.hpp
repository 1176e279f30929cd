#pragma once
// Asks the virtual display manager on its queue and waits for the answer, for tests that run on
// the real clock (the manager's pauses between tries then pass by themselves).
#include <cstdint>
#include <future>
#include <optional>
#include <string>

#include "LumetraHost/Displays/VirtualDisplayManager.hpp"

namespace lumetra::test {

inline std::optional<uint32_t> acquireAndWait(VirtualDisplayManager& manager, const std::string& owner, int width,
                                              int height) {
    std::promise<std::optional<uint32_t>> answered;
    manager.queue().async([&] { manager.acquire(owner, width, height, [&](std::optional<uint32_t> id) { answered.set_value(id); }); });
    return answered.get_future().get();
}

inline bool mirrorAndWait(VirtualDisplayManager& manager, const std::string& owner, int attempts = 6) {
    std::promise<bool> answered;
    manager.queue().async([&] { manager.mirrorPhysicalDisplays(owner, attempts, [&](bool ok) { answered.set_value(ok); }); });
    return answered.get_future().get();
}

}  // namespace lumetra::test
