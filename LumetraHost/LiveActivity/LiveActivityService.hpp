#pragma once
// The shared Live Activity service as sessions see it: the channel info a phone gets at hello
// and the phone's push registration. Until push delivery exists on this host it reports the
// channel as not ready and keeps registrations in memory only.
#include <map>
#include <memory>
#include <string>

#include "LumetraCore/Message.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"

namespace lumetra {

class LiveActivityService {
public:
    enum class PushEnvironment { sandbox, production };
    static const char* rawValue(PushEnvironment e) { return e == PushEnvironment::sandbox ? "sandbox" : "production"; }

    static LiveActivityService& shared();
    // "dev.lumetra.host.live-activity"; all state is confined to it.
    SerialQueue& queue() { return *queue_; }

    // On the service's queue: the info a session sends right after helloAck.
    msg::LiveActivityInfo channelInfo(PushEnvironment environment);
    // On the service's queue: records the phone's registration for that environment.
    void setPhone(const std::string& id, PushEnvironment environment, const std::string& pushToStartToken,
                  bool enabled, bool hasActivity);

    void setMacName(std::string name) { macName_ = std::move(name); }

private:
    LiveActivityService();
    struct Phone {
        std::string token;
        bool enabled = false;
        bool hasActivity = false;
    };
    std::shared_ptr<SerialQueue> queue_;
    std::string macName_;
    std::string setupProblem_;
    std::map<std::pair<std::string, PushEnvironment>, Phone> phones_;
};

}  // namespace lumetra
