#include "LumetraCore/AccessPolicy.hpp"

#include <algorithm>

#include "LumetraCore/UnicodeCase.hpp"

namespace lumetra {

namespace {
bool containsIgnoringCase(const std::vector<std::string>& names, const std::string& name) {
    std::string wanted = unicodeLowercased(name);
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& entry) { return unicodeLowercased(entry) == wanted; });
}
}  // namespace

bool AccessPolicy::permits(const TailscaleWhois& whois) const {
    if (!containsIgnoringCase(allowedLoginNames, whois.loginName)) return false;
    return allowedNodeNames.empty() || containsIgnoringCase(allowedNodeNames, whois.nodeName);
}

}  // namespace lumetra
