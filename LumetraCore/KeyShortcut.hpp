#pragma once
// Named keyboard shortcuts that the phone shows as buttons, kept as plain text with one
// "title=shortcut" line each (shortcuts like "cmd+shift+4").
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LumetraCore/ProtocolValues.hpp"

namespace lumetra {

struct KeyShortcut {
    std::string title;
    uint16_t keyCode = 0;  // macOS virtual key code
    KeyModifiers modifiers;

    bool operator==(const KeyShortcut&) const = default;

    // One shortcut text, case-insensitive, "+" between the parts; without a title the text
    // itself, unchanged, becomes the title. None when any part is unknown.
    static std::optional<KeyShortcut> parse(std::string_view text, std::optional<std::string_view> title = {});
    // Every line of a list that parses, in order; other lines are dropped.
    static std::vector<KeyShortcut> parseList(std::string_view text);

    static const std::string_view defaultListText;
    // The key codes of F1 to F20.
    static const std::array<uint16_t, 20> functionKeys;
};

}  // namespace lumetra
