#pragma once
// Source-private: the GnuTLS side of the endpoint (credentials, sessions, the pin check).
#include <gnutls/gnutls.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/Result.hpp"
#include "LumetraNet/Common/NetError.hpp"
#include "LumetraNet/Identity/SoftwareIdentity.hpp"

namespace lumetra::quictls {

// Owns a certificate credential: the device certificate and key (none for a client shown
// without a certificate).
class Credentials {
public:
    static Result<std::shared_ptr<Credentials>, NetError> make(const DeviceIdentity* identity);
    ~Credentials();
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
    gnutls_certificate_credentials_t native() const { return cred_; }

private:
    explicit Credentials(gnutls_certificate_credentials_t cred) : cred_(cred) {}
    gnutls_certificate_credentials_t cred_;
};

// The pin of the first certificate the peer presented in `session`, if it has a usable key.
std::optional<Bytes> peerFingerprint(gnutls_session_t session);

}  // namespace lumetra::quictls
