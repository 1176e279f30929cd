#pragma once
// A small tmpfs mounted on a folder, that a test fills up, frees again, or turns read-only and
// back: the disk a user's settings folder may be on. The test program gets a mount namespace of
// its own before main runs (while it is the only thread), so its threads and children all see
// the mount and nothing of it reaches the machine, not even when the test crashes. Needs root
// (chmod does not stop root; only a read-only mount does); ok() is false otherwise.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace lumetra::test {

namespace smalldisk {
// Before any thread: a namespace unshared later would be the calling thread's alone.
inline const bool privateMounts = [] {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();
}  // namespace smalldisk

class SmallDisk {
public:
    // Mounts a tmpfs of `bytes` on `folder` (made when missing), mode 0700.
    explicit SmallDisk(std::filesystem::path folder, std::size_t bytes = 256 * 1024) : folder_(std::move(folder)) {
        if (!smalldisk::privateMounts) return;
        std::error_code ignored;
        std::filesystem::create_directories(folder_, ignored);
        std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool ok() const { return mounted_; }
    const std::filesystem::path& folder() const { return folder_; }

    // Takes every free byte with one file: the next file written gets ENOSPC.
    bool fill() {
        int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        std::vector<char> chunk(64 * 1024, 'x');
        for (size_t size = chunk.size(); size > 0;) {
            if (::write(fd, chunk.data(), size) < 0) {
                if (errno != ENOSPC) break;
                size /= 2;
            }
        }
        ::close(fd);
        // What one new page would need is gone: a probe of one byte fails.
        auto probe = folder_ / ".probe";
        int p = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        bool full = p >= 0 && ::write(p, "x", 1) < 0 && errno == ENOSPC;
        if (p >= 0) ::close(p);
        ::unlink(probe.c_str());
        return full;
    }
    void free() { ::unlink(filler().c_str()); }

    bool setReadOnly(bool on) {
        return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV | (on ? MS_RDONLY : 0),
                       nullptr) == 0;
    }

private:
    std::filesystem::path filler() const { return folder_ / ".filler"; }

    std::filesystem::path folder_;
    bool mounted_ = false;
};

}  // namespace lumetra::test
