// The clipboard bridge on Xvfb's CLIPBOARD, with xclip and a small marker-setting owner as the
// other clients.
#include <gtest/gtest.h>

#include <future>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "LumetraHost/Clipboard/ClipboardBridge.hpp"
#include "Platform/Events/Events.hpp"
#include "Platform/X11/SharedXDisplay.hpp"
#include "support/Shell.hpp"
#include "support/TempDir.hpp"
#include "support/TestDisplay.hpp"
#include "support/XTestWindow.hpp"

using namespace lumetra;
using namespace std::chrono_literals;

namespace {

const auto run = test::commandOutput;

// xclip takes the clipboard with `text` (from a file, so any size and byte goes).
void xclipSet(const std::string& text, const std::string& dir) {
    std::string path = dir + "/clip.txt";
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(std::system(("xclip -selection clipboard -i " + path + " >/dev/null 2>&1").c_str()), 0);
}

// An owner offering UTF8_STRING plus one extra (marker) target, speaking plain xcb.
class MarkedOwner {
public:
    MarkedOwner(const std::string& text, const std::string& marker) : text_(text) {
        c_ = lumetra::connectX();
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        win_ = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        clipboard_ = atom("CLIPBOARD");
        targets_ = atom("TARGETS");
        utf8_ = atom("UTF8_STRING");
        marker_ = atom(marker);
        xcb_set_selection_owner(c_, win_, clipboard_, XCB_CURRENT_TIME);
        xcb_flush(c_);
        thread_ = std::thread([this] { serve(); });
    }
    ~MarkedOwner() {
        stop_ = true;
        xcb_destroy_window(c_, win_);
        xcb_flush(c_);
        thread_.join();
        xcb_disconnect(c_);
    }

private:
    xcb_atom_t atom(const std::string& n) {
        auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(n.size()), n.c_str()), nullptr);
        xcb_atom_t a = r->atom;
        std::free(r);
        return a;
    }
    void serve() {
        while (!stop_) {
            auto* ev = xcb_poll_for_event(c_);
            if (!ev) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            if ((ev->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
                auto* e = reinterpret_cast<xcb_selection_request_event_t*>(ev);
                xcb_selection_notify_event_t n{};
                n.response_type = XCB_SELECTION_NOTIFY;
                n.requestor = e->requestor;
                n.selection = e->selection;
                n.target = e->target;
                n.time = e->time;
                if (e->target == targets_) {
                    xcb_atom_t list[] = {targets_, utf8_, marker_};
                    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, e->requestor, e->property, XCB_ATOM_ATOM, 32, 3, list);
                    n.property = e->property;
                } else if (e->target == utf8_ || e->target == marker_) {
                    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, e->requestor, e->property, utf8_, 8,
                                        uint32_t(text_.size()), text_.data());
                    n.property = e->property;
                }
                xcb_send_event(c_, 0, e->requestor, 0, reinterpret_cast<const char*>(&n));
                xcb_flush(c_);
            }
            std::free(ev);
        }
    }
    std::string text_;
    xcb_connection_t* c_;
    xcb_window_t win_;
    xcb_atom_t clipboard_, targets_, utf8_, marker_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Another X client's clipboard, on a connection of its own.
std::unique_ptr<Pasteboard> otherClient() {
    auto x = SharedXDisplay::openPrivate();
    if (!x) return nullptr;
    auto p = Pasteboard::open(*x);
    return p ? std::move(p).value() : nullptr;
}

struct Clipboard : ::testing::Test {
    ManualClock clock;
    std::shared_ptr<SharedXDisplay> x;  // the application's connection
    std::shared_ptr<Pasteboard> pasteboard;
    std::shared_ptr<ClipboardBridge> bridge;
    std::mutex lock;
    std::vector<std::string> sent;
    test::TempDir folder{"lumetra-clip"};
    std::string dir = folder.string();

    void SetUp() override {
        if (test::useTestDisplay("xvfb_displays_clipboard").empty()) GTEST_SKIP() << "no Xvfb";
        x = SharedXDisplay::open();
        ASSERT_TRUE(x);
        auto opened = Pasteboard::open(*x);
        ASSERT_TRUE(opened);
        pasteboard = std::move(opened).value();
        bridge = ClipboardBridge::create(SerialQueue::create("test.clipboard", clock), pasteboard);
        bridge->start([this](const std::string& t) {
            std::lock_guard<std::mutex> g(lock);
            sent.push_back(t);
        });
    }
    void TearDown() override {
        if (!bridge) return;
        bridge->stop();
        bridge.reset();
        pasteboard.reset();  // its window goes, and with it the clipboard; xclip exits when it loses it
        if (auto p = otherClient()) p->setString("");
    }
    // Polls until something was sent (or 40 polls pass); returns everything sent so far.
    std::vector<std::string> pollUntilSent() {
        for (int i = 0; i < 40; ++i) {
            clock.advance(500ms);
            {
                std::lock_guard<std::mutex> g(lock);
                if (!sent.empty()) return sent;
            }
            std::this_thread::sleep_for(25ms);
        }
        return sent;
    }
};

}  // namespace

