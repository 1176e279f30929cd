#pragma once
#include <string>
#include <vector>

#include "LumetraCore/TailscaleWhois.hpp"

namespace lumetra {

// Which tailnet users and nodes may connect. Names compare by their full Unicode lowercase form.
struct AccessPolicy {
    std::vector<std::string> allowedLoginNames;
    std::vector<std::string> allowedNodeNames;

    // An empty login list admits nobody; an empty node list admits any node of an allowed login.
    bool permits(const TailscaleWhois& whois) const;

    bool operator==(const AccessPolicy&) const = default;
};

}  // namespace lumetra
