#pragma once
// The user-readable event log: connections.log in the state folder, one line per event
// ("<ISO 8601 local time> <text>\n"), appended on its own serial queue, rotated past 1 MiB into
// connections.1.log. Callers never wait for the disk and never see an error; the log itself says
// on standard error when its lines cannot be written.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "LumetraCore/StateLine.hpp"
#include "Platform/Dispatch/Clock.hpp"

namespace lumetra {

class SerialQueue;

class ConnectionLog {
public:
    static constexpr std::uintmax_t rotationSize = 1'048'576;

    // The host's log lives in files::stateFolder(); the application owns it.
    static std::filesystem::path defaultFolder();

    // A log of "connections.log" in `folder` on `clock`.
    ConnectionLog(std::filesystem::path folder, Clock& clock = Clock::system());
    ~ConnectionLog();

    // Stamps the text with the time of the call and appends it later on the log's queue. Any
    // thread. Control characters and bytes that are not UTF-8 are escaped, so outside text
    // (a phone's name, a reason) can never start a line of its own.
    void write(std::string_view text);
    // The last non-empty line of connections.log, after every line queued before the call is on
    // disk. Never call it from the log's queue.
    std::optional<std::string> lastLineAfterPending();

    // Whether lines reach the file, said when that changes: the first line that cannot be
    // written, one that fails for another reason, the first that is written again. Standard
    // error hears each; so does `observer`, on the log's queue, with why the line failed
    // (none: written again), also at once with a failure that stands. Any thread.
    using WritingObserver = std::function<void(const std::optional<std::string>& failure)>;
    void observeWriting(WritingObserver observer);
    // The standard error line for a failure (none: written again).
    std::string writingLine(const std::optional<std::string>& failure) const;

    const std::filesystem::path& fileURL() const { return file_; }
    std::filesystem::path previousFileURL() const;
    SerialQueue& queue() const { return *queue_; }

    // On the queue only: rotates when needed, then appends `line` (which ends in "\n").
    void append(std::string_view line);
    // On the queue only: reads the file.
    std::optional<std::string> readLastLine() const;

    // "2026-12-18T23:04:05+01:00", in the time zone current when the log was made.
    std::string timestamp(Clock::WallTime time) const;
    // The text as it goes into a line: C0 controls and DEL as \n, \r, \t or \xHH, a byte that
    // is not UTF-8 as \xHH, C1 controls, the line and paragraph separators and bidirectional
    // controls and marks as \uHHHH; everything else unchanged.
    static std::string escape(std::string_view text);

private:
    // On the queue only, which the queued lines share with the log.
    struct Writing {
        StateLine failure;
        WritingObserver observer;
    };
    // Why the line is not in the file; none when it is.
    static std::optional<std::string> appendTo(const std::filesystem::path& folder, const std::filesystem::path& file,
                                               std::string_view line);
    static void noteWriting(Writing& writing, const std::filesystem::path& file, const std::optional<std::string>& failure);
    static std::string writingLine(const std::filesystem::path& file, const std::optional<std::string>& failure);
    static std::filesystem::path previousFileOf(const std::filesystem::path& file);

    std::filesystem::path folder_;
    std::filesystem::path file_;
    Clock& clock_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<Writing> writing_ = std::make_shared<Writing>();
};

}  // namespace lumetra
