#include "LumetraHost/ConnectionLog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Files/Files.hpp"

namespace lumetra {

namespace fs = std::filesystem;

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0.
size_t utf8Length(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    size_t need;
    std::uint32_t min;
    std::uint32_t cp;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) { need = 2; min = 0x80; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { need = 3; min = 0x800; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { need = 4; min = 0x10000; cp = c & 0x07; }
    else return 0;
    if (i + need > s.size()) return 0;
    for (size_t k = 1; k < need; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return need;
}

bool validUTF8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8Length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void writeAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

ConnectionLog& ConnectionLog::shared() {
    static ConnectionLog* log = new ConnectionLog(files::stateFolder());  // lives until exit
    return *log;
}

ConnectionLog::ConnectionLog(fs::path folder, Clock& clock)
    : folder_(std::move(folder)),
      file_(folder_ / "connections.log"),
      clock_(clock),
      queue_(SerialQueue::create("dev.lumetra.host.connection-log", clock)) {
    tzset();  // the zone of this moment; later changes are not followed
}

ConnectionLog::~ConnectionLog() {
    queue_->sync([] {});  // queued lines hold `this`
}

fs::path ConnectionLog::previousFileURL() const { return folder_ / (file_.stem().string() + ".1.log"); }

std::string ConnectionLog::escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = utf8Length(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        if (n == 1 && (c < 0x20 || c == 0x7F)) {
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: {
                    static const char digits[] = "0123456789abcdef";
                    out += "\\x";
                    out += digits[c >> 4];
                    out += digits[c & 15];
                }
            }
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::string ConnectionLog::timestamp(Clock::WallTime time) const {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out = text;
    long offset = local.tm_gmtoff;
    if (offset == 0) return out + "Z";
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    std::snprintf(text, sizeof text, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
    return out + text;
}

void ConnectionLog::write(std::string_view text) {
    std::string line = timestamp(clock_.wallNow()) + " " + escape(text) + "\n";
    // The log lives until exit (shared) or outlives its queue's work (tests drain it).
    queue_->async([this, line = std::move(line)] { append(line); });
}

void ConnectionLog::append(std::string_view line) {
    (void)files::createFolders(folder_);
    struct stat st {};
    if (::stat(file_.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > rotationSize) {
        auto previous = previousFileURL();
        ::unlink(previous.c_str());
        ::rename(file_.c_str(), previous.c_str());
    }
    int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    writeAll(fd, line);
    ::close(fd);
}

std::optional<std::string> ConnectionLog::readLastLine() const {
    auto data = files::readAll(file_);
    if (!data) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
    if (!validUTF8(text)) return std::nullopt;
    size_t end = text.size();
    while (end > 0) {
        size_t start = text.rfind('\n', end - 1);
        size_t from = start == std::string_view::npos ? 0 : start + 1;
        if (from < end) return std::string(text.substr(from, end - from));
        if (start == std::string_view::npos) break;
        end = start;
    }
    return std::nullopt;
}

std::optional<std::string> ConnectionLog::lastLineAfterPending() {
    return queue_->syncResult([this] { return readLastLine(); });
}

}  // namespace lumetra
