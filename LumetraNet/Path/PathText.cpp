#include "LumetraNet/Path/PathText.hpp"

#include <charconv>
#include <chrono>

namespace lumetra {

double secondsBetween(Clock::TimePoint from, Clock::TimePoint to) {
    if (to <= from) return 0;
    return std::chrono::duration<double>(to - from).count();
}

std::string oneDecimal(double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    return std::string(buffer, result.ptr);
}

std::string localized(std::string_view key) { return std::string(key); }

}  // namespace lumetra
