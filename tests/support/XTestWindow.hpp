#pragma once
// A real X window for input tests: it takes the keyboard focus and records the key presses
// (keysym and text as the X keymap of the moment translates them) and buttons that
// reach it. Keeps its keymap current across MappingNotify, like a toolkit does.
// Its events are read on a thread of its own, as a toolkit's main loop would, so a mapping
// change is seen when it happens and not when the test looks. Link xcb, xkbcommon, xkbcommon-x11.
#include <xcb/xcb.h>
#include "Platform/Events/x11/XcbXkb.hpp"
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Shell.hpp"
#include "Platform/X11/SharedXDisplay.hpp"

namespace lumetra::test {

class XTestWindow {
public:
    struct Key {
        bool press = false;
        xkb_keysym_t keysym = 0;
        std::string text;    // UTF-8 of the press, "" for keys without text
        uint16_t state = 0;  // core modifier mask at the event (Shift 1, Lock 2, Control 4, Mod1 8)
    };
    struct Button {
        bool press = false;
        uint8_t detail = 0;
        int16_t x = 0, y = 0;  // in the window
        uint32_t time = 0;
    };

    // Opens its own connection to $DISPLAY and maps a window at (x, y) of size w x h.
    XTestWindow(int16_t x, int16_t y, uint16_t w, uint16_t h) {
        conn_ = lumetra::connectX();
        if (xcb_connection_has_error(conn_)) return;
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                    XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                    XCB_EVENT_MASK_EXPOSURE};
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen_->root, x, y, w, h, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(conn_, window_);
        xkb_x11_setup_xkb_extension(conn_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr);
        context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        // An XKB client hears of keymap changes through XKB events, not MappingNotify.
        if (auto* xkb = xcb_get_extension_data(conn_, &xcb_xkb_id)) xkbEvent_ = xkb->first_event;
        uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
        uint16_t parts = 0xff;
        xcb_xkb_select_events(conn_, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, parts, parts, nullptr);
        reloadKeymap();
        // Wait for the map, then take the focus.
        waitFor([&] { return exposed_; }, std::chrono::seconds(5));
        xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        reader_ = std::thread([this] {
            while (!stop_) {
                bool any = false;
                while (auto* event = xcb_poll_for_event(conn_)) {
                    any = true;
                    std::lock_guard guard(lock_);
                    handle(event);
                    std::free(event);
                }
                if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~XTestWindow() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (state_) xkb_state_unref(state_);
        if (keymap_) xkb_keymap_unref(keymap_);
        if (context_) xkb_context_unref(context_);
        xcb_disconnect(conn_);
    }
    XTestWindow(const XTestWindow&) = delete;
    XTestWindow& operator=(const XTestWindow&) = delete;

    bool ok() const { return !xcb_connection_has_error(conn_) && keymap_ != nullptr && exposed_; }
    xcb_connection_t* connection() const { return conn_; }

    // Reads events until `done` holds or `timeout` passes; returns `done()`.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (!reader_.joinable()) {
                while (auto* event = xcb_poll_for_event(conn_)) {
                    handle(event);
                    std::free(event);
                }
            }
            if (done()) return true;  // done() reads through the locking accessors
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Reads what arrives within `quiet` (to see that nothing more comes).
    void settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(150)) {
        waitFor([] { return false; }, quiet);
    }

    // What has arrived so far (copies, safe while events come in).
    std::vector<Key> keys() const {
        std::lock_guard guard(lock_);
        return keys_;
    }
    std::vector<Button> buttons() const {
        std::lock_guard guard(lock_);
        return buttons_;
    }
    void clear() {
        std::lock_guard guard(lock_);
        keys_.clear();
        buttons_.clear();
    }
    std::string typedText() const {
        std::lock_guard guard(lock_);
        std::string out;
        for (auto& k : keys_) {
            if (k.press) out += k.text;
        }
        return out;
    }
    std::vector<Key> presses() const {
        std::lock_guard guard(lock_);
        std::vector<Key> out;
        for (auto& k : keys_) {
            if (k.press) out.push_back(k);
        }
        return out;
    }

    // Keycodes the server has down now.
    std::set<int> keysDown() {
        std::set<int> down;
        auto* reply = xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), nullptr);
        if (!reply) return down;
        for (int i = 0; i < 256; ++i) {
            if (reply->keys[i / 8] & (1 << (i % 8))) down.insert(i);
        }
        std::free(reply);
        return down;
    }
    // The pointer's button and modifier mask now.
    uint16_t pointerMask() {
        auto* reply = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, screen_->root), nullptr);
        uint16_t mask = reply ? reply->mask : 0;
        std::free(reply);
        return mask;
    }

private:
    void reloadKeymap() {
        int32_t device = xkb_x11_get_core_keyboard_device_id(conn_);
        if (state_) xkb_state_unref(state_);
        if (keymap_) xkb_keymap_unref(keymap_);
        keymap_ = xkb_x11_keymap_new_from_device(context_, conn_, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
        state_ = keymap_ ? xkb_state_new(keymap_) : nullptr;
    }

    void handle(xcb_generic_event_t* event) {
        if (xkbEvent_ && (event->response_type & 0x7f) == xkbEvent_) {
            reloadKeymap();
            return;
        }
        switch (event->response_type & 0x7f) {
            case XCB_EXPOSE: exposed_ = true; break;
            case XCB_MAPPING_NOTIFY: reloadKeymap(); break;
            case XCB_KEY_PRESS:
            case XCB_KEY_RELEASE: {
                auto* e = reinterpret_cast<xcb_key_press_event_t*>(event);
                Key key{(event->response_type & 0x7f) == XCB_KEY_PRESS, 0, {}, e->state};
                if (state_) {
                    xkb_state_update_mask(state_, e->state & 0xff, 0, 0, 0, 0, (e->state >> 13) & 3);
                    key.keysym = xkb_state_key_get_one_sym(state_, e->detail);
                    char buf[64] = {};
                    xkb_state_key_get_utf8(state_, e->detail, buf, sizeof buf);
                    key.text = buf;
                }
                keys_.push_back(key);
                break;
            }
            case XCB_BUTTON_PRESS:
            case XCB_BUTTON_RELEASE: {
                auto* e = reinterpret_cast<xcb_button_press_event_t*>(event);
                buttons_.push_back({(event->response_type & 0x7f) == XCB_BUTTON_PRESS, e->detail, e->event_x,
                                   e->event_y, e->time});
                break;
            }
            default: break;
        }
    }

    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t window_ = 0;
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    xkb_state* state_ = nullptr;
    bool exposed_ = false;
    uint8_t xkbEvent_ = 0;
    mutable std::mutex lock_;
    std::vector<Key> keys_;
    std::vector<Button> buttons_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// The pointer as xdotool reports it, or (-1, -1).
inline std::pair<int, int> xdotoolPointer() {
    std::istringstream lines(commandOutput("xdotool getmouselocation --shell 2>/dev/null"));
    int x = -1, y = -1;
    for (std::string line; std::getline(lines, line);) {
        std::sscanf(line.c_str(), "X=%d", &x);
        std::sscanf(line.c_str(), "Y=%d", &y);
    }
    return {x, y};
}

}  // namespace lumetra::test
