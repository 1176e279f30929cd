#pragma once
// One host per settings folder: the pairings, the computer's key and the rendezvous registration
// belong to one running host. The lock is flock on the folder itself (it works on a read-only
// folder and a full disk, and the kernel drops it when the process ends, however it ends); a
// note in the runtime folder, named after the folder's device and inode, says who holds it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "LumetraCore/Result.hpp"
#include "Platform/Files/PrivateFolder.hpp"

namespace lumetra::settingslock {

inline constexpr std::string_view headlessProgram = "lumetra-host";
inline constexpr std::string_view trayProgram = "lumetra-host-app";

struct Holder {
    std::filesystem::path folder;
    // None when the holder left no note that names a live process (another runtime folder).
    std::optional<int> pid;
    std::string program;
};

// Takes the lock of `folder` (made first when missing) for the rest of this process, as
// `program`; fails with the process that holds it. A lock the system cannot give (a folder
// that cannot be made, a file system without locks) does not stop the host. The note goes to
// `noteFolder` when that is this user's own (files::PrivateFolder), else nowhere.
Status<Holder> take(const std::filesystem::path& folder, std::string_view program,
                    const std::filesystem::path& noteFolder = files::runtimeFolder());

// What the refused copy says, on its terminal and in its dialog.
std::string inUseText(const Holder& holder);

}  // namespace lumetra::settingslock
