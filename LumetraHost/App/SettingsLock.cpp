#include "LumetraHost/App/SettingsLock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include "Platform/Files/Files.hpp"
#include "Platform/Files/PrivateFolder.hpp"
#include "Platform/Log/Log.hpp"

namespace lumetra::settingslock {

namespace fs = std::filesystem;

namespace {

bool lockNow(int fd, bool& held) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        held = errno == EWOULDBLOCK;
        return false;
    }
    return true;
}

// The note of a folder: by its device and inode, so that a link or another spelling of the path
// meets the same note; by its path while it cannot be opened.
std::string noteName(const fs::path& folder, int folderFd) {
    struct stat st {};
    if (folderFd >= 0 && ::fstat(folderFd, &st) == 0) {
        return "settings-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + ".holder";
    }
    return "settings-path-" + std::to_string(std::hash<std::string>{}(fs::absolute(folder).string())) + ".holder";
}

void writeNote(int fd, std::string_view program) {
    std::string text = std::to_string(::getpid()) + "\n" + std::string(program) + "\n";
    if (::ftruncate(fd, 0) != 0) return;
    (void)!::pwrite(fd, text.data(), text.size(), 0);
}

// The note names a live process other than this one.
std::optional<Holder> readNote(const files::PrivateFolder& notes, const std::string& name, const fs::path& folder) {
    auto data = notes.read(name, 4096);
    if (!data) return std::nullopt;
    std::istringstream in(*data);
    Holder holder{folder, 0, {}};
    int pid = 0;
    if (!(in >> pid) || pid <= 0 || pid == ::getpid() || !(in >> holder.program)) return std::nullopt;
    if (::kill(pid, 0) != 0 && errno != EPERM) return std::nullopt;
    holder.pid = pid;
    return holder;
}

// The holder writes its note just after it took the lock: a moment for it to land.
Holder holderOf(const std::optional<files::PrivateFolder>& notes, const std::string& name, const fs::path& folder) {
    for (int attempt = 0; notes && attempt < 20; ++attempt) {
        if (auto holder = readNote(*notes, name, folder)) return *holder;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Holder{folder, std::nullopt, {}};
}

}  // namespace

Status<Holder> take(const fs::path& folder, std::string_view program, const fs::path& noteFolder) {
    (void)files::createFolders(folder);
    // Never closed: the lock lasts as long as the process. Not inherited by the programs it starts.
    int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto note = noteName(folder, folderFd);
    // Without a folder of this user's alone there is no note: a note in a folder that another
    // user controls could be read as theirs, or lead the write elsewhere.
    const auto notes = files::PrivateFolder::openOrSay(noteFolder);
    bool held = false;
    if (folderFd >= 0 && !lockNow(folderFd, held)) {
        if (held) return fail(holderOf(notes, note, folder));
        ::close(folderFd);
        folderFd = -1;
    }
    if (!notes) return {};
    int noteFd = notes->openFile(note, O_RDWR, true);
    if (noteFd < 0) {
        const int error = errno;
        Logger("files").error("cannot write " + (noteFolder / note).string() + ": " + std::strerror(error) +
                              "; a host refused these settings cannot name this one");
        return {};
    }
    // Without the folder's lock the note's own is the one that counts.
    if (folderFd < 0 && !lockNow(noteFd, held)) {
        ::close(noteFd);
        if (held) return fail(holderOf(notes, note, folder));
        return {};
    }
    writeNote(noteFd, program);
    if (folderFd >= 0) ::close(noteFd);
    return {};
}

std::string inUseText(const Holder& holder) {
    std::string who = holder.pid ? holder.program + " (pid " + std::to_string(*holder.pid) + ")" : "another process";
    return "another host runs on these settings: " + who + " holds " + holder.folder.string() +
           "; only one host can use a settings folder at a time, so this one exits (quit that one first, or give this "
           "one a settings folder of its own through XDG_CONFIG_HOME)";
}

}  // namespace lumetra::settingslock
