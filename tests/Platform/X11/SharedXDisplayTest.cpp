// The shared connection's reader, fan-out and sync on a real Xvfb. Another client of the same
// server makes the events: property changes on a window of ours, which the server reports to us
// in the order it made them.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/X11/SharedXDisplay.hpp"
#include "support/Settle.hpp"
#include "support/TestDisplay.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

using namespace lumetra;

namespace {

xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.c_str()), nullptr);
    xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
}

// What one subscriber saw: the atoms of property changes on `window`, in arrival order.
struct Seen {
    explicit Seen(xcb_window_t window) : window(window) {}
    void operator()(const void* e) {
        auto* event = static_cast<const xcb_generic_event_t*>(e);
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return;
        auto* p = static_cast<const xcb_property_notify_event_t*>(e);
        if (p->window != window) return;
        lumetra::LockGuard guard(lock);
        atoms.push_back(p->atom);
    }
    std::vector<xcb_atom_t> get() {
        lumetra::LockGuard guard(lock);
        return atoms;
    }
    xcb_window_t window;
    lumetra::Mutex lock;
    std::vector<xcb_atom_t> atoms LUMETRA_GUARDED_BY(lock);
};

struct SharedDisplay : ::testing::Test {
    std::shared_ptr<SharedXDisplay> x;      // the one under test
    std::shared_ptr<SharedXDisplay> other;  // another client, without a reader
    xcb_window_t window = 0;                // ours, listening for property changes
    std::vector<xcb_atom_t> names;

    void SetUp() override {
        if (test::useTestDisplay("xvfb_shared_display").empty()) GTEST_SKIP() << "no test X server";
        x = SharedXDisplay::openPrivate();
        other = SharedXDisplay::openPrivate();
        ASSERT_TRUE(x && other);
        xcb_connection_t* c = x->connection();
        window = xcb_generate_id(c);
        uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, 0,
                          0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        ASSERT_TRUE(x->sync());
        for (int i = 0; i < 8; ++i) names.push_back(atom(other->connection(), "LUMETRA_TEST_" + std::to_string(i)));
    }
    // The other client changes `count` properties of our window and waits until the server did.
    std::vector<xcb_atom_t> change(int count) {
        std::vector<xcb_atom_t> made;
        for (int i = 0; i < count; ++i) {
            xcb_atom_t a = names[size_t(i) % names.size()];
            uint32_t value = uint32_t(i);
            xcb_change_property(other->connection(), XCB_PROP_MODE_REPLACE, window, a, XCB_ATOM_CARDINAL, 32, 1, &value);
            made.push_back(a);
        }
        EXPECT_TRUE(other->sync());
        return made;
    }
};

}  // namespace

// Every subscriber sees every event once and in order, and sync() returns only after the
// subscribers saw what the server sent before it: no sleeping or polling needed.
TEST_F(SharedDisplay, EverySubscriberSeesEveryEventInOrderBySync) {
    Seen first(window), second(window);
    auto a = x->subscribe([&](const void* e) { first(e); });
    auto b = x->subscribe([&](const void* e) { second(e); });
    auto made = change(200);
    ASSERT_TRUE(x->sync());
    EXPECT_EQ(first.get(), made);
    EXPECT_EQ(second.get(), made);

    // A subscription that went hears nothing more; the others go on.
    a.reset();
    auto more = change(10);
    ASSERT_TRUE(x->sync());
    EXPECT_EQ(first.get(), made);
    made.insert(made.end(), more.begin(), more.end());
    EXPECT_EQ(second.get(), made);
}

// Threads that sync at once each get their answer, whichever marker the server returns first.
TEST_F(SharedDisplay, ConcurrentSyncsAllReturn) {
    Seen seen(window);
    auto s = x->subscribe([&](const void* e) { seen(e); });
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (x->sync()) ++answered;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), 800);
}

// A connection the server drops: sync says so instead of waiting for ever, and the display
// (reader and all) still closes.
TEST_F(SharedDisplay, ALostConnectionEndsSyncAndTheReader) {
    Seen seen(window);
    auto s = x->subscribe([&](const void* e) { seen(e); });
    ASSERT_TRUE(x->sync());
    xcb_kill_client(other->connection(), window);  // ends the client that made `window`: x
    ASSERT_TRUE(other->sync());
    EXPECT_FALSE(x->sync());
    s.reset();
    x.reset();
}

// The loss of the connection is heard without any event subscriber: once by each loss
// subscriber, at once by one that comes later, and not by one that went. A display that simply
// closes reports no loss.
TEST_F(SharedDisplay, ALostConnectionIsHeardByItsLossSubscribers) {
    std::atomic<int> first{0}, gone{0}, later{0};
    auto a = x->subscribeToLoss([&] { ++first; });
    auto b = x->subscribeToLoss([&] { ++gone; });
    b.reset();
    ASSERT_TRUE(x->sync());
    EXPECT_EQ(first.load(), 0);
    xcb_kill_client(other->connection(), window);
    ASSERT_TRUE(other->sync());
    EXPECT_FALSE(x->sync());
    EXPECT_TRUE(test::waitUntil([&] { return first.load() > 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(gone.load(), 0);
    auto c = x->subscribeToLoss([&] { ++later; });
    EXPECT_EQ(later.load(), 1);
    a.reset();
    x.reset();

    std::atomic<int> closed{0};
    auto own = SharedXDisplay::openPrivate();
    ASSERT_TRUE(own);
    auto d = own->subscribeToLoss([&] { ++closed; });
    own.reset();
    EXPECT_EQ(closed.load(), 0);
}

// Connections made at the same moment from many threads each stand. Finding the cookie file is
// not safe to do from two threads at once: with the home folder's path growing between rounds,
// each round's first connections would each allocate its buffer, and one of them is lost (the
// sanitizer build reports it at exit) or freed twice.
TEST(SharedDisplayConnect, ManyThreadsConnectAtOnce) {
    if (test::useTestDisplay("xvfb_shared_display").empty()) GTEST_SKIP() << "no test X server";
    const char* home = std::getenv("HOME");
    const std::string savedHome = home ? home : "";
    const char* cookie = std::getenv("XAUTHORITY");
    const std::string savedCookie = cookie ? cookie : "";
    ::unsetenv("XAUTHORITY");  // the path is then made from the home folder
    constexpr int threads = 8;
    std::string longer = "/nonexistent-home";
    for (int round = 0; round < 24; ++round) {
        longer += "/x";
        ::setenv("HOME", longer.c_str(), 1);
        std::atomic<int> ready{0};
        std::atomic<int> stood{0};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&] {
                ++ready;
                while (ready.load() < threads) std::this_thread::yield();
                if (xcb_connection_t* c = connectX()) {
                    if (!xcb_connection_has_error(c)) ++stood;
                    xcb_disconnect(c);
                }
            });
        }
        for (auto& t : pool) t.join();
        EXPECT_EQ(stood.load(), threads) << "round " << round;
    }
    if (savedHome.empty()) ::unsetenv("HOME"); else ::setenv("HOME", savedHome.c_str(), 1);
    if (!savedCookie.empty()) ::setenv("XAUTHORITY", savedCookie.c_str(), 1);
}
