#pragma once
// The service's log: one line per event with a UTC time prefix, to a file or standard error (the
// journal, under systemd). Texts that come from outside go through escaped() first, so that no
// peer can forge lines. A file past 1 MiB is moved aside to one older generation, "service.log"
// to "service.1.log", before the next line, so that no flood of lines fills the disk.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace rendezvous {

class ServiceLog {
public:
    static constexpr std::uintmax_t rotationSize = 1 << 20;

    // Empty path: standard error. False when the file cannot be opened.
    bool open(const std::string& path);
    ~ServiceLog();
    void write(std::string_view line);

    // "service.log" -> "service.1.log", "service" -> "service.1".
    static std::string olderPathOf(const std::string& path);

private:
    void rotateIfFull() LUMETRA_REQUIRES(lock_);

    lumetra::Mutex lock_;
    std::string path_ LUMETRA_GUARDED_BY(lock_);
    std::FILE* file_ LUMETRA_GUARDED_BY(lock_) = nullptr;  // null: standard error
};

// Quoted, with control characters, quotes and backslashes escaped and at most `limit` bytes kept.
std::string escaped(std::string_view text, size_t limit = 120);

}  // namespace rendezvous
