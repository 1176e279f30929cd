#include "LumetraRendezvous/ServiceLog.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

namespace rendezvous {

bool ServiceLog::open(const std::string& path) {
    if (path.empty()) return true;
    std::FILE* file = std::fopen(path.c_str(), "a");
    lumetra::LockGuard guard(lock_);
    path_ = path;
    file_ = file;
    return file_ != nullptr;
}

std::string ServiceLog::olderPathOf(const std::string& path) {
    std::filesystem::path file(path);
    return (file.parent_path() / (file.stem().string() + ".1" + file.extension().string())).string();
}

// The size is read before every line, as another writer (or an outside log rotator) may have
// changed the file; a file of exactly 1 MiB stays, one byte more is moved aside.
void ServiceLog::rotateIfFull() {
    if (path_.empty()) return;
    struct stat st {};
    if (file_ && (::fstat(fileno(file_), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) <= rotationSize)) return;
    if (file_) {
        std::fclose(file_);
        std::rename(path_.c_str(), olderPathOf(path_).c_str());  // replaces the older generation
    }
    // Should the new file not open, lines go to standard error and the next one tries again.
    file_ = std::fopen(path_.c_str(), "a");
}

ServiceLog::~ServiceLog() {
    lumetra::LockGuard guard(lock_);
    if (file_) std::fclose(file_);
}

void ServiceLog::write(std::string_view line) {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    lumetra::LockGuard guard(lock_);
    rotateIfFull();
    std::FILE* out = file_ ? file_ : stderr;
    std::fputs(stamp, out);
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

std::string escaped(std::string_view text, size_t limit) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == limit) {
            out += "...";
            break;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(char(c));
        } else if (c < 0x20 || c == 0x7F) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
            out += buffer;
        } else {
            out.push_back(char(c));
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace rendezvous
