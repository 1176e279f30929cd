#include "LumetraNet/Path/StunBinder.hpp"

namespace lumetra {

std::shared_ptr<StunBinder> StunBinder::create(std::shared_ptr<SerialQueue> queue) {
    return std::shared_ptr<StunBinder>(new StunBinder(std::move(queue)));
}

void StunBinder::binding(std::shared_ptr<DatagramProxy> proxy, SocketAddress server, Done done) {
    queue_->async([self = shared_from_this(), proxy, server, done = std::move(done)] {
        auto id = StunMessage::newTransactionID();
        auto finished = std::make_shared<bool>(false);
        self->pending_[id] = [finished, done](const StunMessage& answer) {
            if (*finished) return;
            *finished = true;
            if (auto mapped = answer.xorAddress(StunMessage::AttributeType::xorMappedAddress)) {
                done(*mapped);
            } else {
                done(fail(NetError(NetError::Next::retry, "Binding response without XOR-MAPPED-ADDRESS")));
            }
        };
        auto request = StunMessage(StunMessage::Method::binding, StunMessage::Class::request, id).encode();
        std::weak_ptr<DatagramProxy> weakProxy = proxy;
        auto sendOne = [finished, weakProxy, request, server] {
            if (*finished) return;
            if (auto p = weakProxy.lock()) p->network()->send(request, server);
        };
        // Everything is scheduled before the first send goes out, so all five count from now.
        for (int ms : {500, 1000, 1500}) self->queue_->after(std::chrono::milliseconds(ms), sendOne);
        std::weak_ptr<StunBinder> weak = self;
        self->queue_->after(std::chrono::seconds(3), [weak, finished, done, id, server] {
            if (*finished) return;
            *finished = true;
            if (auto s = weak.lock()) s->pending_.erase(id);
            done(fail(NetError(NetError::Next::retry, "STUN Binding to " + server.description() + " timed out")));
        });
        sendOne();
    });
}

bool StunBinder::handle(ByteView data) {
    auto message = StunMessage::decode(data);
    if (!message) return false;
    auto entry = pending_.find(message->transactionID);
    if (entry == pending_.end()) return false;
    auto handler = std::move(entry->second);
    pending_.erase(entry);
    handler(*message);
    return true;
}

}  // namespace lumetra
