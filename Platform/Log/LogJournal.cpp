#include <systemd/sd-journal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "Platform/Log/Log.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra {

namespace {
Mutex& sinkLock() {
    static Mutex lock;
    return lock;
}
// The test sink; read and replaced under sinkLock().
std::function<void(const LogRecord&)>& sink() LUMETRA_REQUIRES(sinkLock()) {
    static std::function<void(const LogRecord&)> fn;
    return fn;
}

// LUMETRA_LOG_STDERR: "1" puts stderr in the journal's place, "all" also every line there.
std::string_view standardErrorChoice() {
    static const std::string choice = [] {
        const char* value = std::getenv("LUMETRA_LOG_STDERR");
        return std::string(value ? value : "");
    }();
    return choice;
}

bool journalAvailable() {
    static const bool available = [] {
        if (standardErrorChoice() == "1" || standardErrorChoice() == "all") return false;
        struct stat st {};
        return ::stat("/run/systemd/journal/socket", &st) == 0;
    }();
    return available;
}

std::atomic<int> fallbackLevel{static_cast<int>(LogLevel::debug)};

int priorityOf(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return LOG_DEBUG;
        case LogLevel::info: return LOG_INFO;
        case LogLevel::notice: return LOG_NOTICE;
        case LogLevel::error: return LOG_ERR;
        case LogLevel::fault: return LOG_CRIT;
    }
    return LOG_INFO;
}

const char* nameOf(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return "debug";
        case LogLevel::info: return "info";
        case LogLevel::notice: return "notice";
        case LogLevel::error: return "error";
        case LogLevel::fault: return "fault";
    }
    return "info";
}
}  // namespace

Logger::Logger(std::string category, std::string subsystem)
    : category_(std::move(category)), subsystem_(std::move(subsystem)) {}

void Logger::setSinkForTesting(std::function<void(const LogRecord&)> fn) {
    LockGuard guard(sinkLock());
    sink() = std::move(fn);
}

void Logger::setStandardErrorFallbackLevel(LogLevel level) { fallbackLevel = static_cast<int>(level); }

void Logger::write(LogLevel level, std::string_view message) const {
    {
        LockGuard guard(sinkLock());
        if (sink()) {
            sink()(LogRecord{level, subsystem_, category_, message});
            return;
        }
    }
    if (level == LogLevel::debug && !std::getenv("LUMETRA_DEBUG")) return;
    if (journalAvailable()) {
        sd_journal_send("MESSAGE=%.*s", static_cast<int>(message.size()), message.data(),
                        "PRIORITY=%d", priorityOf(level), "SYSLOG_IDENTIFIER=%s", subsystem_.c_str(),
                        "CATEGORY=%s", category_.c_str(), nullptr);
        return;
    }
    if (standardErrorChoice() != "all" && static_cast<int>(level) < fallbackLevel) return;
    std::fprintf(stderr, "%s[%s] %s: %.*s\n", subsystem_.c_str(), category_.c_str(), nameOf(level),
                 static_cast<int>(message.size()), message.data());
}

}  // namespace lumetra
