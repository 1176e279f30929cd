#include "LumetraCore/KeyShortcut.hpp"

#include <utility>

#include "LumetraCore/KeyMapping.hpp"
#include "LumetraCore/MacKey.hpp"
#include "LumetraCore/UnicodeCase.hpp"
#include "LumetraCore/Utf8.hpp"

namespace lumetra {

const std::string_view KeyShortcut::defaultListText =
    "切换 App=cmd+tab\n"
    "聚焦搜索=cmd+space\n"
    "调度中心=ctrl+up\n"
    "显示桌面=f11\n"
    "区域截图=cmd+shift+4\n"
    "切换输入法=ctrl+space\n"
    "关闭窗口=cmd+w\n"
    "退出 App=cmd+q\n"
    "锁定屏幕=ctrl+cmd+q";

const std::array<uint16_t, 20> KeyShortcut::functionKeys = {
    MacKey::f1,  MacKey::f2,  MacKey::f3,  MacKey::f4,  MacKey::f5,  MacKey::f6,  MacKey::f7,
    MacKey::f8,  MacKey::f9,  MacKey::f10, MacKey::f11, MacKey::f12, MacKey::f13, MacKey::f14,
    MacKey::f15, MacKey::f16, MacKey::f17, MacKey::f18, MacKey::f19, MacKey::f20};

namespace {

constexpr std::pair<std::string_view, KeyModifiers> kModifierNames[] = {
    {"cmd", KeyModifiers::command},   {"command", KeyModifiers::command}, {"⌘", KeyModifiers::command},
    {"shift", KeyModifiers::shift},   {"⇧", KeyModifiers::shift},         {"opt", KeyModifiers::option},
    {"option", KeyModifiers::option}, {"alt", KeyModifiers::option},      {"⌥", KeyModifiers::option},
    {"ctrl", KeyModifiers::control},  {"control", KeyModifiers::control}, {"⌃", KeyModifiers::control},
    {"fn", KeyModifiers::function},
};

constexpr std::pair<std::string_view, uint16_t> kKeyNames[] = {
    {"tab", MacKey::tab},           {"space", MacKey::space},
    {"return", MacKey::returnKey},  {"enter", MacKey::returnKey},
    {"esc", MacKey::escape},        {"escape", MacKey::escape},
    {"delete", MacKey::deleteKey},  {"backspace", MacKey::deleteKey},
    {"forwarddelete", MacKey::forwardDelete},
    {"up", MacKey::upArrow},        {"down", MacKey::downArrow},
    {"left", MacKey::leftArrow},    {"right", MacKey::rightArrow},
    {"home", MacKey::home},         {"end", MacKey::end},
    {"pageup", MacKey::pageUp},     {"pagedown", MacKey::pageDown},
};

// Horizontal white space: the space separators (Zs) and tab, not line breaks.
bool isWhitespace(char32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool isLineBreak(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string_view trimmed(std::string_view text) {
    while (auto front = utf8::decodeFront(text)) {
        if (!isWhitespace(front->value)) break;
        text.remove_prefix(front->length);
    }
    // From the back: a white space character is at most 3 bytes long and always well-formed.
    while (!text.empty()) {
        size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) {
            --start;
        }
        auto last = utf8::decodeFront(text.substr(start));
        if (!last || last->length != text.size() - start || !isWhitespace(last->value)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

// Splits at every ASCII `separator`, dropping empty pieces; at most `maxPieces` pieces, the last
// taking the rest of the text with its separators (empty pieces do not count).
std::vector<std::string_view> split(std::string_view text, char separator, size_t maxPieces) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (size_t i = 0; i < text.size() && pieces.size() + 1 < maxPieces; ++i) {
        if (text[i] != separator) continue;
        if (i > start) pieces.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    if (start < text.size()) pieces.push_back(text.substr(start));
    return pieces;
}

std::optional<KeyModifiers> modifierNamed(std::string_view name) {
    for (auto& [n, modifier] : kModifierNames) {
        if (n == name) return modifier;
    }
    return std::nullopt;
}

std::optional<uint16_t> keyNamed(std::string_view name) {
    for (auto& [n, code] : kKeyNames) {
        if (n == name) return code;
    }
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
        int number = 0;
        for (char c : name.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            number = number * 10 + (c - '0');
        }
        if (name[1] != '0' && number >= 1 && number <= 20) return KeyShortcut::functionKeys[number - 1];
    }
    return std::nullopt;
}

}  // namespace

std::optional<KeyShortcut> KeyShortcut::parse(std::string_view text, std::optional<std::string_view> title) {
    std::string lower = unicodeLowercased(text);
    auto pieces = split(lower, '+', SIZE_MAX);
    if (pieces.empty()) return std::nullopt;
    std::string_view key = trimmed(pieces.back());
    if (key.empty()) return std::nullopt;

    KeyModifiers modifiers;
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        auto modifier = modifierNamed(trimmed(pieces[i]));
        if (!modifier) return std::nullopt;
        modifiers |= *modifier;
    }

    uint16_t keyCode = 0;
    if (auto named = keyNamed(key)) {
        keyCode = *named;
    } else if (auto stroke = KeyMapping::macKeyCodeFor(key)) {
        keyCode = stroke->keyCode;
        if (stroke->shift) modifiers |= KeyModifiers::shift;
    } else {
        return std::nullopt;
    }
    return KeyShortcut{std::string(title ? *title : text), keyCode, modifiers};
}

std::vector<KeyShortcut> KeyShortcut::parseList(std::string_view text) {
    std::vector<KeyShortcut> out;
    auto handleLine = [&](std::string_view line) {
        if (line.empty()) return;
        auto pieces = split(line, '=', 2);
        if (pieces.size() != 2) return;
        auto title = trimmed(pieces[0]);
        if (title.empty()) return;
        if (auto shortcut = parse(trimmed(pieces[1]), title)) out.push_back(std::move(*shortcut));
    };
    size_t lineStart = 0;
    size_t i = 0;
    while (i < text.size()) {
        auto scalar = utf8::decodeFront(text.substr(i));
        size_t length = scalar ? scalar->length : 1;
        if (scalar && isLineBreak(scalar->value)) {
            handleLine(text.substr(lineStart, i - lineStart));
            lineStart = i + length;
        }
        i += length;
    }
    handleLine(text.substr(lineStart));
    return out;
}

}  // namespace lumetra
