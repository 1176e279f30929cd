#include "Platform/Files/PrivateFolder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "Platform/Dispatch/ThreadAnnotations.hpp"
#include "Platform/Files/Files.hpp"
#include "Platform/Log/Log.hpp"

namespace lumetra::files {

namespace fs = std::filesystem;

namespace {

constexpr int fileFlags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // a FIFO must not hang us

// A regular file of this user's with no other name (a hard link would lead a write out of the
// folder), or -1 with errno (EPERM for anything else).
int openOwn(int folder, const std::string& name, int flags) {
    int fd;
    do {
        fd = ::openat(folder, name.c_str(), flags | fileFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// What stands in a file's place that is not ours to use: it goes, a file of ours takes its place.
bool replaceable(int error) { return error == ELOOP || error == EPERM || error == EACCES || error == ENXIO; }

std::string refusal(const fs::path& path, const std::error_code& error) {
    if (error == std::errc::too_many_symbolic_link_levels) return "is a symbolic link";
    if (error == std::errc::not_a_directory) return "is not a folder";
    if (error == std::errc::operation_not_permitted) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            return "belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " + std::to_string(::geteuid()) + ")";
        }
    }
    return "cannot be used: " + error.message();
}

}  // namespace

fs::path runtimeFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') return fs::path(runtime) / "lumetra-host";
    return fs::temp_directory_path() / ("lumetra-host-" + std::to_string(::geteuid()));
}

Result<PrivateFolder, std::string> PrivateFolder::open(const fs::path& path) {
    struct stat there {};
    if (::lstat(path.c_str(), &there) != 0) {
        if (auto made = createFolders(path); !made) return fail("cannot be made: " + made.error().message());
    }
    auto before = makePrivate(path);
    if (!before) return fail(refusal(path, before.error()));
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(refusal(path, std::error_code(errno, std::generic_category())));
    // The check above went by the path: the folder opened must be the one checked.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        return fail(std::string("changed while it was checked"));
    }
    return PrivateFolder(path, fd);
}

std::optional<PrivateFolder> PrivateFolder::openOrSay(const fs::path& path) {
    auto folder = open(path);
    if (folder) return std::move(*folder);
    // Both the registry and the settings lock open the runtime folder: its refusal is said once.
    struct Said {
        Mutex lock;
        std::set<std::string> folders LUMETRA_GUARDED_BY(lock);
    };
    static Said said;
    {
        LockGuard guard(said.lock);
        if (!said.folders.insert(path.string()).second) return std::nullopt;
    }
    Logger("files").error("the runtime folder " + path.string() + " " + folder.error() +
                          ": it is not used, so copies of the host do not find each other through it, and a host "
                          "refused the settings cannot name the one that holds them");
    return std::nullopt;
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    other.fd_ = -1;
}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

PrivateFolder::~PrivateFolder() {
    if (fd_ >= 0) ::close(fd_);
}

int PrivateFolder::openFile(const std::string& name, int flags, bool create) const {
    int fd = openOwn(fd_, name, flags);
    if (fd >= 0 || !create) return fd;
    if (errno != ENOENT) {
        if (!replaceable(errno)) return -1;
        (void)::unlinkat(fd_, name.c_str(), 0);
    }
    do {
        fd = ::openat(fd_, name.c_str(), flags | fileFlags | O_CREAT | O_EXCL, 0600);
    } while (fd < 0 && errno == EINTR);
    // Another copy of ours made it in the meantime.
    if (fd < 0 && errno == EEXIST) return openOwn(fd_, name, flags);
    return fd;
}

std::optional<std::string> PrivateFolder::read(const std::string& name, std::size_t limit) const {
    int fd = openFile(name, O_RDONLY, false);
    if (fd < 0) return std::nullopt;
    std::string data(limit, '\0');
    ssize_t n;
    do {
        n = ::pread(fd, data.data(), data.size(), 0);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    data.resize(std::size_t(n));
    return data;
}

bool PrivateFolder::remove(const std::string& name) const { return ::unlinkat(fd_, name.c_str(), 0) == 0; }

std::vector<std::string> PrivateFolder::names() const {
    std::vector<std::string> out;
    // A description of its own: each listing starts at the beginning.
    int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return out;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return out;
    }
    while (auto* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") out.push_back(std::move(name));
    }
    ::closedir(dir);
    return out;
}

}  // namespace lumetra::files
