#pragma once
// The RandR backend over the test's own connection to $DISPLAY (the fixture's X server), or
// nothing when that display cannot be opened.
#include <memory>

#include "Platform/Displays/Displays.hpp"
#include "Platform/X11/SharedXDisplay.hpp"

namespace lumetra::test {

inline std::unique_ptr<Displays> openDisplays() {
    auto x = SharedXDisplay::open();
    if (!x) return nullptr;
    auto d = Displays::open(*x);
    return d ? std::move(d).value() : nullptr;
}

}  // namespace lumetra::test