TEST_F(Clipboard, SendsNewTextsWholeUpToTheLimit) {
    struct Case {
        const char* what;
        std::string text;
        bool sent;
    } cases[] = {
        {"plain", "hello from the desktop", true},
        {"UTF-8", "你好，剪贴板 ✓", true},
        {"empty", "", false},
        {"exactly the limit", std::string(ClipboardBridge::textLimit, 'a'), true},
        {"one byte over", std::string(ClipboardBridge::textLimit + 1, 'b'), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        sent.clear();
        xclipSet(c.text, dir);
        if (c.sent) {
            EXPECT_EQ(pollUntilSent(), std::vector<std::string>{c.text});
            continue;
        }
        // Kept back: after its change was polled, the next text is the first one sent.
        std::this_thread::sleep_for(300ms);  // the owner change reaches the counter
        clock.advance(500ms);
        xclipSet("sentinel", dir);
        EXPECT_EQ(pollUntilSent(), std::vector<std::string>{"sentinel"});
    }
}

TEST_F(Clipboard, WhatWasThereAtStartIsNotSent) {
    bridge->stop();
    xclipSet("before start", dir);
    std::this_thread::sleep_for(500ms);  // the owner change reaches the bridge's counter
    bridge->start([this](const std::string& t) {
        std::lock_guard<std::mutex> g(lock);
        sent.push_back(t);
    });
    for (int i = 0; i < 4; ++i) clock.advance(500ms);
    EXPECT_TRUE(sent.empty());
    xclipSet("after start", dir);
    EXPECT_EQ(pollUntilSent(), std::vector<std::string>{"after start"});
}

TEST_F(Clipboard, MarkedItemsAreNeverSent) {
    for (const char* marker : ClipboardBridge::markerTypes) {
        SCOPED_TRACE(marker);
        sent.clear();
        {
            MarkedOwner owner("secret password", marker);
            std::this_thread::sleep_for(100ms);
            for (int i = 0; i < 4; ++i) {
                clock.advance(500ms);
                std::this_thread::sleep_for(25ms);
            }
        }
        xclipSet("after marker", dir);
        auto got = pollUntilSent();
        EXPECT_EQ(got, std::vector<std::string>{"after marker"});
    }
    // The same owner without a marker is sent: the markers are what keeps it back.
    sent.clear();
    MarkedOwner plain("visible", "text/plain;charset=utf-8");
    EXPECT_EQ(pollUntilSent(), std::vector<std::string>{"visible"});
}

TEST_F(Clipboard, PastedTextLandsWithoutEchoAndLargeTextsMoveInSteps) {
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {{"short", "pasted from the phone"},
                 {"INCR out", std::string(200'000, 'x') + "end"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        bridge->write(c.text);
        bridge->queue().sync([] {});
        EXPECT_EQ(run("xclip -selection clipboard -o"), c.text);
        for (int i = 0; i < 4; ++i) clock.advance(500ms);
        EXPECT_TRUE(sent.empty()) << "the phone's own text came back";
    }
}

// Pastes that come while the bridge's queue is busy do not wait there side by side (each may be
// 16 MiB): the last one is put on the clipboard, once.
TEST_F(Clipboard, PastesWhileTheQueueIsBusyLeaveOnlyTheLastWaiting) {
    std::promise<void> busy;
    bridge->queue().async([done = busy.get_future().share()] { done.wait(); });
    auto before = pasteboard->changeCount();
    for (const char* text : {"first", "second", "third"}) bridge->write(text);
    busy.set_value();
    bridge->queue().sync([] {});
    EXPECT_EQ(run("xclip -selection clipboard -o"), "third");
    EXPECT_EQ(pasteboard->changeCount(), before + 1);
}

TEST_F(Clipboard, APastedTextOutlivesItsBridge) {
    auto sessionBridge = ClipboardBridge::create(nullptr, pasteboard);
    sessionBridge->write("still here after the session");
    auto queue = sessionBridge->queue().shared_from_this();
    sessionBridge.reset();  // the write holds the bridge until it ran
    queue->sync([] {});
    EXPECT_EQ(run("xclip -selection clipboard -o"), "still here after the session");
}

TEST_F(Clipboard, LargeTextsArriveWholeInSteps) {
    // Another pasteboard client hands out texts above 64 KiB in INCR steps.
    auto other = otherClient();
    ASSERT_TRUE(other);
    std::string text;
    for (int i = 0; text.size() < 250'000; ++i) text += std::to_string(i) + ",";
    other->setString(text);
    auto got = pollUntilSent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], text);
}

// Input and the clipboard share the application's one X connection: keys posted without a
// pause neither hold back the clipboard's events (owner changes, requests it must answer, INCR
// steps) nor lose any of their own.
TEST_F(Clipboard, SelectionChangesAreSeenWhileKeysArePostedOnTheSameConnection) {
    test::XTestWindow window(0, 0, 300, 200);
    ASSERT_TRUE(window.ok());
    auto made = createEventPoster(*x);
    ASSERT_TRUE(made) << made.error().description;
    auto poster = std::move(made).value();

    std::atomic<bool> typing{true};
    std::atomic<size_t> typed{0};
    std::thread keys([&] {
        while (typing) {
            if (!poster->typeText(u"abc") || !poster->flush()) return;
            typed += 3;
        }
    });
    const std::string large = std::string(100'000, 'y') + "end";  // out in INCR steps
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        {
            std::lock_guard<std::mutex> g(lock);
            sent.clear();
        }
        const std::string text = "desktop text " + std::to_string(i);
        xclipSet(text, dir);
        EXPECT_EQ(pollUntilSent(), std::vector<std::string>{text});
        const std::string pasted = i % 2 ? large : "pasted from the phone " + std::to_string(i);
        bridge->write(pasted);
        EXPECT_EQ(run("xclip -selection clipboard -o"), pasted);
    }
    EXPECT_GT(typed.load(), 0u) << "no key went out meanwhile";
    typing = false;
    keys.join();
    ASSERT_TRUE(window.waitFor([&] { return window.typedText().size() >= typed.load(); })) << window.typedText().size();
    std::string expected;
    while (expected.size() < typed.load()) expected += "abc";
    EXPECT_EQ(window.typedText(), expected);
}
