#pragma once
// Locks the user's screen through the login manager.
#include <string>

#include "LumetraCore/Result.hpp"

namespace lumetra {

// Asks logind to lock this process's login session (Session.Lock over the system bus).
// Blocks for at most a few seconds; the error text says what failed. Success means logind
// accepted the request and told the session's screen locker.
Status<std::string> lockScreen();

}  // namespace lumetra
