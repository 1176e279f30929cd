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

fs::path expandingTilde(std::string_view path, const fs::path& home) {
    if (!path.starts_with('~')) return fs::path(path);
    size_t slash = path.find('/');
    std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    if (user.empty()) return fs::path(home.string() + std::string(rest));
    std::vector<char> buffer(16384);
    passwd pw{}, *found = nullptr;
    std::string name(user);
    if (::getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) {
        return fs::path(path);
    }
    return fs::path(std::string(found->pw_dir) + std::string(rest));
}

std::optional<fs::path> folderFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return expandingTilde(value, homeDirectory());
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

namespace {

// A /proc file of a few pages at most, whole; nothing when it cannot be read.
std::optional<std::string> procFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::string text;
    char buffer[4096];
    while (text.size() < 65536) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// The effective user id on the "Uid:" line of /proc/<pid>/status.
std::optional<uid_t> effectiveUser(std::string_view status) {
    size_t at = status.find("\nUid:");
    if (at == std::string_view::npos) return std::nullopt;
    const char* p = status.data() + at + 5;
    char* end = nullptr;
    std::strtoul(p, &end, 10);  // the real id comes first
    if (end == p) return std::nullopt;
    p = end;
    unsigned long effective = std::strtoul(p, &end, 10);
    if (end == p) return std::nullopt;
    return static_cast<uid_t>(effective);
}

constexpr unsigned long kKernelThread = 0x00200000;  // PF_KTHREAD
constexpr size_t kCommBytes = 15;                     // TASK_COMM_LEN less its terminator

// The process's name, or nothing for a kernel thread or a process that is gone. /proc/<pid>/stat
// reads "pid (name) state ppid ... flags ..."; the name may hold spaces and parentheses.
std::optional<std::string> processName(const std::string& folder) {
    auto stat = procFile(folder + "/stat");
    if (!stat) return std::nullopt;
    size_t open = stat->find('('), close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    std::string name = stat->substr(open + 1, close - open - 1);
    // After the name: state, ppid, pgrp, session, tty, tpgid, then the flags.
    const char* p = stat->c_str() + close + 1;
    for (int field = 0; field < 6 && *p; ++field) {
        while (*p == ' ') ++p;
        while (*p && *p != ' ') ++p;
    }
    char* end = nullptr;
    unsigned long flags = std::strtoul(p, &end, 10);
    if (end == p || (flags & kKernelThread)) return std::nullopt;
    if (name.size() >= kCommBytes) {
        // Cut by the kernel, perhaps: the command line's first word has it whole.
        if (auto cmdline = procFile(folder + "/cmdline"); cmdline && !cmdline->empty()) {
            std::string first = lastPathComponent(std::string_view(cmdline->c_str()));
            if (first.starts_with(name)) name = first;
        }
    }
    if (name.empty()) {
        auto cmdline = procFile(folder + "/cmdline");
        if (!cmdline || cmdline->empty() || (*cmdline)[0] == '\0') return std::nullopt;
        name = lastPathComponent(std::string_view(cmdline->c_str()));
    }
    return utf8::repaired(name);
}

}  // namespace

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
    const uid_t user = ::geteuid();
    std::vector<std::string> names;
    for (long pid : pids) {
        std::string folder = "/proc/" + std::to_string(pid);
        if (user != 0) {
            // Another user's process is not this user's agent. Not the folder's owner: the kernel
            // shows a non-dumpable process's files as root's.
            auto status = procFile(folder + "/status");
            if (!status || effectiveUser(*status) != user) continue;
        }
        if (auto name = processName(folder)) names.push_back(std::move(*name));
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
