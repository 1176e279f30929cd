#include <gtest/gtest.h>

#include "LumetraCore/KeyShortcut.hpp"
#include "LumetraCore/MacKey.hpp"

using namespace lumetra;

namespace {
constexpr auto cmd = KeyModifiers::command, shift = KeyModifiers::shift, ctrl = KeyModifiers::control,
               opt = KeyModifiers::option, fn = KeyModifiers::function;
}

TEST(KeyShortcut, ParsesShortcutTexts) {
    struct Case {
        std::string_view text;
        std::optional<std::pair<uint16_t, KeyModifiers>> expected;
    } cases[] = {
        {"cmd+shift+4", std::pair{MacKey::four, cmd | shift}},
        {"Cmd + Shift + 4", std::pair{MacKey::four, cmd | shift}},
        {"COMMAND+Q", std::pair{MacKey::q, cmd}},
        {"cmd+A", std::pair{MacKey::a, cmd}},  // upper case never adds Shift
        {"cmd+?", std::pair{MacKey::slash, cmd | shift}},
        {"⌘+⇧+4", std::pair{MacKey::four, cmd | shift}},
        {"⌥+⌃+x", std::pair{MacKey::x, opt | ctrl}},
        {"alt+opt+option+left", std::pair{MacKey::leftArrow, opt}},
        {"fn+f1", std::pair{MacKey::f1, fn}},
        {"cmd++c", std::pair{MacKey::c, cmd}},  // the empty piece is dropped
        {"+cmd+c+", std::pair{MacKey::c, cmd}},
        {"cmd+cmd+w", std::pair{MacKey::w, cmd}},
        {"\u3000ctrl\t+\u00a0space ", std::pair{MacKey::space, ctrl}},
        {"tab", std::pair{MacKey::tab, KeyModifiers{}}},
        {"enter", std::pair{MacKey::returnKey, KeyModifiers{}}},
        {"BackSpace", std::pair{MacKey::deleteKey, KeyModifiers{}}},
        {"forwarddelete", std::pair{MacKey::forwardDelete, KeyModifiers{}}},
        {"pagedown", std::pair{MacKey::pageDown, KeyModifiers{}}},
        {"cmd+F13", std::pair{MacKey::f13, cmd}},
        {"f20", std::pair{MacKey::f20, KeyModifiers{}}},
        {"cmd+\u212a", std::pair{MacKey::k, cmd}},  // the Kelvin sign lower-cases to k
        {"ctrl+ +c", std::nullopt},  // a piece of only spaces is no modifier
        {"cmd+", std::nullopt},      // cmd is taken as the key
        {"+", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"⌘⇧4", std::nullopt},
        {"capslock+a", std::nullopt},
        {"f21", std::nullopt},
        {"f0", std::nullopt},
        {"f01", std::nullopt},
        {"cmd+é", std::nullopt},
        {"cmd+\u20ac", std::nullopt},
        {"hyper+a", std::nullopt},
        {"cmd+ab", std::nullopt},
    };
    for (auto& c : cases) {
        auto parsed = KeyShortcut::parse(c.text);
        if (!c.expected) {
            EXPECT_FALSE(parsed) << c.text;
            continue;
        }
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->keyCode, c.expected->first) << c.text;
        EXPECT_EQ(parsed->modifiers, c.expected->second) << c.text;
        EXPECT_EQ(parsed->title, c.text);
    }
    EXPECT_EQ(KeyShortcut::parse("Cmd+Q")->title, "Cmd+Q");
    EXPECT_EQ(KeyShortcut::parse("cmd+q", "退出")->title, "退出");
}

TEST(KeyShortcut, TheDefaultListParsesIntoItsNineShortcuts) {
    EXPECT_EQ(KeyShortcut::defaultListText.size(), 191u);
    EXPECT_TRUE(KeyShortcut::defaultListText.starts_with("切换 App=cmd+tab\n聚焦搜索="));
    EXPECT_TRUE(KeyShortcut::defaultListText.ends_with("\n锁定屏幕=ctrl+cmd+q"));
    std::vector<KeyShortcut> expected = {
        {"切换 App", MacKey::tab, cmd},       {"聚焦搜索", MacKey::space, cmd},
        {"调度中心", MacKey::upArrow, ctrl},  {"显示桌面", 103, {}},
        {"区域截图", 21, cmd | shift},        {"切换输入法", MacKey::space, ctrl},
        {"关闭窗口", MacKey::w, cmd},         {"退出 App", MacKey::q, cmd},
        {"锁定屏幕", 12, ctrl | cmd},
    };
    EXPECT_EQ(KeyShortcut::parseList(KeyShortcut::defaultListText), expected);
}

TEST(KeyShortcut, ListLinesSplitAtTheFirstUsefulEqualsSign) {
    KeyShortcut copy{"Copy", MacKey::c, cmd};
    struct Case {
        std::string_view text;
        std::vector<KeyShortcut> expected;
    } cases[] = {
        {"Copy=cmd+c", {copy}},
        {"  Copy  =  cmd+c  ", {copy}},
        {"=Copy=cmd+c", {copy}},  // a leading sign ends an empty piece, which does not count
        {"==Copy=cmd+c", {copy}},
        {"=cmd+c", {}},
        {"Copy=", {}},
        {"a=b=c", {}},  // the shortcut is "b=c"
        {" =cmd+c", {}},
        {"Copy", {}},
        {"\n\n   \n\t\n", {}},
        {"Copy=cmd+c\r\nPaste=cmd+v\u2028Cut=cmd+x\u0085Undo=cmd+z\fAll=cmd+a\vQuit=cmd+q\u2029Tab=tab\rX=y",
         {copy, {"Paste", MacKey::v, cmd}, {"Cut", MacKey::x, cmd}, {"Undo", MacKey::z, cmd},
          {"All", MacKey::a, cmd}, {"Quit", MacKey::q, cmd}, {"Tab", MacKey::tab, {}},
          {"X", MacKey::y, {}}}},
        {"Bad=hyper+a\nCopy=cmd+c", {copy}},
    };
    for (auto& c : cases) EXPECT_EQ(KeyShortcut::parseList(c.text), c.expected) << c.text;
}
