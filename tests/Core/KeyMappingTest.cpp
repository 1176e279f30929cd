#include <gtest/gtest.h>

#include "LumetraCore/KeyMapping.hpp"
#include "LumetraCore/MacKey.hpp"

#include <map>

using namespace lumetra;
using KeyMapping::KeyStroke;

TEST(KeyMapping, CharactersMapToUsLayoutKeysWithShift) {
    struct Case {
        std::string_view character;
        std::optional<KeyStroke> expected;
    } cases[] = {
        {"a", KeyStroke{0, false}},
        {"A", KeyStroke{0, true}},
        {"z", KeyStroke{6, false}},
        {"Z", KeyStroke{6, true}},
        {"m", KeyStroke{46, false}},
        {"1", KeyStroke{18, false}},
        {"!", KeyStroke{18, true}},
        {"@", KeyStroke{19, true}},
        {"6", KeyStroke{22, false}},
        {"^", KeyStroke{22, true}},
        {"0", KeyStroke{29, false}},
        {")", KeyStroke{29, true}},
        {"-", KeyStroke{27, false}},
        {"_", KeyStroke{27, true}},
        {"`", KeyStroke{50, false}},
        {"~", KeyStroke{50, true}},
        {"'", KeyStroke{39, false}},
        {"\"", KeyStroke{39, true}},
        {"?", KeyStroke{44, true}},
        {" ", KeyStroke{49, false}},
        {"\t", KeyStroke{48, false}},
        {"\n", KeyStroke{36, false}},
        {"\u212A", KeyStroke{40, true}},  // the Kelvin sign lower-cases to k
        {"\r", std::nullopt},
        {"\r\n", std::nullopt},
        {"\u00e9", std::nullopt},   // é
        {"e\u0301", std::nullopt},  // e with a combining accent
        {"\u00df", std::nullopt},   // ß
        {"\u20ac", std::nullopt},   // €
        {"", std::nullopt},
        {"ab", std::nullopt},
    };
    for (auto& c : cases) {
        EXPECT_EQ(KeyMapping::macKeyCodeFor(c.character), c.expected) << c.character;
    }
}

TEST(KeyMapping, HidUsagesMapToKeyCodes) {
    struct Case {
        int usage;
        std::optional<uint16_t> expected;
    } cases[] = {
        {4, MacKey::a},           {29, MacKey::z},           {30, MacKey::one},        {38, MacKey::nine},
        {39, MacKey::zero},       {40, MacKey::returnKey},   {42, MacKey::deleteKey},  {49, MacKey::backslash},
        {50, MacKey::backslash},  {57, MacKey::capsLock},    {58, MacKey::f1},         {69, MacKey::f12},
        {70, MacKey::f13},        {73, MacKey::help},        {76, MacKey::forwardDelete}, {83, MacKey::keypadClear},
        {89, MacKey::keypad1},    {98, MacKey::keypad0},     {99, MacKey::keypadDecimal}, {100, MacKey::isoSection},
        {103, MacKey::keypadEquals}, {104, MacKey::f13},     {111, MacKey::f20},       {127, MacKey::mute},
        {129, MacKey::volumeDown}, {224, MacKey::control},   {227, MacKey::command},   {230, MacKey::rightOption},
        {231, MacKey::rightCommand},
        {0, std::nullopt},        {3, std::nullopt},         {101, std::nullopt},      {102, std::nullopt},
        {112, std::nullopt},      {232, std::nullopt},       {255, std::nullopt},      {256, std::nullopt},
        {-1, std::nullopt},       {70000, std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(KeyMapping::macKeyCode(c.usage), c.expected) << c.usage;

    int mapped = 0;
    for (int usage = 0; usage < 512; ++usage) mapped += KeyMapping::macKeyCode(usage).has_value();
    EXPECT_EQ(mapped, 117);
}

TEST(MacKey, ModifierKeysAreExactlyTheTenModifierPositions) {
    std::map<uint16_t, KeyModifiers> expected = {
        {55, KeyModifiers::command}, {54, KeyModifiers::command}, {56, KeyModifiers::shift},
        {60, KeyModifiers::shift},   {58, KeyModifiers::option},  {61, KeyModifiers::option},
        {59, KeyModifiers::control}, {62, KeyModifiers::control}, {57, KeyModifiers::capsLock},
        {63, KeyModifiers::function},
    };
    EXPECT_EQ(MacKey::modifierKeys, expected);
    EXPECT_FALSE(MacKey::modifierKeys.count(MacKey::returnKey));
}
