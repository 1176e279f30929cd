#include "LumetraHost/Agents/AgentFiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "LumetraCore/Utf8.hpp"

namespace lumetra {

namespace fs = std::filesystem;

const fs::path& homeDirectory() {
    static const fs::path home = [] {
        const char* env = std::getenv("HOME");
        if (env && env[0] == '/') return fs::path(env);
        std::vector<char> buffer(16384);
        passwd pw{}, *found = nullptr;
        if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
            return fs::path(found->pw_dir);
        }
        return fs::path("/");
    }();
    return home;
}

std::optional<fs::path> folderFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    std::string text(value);
    if (text.starts_with("~")) return fs::path(homeDirectory().string() + text.substr(1));
    return fs::path(text);
}

std::optional<std::string> readRegularFile(const fs::path& path, size_t maxBytes, bool ownedByUser) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (ownedByUser ? O_NOFOLLOW : 0));
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > maxBytes) return std::nullopt;
    if (ownedByUser && st.st_uid != ::geteuid()) return std::nullopt;
    std::string bytes(maxBytes + 1, '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > maxBytes) return std::nullopt;  // grew while read
    bytes.resize(got);
    return bytes;
}

Date dateFromUnixSeconds(double seconds) { return {seconds - Date::unixSecondsAtReferenceDate}; }

std::optional<Date> modificationDate(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return dateFromUnixSeconds(static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
}

std::vector<std::string> tailLines(const fs::path& path, size_t maxBytes) {
    auto tail = tailText(path, maxBytes);
    return {tail.lines.begin(), tail.lines.end()};
}

TailText tailText(const fs::path& path, size_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0) return {};
    off_t start = static_cast<size_t>(size) > maxBytes ? size - static_cast<off_t>(maxBytes) : 0;
    ::lseek(fd, start, SEEK_SET);
    // Not zero-filled first: the window is read over at every changed transcript.
    const size_t want = static_cast<size_t>(size - start);
    auto buffer = std::make_unique_for_overwrite<char[]>(want);
    size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd, buffer.get() + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == 0) return {};
    TailText tail;
    std::string_view read(buffer.get(), got);
    if (utf8::isValid(read)) {
        tail.bytes = std::move(buffer);
        tail.size = got;
    } else {
        std::string fixed = utf8::repaired(read);
        tail.bytes = std::make_unique_for_overwrite<char[]>(fixed.size());
        std::memcpy(tail.bytes.get(), fixed.data(), fixed.size());
        tail.size = fixed.size();
    }
    std::string_view all(tail.bytes.get(), tail.size);
    size_t from = 0;
    while (from < all.size()) {
        size_t end = all.find('\n', from);
        if (end == std::string_view::npos) end = all.size();
        if (end > from) tail.lines.push_back(all.substr(from, end - from));
        from = end + 1;
    }
    if (start > 0 && !tail.lines.empty()) tail.lines.erase(tail.lines.begin());
    return tail;
}

bool containsText(std::string_view haystack, std::string_view needle) {
    return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

namespace {

bool digits(std::string_view s, size_t at, size_t count, int& out) {
    if (at + count > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<Date> parseISO8601Date(std::string_view s) {
    int year, month, day, hour, minute, second;
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
        return std::nullopt;
    }
    size_t at = 19;
    double fraction = 0;
    if (at < s.size() && s[at] == '.') {
        size_t begin = ++at;
        double scale = 0.1;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
            fraction += (s[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == begin) return std::nullopt;
    }
    int offsetSeconds = 0;
    if (at < s.size() && s[at] == 'Z') {
        ++at;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        int oh, om;
        if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) ||
            oh > 23 || om > 59) {
            return std::nullopt;
        }
        offsetSeconds = (s[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != s.size() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    using namespace std::chrono;
    year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                       std::chrono::day(static_cast<unsigned>(day))};
    if (!ymd.ok()) return std::nullopt;
    auto days = sys_days(ymd).time_since_epoch().count();
    double unix = static_cast<double>(days) * 86400.0 + hour * 3600 + minute * 60 + second - offsetSeconds + fraction;
    return dateFromUnixSeconds(unix);
}

std::vector<std::string> runningProcessNames() {
    std::vector<long> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return {};
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (end && *end == '\0' && pid >= 1) pids.push_back(pid);
    }
    ::closedir(proc);
    std::sort(pids.begin(), pids.end());
    std::vector<std::string> names;
    char buffer[4096];
    for (long pid : pids) {
        std::string link = "/proc/" + std::to_string(pid) + "/exe";
        ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
        if (n < 1) continue;  // gone, a kernel thread, or another user's
        std::string_view path(buffer, static_cast<size_t>(n));
        if (path.ends_with(" (deleted)")) path.remove_suffix(10);
        names.push_back(utf8::repaired(lastPathComponent(path)));
    }
    return names;
}

std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string projectName(std::string_view cwd) {
    if (cwd.empty()) return "";
    if (cwd.find("/scratch-workspaces/") != std::string_view::npos) return "临时目录";
    return lastPathComponent(cwd);
}

namespace {

bool isSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

}  // namespace

std::string trimmed(std::string_view text) {
    std::string repaired;
    if (!utf8::isValid(text)) {
        repaired = utf8::repaired(text);
        text = repaired;
    }
    while (!text.empty()) {
        auto s = utf8::decodeFront(text);
        if (!s || !isSpace(s->value)) break;
        text.remove_prefix(s->length);
    }
    while (!text.empty()) {
        size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto s = utf8::decodeFront(text.substr(start));
        if (!s || !isSpace(s->value)) break;
        text.remove_suffix(text.size() - start);
    }
    return std::string(text);
}

std::string clippedText(std::string_view text, size_t limit) {
    std::string line(text);
    std::replace(line.begin(), line.end(), '\n', ' ');
    line = trimmed(line);
    // Cheap bound first: a text of at most `limit` code points has at most `limit` characters.
    size_t scalars = 0;
    for (unsigned char c : line) scalars += (c & 0xC0) != 0x80;
    if (scalars <= limit) return line;

    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, line.data(), static_cast<int64_t>(line.size()), &status);
    UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_SUCCESS(status)) ubrk_setUText(it, ut, &status);
    std::string out = line;
    if (U_SUCCESS(status)) {
        size_t count = 0, cut = 0;  // bytes of the first limit - 1 characters
        for (int32_t end = ubrk_next(it); end != UBRK_DONE && count <= limit; end = ubrk_next(it)) {
            if (++count + 1 == limit) cut = static_cast<size_t>(end);
        }
        if (count > limit) out = line.substr(0, cut) + "…";
    }
    if (it) ubrk_close(it);
    if (ut) utext_close(ut);
    return out;
}

}  // namespace lumetra
