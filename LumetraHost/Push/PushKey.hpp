#pragma once
// The user's APNs signing key: a PEM P-256 private key, as Apple's .p8 files hold it.
#include <string>
#include <string_view>

#include "LumetraCore/Result.hpp"
#include "LumetraNet/Identity/P256.hpp"

namespace lumetra {

// The error says what was wrong, never any of the key's bytes.
Result<P256PrivateKey, std::string> parseP256PrivateKeyPEM(std::string_view pem);

}  // namespace lumetra
