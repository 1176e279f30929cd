// The CLIPBOARD selection on the application's shared X connection. The connection's events reach
// us through its fan-out; one event thread of ours takes those meant for our window, answers
// other clients' requests (in INCR steps for large texts), collects our conversions (INCR too)
// and counts owner changes from XFixes. Callers post work to it and wait.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "LumetraCore/Bytes.hpp"
#include "Platform/Pasteboard/Pasteboard.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"
#include "Platform/X11/SharedXDisplay.hpp"

namespace lumetra {
namespace {

// Texts above this go out in INCR steps of this size (ICCCM 2.7.2); most toolkits use a step
// well below the maximum request size.
constexpr size_t kChunk = 64 * 1024;
constexpr auto kReadTimeout = std::chrono::seconds(5);
constexpr int kProperties = 8;
constexpr size_t kMaxTransfers = 16;  // one per conversion in turn, so a stale INCR step is never mistaken

template <class T>
struct Freed {
    T* p;
    explicit Freed(T* x) : p(x) {}
    ~Freed() { std::free(p); }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

struct Converted {
    xcb_atom_t type = 0;
    uint8_t format = 0;
    Bytes data;
};

class PasteboardX11 final : public Pasteboard {
public:
    PasteboardX11(std::shared_ptr<SharedXDisplay> display, xcb_window_t win, uint8_t xfixesEvent)
        : display_(std::move(display)),
          c_(display_->connection()),
          win_(win),
          xfixesEvent_(xfixesEvent),
          wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        // Before selecting any event, so that none is missed.
        subscription_ = display_->subscribe([this](const void* e) { take(*static_cast<const xcb_generic_event_t*>(e)); });
        clipboard_ = intern("CLIPBOARD");
        targets_ = intern("TARGETS");
        utf8_ = intern("UTF8_STRING");
        textPlain_ = intern("text/plain;charset=utf-8");
        text_ = intern("TEXT");
        incr_ = intern("INCR");
        for (int i = 0; i < kProperties; ++i) props_[i] = intern("LUMETRA_SELECTION_" + std::to_string(i));
        xcb_xfixes_select_selection_input(c_, win_, clipboard_,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        xcb_flush(c_);
        thread_ = std::thread([this] { loop(); });
    }

    ~PasteboardX11() override {
        subscription_.reset();  // waits for a handler in progress
        {
            LockGuard g(jobsLock_);
            stopping_ = true;
        }
        wake();
        thread_.join();
        xcb_destroy_window(c_, win_);  // gives the selection up if we still own it
        xcb_flush(c_);
        ::close(wakeFd_);
    }

    int64_t changeCount() override { return changes_.load(); }

    std::vector<std::string> types() override {
        auto r = convert(targets_, 1 << 20);
        std::vector<std::string> names;
        if (!r || r->format != 32) return names;
        std::vector<xcb_atom_t> atoms(r->data.size() / 4);
        std::memcpy(atoms.data(), r->data.data(), atoms.size() * 4);
        return run([&] {
            for (auto a : atoms) names.push_back(atomName(a));
            return names;
        });
    }

    std::optional<std::string> string(size_t maxBytes) override {
        auto t = types();
        auto has = [&](const char* n) { return std::find(t.begin(), t.end(), n) != t.end(); };
        xcb_atom_t target = XCB_ATOM_NONE;
        if (has("UTF8_STRING"))
            target = utf8_;
        else if (has("text/plain;charset=utf-8"))
            target = textPlain_;
        else if (has("STRING"))
            target = XCB_ATOM_STRING;
        if (target == XCB_ATOM_NONE) return std::nullopt;
        auto r = convert(target, maxBytes);
        if (!r || r->format != 8) return std::nullopt;
        std::string s(r->data.begin(), r->data.end());
        if (target != XCB_ATOM_STRING) return s;
        std::string utf8;  // STRING is Latin-1
        for (unsigned char ch : s) {
            if (ch < 0x80) {
                utf8 += static_cast<char>(ch);
            } else {
                utf8 += static_cast<char>(0xC0 | ch >> 6);
                utf8 += static_cast<char>(0x80 | (ch & 0x3F));
            }
        }
        return utf8;
    }

