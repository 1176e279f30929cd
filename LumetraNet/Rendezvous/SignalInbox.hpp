#pragma once
// The keyed inbox of one remote session's signalling objects, and the pipe that pairs it with the
// way to send to the peer. The session's message loop delivers every object from the peer; the
// path set-up waits for the one holding a key ("relay", "relay2", "ready", "turn"), with a time
// limit. An object that arrives first stays queued, a waiter that comes first is parked, and a
// failure of the channel wakes every parked waiter at once.
//
// Any thread may call any operation. Waiters are resumed after the lock is released, so a
// resumed caller may call into the inbox again at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <nlohmann/json.hpp>

#include "LumetraCore/Result.hpp"
#include "LumetraNet/Common/AsyncCompletion.hpp"
#include "LumetraNet/Common/NetError.hpp"
#include "Platform/Dispatch/AsioExecutor.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra {

class SignalInbox : public std::enable_shared_from_this<SignalInbox> {
public:
    using Item = nlohmann::json;  // always an object
    using Outcome = Result<Item, NetError>;
    using Waiter = std::function<void(Outcome)>;

    static std::shared_ptr<SignalInbox> create();

    // The error a wait ends with when it is cancelled (cancelWaiters, or the other half of
    // next()'s race).
    static NetError cancellation();
    static bool isCancellation(const NetError& error);

    // An object whose "error" is a string fails the inbox with that text and is not queued;
    // otherwise it goes to the oldest waiter whose key it holds (a null value counts), else it is
    // queued. One object satisfies one waiter.
    void deliver(Item item);
    // Records the failure (replacing an earlier one) and ends every parked wait with it.
    void fail(NetError error);
    // Ends every parked wait for the key with cancellation().
    void cancelWaiters(const std::string& key);

    // Take or wait: the oldest queued object holding the key (even after a failure), else the
    // recorded failure, else `done` is parked until an object, a failure or a cancellation
    // resumes it. `done` runs at most once, on the thread that resumes it. Returns the waiter's
    // id for cancelWaiter().
    std::uint64_t waitForItem(const std::string& key, Waiter done);
    // Ends one parked wait with cancellation(); nothing when it has already ended.
    void cancelWaiter(std::uint64_t id);

    // The keyed wait with a time limit: the object holding the key, the inbox's failure, or
    // "timed out waiting for " + key after `timeout` on `queue`'s clock. `done` runs once, on
    // `queue`. Only this wait's own waiter is withdrawn when the time runs out, so another wait
    // for the same key is left alone and a late object stays queued for the next wait. The
    // returned function cancels the wait (done then gets cancellation()); any thread, any time.
    std::function<void()> next(const std::string& key, Clock::Duration timeout, std::shared_ptr<SerialQueue> queue,
                               Waiter done);
    // The same with an Asio completion token; signature void(Outcome). A cancellation emitted on
    // the token's slot (a coroutine cancelled, the loser of a race) ends the wait the same way.
    template <class Token>
    auto next(const std::string& key, Clock::Duration timeout, std::shared_ptr<SerialQueue> queue, Token&& token) {
        return boost::asio::async_initiate<Token, void(Outcome)>(
            [self = shared_from_this(), key, timeout, queue](auto handler) {
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                auto done = detail::completionFor<Outcome>(std::move(handler), executorOf(*queue));
                auto cancel = self->next(key, timeout, queue, Waiter(std::move(done)));
                if (slot.is_connected()) slot.assign([cancel](boost::asio::cancellation_type) { cancel(); });
            },
            token);
    }

    size_t queuedCount() const;
    size_t waiterCount() const;

private:
    SignalInbox() = default;

    struct Parked {
        std::uint64_t id;
        std::string key;
        Waiter done;
    };

    mutable Mutex lock_;
    std::vector<Item> items_ LUMETRA_GUARDED_BY(lock_);
    std::vector<Parked> waiters_ LUMETRA_GUARDED_BY(lock_);
    std::optional<NetError> failure_ LUMETRA_GUARDED_BY(lock_);
    std::uint64_t nextID_ LUMETRA_GUARDED_BY(lock_) = 1;
};

// One remote session's signalling channel: how to send an object to the peer, and where the
// peer's objects arrive. `send` may be called from any thread; its completion may run anywhere.
struct SignalPipe {
    using Sent = std::function<void(Status<NetError>)>;
    std::function<void(nlohmann::json object, Sent done)> send;
    std::shared_ptr<SignalInbox> inbox;
};

}  // namespace lumetra
