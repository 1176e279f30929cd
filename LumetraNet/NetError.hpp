#pragma once
// The network library's one error type: a plain English description, as it ends up in logs.
#include <string>
#include <utility>

namespace lumetra {

struct NetError {
    std::string description;

    NetError() = default;
    explicit NetError(std::string text) : description(std::move(text)) {}

    const std::string& what() const { return description; }
    bool operator==(const NetError&) const = default;
};

}  // namespace lumetra
