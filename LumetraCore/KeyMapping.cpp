#include "LumetraCore/KeyMapping.hpp"

#include <array>

#include "LumetraCore/MacKey.hpp"
#include "LumetraCore/UnicodeCase.hpp"

namespace lumetra::KeyMapping {
namespace {

using namespace MacKey;

constexpr std::array<uint16_t, 26> kLetters = {a, b, c, d, e, f, g, h, i, j, k, l, m,
                                               n, o, p, q, r, s, t, u, v, w, x, y, z};

struct CharKey {
    char ch;
    uint16_t code;
};

constexpr CharKey kUnshifted[] = {
    {'1', one},  {'2', two},          {'3', three},        {'4', four},      {'5', five},
    {'6', six},  {'7', seven},        {'8', eight},        {'9', nine},      {'0', zero},
    {'-', minus}, {'=', equal},       {'[', leftBracket},  {']', rightBracket}, {'\\', backslash},
    {';', semicolon}, {'\'', quote},  {'`', grave},        {',', comma},     {'.', period},
    {'/', slash}, {' ', space},       {'\t', tab},         {'\n', returnKey},
};

constexpr CharKey kShifted[] = {
    {'!', one},         {'@', two},      {'#', three},     {'$', four},      {'%', five},
    {'^', six},         {'&', seven},    {'*', eight},     {'(', nine},      {')', zero},
    {'_', minus},       {'+', equal},    {'{', leftBracket}, {'}', rightBracket}, {'|', backslash},
    {':', semicolon},   {'"', quote},    {'~', grave},     {'<', comma},     {'>', period},
    {'?', slash},
};

struct HidTable {
    std::array<uint16_t, 256> code{};
    std::array<bool, 256> present{};
    constexpr void set(int usage, uint16_t value) {
        code[usage] = value;
        present[usage] = true;
    }
};

constexpr HidTable makeHidTable() {
    HidTable t;
    for (int i = 0; i < 26; ++i) t.set(4 + i, kLetters[i]);
    constexpr uint16_t digits[] = {one, two, three, four, five, six, seven, eight, nine, zero};
    for (int i = 0; i < 10; ++i) t.set(30 + i, digits[i]);
    constexpr uint16_t fkeys[] = {f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12};
    for (int i = 0; i < 12; ++i) t.set(58 + i, fkeys[i]);
    constexpr uint16_t pad[] = {keypad1, keypad2, keypad3, keypad4, keypad5,
                                keypad6, keypad7, keypad8, keypad9, keypad0};
    for (int i = 0; i < 10; ++i) t.set(89 + i, pad[i]);
    constexpr uint16_t highF[] = {f13, f14, f15, f16, f17, f18, f19, f20};
    for (int i = 0; i < 8; ++i) t.set(104 + i, highF[i]);
    constexpr std::pair<int, uint16_t> singles[] = {
        {40, returnKey}, {41, escape},        {42, deleteKey},     {43, tab},          {44, space},
        {45, minus},     {46, equal},         {47, leftBracket},   {48, rightBracket}, {49, backslash},
        {50, backslash}, {51, semicolon},     {52, quote},         {53, grave},        {54, comma},
        {55, period},    {56, slash},         {57, capsLock},      {70, f13},          {71, f14},
        {72, f15},       {73, help},          {74, home},          {75, pageUp},       {76, forwardDelete},
        {77, end},       {78, pageDown},      {79, rightArrow},    {80, leftArrow},    {81, downArrow},
        {82, upArrow},   {83, keypadClear},   {84, keypadDivide},  {85, keypadMultiply}, {86, keypadMinus},
        {87, keypadPlus}, {88, keypadEnter},  {99, keypadDecimal}, {100, isoSection},  {103, keypadEquals},
        {127, mute},     {128, volumeUp},     {129, volumeDown},   {224, control},     {225, shift},
        {226, option},   {227, command},      {228, rightControl}, {229, rightShift},  {230, rightOption},
        {231, rightCommand},
    };
    for (auto [usage, value] : singles) t.set(usage, value);
    return t;
}

constexpr HidTable kHid = makeHidTable();

std::optional<uint16_t> lookup(const CharKey* begin, const CharKey* end, char ch) {
    for (auto* it = begin; it != end; ++it) {
        if (it->ch == ch) return it->code;
    }
    return std::nullopt;
}

}  // namespace

std::optional<uint16_t> macKeyCode(int hidUsage) {
    if (hidUsage < 0 || hidUsage >= static_cast<int>(kHid.code.size()) || !kHid.present[hidUsage]) {
        return std::nullopt;
    }
    return kHid.code[hidUsage];
}

std::optional<KeyStroke> macKeyCodeFor(std::string_view character) {
    // A letter by its lower case, so that the Kelvin sign counts as a capital K; it needs Shift
    // when lower-casing changed it.
    std::string lower = unicodeLowercased(character);
    if (lower.size() == 1 && lower[0] >= 'a' && lower[0] <= 'z') {
        return KeyStroke{kLetters[lower[0] - 'a'], lower != character};
    }
    if (character.size() != 1) return std::nullopt;
    char ch = character[0];
    if (auto code = lookup(std::begin(kUnshifted), std::end(kUnshifted), ch)) return KeyStroke{*code, false};
    if (auto code = lookup(std::begin(kShifted), std::end(kShifted), ch)) return KeyStroke{*code, true};
    return std::nullopt;
}

}  // namespace lumetra::KeyMapping
