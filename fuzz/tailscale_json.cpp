// Any bytes as the Tailscale tool's whois or status output: an answer or an error, never a crash.
#include "LumetraCore/AccessPolicy.hpp"
#include "LumetraCore/TailscalePath.hpp"
#include "LumetraCore/TailscaleWhois.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    lumetra::ByteView bytes(data, size);
    auto whois = lumetra::TailscaleWhois::parse(bytes);
    if (whois.ok()) {
        lumetra::AccessPolicy policy{{"amy@example.com", whois->loginName}, {whois->nodeName}};
        (void)policy.permits(*whois);
    }
    (void)lumetra::TailscalePath::describe(bytes, "100.64.0.2");
    return 0;
}
