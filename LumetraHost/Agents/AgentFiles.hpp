#pragma once
// What the agent watchers read of the files, database and process table that Claude Code and
// Codex leave behind, and the text rules of the deck. Every failure is an empty answer.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LumetraCore/Date.hpp"

namespace lumetra {

// The user's home folder ($HOME when it is absolute, else the password database), fixed on first use.
const std::filesystem::path& homeDirectory();
// The path with a leading "~" or "~/" as `home` and "~name" or "~name/" as that user's home
// folder; any other path, or a user the password database does not know, stays as it is.
std::filesystem::path expandingTilde(std::string_view path, const std::filesystem::path& home);
// A variable's value with a leading "~" expanded, when the variable is set at all (even empty).
std::optional<std::filesystem::path> folderFromEnvironment(const char* name);

// A regular file's bytes, when it has at most `maxBytes` of them (and, with `ownedByUser`, it
// belongs to this user and is no symbolic link). A FIFO or device never blocks the caller.
std::optional<std::string> readRegularFile(const std::filesystem::path& path, size_t maxBytes,
                                           bool ownedByUser = false);

std::optional<Date> modificationDate(const std::filesystem::path& path);
Date dateFromUnixSeconds(double seconds);

// The lines in the last `maxBytes` bytes of the file, oldest first, without line feeds and
// with empty lines dropped. Bad UTF-8 becomes U+FFFD. When the window starts past the file's
// beginning its first line is dropped as partial, even if the window happens to start a line.
std::vector<std::string> tailLines(const std::filesystem::path& path, size_t maxBytes);
// The same lines as views into one buffer, for walks over large windows without a copy per line.
struct TailText {
    std::unique_ptr<char[]> bytes;  // on the heap, so the views survive a move of the struct
    size_t size = 0;
    std::vector<std::string_view> lines;
};
TailText tailText(const std::filesystem::path& path, size_t maxBytes);
// The fixed-substring test every tail line gets before it is parsed (glibc's memmem: JSON is
// full of the quote that such needles begin with).
bool containsText(std::string_view haystack, std::string_view needle);

// Internet date-time ("2026-01-02T03:04:05Z", "…05.123+01:00"): full date, "T", full time,
// a zone of "Z" or ±hh:mm; a fraction of any length is read.
std::optional<Date> parseISO8601Date(std::string_view text);

// The executable file names of this user's running processes (every process's, for root), in
// process-id order. Names come from the kernel's process name, which a process that made itself
// non-dumpable still shows to its own user (its exe link it does not); a name the kernel cut to
// 15 bytes is completed from the command line's first word when that begins with it.
std::vector<std::string> runningProcessNames();

// The last component of a path ("/a/b/" gives "b"; "/" gives "/").
std::string lastPathComponent(std::string_view path);
// The project a working folder is shown as: its last component, "临时目录" for a scratch
// workspace, the empty text for the empty path.
std::string projectName(std::string_view cwd);

// The text without Unicode white space and newlines at either end.
std::string trimmed(std::string_view text);
// One line for the Live Activity: line feeds become spaces, the ends are trimmed, and a text
// of more than `limit` characters (grapheme clusters) keeps `limit` - 1 of them and "…".
std::string clippedText(std::string_view text, size_t limit);

}  // namespace lumetra
