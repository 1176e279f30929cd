// Any text as a scanned remote pairing link: no crash, and whatever reads back survives a URL
// built from its own query items.
#include <boost/url/url.hpp>
#include <cstdlib>
#include <string_view>

#include "LumetraNet/Rendezvous/Rendezvous.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto link = lumetra::RemotePairingLink::fromURL(text)) {
        boost::urls::url url("lumetra://pair");
        for (const auto& [name, value] : link->queryItems())
            url.params(boost::urls::encoding_opts(false)).append({name, value});
        if (lumetra::RemotePairingLink::fromURL(url.buffer()) != link) std::abort();
    }
    return 0;
}
