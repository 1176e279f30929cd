#pragma once
// macOS virtual key codes: the `key` message carries these, whatever the host's own keyboard is.
// The codes name key positions of the ANSI layout, not characters.
#include <cstdint>
#include <map>

#include "LumetraCore/ProtocolValues.hpp"

namespace lumetra::MacKey {

// Letters.
inline constexpr uint16_t a = 0, s = 1, d = 2, f = 3, h = 4, g = 5, z = 6, x = 7, c = 8, v = 9, b = 11,
                          q = 12, w = 13, e = 14, r = 15, y = 16, t = 17, o = 31, u = 32, i = 34, p = 35,
                          l = 37, j = 38, k = 40, n = 45, m = 46;
// Digits.
inline constexpr uint16_t one = 18, two = 19, three = 20, four = 21, six = 22, five = 23, nine = 25,
                          seven = 26, eight = 28, zero = 29;
// Punctuation.
inline constexpr uint16_t isoSection = 10, equal = 24, minus = 27, rightBracket = 30, leftBracket = 33,
                          quote = 39, semicolon = 41, backslash = 42, comma = 43, slash = 44, period = 47,
                          grave = 50;
// Editing and navigation. `deleteKey` is backspace (`delete` is a C++ keyword).
inline constexpr uint16_t returnKey = 36, tab = 48, space = 49, deleteKey = 51, escape = 53, help = 114,
                          home = 115, pageUp = 116, forwardDelete = 117, end = 119, pageDown = 121,
                          leftArrow = 123, rightArrow = 124, downArrow = 125, upArrow = 126;
// Modifiers.
inline constexpr uint16_t rightCommand = 54, command = 55, shift = 56, capsLock = 57, option = 58,
                          control = 59, rightShift = 60, rightOption = 61, rightControl = 62, function = 63;
// Keypad.
inline constexpr uint16_t keypadDecimal = 65, keypadMultiply = 67, keypadPlus = 69, keypadClear = 71,
                          keypadDivide = 75, keypadEnter = 76, keypadMinus = 78, keypadEquals = 81,
                          keypad0 = 82, keypad1 = 83, keypad2 = 84, keypad3 = 85, keypad4 = 86, keypad5 = 87,
                          keypad6 = 88, keypad7 = 89, keypad8 = 91, keypad9 = 92;
// Sound.
inline constexpr uint16_t volumeUp = 72, volumeDown = 73, mute = 74;
// Function keys.
inline constexpr uint16_t f1 = 122, f2 = 120, f3 = 99, f4 = 118, f5 = 96, f6 = 97, f7 = 98, f8 = 100,
                          f9 = 101, f10 = 109, f11 = 103, f12 = 111, f13 = 105, f14 = 107, f15 = 113,
                          f16 = 106, f17 = 64, f18 = 79, f19 = 80, f20 = 90;

// The modifier keys and the flag each stands for. A key code is a modifier key exactly when it
// is a key of this table.
inline const std::map<uint16_t, KeyModifiers> modifierKeys = {
    {command, KeyModifiers::command}, {rightCommand, KeyModifiers::command},
    {shift, KeyModifiers::shift},     {rightShift, KeyModifiers::shift},
    {option, KeyModifiers::option},   {rightOption, KeyModifiers::option},
    {control, KeyModifiers::control}, {rightControl, KeyModifiers::control},
    {capsLock, KeyModifiers::capsLock}, {function, KeyModifiers::function},
};

}  // namespace lumetra::MacKey
