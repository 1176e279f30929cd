#pragma once
// The runtime folder, where running copies leave their notes and locks. Another local user can
// make a folder of that name first (where it falls back to the shared temporary folder), so it
// is used only when it is this user's own, and every file in it is opened through the folder
// that was checked, never through a link, and only when this user owns it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "LumetraCore/Result.hpp"

namespace lumetra::files {

// $XDG_RUNTIME_DIR/lumetra-host, else $TMPDIR/lumetra-host-<uid>.
std::filesystem::path runtimeFolder();

class PrivateFolder {
public:
    // Makes `path` (and its missing parents) with mode 0700, or takes the folder there when it
    // is a directory this user owns, not a link; its mode is tightened to 0700 as makePrivate
    // does. Anything else is refused with the reason ("belongs to uid 65534, not to this user", ...).
    static Result<PrivateFolder, std::string> open(const std::filesystem::path& path);
    // The same; a refusal is logged, once per folder and process, with what goes missing
    // without it.
    static std::optional<PrivateFolder> openOrSay(const std::filesystem::path& path);

    PrivateFolder(PrivateFolder&& other) noexcept;
    PrivateFolder& operator=(PrivateFolder&& other) noexcept;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder();

    const std::filesystem::path& path() const { return path_; }

    // A regular file of this user's in the folder, opened with `flags` (O_RDONLY, O_RDWR), never
    // through a link and close-on-exec; -1 with errno otherwise. With `create` a missing file is
    // made with mode 0600, and a link (symbolic or hard), a FIFO or another user's file in its
    // place is removed and made anew; without it such a file is refused (EPERM).
    int openFile(const std::string& name, int flags, bool create) const;
    // At most `limit` bytes of such a file, read from its start; none where it cannot be opened
    // or holds nothing.
    std::optional<std::string> read(const std::string& name, std::size_t limit) const;
    bool remove(const std::string& name) const;
    // The names in the folder, without "." and "..".
    std::vector<std::string> names() const;

private:
    PrivateFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace lumetra::files
