// Any text as a scanned pairing link: no crash, and whatever parses survives its own URL.
#include <cstdlib>
#include <string_view>

#include "LumetraCore/PairingLink.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto link = lumetra::PairingLink::parse(text)) {
        if (lumetra::PairingLink::parse(link->url()) != link) std::abort();
    }
    return 0;
}