    int64_t setString(const std::string& text) override {
        return run([&] {
            owned_ = text;
            xcb_set_selection_owner(c_, win_, clipboard_, XCB_CURRENT_TIME);
            // Counted here; the XFixes event of our own change is not counted again.
            auto n = ++changes_;
            Freed<xcb_get_selection_owner_reply_t> o(
                xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr));
            if (!o || o->owner != win_) owned_.reset();
            return n;
        });
    }

private:
    template <class F>
    auto run(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        std::packaged_task<R()> task(std::move(fn));
        auto f = task.get_future();
        {
            LockGuard g(jobsLock_);
            jobs_.emplace_back([&task] { task(); });
        }
        wake();
        return f.get();
    }

    // On the connection's reader: keeps a copy of the events that concern us for our thread.
    void take(const xcb_generic_event_t& ev) {
        uint8_t type = ev.response_type & 0x7f;
        bool ours = false;
        if (type == xfixesEvent_) {
            ours = reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(ev).window == win_;
        } else if (type == XCB_SELECTION_NOTIFY) {
            ours = reinterpret_cast<const xcb_selection_notify_event_t&>(ev).requestor == win_;
        } else if (type == XCB_SELECTION_REQUEST) {
            ours = reinterpret_cast<const xcb_selection_request_event_t&>(ev).owner == win_;
        } else if (type == XCB_SELECTION_CLEAR) {
            ours = reinterpret_cast<const xcb_selection_clear_event_t&>(ev).owner == win_;
        } else if (type == XCB_PROPERTY_NOTIFY) {
            ours = true;  // our window's, or a requestor's of an INCR transfer
        }
        if (!ours) return;
        xcb_generic_event_t copy;  // these events are all of the fixed 32 bytes
        std::memcpy(&copy, &ev, sizeof copy);
        {
            LockGuard g(jobsLock_);
            arrived_.push_back(copy);
        }
        wake();
    }

    void wake() {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    }

