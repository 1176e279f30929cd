// Any text as base64url: no crash, and decoded bytes encode to a text that decodes to them again.
#include <cstdlib>
#include <string_view>

#include "LumetraCore/Base64URL.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto bytes = lumetra::base64URLDecoded(text)) {
        if (bytes->size() > size) std::abort();
        if (lumetra::base64URLDecoded(lumetra::base64URLEncodedString(*bytes)) != bytes) std::abort();
    }
    auto encoded = lumetra::base64URLEncodedString({data, size});
    if (lumetra::base64URLDecoded(encoded) != lumetra::Bytes(data, data + size)) std::abort();
    return 0;
}
