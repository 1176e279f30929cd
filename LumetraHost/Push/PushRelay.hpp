#pragma once
// The push relay through the rendezvous service. For now: the loader of the host's device
// identity, which the server's rendezvous agent and the relay share.
#include <memory>

#include "LumetraCore/Result.hpp"
#include "LumetraNet/Common/NetError.hpp"
#include "LumetraNet/Identity/SoftwareIdentity.hpp"

namespace lumetra {

class PushRelay {
public:
    // host-identity.json in the host data folder, loaded or created, with the computer's name as
    // the certificate's common name ("Mac" when the system gives none). Errors come back unchanged.
    static Result<std::shared_ptr<const SoftwareIdentity>, NetError> loadIdentity();
};

}  // namespace lumetra
