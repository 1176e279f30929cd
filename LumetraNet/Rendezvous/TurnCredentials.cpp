#include "LumetraNet/Rendezvous/TurnCredentials.hpp"

#include <nlohmann/json.hpp>

namespace lumetra {

std::optional<TurnCredentials> TurnCredentials::fromJSON(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto username = value.find("username");
    auto credential = value.find("credential");
    if (username == value.end() || credential == value.end() || !username->is_string() || !credential->is_string())
        return std::nullopt;
    return TurnCredentials{username->get<std::string>(), credential->get<std::string>()};
}

}  // namespace lumetra
