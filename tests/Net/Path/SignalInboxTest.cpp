// The signal inbox and its keyed wait, on the manual clock.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "LumetraNet/Rendezvous/SignalInbox.hpp"
#include "LumetraNet/Rendezvous/TurnCredentials.hpp"

using namespace lumetra;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// Collects what one wait ends with.
struct Seen {
    std::mutex lock;
    std::vector<std::string> outcomes;
    SignalInbox::Waiter waiter() {
        return [this](SignalInbox::Outcome o) {
            std::lock_guard guard(lock);
            outcomes.push_back(o ? o->dump() : "error: " + o.error().description);
        };
    }
    std::vector<std::string> get() {
        std::lock_guard guard(lock);
        return outcomes;
    }
};

std::future<SignalInbox::Outcome> nextOf(SignalInbox& inbox, const std::string& key, Clock::Duration timeout,
                                         std::shared_ptr<SerialQueue> queue) {
    auto promise = std::make_shared<std::promise<SignalInbox::Outcome>>();
    inbox.next(key, timeout, queue, [promise](SignalInbox::Outcome o) { promise->set_value(std::move(o)); });
    return promise->get_future();
}

std::string text(std::future<SignalInbox::Outcome>& f) {
    if (f.wait_for(2s) != std::future_status::ready) return "pending";
    auto o = f.get();
    return o ? o->dump() : "error: " + o.error().description;
}

}  // namespace

TEST(SignalInbox, QueuedItemsAreTakenOnceInArrivalOrder) {
    auto inbox = SignalInbox::create();
    inbox->deliver({{"relay", 1}, {"ready", true}});
    inbox->deliver({{"relay", 2}});
    inbox->deliver(json::object());  // holds no key: stays queued for good
    Seen seen;
    inbox->waitForItem("ready", seen.waiter());
    inbox->waitForItem("relay", seen.waiter());
    inbox->waitForItem("relay", seen.waiter());
    EXPECT_EQ(seen.get(), (std::vector<std::string>{R"({"ready":true,"relay":1})", R"({"relay":2})"}));
    EXPECT_EQ(inbox->waiterCount(), 1u);  // the third wait parks
    EXPECT_EQ(inbox->queuedCount(), 1u);
}

TEST(SignalInbox, ParkedWaitsAreServedOldestFirstAndOneItemWakesOneWait) {
    auto inbox = SignalInbox::create();
    Seen first, second, other;
    inbox->waitForItem("relay", first.waiter());
    inbox->waitForItem("relay", second.waiter());
    inbox->waitForItem("ready", other.waiter());
    inbox->deliver({{"relay", "a"}, {"ready", true}});  // both keys: only the oldest matching wait
    EXPECT_EQ(first.get(), std::vector<std::string>{R"({"ready":true,"relay":"a"})"});
    EXPECT_TRUE(second.get().empty());
    EXPECT_TRUE(other.get().empty());
    inbox->deliver({{"turn", nullptr}});  // a null entry still holds the key
    inbox->waitForItem("turn", other.waiter());
    EXPECT_EQ(other.get(), std::vector<std::string>{R"({"turn":null})"});
}

TEST(SignalInbox, ErrorStringFailsEveryWaitButQueuedItemsStillWin) {
    auto inbox = SignalInbox::create();
    inbox->deliver({{"relay", 7}});
    inbox->deliver({{"error", 5}, {"x", 1}});  // a number is no failure: queued
    Seen a, b;
    inbox->waitForItem("ready", a.waiter());
    inbox->waitForItem("turn", b.waiter());
    inbox->deliver({{"error", "打洞没有成功"}});
    EXPECT_EQ(a.get(), std::vector<std::string>{"error: 打洞没有成功"});
    EXPECT_EQ(b.get(), std::vector<std::string>{"error: 打洞没有成功"});
    EXPECT_EQ(inbox->queuedCount(), 2u);
    Seen c;
    inbox->waitForItem("relay", c.waiter());
    inbox->waitForItem("x", c.waiter());
    inbox->waitForItem("ready", c.waiter());
    EXPECT_EQ(c.get(), (std::vector<std::string>{R"({"relay":7})", R"({"error":5,"x":1})", "error: 打洞没有成功"}));
    inbox->fail(NetError("session closed"));  // a later failure replaces the first
    inbox->waitForItem("ready", c.waiter());
    EXPECT_EQ(c.get().back(), "error: session closed");
}

