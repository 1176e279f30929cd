#pragma once
// A whole session on one machine: the real listener on 127.0.0.1 hands each connection to a real
// HostSession on the real environment, and the test phone talks to it over the real wire. A
// mode of the test server's output sizes the main display. Link lumetra_host,
// lumetra_phone_client and xcb.
#include <pthread.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LumetraHost/App/HostApp.hpp"
#include "LumetraHost/Common/HostConfig.hpp"
#include "LumetraHost/Session/HostSession.hpp"
#include "LumetraHost/Session/SessionEnvironment.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/X11/SharedXDisplay.hpp"
#include "Platform/Net/Listener.hpp"
#include "support/Shell.hpp"
#include "support/ScreenMode.hpp"
#include "tools/lumetra-phone/PhoneClient.hpp"

namespace lumetra::test {

// Busy content: a window over (0, 0, width, height) with colour bands that scroll and squares
// that move, redrawn `fps` times a second on a thread of its own, so every captured frame differs
// everywhere.
class BusyPattern {
public:
    BusyPattern(int width, int height, int fps) : width_(width), height_(height), fps_(fps) {
        thread_ = std::thread([this] { paint(); });
    }
    ~BusyPattern() {
        stop_ = true;
        thread_.join();
    }
    // The drawing thread (its CPU time is not the host's).
    pthread_t thread() { return thread_.native_handle(); }

private:
    void paint() {
        xcb_connection_t* c = lumetra::connectX();
        if (xcb_connection_has_error(c)) return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        xcb_window_t window = xcb_generate_id(c);
        const std::uint32_t values[] = {0, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, std::uint16_t(width_),
                          std::uint16_t(height_), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, window);
        xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, window, 0, nullptr);
        auto next = std::chrono::steady_clock::now();
        for (int frame = 0; !stop_; ++frame) {
            constexpr int bands = 24;
            int bandWidth = width_ / bands + 1;
            for (int b = 0; b < bands + 1; ++b) {
                std::uint32_t rgb = std::uint32_t(((b * 37 + frame * 3) & 0xff) << 16 | ((b * 91 + frame * 5) & 0xff) << 8 |
                                                  ((b * 53 + frame * 7) & 0xff));
                xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb);
                xcb_rectangle_t r{std::int16_t((b * bandWidth + frame * 8) % (width_ + bandWidth) - bandWidth), 0,
                                  std::uint16_t(bandWidth), std::uint16_t(height_)};
                xcb_poly_fill_rectangle(c, window, gc, 1, &r);
            }
            for (int s = 0; s < 40; ++s) {
                std::uint32_t rgb = std::uint32_t(0xffffff - s * 0x050301);
                xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb);
                double t = frame / double(fps_) + s;
                xcb_rectangle_t r{std::int16_t((0.5 + 0.45 * std::sin(t * 1.3 + s)) * (width_ - 80)),
                                  std::int16_t((0.5 + 0.45 * std::cos(t * 0.9 + s * 2)) * (height_ - 80)), 80, 80};
                xcb_poly_fill_rectangle(c, window, gc, 1, &r);
            }
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            next += std::chrono::microseconds(1000000 / fps_);
            std::this_thread::sleep_until(next);
        }
        xcb_disconnect(c);
    }

    int width_, height_, fps_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The host's side: a listener whose every connection becomes a session on the real environment
