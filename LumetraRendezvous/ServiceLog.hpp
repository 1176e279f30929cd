#pragma once
// The service's log: one line per event with a UTC time prefix, to a file or standard error.
// Texts that come from outside go through escaped() first, so that no peer can forge lines.
#include <cstdio>
#include <string>
#include <string_view>

#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace rendezvous {

class ServiceLog {
public:
    // Empty path: standard error. False when the file cannot be opened.
    bool open(const std::string& path);
    ~ServiceLog();
    void write(std::string_view line);

private:
    lumetra::Mutex lock_;
    std::FILE* file_ LUMETRA_GUARDED_BY(lock_) = nullptr;  // null: standard error
};

// Quoted, with control characters, quotes and backslashes escaped and at most `limit` bytes kept.
std::string escaped(std::string_view text, size_t limit = 120);

}  // namespace rendezvous