TEST(SignalInbox, CancelledWaitsEndAndALaterItemIsQueued) {
    auto inbox = SignalInbox::create();
    Seen a, b;
    inbox->waitForItem("relay2", a.waiter());
    inbox->waitForItem("relay", b.waiter());
    inbox->cancelWaiters("relay2");
    EXPECT_EQ(a.get(), std::vector<std::string>{"error: cancelled"});
    EXPECT_TRUE(b.get().empty());
    inbox->deliver({{"relay2", 1}});
    EXPECT_EQ(inbox->queuedCount(), 1u);
}

TEST(SignalInboxNext, ItemJustBeforeTheLimitWinsAndNoneTimesOutWithTheKey) {
    ManualClock clock;
    auto queue = SerialQueue::create("dev.lumetra.path", clock);
    auto inbox = SignalInbox::create();
    auto late = nextOf(*inbox, "turn", 10s, queue);
    clock.advance(9900ms);
    inbox->deliver({{"turn", {{"username", "u"}, {"credential", "c"}}}});
    EXPECT_EQ(text(late), R"({"turn":{"credential":"c","username":"u"}})");

    auto never = nextOf(*inbox, "turn", 10s, queue);
    clock.advance(9999ms);
    EXPECT_EQ(never.wait_for(20ms), std::future_status::timeout);
    clock.advance(1ms);
    EXPECT_EQ(text(never), "error: timed out waiting for turn");
    EXPECT_EQ(inbox->waiterCount(), 0u);
    inbox->deliver({{"turn", nullptr}});  // found no waiter: queued for the next wait
    auto queued = nextOf(*inbox, "turn", 10s, queue);
    EXPECT_EQ(text(queued), R"({"turn":null})");
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(SignalInboxNext, TimeOutOfOneWaitLeavesAnotherWaitForTheSameKey) {
    ManualClock clock;
    auto queue = SerialQueue::create("dev.lumetra.path", clock);
    auto inbox = SignalInbox::create();
    auto shortWait = nextOf(*inbox, "ready", 1s, queue);
    auto longWait = nextOf(*inbox, "ready", 15s, queue);
    clock.advance(1s);
    EXPECT_EQ(text(shortWait), "error: timed out waiting for ready");
    inbox->deliver({{"ready", true}});
    EXPECT_EQ(text(longWait), R"({"ready":true})");
}

TEST(SignalInboxNext, FailureWhileWaitingEndsTheWaitAtOnce) {
    ManualClock clock;
    auto queue = SerialQueue::create("dev.lumetra.path", clock);
    auto inbox = SignalInbox::create();
    auto wait = nextOf(*inbox, "relay", 10s, queue);
    inbox->fail(NetError("the phone left before the path was up"));
    EXPECT_EQ(text(wait), "error: the phone left before the path was up");
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(SignalInboxNext, CancellingTheWaitEndsItAndLeavesALaterItemQueued) {
    ManualClock clock;
    auto queue = SerialQueue::create("dev.lumetra.path", clock);
    auto inbox = SignalInbox::create();
    // Through the completion token's cancellation slot, as a cancelled coroutine or a lost race does.
    boost::asio::cancellation_signal signal;
    std::promise<SignalInbox::Outcome> got;
    inbox->next("relay", 10s, queue,
                boost::asio::bind_cancellation_slot(signal.slot(), [&](SignalInbox::Outcome o) { got.set_value(std::move(o)); }));
    EXPECT_EQ(inbox->waiterCount(), 1u);
    signal.emit(boost::asio::cancellation_type::terminal);
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
    auto outcome = future.get();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(SignalInbox::isCancellation(outcome.error()));
    EXPECT_EQ(inbox->waiterCount(), 0u);
    EXPECT_EQ(clock.pendingTimers(), 0u);
    inbox->deliver({{"relay", 1}});
    EXPECT_EQ(inbox->queuedCount(), 1u);
}

TEST(TurnCredentials, OnlyAnObjectWithTwoStringsGivesCredentials) {
    const std::pair<json, bool> cases[] = {
        {json(), false},
        {json::array({"u", "c"}), false},
        {json{{"username", "u"}, {"credential", 5}}, false},
        {json{{"username", "u"}}, false},
        {json{{"username", ""}, {"credential", ""}, {"ttl", 86400}}, true},
    };
    for (const auto& [value, gives] : cases) EXPECT_EQ(TurnCredentials::fromJSON(value).has_value(), gives) << value;
    EXPECT_EQ(TurnCredentials::fromJSON(json{{"username", "1700:h"}, {"credential", "x="}}),
              (TurnCredentials{"1700:h", "x="}));
}
