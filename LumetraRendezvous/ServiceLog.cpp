#include "LumetraRendezvous/ServiceLog.hpp"

#include <chrono>
#include <ctime>

namespace rendezvous {

bool ServiceLog::open(const std::string& path) {
    if (path.empty()) return true;
    std::FILE* file = std::fopen(path.c_str(), "a");
    lumetra::LockGuard guard(lock_);
    file_ = file;
    return file_ != nullptr;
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
