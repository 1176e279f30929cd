#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Files/Files.hpp"

namespace lumetra::files {

namespace fs = std::filesystem;

namespace {
std::error_code lastError() { return {errno, std::generic_category()}; }

fs::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    return "/";
}

// The XDG rule: a relative or empty value is ignored.
fs::path xdgFolder(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value && *value == '/') return fs::path(value) / "Lumetra";
    return homeFolder() / fallback / "Lumetra";
}
}  // namespace

fs::path configFolder() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }
fs::path stateFolder() { return xdgFolder("XDG_STATE_HOME", ".local/state"); }

fs::path folderOf(const fs::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

Status<std::error_code> createFolders(const fs::path& given) {
    // "phone.json" has the folder "": the current one, which exists.
    const fs::path folder = given.empty() ? fs::path(".") : given;
    fs::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return fail(lastError());
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return fail(lastError());
    if (!S_ISDIR(st.st_mode)) return fail(std::make_error_code(std::errc::not_a_directory));
    return {};
}

Result<unsigned, std::error_code> makePrivate(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return fail(lastError());
    // As O_NOFOLLOW answers for a link.
    if (S_ISLNK(st.st_mode)) return fail(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    if (!S_ISDIR(st.st_mode)) return fail(std::make_error_code(std::errc::not_a_directory));
    // Someone else's folder is not ours to change (nor would chmod be allowed).
    if (st.st_uid != ::geteuid()) return fail(std::make_error_code(std::errc::operation_not_permitted));
    const unsigned before = st.st_mode & 07777;
    if ((before & 077) == 0) return before;
    if (::chmod(folder.c_str(), 0700) != 0) return fail(lastError());
    return before;
}

Result<Bytes, std::error_code> readAll(const fs::path& path, std::size_t limit) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(lastError());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        auto error = S_ISREG(st.st_mode) || !st.st_mode ? lastError() : std::make_error_code(std::errc::invalid_argument);
        ::close(fd);
        return fail(error);
    }
    if (std::uint64_t(st.st_size) > limit) {
        ::close(fd);
        return fail(std::make_error_code(std::errc::file_too_large));
    }
    Bytes out;
    std::uint8_t buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto error = lastError();
            ::close(fd);
            return fail(error);
        }
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
        if (out.size() > limit) {  // it grew while we read
            ::close(fd);
            return fail(std::make_error_code(std::errc::file_too_large));
        }
    }
    ::close(fd);
    return out;
}

namespace {
constexpr std::size_t temporaryTagBytes = 6;
}

std::size_t removeStaleTemporaries(const fs::path& path) {
    const std::string prefix = "." + path.filename().string() + ".";
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folderOf(path), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + 2 * temporaryTagBytes || name.rfind(prefix, 0) != 0) continue;
        if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); }))
            continue;
        std::error_code type;
        if (!fs::is_regular_file(fs::symlink_status(it->path(), type)) || type) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

Status<std::error_code> writeAtomically(const fs::path& path, ByteView data, unsigned mode) {
    // A random name, created exclusively: two writers never share a temporary file.
    auto tag = crypto::randomBytes(temporaryTagBytes);
    std::string name = "." + path.filename().string() + ".";
    for (auto b : tag) {
        static const char digits[] = "0123456789abcdef";
        name += digits[b >> 4];
        name += digits[b & 15];
    }
    fs::path temporary = folderOf(path) / name;
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
    if (fd < 0) return fail(lastError());
    auto abandon = [&](std::error_code error) -> Status<std::error_code> {
        ::close(fd);
        ::unlink(temporary.c_str());
        return fail(error);
    };
    // The umask may have taken bits away; the file gets exactly `mode` before any byte is in it.
    if (::fchmod(fd, mode & 0777) != 0) return abandon(lastError());
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(lastError());
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon(lastError());
    if (::close(fd) != 0) {
        auto error = lastError();
        ::unlink(temporary.c_str());
        return fail(error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        auto error = lastError();
        ::unlink(temporary.c_str());
        return fail(error);
    }
    return {};
}

std::string describeReadError(const std::error_code& error, std::size_t limit) {
    if (error == std::errc::invalid_argument) return "is not a regular file";
    if (error == std::errc::file_too_large) return "is larger than " + std::to_string(limit) + " bytes";
    return "cannot be read: " + error.message();
}

Result<fs::path, std::error_code> moveAside(const fs::path& path, std::string_view suffix) {
    fs::path first = path;
    first += std::string(suffix);
    fs::path target = first;
    struct stat st {};
    for (int n = 2; ::lstat(target.c_str(), &st) == 0; ++n) {
        if (n > 1000) return fail(std::make_error_code(std::errc::file_exists));
        target = first;
        target += "." + std::to_string(n);
    }
    if (::rename(path.c_str(), target.c_str()) != 0) return fail(lastError());
    return target;
}

}  // namespace lumetra::files
