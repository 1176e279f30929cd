#include "LumetraHost/LiveActivity/LiveActivityService.hpp"

#include "LumetraHost/Common/ComputerName.hpp"

namespace lumetra {

LiveActivityService& LiveActivityService::shared() {
    static LiveActivityService* service = new LiveActivityService();  // lives for the process
    return *service;
}

LiveActivityService::LiveActivityService()
    : queue_(SerialQueue::create("dev.lumetra.host.live-activity")), macName_(computerName().value_or("Mac")) {}

msg::LiveActivityInfo LiveActivityService::channelInfo(PushEnvironment) {
    // No push client exists for either environment yet, so no channel is ready.
    msg::LiveActivityInfo info;
    info.available = false;
    info.macName = macName_;
    info.note = setupProblem_.empty() ? "Mac 正在准备推送频道" : setupProblem_;
    return info;
}

void LiveActivityService::setPhone(const std::string& id, PushEnvironment environment,
                                   const std::string& pushToStartToken, bool enabled, bool hasActivity) {
    phones_[{id, environment}] = Phone{pushToStartToken, enabled, hasActivity};
}

}  // namespace lumetra
