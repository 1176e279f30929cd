#pragma once
// Warnings about a settings file as a program starts: a key it does not know (named, with the
// known key it most resembles, as a misspelt key is otherwise ignored without a word) and a file
// holding a secret that other users can read. Header-only: the rendezvous service shares it
// without linking the host's libraries.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::settingskeys {

// Edits (insertion, deletion, change, swap of neighbours) between the two, ignoring case.
inline size_t distance(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); };
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t change = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The known key `key` most resembles; none when every one is too far off to be meant.
inline std::optional<std::string_view> closest(std::string_view key, const std::vector<std::string_view>& known) {
    std::optional<std::string_view> best;
    size_t bestDistance = std::max<size_t>(2, key.size() / 3) + 1;
    for (auto candidate : known) {
        size_t d = distance(key, candidate);
        if (d < bestDistance) {
            best = candidate;
            bestDistance = d;
        }
    }
    return best;
}

// `<file>: unknown key "prot" is ignored; did you mean "port"?`. `within` names the object of a
// nested key ("liveActivity." for its keys).
inline std::string unknownKey(const std::string& file, std::string_view key, const std::vector<std::string_view>& known,
                              std::string_view within = "") {
    std::string text = file + ": unknown key \"" + std::string(within) + std::string(key) + "\" is ignored";
    if (auto meant = closest(key, known)) text += "; did you mean \"" + std::string(within) + std::string(*meant) + "\"?";
    return text;
}

// Each key of `keys` that is not in `known`, as unknownKey() names it.
template <class Keys>
void unknownKeys(const std::string& file, const Keys& keys, const std::vector<std::string_view>& known,
                 std::vector<std::string>& out, std::string_view within = "") {
    for (const auto& key : keys) {
        if (std::find(known.begin(), known.end(), std::string_view(key)) == known.end())
            out.push_back(unknownKey(file, key, known, within));
    }
}

// The file's mode ("0644") when other users can read it; none otherwise.
inline std::optional<std::string> modeReadableByOthers(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    std::error_code error;
    auto permissions = fs::status(file, error).permissions();
    if (error || (permissions & (fs::perms::group_read | fs::perms::others_read)) == fs::perms::none) return std::nullopt;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(permissions & fs::perms::mask));
    return std::string(mode);
}

// A warning when the file that holds a secret can be read by other users.
inline std::optional<std::string> secretReadableByOthers(const std::filesystem::path& file) {
    auto mode = modeReadableByOthers(file);
    if (!mode) return std::nullopt;
    return file.string() + " holds a secret and other users can read it (mode " + *mode + "); make it private with: chmod 600 '" +
           file.string() + "'";
}

}  // namespace lumetra::settingskeys
