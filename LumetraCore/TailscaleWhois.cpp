#include "LumetraCore/TailscaleWhois.hpp"

#include <nlohmann/json.hpp>

namespace lumetra {

namespace {

using nlohmann::json;

// The value under `key` of `object`: absent when missing or null (optional keys), an error text
// when it has another type than `type`.
Result<const json*, std::string> member(const json& object, const char* path, const char* key,
                                        json::value_t type, bool required) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        if (required) return fail(std::string("key \"") + path + key + "\" not found");
        return static_cast<const json*>(nullptr);
    }
    if (it->type() != type) {
        return fail(std::string("\"") + path + key + "\" is a " + it->type_name() + ", expected a " +
                    json(type).type_name());
    }
    return &*it;
}

}  // namespace

Result<TailscaleWhois, std::string> TailscaleWhois::parse(ByteView data) {
    json root;
    try {
        root = json::parse(data.begin(), data.end());
    } catch (const json::exception& e) {
        return fail(std::string("not valid JSON: ") + e.what());
    }
    if (!root.is_object()) return fail(std::string("the top level is a ") + root.type_name() + ", expected an object");

    using T = json::value_t;
    auto node = member(root, "", "Node", T::object, true);
    if (!node) return fail(node.error());
    auto profile = member(root, "", "UserProfile", T::object, true);
    if (!profile) return fail(profile.error());
    auto name = member(**node, "Node.", "Name", T::string, false);
    if (!name) return fail(name.error());
    auto computed = member(**node, "Node.", "ComputedName", T::string, false);
    if (!computed) return fail(computed.error());
    auto hostinfo = member(**node, "Node.", "Hostinfo", T::object, false);
    if (!hostinfo) return fail(hostinfo.error());
    Result<const json*, std::string> os = static_cast<const json*>(nullptr);
    if (*hostinfo) os = member(**hostinfo, "Node.Hostinfo.", "OS", T::string, false);
    if (!os) return fail(os.error());
    auto login = member(**profile, "UserProfile.", "LoginName", T::string, true);
    if (!login) return fail(login.error());

    TailscaleWhois whois;
    whois.loginName = (*login)->get<std::string>();
    if (*computed) {
        whois.nodeName = (*computed)->get<std::string>();
    } else if (*name) {
        // The short name is the first non-empty label of the DNS name; a name of dots only is
        // kept whole.
        const auto& full = (*name)->get_ref<const std::string&>();
        size_t start = full.find_first_not_of('.');
        whois.nodeName = start == std::string::npos ? full : full.substr(start, full.find('.', start) - start);
    }
    if (*os) whois.os = (*os)->get<std::string>();
    return whois;
}

}  // namespace lumetra
