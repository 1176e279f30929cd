#include "LumetraNet/Common/NetError.hpp"

#include <mutex>
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra {

namespace {
struct HandlerSlot {
    Mutex lock;
    NetLog::Handler handler LUMETRA_GUARDED_BY(lock);
};
HandlerSlot& slot() {
    static HandlerSlot instance;
    return instance;
}
}  // namespace

NetLog::Handler NetLog::handler() {
    auto& s = slot();
    LockGuard guard(s.lock);
    return s.handler;
}

void NetLog::setHandler(Handler handler) {
    auto& s = slot();
    Handler old;
    {
        LockGuard guard(s.lock);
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
