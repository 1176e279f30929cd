#pragma once
// How a phone turns what the user presses into macOS virtual key codes: from a USB HID keyboard
// usage (a hardware keyboard) or from a typed character (the on-screen keyboard, US layout).
#include <cstdint>
#include <optional>
#include <string_view>

namespace lumetra::KeyMapping {

struct KeyStroke {
    uint16_t keyCode = 0;
    bool shift = false;  // Shift must be held to type the character
    bool operator==(const KeyStroke&) const = default;
};

// The code of a usage of the HID keyboard page, or none (101 Application, 102 Power, ...).
std::optional<uint16_t> macKeyCode(int hidUsage);
std::optional<uint16_t> macKeyCode(char) = delete;  // a character is not a usage: use macKeyCodeFor

// The key of one character, given as its UTF-8 text, on a US layout. Upper-case letters need
// Shift; a carriage return with line feed is one character and maps to nothing.
std::optional<KeyStroke> macKeyCodeFor(std::string_view character);

}  // namespace lumetra::KeyMapping
