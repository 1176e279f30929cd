#include "LumetraNet/Common/NetError.hpp"

#include <mutex>

namespace lumetra {

namespace {
struct HandlerSlot {
    std::mutex lock;
    NetLog::Handler handler;
};
HandlerSlot& slot() {
    static HandlerSlot instance;
    return instance;
}
}  // namespace

NetLog::Handler NetLog::handler() {
    auto& s = slot();
    std::lock_guard guard(s.lock);
    return s.handler;
}

void NetLog::setHandler(Handler handler) {
    auto& s = slot();
    Handler old;
    {
        std::lock_guard guard(s.lock);
        old = std::exchange(s.handler, std::move(handler));
    }
    // `old` is released here, outside the lock: its captures may log.
}

void NetLog::modifyHandler(const std::function<void(Handler&)>& change) {
    Handler copy = handler();
    change(copy);
    setHandler(std::move(copy));
}

}  // namespace lumetra
