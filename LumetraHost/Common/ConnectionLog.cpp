#include "LumetraHost/Common/ConnectionLog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "LumetraCore/Utf8.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Files/Files.hpp"

namespace lumetra {

namespace fs = std::filesystem;

namespace {

// 0, or the errno of the write that stopped.
int writeAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

std::string errnoText(int error) { return std::generic_category().message(error); }

// "\x1b", "\u009b": `digits` lower-case hex digits of `value` after a backslash and `kind`.
void appendHex(std::string& out, char kind, char32_t value, int digits) {
    static const char hex[] = "0123456789abcdef";
    out += '\\';
    out += kind;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(value >> shift) & 15];
}

// Printable scalars a terminal or an editor still acts on: the C1 controls (U+009B starts a
// control sequence, U+0085 a new line), the line and paragraph separators, which start a line
// in the panel and most editors, and the bidirectional marks, embeddings, overrides and
// isolates, which reorder the text around them.
bool isTerminalControl(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

fs::path ConnectionLog::defaultFolder() { return files::stateFolder(); }

ConnectionLog::ConnectionLog(fs::path folder, Clock& clock)
    : folder_(std::move(folder)),
      file_(folder_ / "connections.log"),
      clock_(clock),
      queue_(SerialQueue::create("dev.lumetra.host.connection-log", clock)) {
    tzset();  // the zone of this moment; later changes are not followed
}

// Queued lines hold their own copy of the paths: the last owner waits for them only when it may
// block (the main thread, a test), never on a pool thread (a session's queue at quit).
ConnectionLog::~ConnectionLog() {
    if (!SerialQueue::onPoolThread()) queue_->sync([] {});
}

fs::path ConnectionLog::previousFileURL() const { return previousFileOf(file_); }

fs::path ConnectionLog::previousFileOf(const fs::path& file) {
    return file.parent_path() / (file.stem().string() + ".1.log");
}

std::string ConnectionLog::escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto scalar = utf8::decodeFront(text);
        if (!scalar) {
            appendHex(out, 'x', static_cast<unsigned char>(text.front()), 2);
            text.remove_prefix(1);
            continue;
        }
        const char32_t c = scalar->value;
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            appendHex(out, 'x', c, 2);
        } else if (isTerminalControl(c)) {
            appendHex(out, 'u', c, 4);
        } else {
            out.append(text.substr(0, scalar->length));
        }
        text.remove_prefix(scalar->length);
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
    queue_->async([folder = folder_, file = file_, line = std::move(line), writing = writing_] {
        noteWriting(*writing, file, appendTo(folder, file, line));
    });
}

void ConnectionLog::append(std::string_view line) { noteWriting(*writing_, file_, appendTo(folder_, file_, line)); }

void ConnectionLog::observeWriting(WritingObserver observer) {
    queue_->async([writing = writing_, observer = std::move(observer)] {
        writing->observer = observer;
        if (observer && writing->failure.last()) observer(writing->failure.last());
    });
}

std::string ConnectionLog::writingLine(const std::optional<std::string>& failure) const {
    return writingLine(file_, failure);
}

std::string ConnectionLog::writingLine(const fs::path& file, const std::optional<std::string>& failure) {
    if (!failure) return "the connection log " + file.string() + " is written again";
    return "cannot write the connection log " + file.string() + ": " + *failure +
           "; its lines are lost until it can be written again";
}

// A failure that goes on as it was is not said again: one full disk must not fill the terminal.
void ConnectionLog::noteWriting(Writing& writing, const fs::path& file, const std::optional<std::string>& failure) {
    if (failure ? !writing.failure.changedTo(*failure) : !writing.failure.last()) return;
    if (!failure) writing.failure.clear();
    std::fprintf(stderr, "%s\n", writingLine(file, failure).c_str());
    std::fflush(stderr);
    if (writing.observer) writing.observer(failure);
}

std::optional<std::string> ConnectionLog::appendTo(const fs::path& folder, const fs::path& file, std::string_view line) {
    (void)files::createFolders(folder);
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > rotationSize) {
        auto previous = previousFileOf(file);
        ::unlink(previous.c_str());
        ::rename(file.c_str(), previous.c_str());
    }
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errnoText(errno);
    off_t before = ::lseek(fd, 0, SEEK_END);
    int error = writeAll(fd, line);
    // Part of a line would run into the next one: the file keeps whole lines.
    if (error && before >= 0) (void)::ftruncate(fd, before);
    ::close(fd);
    if (error) return errnoText(error);
    return std::nullopt;
}

std::optional<std::string> ConnectionLog::readLastLine() const {
    auto data = files::readAll(file_);
    if (!data) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
    if (!utf8::isValid(text)) return std::nullopt;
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
