#include "LumetraHost/Push/PushRelay.hpp"

#include "LumetraHost/Common/ComputerName.hpp"
#include "LumetraHost/Common/HostConfig.hpp"

namespace lumetra {

Result<std::shared_ptr<const SoftwareIdentity>, NetError> PushRelay::loadIdentity() {
    return SoftwareIdentity::loadOrCreate(HostConfig::dataFolder() / "host-identity.json",
                                          computerName().value_or("Mac"));
}

}  // namespace lumetra
