#pragma once
// printf-style text for log lines whose wording is fixed.
#include <cstdarg>
#include <cstdio>
#include <string>

namespace lumetra {

__attribute__((format(printf, 1, 2))) inline std::string formatLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char small[256];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string text;
    if (n >= 0 && size_t(n) < sizeof small) {
        text.assign(small, size_t(n));
    } else if (n >= 0) {
        text.resize(size_t(n));
        std::vsnprintf(text.data(), size_t(n) + 1, format, args);
    }
    va_end(args);
    return text;
}

}  // namespace lumetra
