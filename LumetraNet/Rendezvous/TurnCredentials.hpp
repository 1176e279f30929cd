#pragma once
// The TURN user name and password that the rendezvous service hands out with its answers.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace lumetra {

struct TurnCredentials {
    std::string username;
    std::string credential;

    // From the "turn" entry of a service message (null when the entry was absent): an object
    // whose "username" and "credential" are both strings; anything else gives none. Other
    // entries are ignored and empty strings are accepted.
    static std::optional<TurnCredentials> fromJSON(const nlohmann::json& value);

    bool operator==(const TurnCredentials&) const = default;
};

}  // namespace lumetra