    xcb_atom_t intern(const std::string& name) {
        Freed<xcb_intern_atom_reply_t> r(
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr));
        return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    std::string atomName(xcb_atom_t a) {
        auto it = names_.find(a);
        if (it != names_.end()) return it->second;
        Freed<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, a), nullptr));
        std::string n = r ? std::string(xcb_get_atom_name_name(r.p), xcb_get_atom_name_name_length(r.p)) : "";
        names_[a] = n;
        return n;
    }

    // One conversion at a time; a longer value than `limit` stops at limit + 1 bytes.
    std::optional<Converted> convert(xcb_atom_t target, size_t limit) {
        LockGuard g(convertLock_);
        auto f = run([&] {
            incoming_ = Incoming{};
            incoming_->target = target;
            incoming_->limit = limit;
            incoming_->property = props_[nextProp_++ % kProperties];
            auto fut = incoming_->done.get_future();
            xcb_convert_selection(c_, win_, clipboard_, target, incoming_->property, XCB_CURRENT_TIME);
            xcb_flush(c_);
            return fut;
        });
        if (f.wait_for(kReadTimeout) != std::future_status::ready) {
            run([&] { incoming_.reset(); });
            return std::nullopt;
        }
        return f.get();
    }

    Converted takeProperty(xcb_atom_t prop) {
        Converted out;
        Freed<xcb_get_property_reply_t> r(xcb_get_property_reply(
            c_, xcb_get_property(c_, 1, win_, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4), nullptr));
        if (!r) return out;
        out.type = r->type;
        out.format = r->format;
        auto* v = static_cast<const uint8_t*>(xcb_get_property_value(r.p));
        out.data.assign(v, v + xcb_get_property_value_length(r.p));
        return out;
    }

    void finish(std::optional<Converted> value) {
        if (!incoming_) return;
        incoming_->done.set_value(std::move(value));
        incoming_.reset();
    }

    void append(Converted chunk) {
        auto& in = *incoming_;
        if (in.data.type == 0) {
            in.data.type = chunk.type;
            in.data.format = chunk.format;
        }
        in.data.data.insert(in.data.data.end(), chunk.data.begin(), chunk.data.end());
        if (in.data.data.size() > in.limit) {
            in.data.data.resize(in.limit + 1);
            finish(std::move(in.data));
        }
    }

    void onSelectionNotify(const xcb_selection_notify_event_t& e) {
        if (!incoming_ || e.requestor != win_ || e.target != incoming_->target) return;
        if (e.property == XCB_ATOM_NONE) return finish(std::nullopt);
        auto v = takeProperty(e.property);  // deleting it starts an INCR transfer
        if (v.type == incr_) {
            incoming_->incr = true;
            return;
        }
        incoming_->data = Converted{v.type, v.format, {}};
        append(std::move(v));
        if (incoming_) finish(std::move(incoming_->data));
    }

    void onPropertyNotify(const xcb_property_notify_event_t& e) {
        if (e.window == win_) {
            if (!incoming_ || !incoming_->incr || e.atom != incoming_->property || e.state != XCB_PROPERTY_NEW_VALUE)
                return;
            auto v = takeProperty(e.atom);
            if (v.data.empty()) return finish(std::move(incoming_->data));
            append(std::move(v));
            return;
        }
        if (e.state != XCB_PROPERTY_DELETE) return;
        for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
            if (it->window != e.window || it->property != e.atom) continue;
            size_t n = std::min(kChunk, it->data.size() - it->offset);
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, it->window, it->property, it->type, 8,
                                static_cast<uint32_t>(n), it->data.data() + it->offset);
            it->offset += n;
            if (n == 0) outgoing_.erase(it);  // the empty step ends the transfer
            xcb_flush(c_);
            return;
        }
    }

    void onSelectionRequest(const xcb_selection_request_event_t& e) {
        xcb_selection_notify_event_t n{};
        n.response_type = XCB_SELECTION_NOTIFY;
        n.time = e.time;
        n.requestor = e.requestor;
        n.selection = e.selection;
        n.target = e.target;
        n.property = XCB_ATOM_NONE;
        xcb_atom_t prop = e.property != XCB_ATOM_NONE ? e.property : e.target;  // obsolete clients
        if (e.selection == clipboard_ && owned_) {
            if (e.target == targets_) {
                xcb_atom_t list[] = {targets_, utf8_, textPlain_, XCB_ATOM_STRING, text_};
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, e.requestor, prop, XCB_ATOM_ATOM, 32, 5, list);
                n.property = prop;
            } else if (e.target == utf8_ || e.target == textPlain_ || e.target == XCB_ATOM_STRING ||
                       e.target == text_) {
                xcb_atom_t type = e.target == text_ ? utf8_ : e.target;
                if (owned_->size() > kChunk) {
                    hearPropertyChanges(e.requestor);
                    uint32_t size = static_cast<uint32_t>(owned_->size());
                    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, e.requestor, prop, incr_, 32, 1, &size);
                    // A requestor that vanished mid-transfer never deletes its property: keep
                    // only the latest transfers, replacing one to the same place.
                    std::erase_if(outgoing_, [&](auto& o) { return o.window == e.requestor && o.property == prop; });
                    if (outgoing_.size() >= kMaxTransfers) outgoing_.erase(outgoing_.begin());
                    outgoing_.push_back({e.requestor, prop, type, *owned_, 0});
                } else {
                    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, e.requestor, prop, type, 8,
                                        static_cast<uint32_t>(owned_->size()), owned_->data());
                }
                n.property = prop;
            }
        }
        xcb_send_event(c_, 0, e.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
        xcb_flush(c_);
    }

    // An event mask is per connection and window: another part on the shared connection may
    // listen on the same window, so ours is added to the mask it chose.
    void hearPropertyChanges(xcb_window_t window) {
        Freed<xcb_get_window_attributes_reply_t> a(
            xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr));
        uint32_t mask = (a ? a->your_event_mask : 0) | XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &mask);
    }

    void handle(xcb_generic_event_t* ev) {
        uint8_t type = ev->response_type & 0x7f;
        if (type == xfixesEvent_) {
            auto* e = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(ev);
            if (e->selection == clipboard_ && e->owner != win_) ++changes_;
            return;
        }
        switch (type) {
            case XCB_SELECTION_NOTIFY: onSelectionNotify(*reinterpret_cast<xcb_selection_notify_event_t*>(ev)); break;
            case XCB_PROPERTY_NOTIFY: onPropertyNotify(*reinterpret_cast<xcb_property_notify_event_t*>(ev)); break;
            case XCB_SELECTION_REQUEST: onSelectionRequest(*reinterpret_cast<xcb_selection_request_event_t*>(ev)); break;
            case XCB_SELECTION_CLEAR:
                if (reinterpret_cast<xcb_selection_clear_event_t*>(ev)->selection == clipboard_) owned_.reset();
                break;
            default: break;
        }
    }

    void loop() {
        pollfd wakeUp{wakeFd_, POLLIN, 0};
        while (true) {
            std::deque<xcb_generic_event_t> events;
            std::deque<std::function<void()>> jobs;
            {
                LockGuard g(jobsLock_);
                if (stopping_) break;
                events.swap(arrived_);
                jobs.swap(jobs_);
            }
            for (auto& ev : events) handle(&ev);
            for (auto& job : jobs) job();
            if (!events.empty() || !jobs.empty()) continue;
            if (xcb_connection_has_error(c_)) finish(std::nullopt);  // no answer will come
            ::poll(&wakeUp, 1, 1000);
            uint64_t drained;
            [[maybe_unused]] auto n = ::read(wakeFd_, &drained, sizeof drained);
        }
    }

    struct Incoming {
        xcb_atom_t target = 0, property = 0;
        size_t limit = 0;
        bool incr = false;
        Converted data;
        std::promise<std::optional<Converted>> done;
    };
    struct Outgoing {
        xcb_window_t window;
        xcb_atom_t property, type;
        std::string data;
        size_t offset;
    };

    std::shared_ptr<SharedXDisplay> display_;
    xcb_connection_t* c_;
    xcb_window_t win_;
    uint8_t xfixesEvent_;
    int wakeFd_;
    xcb_atom_t clipboard_ = 0, targets_ = 0, utf8_ = 0, textPlain_ = 0, text_ = 0, incr_ = 0;
    xcb_atom_t props_[kProperties] = {};
    std::atomic<int64_t> changes_{0};
    Mutex convertLock_;
    Mutex jobsLock_;
    std::deque<std::function<void()>> jobs_ LUMETRA_GUARDED_BY(jobsLock_);
    std::deque<xcb_generic_event_t> arrived_ LUMETRA_GUARDED_BY(jobsLock_);
    bool stopping_ LUMETRA_GUARDED_BY(jobsLock_) = false;
    std::thread thread_;
    SharedXDisplay::Subscription subscription_;
    // Event thread only.
    std::optional<std::string> owned_;
    std::optional<Incoming> incoming_;
    std::vector<Outgoing> outgoing_;
    std::map<xcb_atom_t, std::string> names_;
    unsigned nextProp_ = 0;
};

}  // namespace

Result<std::unique_ptr<Pasteboard>, PasteboardError> Pasteboard::open(SharedXDisplay& display) {
    xcb_connection_t* c = display.connection();
    if (xcb_connection_has_error(c)) return fail(PasteboardError::cannotOpen);
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    Freed<xcb_xfixes_query_version_reply_t> v(
        ext && ext->present ? xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr) : nullptr);
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < display.screenNumber() && it.rem; ++i) xcb_screen_next(&it);
    if (!v || !it.rem) return fail(PasteboardError::cannotOpen);
    // An unmapped window of our own: the selection's owner and the requestor of conversions.
    xcb_window_t win = xcb_generate_id(c);
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, it.data->root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    return std::unique_ptr<Pasteboard>(new PasteboardX11(
        display.shared_from_this(), win, static_cast<uint8_t>(ext->first_event + XCB_XFIXES_SELECTION_NOTIFY)));
}

}  // namespace lumetra
