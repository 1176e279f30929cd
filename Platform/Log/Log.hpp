#pragma once
// The system log: a subsystem ("dev.lumetra.host") and one category per component.
// Lines go to the journal (SYSLOG_IDENTIFIER = subsystem, CATEGORY field), or to stderr when
// no journal runs (or LUMETRA_LOG_STDERR=1 asks for it; "all" also lifts the level below).
// Thread-safe.
#include <functional>
#include <string>
#include <string_view>

namespace lumetra {

enum class LogLevel { debug, info, notice, error, fault };

struct LogRecord {
    LogLevel level;
    std::string_view subsystem;
    std::string_view category;
    std::string_view message;
};

class Logger {
public:
    explicit Logger(std::string category, std::string subsystem = "dev.lumetra.host");

    void debug(std::string_view message) const { write(LogLevel::debug, message); }
    void info(std::string_view message) const { write(LogLevel::info, message); }
    void notice(std::string_view message) const { write(LogLevel::notice, message); }
    void error(std::string_view message) const { write(LogLevel::error, message); }
    void fault(std::string_view message) const { write(LogLevel::fault, message); }
    void write(LogLevel level, std::string_view message) const;

    const std::string& category() const { return category_; }
    const std::string& subsystem() const { return subsystem_; }

    // Tests observe log lines here; an empty function restores the default. Not for production
    // routing: the sink replaces the journal while set.
    static void setSinkForTesting(std::function<void(const LogRecord&)> sink);

    // For a program that prints its own events on the terminal: where stderr stands in for a
    // missing journal, only lines at `level` and above go there, so an event is not shown twice.
    // LUMETRA_LOG_STDERR=all still sends every line. Debug by default (everything).
    static void setStandardErrorFallbackLevel(LogLevel level);

private:
    std::string category_;
    std::string subsystem_;
};

}  // namespace lumetra
