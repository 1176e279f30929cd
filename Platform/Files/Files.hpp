#pragma once
// The host's folders and the file operations its settings and secrets need: whole-file reads,
// atomic replacement with the final mode set before the data lands, and folders made 0700.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/Result.hpp"

namespace lumetra::files {

// $XDG_CONFIG_HOME/Lumetra, else ~/.config/Lumetra (settings, pairings, identity).
std::filesystem::path configFolder();
// $XDG_STATE_HOME/Lumetra, else ~/.local/state/Lumetra (the connection log).
std::filesystem::path stateFolder();

// Creates the folder and every missing parent with mode 0700. An existing folder is fine, and
// "" (the parent of a bare file name) is the current folder.
Status<std::error_code> createFolders(const std::filesystem::path& folder);
// The folder that holds `path`: its parent, or "." for a bare file name.
std::filesystem::path folderOf(const std::filesystem::path& path);
// Takes group and other access away from a folder of ours; returns the mode it had. Fails for
// anything but a directory this user owns; a symbolic link is not followed (ELOOP).
Result<unsigned, std::error_code> makePrivate(const std::filesystem::path& folder);

// The whole file; the error tells a missing file (std::errc::no_such_file_or_directory) from
// one that exists but cannot be read. Only regular files are read (a FIFO would hang us, a
// device never end): anything else is std::errc::invalid_argument, and a file of more than
// `limit` bytes std::errc::file_too_large.
Result<Bytes, std::error_code> readAll(const std::filesystem::path& path, std::size_t limit = SIZE_MAX);
// The settings files are small; a larger one is not ours.
inline constexpr std::size_t settingsReadLimit = 1 << 20;
// "is not a regular file", "is larger than 1048576 bytes" or "cannot be read: ...".
std::string describeReadError(const std::error_code& error, std::size_t limit = settingsReadLimit);

// Writes `data` to a new file beside `path` that has `mode` from its creation, flushes it and
// renames it over `path`. A reader sees the old file or the new one, never a mix, and a secret
// is never readable by others, not even for a moment. The folder must exist.
Status<std::error_code> writeAtomically(const std::filesystem::path& path, ByteView data, unsigned mode);
// Removes the temporary files of writeAtomically for `path` that a killed writer left behind
// (they may hold secrets); returns how many. Only regular files of exactly that form go.
std::size_t removeStaleTemporaries(const std::filesystem::path& path);

// Moves `path` to `path` + suffix; when that name is taken (an earlier copy), to the first free
// of `path` + suffix + ".2", ".3", ... so that no earlier copy is lost.
// Returns the name it got.
Result<std::filesystem::path, std::error_code> moveAside(const std::filesystem::path& path, std::string_view suffix);

}  // namespace lumetra::files