// of an application of its own.
class LoopbackHost {
public:
    explicit LoopbackHost(ssl_ctx_st* tls = nullptr, HostConfig config = {})
        : config_(std::move(config)), app_(HostApp::create({config_, &Clock::system(), nullptr, LiveActivityService::Dependencies{}})) {
        auto listener = Listener::create("127.0.0.1", 0, tls, queue_);
        if (!listener) return;
        listener_ = std::move(listener).value();
        listener_->setStateHandler([this](Listener::State state, const std::optional<Connection::Error>&) {
            std::lock_guard guard(lock_);
            ready_ = state == Listener::State::ready;
            failed_ = state == Listener::State::failed;
            changed_.notify_all();
        });
        listener_->setNewConnectionHandler([this](std::unique_ptr<Connection> connection) {
            auto address = connection->remoteAddress();
            auto session = HostSession::create(std::move(connection), "test phone", address, config_, std::nullopt,
                                               app_->sessionEnvironment());
            session->onClose = [this](HostSession&, const std::optional<std::string>& reason) {
                std::lock_guard guard(lock_);
                closeReasons_.push_back(reason);
                changed_.notify_all();
            };
            session->onStats = [this](const std::string& line) {
                std::lock_guard guard(lock_);
                stats_.push_back(line);
            };
            {
                std::lock_guard guard(lock_);
                sessions_.push_back(session);
            }
            session->start();
        });
        listener_->start();
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, std::chrono::seconds(5), [&] { return ready_ || failed_; });
    }
    ~LoopbackHost() {
        if (listener_) queue_->sync([&] { listener_->cancel(); });
        std::vector<std::shared_ptr<HostSession>> sessions;
        {
            std::lock_guard guard(lock_);
            sessions.swap(sessions_);
        }
        // Closing hops to each session's queue; wait for it before the sessions go.
        for (auto& s : sessions) {
            s->endFromMac(nullptr);
            s->queue().sync([] {});
        }
    }
    LoopbackHost(const LoopbackHost&) = delete;
    LoopbackHost& operator=(const LoopbackHost&) = delete;

    bool ok() {
        std::lock_guard guard(lock_);
        return ready_;
    }
    std::uint16_t port() const { return listener_ ? listener_->port() : 0; }

    // The close reason of the first session to close, once it has closed.
    std::optional<std::optional<std::string>> waitForClose(std::chrono::milliseconds timeout) {
        std::unique_lock guard(lock_);
        if (!changed_.wait_for(guard, timeout, [&] { return !closeReasons_.empty(); })) return std::nullopt;
        return closeReasons_.front();
    }
    std::shared_ptr<HostSession> session() {
        std::lock_guard guard(lock_);
        return sessions_.empty() ? nullptr : sessions_.back();
    }
    std::vector<std::string> stats() {
        std::lock_guard guard(lock_);
        return stats_;
    }

private:
    HostConfig config_;
    std::unique_ptr<HostApp> app_;  // goes last, after the sessions
    std::shared_ptr<SerialQueue> queue_ = SerialQueue::create("test.listener");
    std::unique_ptr<Listener> listener_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool ready_ = false, failed_ = false;
    std::vector<std::shared_ptr<HostSession>> sessions_;
    std::vector<std::optional<std::string>> closeReasons_;
    std::vector<std::string> stats_;
};

// The phone's side, driven from the test's thread: every message received is kept in order.
class LoopbackPhone {
public:
    static std::optional<LoopbackPhone> connect(std::uint16_t port, const std::optional<LumetraTLS::Key>& key = {}) {
        auto client = phone::PhoneClient::connect("127.0.0.1", port, key, std::chrono::seconds(5));
        if (!client) return std::nullopt;
        return LoopbackPhone(std::move(client).value());
    }

    // Mirrors the main display.
    static msg::Hello hello(Viewport viewport, ClientCapabilities caps = {}) {
        msg::Hello h;
        h.version = lumetraProtocolVersion;
        h.clientName = "lumetra-phone";
        h.viewport = viewport;
        h.display.mode = DisplayMode::mirrorMain;
        h.capabilities = caps;
        return h;
    }

    bool send(const Message& m) { return bool(client_->send(m)); }

    // Polls until `done` holds, the connection ends or `timeout` passes; returns `done()`.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (closed_ || std::chrono::steady_clock::now() > until) return false;
            pollOnce(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Reads for `duration`, keeping what arrives.
    void drain(std::chrono::milliseconds duration) {
        waitFor([] { return false; }, duration);
    }
    void pollOnce(std::chrono::milliseconds timeout) {
        auto messages = client_->poll(timeout);
        if (!messages) {
            closed_ = true;
            closeText_ = messages.error();
            return;
        }
        for (auto& m : *messages) {
            if (onMessage) onMessage(m);
            if (keepReceived) received.push_back(std::move(m));
        }
    }

    template <class T>
    std::vector<const T*> all() const {
        std::vector<const T*> out;
        for (auto& m : received)
            if (auto* p = std::get_if<T>(&m)) out.push_back(p);
        return out;
    }
    template <class T>
    const T* first() const {
        for (auto& m : received)
            if (auto* p = std::get_if<T>(&m)) return p;
        return nullptr;
    }
    template <class T>
    const T* last() const {
        for (auto it = received.rbegin(); it != received.rend(); ++it)
            if (auto* p = std::get_if<T>(&*it)) return p;
        return nullptr;
    }
    template <class T>
    bool waitForMessage(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return waitFor([&] { return first<T>() != nullptr; }, timeout);
    }

    bool closed() const { return closed_; }
    const std::string& closeText() const { return closeText_; }

    std::vector<Message> received;
    // Sees each message as it arrives (the benchmark stamps frames here).
    std::function<void(const Message&)> onMessage;
    // False: messages are only handed to onMessage (a long run would keep all its video).
    bool keepReceived = true;

private:
    explicit LoopbackPhone(std::unique_ptr<phone::PhoneClient> client) : client_(std::move(client)) {}
    std::unique_ptr<phone::PhoneClient> client_;
    bool closed_ = false;
    std::string closeText_;
};

}  // namespace lumetra::test
