#include "LumetraHost/PushRelay.hpp"

#include "LumetraHost/ComputerName.hpp"
#include "LumetraHost/HostConfig.hpp"

namespace lumetra {

Result<std::shared_ptr<const SoftwareIdentity>, NetError> PushRelay::loadIdentity() {
    return SoftwareIdentity::loadOrCreate(HostConfig::dataFolder() / "host-identity.json",
                                          computerName().value_or("Mac"));
}

}  // namespace lumetra
