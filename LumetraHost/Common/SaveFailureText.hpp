#pragma once
// How a settings file that could not be written reads to the user: the usual causes (a full
// disk, a read-only one, a quota) in their words, with the system's own text after them, so
// that the one who reports it can be helped.
#include <string>
#include <system_error>

namespace lumetra {

// "磁盘已满（No space left on device）" and the like; the system's text alone for other causes.
std::string saveFailureCause(const std::error_code& error);
// What a phone is shown when the computer accepted its pairing but could not write it down.
std::string pairingNotSavedText(const std::error_code& error);

}  // namespace lumetra
