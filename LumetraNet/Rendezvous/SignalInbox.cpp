#include "LumetraNet/Rendezvous/SignalInbox.hpp"

#include <algorithm>
#include <atomic>

namespace lumetra {

namespace {
constexpr const char* cancelledText = "cancelled";

// An object holds a key when it has an entry under it, whatever the value (null included).
bool holds(const SignalInbox::Item& item, const std::string& key) { return item.is_object() && item.contains(key); }
}  // namespace

std::shared_ptr<SignalInbox> SignalInbox::create() { return std::shared_ptr<SignalInbox>(new SignalInbox); }

NetError SignalInbox::cancellation() { return NetError(NetError::Next::drop, cancelledText); }
bool SignalInbox::isCancellation(const NetError& error) { return error.description == cancelledText; }

void SignalInbox::deliver(Item item) {
    if (item.is_object()) {
        auto error = item.find("error");
        if (error != item.end() && error->is_string()) {
            fail(NetError(NetError::Next::drop, error->get<std::string>()));
            return;
        }
    }
    Waiter taker;
    {
        LockGuard guard(lock_);
        auto waiter = std::find_if(waiters_.begin(), waiters_.end(), [&](const Parked& p) { return holds(item, p.key); });
        if (waiter == waiters_.end()) {
            items_.push_back(std::move(item));
            return;
        }
        taker = std::move(waiter->done);
        waiters_.erase(waiter);
    }
    taker(std::move(item));
}

void SignalInbox::fail(NetError error) {
    std::vector<Parked> taken;
    {
        LockGuard guard(lock_);
        failure_ = error;
        taken.swap(waiters_);
    }
    for (auto& waiter : taken) waiter.done(lumetra::fail(error));
}

void SignalInbox::cancelWaiters(const std::string& key) {
    std::vector<Parked> taken;
    {
        LockGuard guard(lock_);
        auto split = std::stable_partition(waiters_.begin(), waiters_.end(), [&](const Parked& p) { return p.key != key; });
        std::move(split, waiters_.end(), std::back_inserter(taken));
        waiters_.erase(split, waiters_.end());
    }
    for (auto& waiter : taken) waiter.done(lumetra::fail(cancellation()));
}

void SignalInbox::cancelWaiter(std::uint64_t id) {
    Waiter taken;
    {
        LockGuard guard(lock_);
        auto waiter = std::find_if(waiters_.begin(), waiters_.end(), [&](const Parked& p) { return p.id == id; });
        if (waiter == waiters_.end()) return;
        taken = std::move(waiter->done);
        waiters_.erase(waiter);
    }
    taken(lumetra::fail(cancellation()));
}

std::uint64_t SignalInbox::waitForItem(const std::string& key, Waiter done) {
    std::optional<Outcome> now;
    std::uint64_t id = 0;
    {
        LockGuard guard(lock_);
        auto item = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return holds(i, key); });
        if (item != items_.end()) {
            now.emplace(std::move(*item));
            items_.erase(item);
        } else if (failure_) {
            now.emplace(lumetra::fail(*failure_));
        } else {
            id = nextID_++;
            waiters_.push_back({id, key, std::move(done)});
        }
    }
    if (now) done(std::move(*now));
    return id;
}

namespace {
// One keyed wait against its timer. The parked waiter holds it; the timer only weakly, so a wait
// that never ends (its inbox dropped with the session) frees everything with the inbox.
struct Race {
    std::atomic<bool> finished{false};
    std::atomic<std::uint64_t> waiter{0};
    Mutex timerLock;
    TimerHandle timer LUMETRA_GUARDED_BY(timerLock);
    std::weak_ptr<SignalInbox> inbox;
    std::shared_ptr<SerialQueue> queue;
    SignalInbox::Waiter done;

    void finish(SignalInbox::Outcome outcome) {
        if (finished.exchange(true)) return;
        {
            LockGuard guard(timerLock);
            timer.cancel();
        }
        // The losing half ends here: the parked wait is withdrawn, so a late object stays queued.
        if (auto self = inbox.lock(); self && waiter.load()) self->cancelWaiter(waiter.load());
        queue->async([done = done, outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
    }
};
}  // namespace

std::function<void()> SignalInbox::next(const std::string& key, Clock::Duration timeout,
                                        std::shared_ptr<SerialQueue> queue, Waiter done) {
    auto race = std::make_shared<Race>();
    race->inbox = weak_from_this();
    race->queue = queue;
    race->done = std::move(done);
    {
        LockGuard guard(race->timerLock);
        race->timer = queue->after(timeout, [weak = std::weak_ptr<Race>(race), key] {
            if (auto r = weak.lock())
                r->finish(lumetra::fail(NetError(NetError::Next::wait, "timed out waiting for " + key)));
        });
    }
    auto id = waitForItem(key, [race](Outcome outcome) { race->finish(std::move(outcome)); });
    race->waiter.store(id);
    // The time ran out before the waiter was registered: withdraw it now.
    if (race->finished.load() && id) cancelWaiter(id);
    return [weak = std::weak_ptr<Race>(race)] {
        if (auto r = weak.lock()) r->finish(lumetra::fail(cancellation()));
    };
}

size_t SignalInbox::queuedCount() const {
    LockGuard guard(lock_);
    return items_.size();
}

size_t SignalInbox::waiterCount() const {
    LockGuard guard(lock_);
    return waiters_.size();
}

}  // namespace lumetra
