#pragma once
// Small shared helpers of the path layer: seconds between two monotonic instants, the
// locale-free "%.1f" of the log texts, and the network module's localized texts.
#include <string>
#include <string_view>

#include "Platform/Dispatch/Clock.hpp"

namespace lumetra {

// Seconds from `from` to `to`; 0 when `to` is not later.
double secondsBetween(Clock::TimePoint from, Clock::TimePoint to);
// One digit after the point, whatever the process locale.
std::string oneDecimal(double value);
// The network module's string table, keyed by the Chinese source text; the key itself where no
// translation exists (none ships yet).
std::string localized(std::string_view key);

}  // namespace lumetra
