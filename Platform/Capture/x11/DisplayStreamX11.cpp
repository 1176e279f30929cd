// Capture of one screen rectangle over xcb: MIT-SHM reads of that rectangle only, DAMAGE events
// to know when it changed (a still screen costs nothing), XFixes for the pointer image.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "LumetraCore/FramePacer.hpp"
#include "Platform/Capture/DisplayStream.hpp"
#include "Platform/Capture/FrameConverter.hpp"
#include "Platform/Capture/x11/XcbHandles.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"
#include "Platform/X11/SharedXDisplay.hpp"

namespace lumetra {

namespace {

using Clock = std::chrono::steady_clock;

CaptureError error(CaptureError::Code code, std::string message) { return CaptureError{code, std::move(message)}; }

std::int64_t microsNow() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool intersects(int ax, int ay, int aw, int ah, int bx, int by, int bw, int bh) {
    return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

// Four threads convert a 1080p frame in about 0.7 ms; more only add hand-over costs.
int conversionThreads() { return std::clamp(int(std::thread::hardware_concurrency()) / 2, 1, 4); }

// A shared memory segment the X server writes the rectangle into.
class ShmSegment {
public:
    ShmSegment(xcb_connection_t* c, size_t bytes) : c_(c), bytes_(bytes) {
        int fd = memfd_create("lumetra-capture", MFD_CLOEXEC);
        if (fd < 0) return;
        if (ftruncate(fd, off_t(bytes)) != 0) {
            close(fd);
            return;
        }
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            close(fd);
            return;
        }
        data_ = static_cast<std::uint8_t*>(p);
        seg_ = xcb_generate_id(c);
        // xcb sends the descriptor and closes it.
        xcb::Reply<xcb_generic_error_t> e(xcb_request_check(c, xcb_shm_attach_fd_checked(c, seg_, fd, 0)));
        if (e) {
            munmap(data_, bytes_);
            data_ = nullptr;
        }
    }
    ~ShmSegment() {
        if (!data_) return;
        xcb_shm_detach(c_, seg_);
        xcb_flush(c_);
        munmap(data_, bytes_);
    }
    ShmSegment(const ShmSegment&) = delete;
    ShmSegment& operator=(const ShmSegment&) = delete;

    bool ok() const { return data_ != nullptr; }
    std::uint8_t* data() const { return data_; }
    xcb_shm_seg_t id() const { return seg_; }

private:
    xcb_connection_t* c_;
    size_t bytes_;
    std::uint8_t* data_ = nullptr;
    xcb_shm_seg_t seg_ = 0;
};

class DisplayStreamX11 final : public DisplayStream {
public:
    DisplayStreamX11(std::shared_ptr<SharedXDisplay> display, xcb_screen_t* screen, std::shared_ptr<SerialQueue> queue,
                     Handlers handlers)
        : display_(std::move(display)), screen_(screen), queue_(std::move(queue)), handlers_(std::move(handlers)) {}

    ~DisplayStreamX11() override {
        stopCapture();
        events_.reset();
        // The connection outlives the stream: what the stream made on it goes with the stream.
        // (Its cursor and RandR selections stay: another stream may hold them too.)
        if (damage_) xcb_damage_destroy(c_, damage_);
        xcb_flush(c_);
        if (wakeFd_ >= 0) close(wakeFd_);
    }

    Status<CaptureError> setUp(const StreamConfiguration& configuration) {
        xcb_connection_t* c = c_;
        auto need = [&](const xcb_extension_t* ext, const char* name) -> Status<CaptureError> {
            const auto* data = xcb_get_extension_data(c, const_cast<xcb_extension_t*>(ext));
            if (!data || !data->present) return fail(error(CaptureError::Code::unsupported, std::string("no ") + name));
            return {};
        };
        for (auto s : {need(&xcb_shm_id, "MIT-SHM"), need(&xcb_damage_id, "DAMAGE"), need(&xcb_xfixes_id, "XFIXES")}) {
            if (!s) return s;
        }
        xcb::Reply<xcb_shm_query_version_reply_t> shm(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        if (!shm || (shm->major_version == 1 && shm->minor_version < 2)) {
            return fail(error(CaptureError::Code::unsupported, "MIT-SHM 1.2 needed"));
        }
        free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
        if (screen_->root_depth != 24 && screen_->root_depth != 32) {
            return fail(error(CaptureError::Code::unsupported, "unsupported screen depth"));
        }
        damageEvent_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
        fixesEvent_ = xcb_get_extension_data(c, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY;
        const auto* randr = xcb_get_extension_data(c, &xcb_randr_id);
        if (randr && randr->present) randrEvent_ = randr->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY;
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0) return fail(error(CaptureError::Code::grab, "eventfd failed"));
        damage_ = xcb_generate_id(c);
        // The connection's reader hands us its events; we keep ours for the capture thread.
        events_ = display_->subscribe([this](const void* e) { take(*static_cast<const xcb_generic_event_t*>(e)); });
        if (randrEvent_) xcb_randr_select_input(c, screen_->root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
        // Raw rectangles: one event per drawing operation, nothing accumulates in the server.
        xcb_damage_create(c, damage_, screen_->root, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
        xcb_xfixes_select_cursor_input(c, screen_->root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        // The connection's setup has the screen's size when it was opened; it may have grown.
        xcb::Reply<xcb_get_geometry_reply_t> root(xcb_get_geometry_reply(c, xcb_get_geometry(c, screen_->root), nullptr));
        rootWidth_ = root ? root->width : screen_->width_in_pixels;
        rootHeight_ = root ? root->height : screen_->height_in_pixels;
        // A new damage object reports the whole window once; that is no change of the screen.
        display_->sync();
        {
            LockGuard guard(lock_);
            arrived_.clear();
        }
        if (auto status = apply(configuration); !status) return status;
        pollPointer();  // where the pointer starts is no change either
        dirty_ = false;
        return {};
    }

    Status<CaptureError> startCapture() override {
        LockGuard guard(lock_);
        if (stopped_) return fail(error(CaptureError::Code::stopped, "the stream was stopped"));
        if (!worker_.joinable()) worker_ = std::thread([this] { run(); });  // joined by stopCapture()
        return {};
    }

    void stopCapture() override {
        {
            LockGuard guard(lock_);
            stopped_ = true;
        }
        wake();
        if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
    }

    void updateConfiguration(const StreamConfiguration& configuration,
                             std::function<void(Status<CaptureError>)> done) override {
        {
            LockGuard guard(lock_);
            if (!stopped_ && worker_.joinable()) {
                // A configuration still waiting is replaced, not applied first: its caller is
                // answered with the outcome of the newer one, which takes its turn at the back.
                std::vector<std::function<void(Status<CaptureError>)>> waiting;
                for (auto it = commands_.begin(); it != commands_.end(); ++it) {
                    if (!it->configuration) continue;
                    waiting = std::move(it->answers);
                    commands_.erase(it);
                    break;
                }
                waiting.push_back(std::move(done));
                commands_.push_back(Command{nullptr, configuration, std::move(waiting)});
                wake();
                return;
            }
        }
        queue_->async([done = std::move(done)] { done(stoppedError()); });
    }

    void captureStill(const StreamConfiguration& configuration,
                      std::function<void(Result<PixelBuffer, CaptureError>)> done) override {
        post([this, configuration, done = std::move(done)](bool alive) {
            Status<CaptureError> status = alive ? apply(configuration) : stoppedError();
            Result<PixelBuffer, CaptureError> result =
                status ? grab() : Result<PixelBuffer, CaptureError>(fail(status.error()));
            queue_->async([done, result] { done(result); });
        });
    }

private:
    // Work for the capture thread: `run`, or else applying `configuration` and telling each of
    // `answers` the outcome. alive = false: the stream stopped first.
    struct Command {
        std::function<void(bool alive)> run;
        std::optional<StreamConfiguration> configuration;
        std::vector<std::function<void(Status<CaptureError>)>> answers;

        void operator()(DisplayStreamX11& stream, bool alive) {
            if (run) {
                run(alive);
                return;
            }
            Status<CaptureError> status = alive ? stream.apply(*configuration) : stoppedError();
            stream.queue_->async([answers = std::move(answers), status] {
                for (const auto& answer : answers) answer(status);
            });
        }
    };

    static Status<CaptureError> stoppedError() { return fail(error(CaptureError::Code::stopped, "the stream was stopped")); }

    // Runs `command` on the capture thread; a stopped or never started stream runs it at once
    // with alive = false.
    void post(std::function<void(bool alive)> command) {
        {
            LockGuard guard(lock_);
            if (!stopped_ && worker_.joinable()) {
                commands_.push_back(Command{std::move(command), std::nullopt, {}});
                wake();
                return;
            }
        }
        command(false);
    }

    // On the connection's reader: copies of the events this stream reads (all of the fixed 32
    // bytes), for the capture thread.
    void take(const xcb_generic_event_t& event) {
        const std::uint8_t type = event.response_type & 0x7f;
        if (type == damageEvent_) {
            if (reinterpret_cast<const xcb_damage_notify_event_t&>(event).damage != damage_) return;  // another stream's
        } else if (type != fixesEvent_ && !(randrEvent_ && type == randrEvent_)) {
            return;
        }
        {
            LockGuard guard(lock_);
            arrived_.push_back(event);
        }
        wake();
    }

    void wake() {
        const std::uint64_t one = 1;
        if (wakeFd_ < 0) return;
        [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
    }

    // Capture thread (or setUp before it starts).
    Status<CaptureError> apply(const StreamConfiguration& next) {
        if (next.sourceWidth == 0 || next.sourceHeight == 0 || next.width < 2 || next.height < 2) {
            return fail(error(CaptureError::Code::conversion, "empty capture"));
        }
        const size_t bytes = size_t(next.sourceWidth) * next.sourceHeight * 4;
        if (!shm_ || next.sourceWidth != config_.sourceWidth || next.sourceHeight != config_.sourceHeight) {
            shm_.reset();
            shm_ = std::make_unique<ShmSegment>(c_, bytes);
            if (!shm_->ok()) {
                shm_.reset();
                return fail(error(CaptureError::Code::grab, "cannot attach shared memory"));
            }
        }
        if (!converter_ || converter_->sourceWidth() != int(next.sourceWidth) ||
            converter_->sourceHeight() != int(next.sourceHeight) || converter_->width() != int(next.width) ||
            converter_->height() != int(next.height)) {
            auto made = FrameConverter::create(int(next.sourceWidth), int(next.sourceHeight), int(next.width),
                                               int(next.height), conversionThreads());
            if (!made) return fail(made.error());
            converter_ = std::move(made.value());
        }
        config_ = next;
        return {};
    }

    void run() {
        loop();
        // Stopped or lost: commands that came too late still get their answer.
        std::deque<Command> late;
        {
            LockGuard guard(lock_);
            stopped_ = true;
            late.swap(commands_);
        }
        for (auto& command : late) command(*this, false);
    }

    void loop() {
        FramePacer pacer(config_.maxFrameRate);
        auto nextPointerPoll = Clock::now();
        for (;;) {
            std::deque<Command> commands;
            {
                LockGuard guard(lock_);
                if (stopped_) break;
                commands.swap(commands_);
            }
            bool stopping = false;
            for (auto& command : commands) {
                if (!stopping) {
                    LockGuard guard(lock_);
                    stopping = stopped_;
                }
                // Once stopped, what is left is only answered.
                command(*this, !stopping);
            }
            if (stopping) break;
            if (!readEvents()) return;

            const auto interval = std::chrono::microseconds(1'000'000 / std::max(1, config_.maxFrameRate));
            pacer.setRate(config_.maxFrameRate);
            auto now = Clock::now();
            if (config_.showsCursor && now >= nextPointerPoll) {
                pollPointer();
                nextPointerPoll = now + interval;
            }
            bool full = converter_->framesOut() >= std::max(1, config_.queueDepth);
            if (dirty_ && !full && pacer.take(now)) {
                dirty_ = false;
                // The frame's time is when its pixels were read, before the conversion.
                const std::int64_t pts = microsNow();
                auto frame = grab();
                if (frame) {
                    auto deliver = handlers_.onFrame;
                    queue_->async([deliver, buffer = std::move(frame.value()), pts] {
                        if (deliver) deliver(buffer, pts);
                    });
                } else if (xcb_connection_has_error(c_)) {
                    lost();
                    return;
                }
                continue;  // events may have arrived while reading the reply
            }

            int timeout = -1;
            if (dirty_) {
                timeout = full ? 2 : int(std::chrono::ceil<std::chrono::milliseconds>(pacer.nextAllowed(now) - now).count());
            }
            if (config_.showsCursor) {
                const int poll = int(std::chrono::ceil<std::chrono::milliseconds>(nextPointerPoll - now).count());
                timeout = timeout < 0 ? poll : std::min(timeout, poll);
            }
            // A lost connection wakes nobody: look again within a second.
            if (timeout < 0 || timeout > 1000) timeout = 1000;
            pollfd fds[1] = {{wakeFd_, POLLIN, 0}};
            ::poll(fds, 1, timeout);
            if (fds[0].revents & POLLIN) {
                std::uint64_t count;
                [[maybe_unused]] auto n = read(wakeFd_, &count, sizeof count);
            }
        }
    }

    void lost() {
        auto onStop = handlers_.onStop;
        queue_->async([onStop] {
            if (onStop) onStop(error(CaptureError::Code::connection, "the X server connection was lost"));
        });
    }

    // Takes every event that arrived; false when the connection died (the loss was reported).
    bool readEvents() {
        std::vector<xcb_generic_event_t> events;
        {
            LockGuard guard(lock_);
            events.swap(arrived_);
        }
        for (const auto& copy : events) {
            const xcb_generic_event_t* event = &copy;
            const std::uint8_t type = event->response_type & 0x7f;
            if (type == damageEvent_) {
                const auto* d = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
                if (intersects(d->area.x, d->area.y, d->area.width, d->area.height, config_.sourceX, config_.sourceY,
                               int(config_.sourceWidth), int(config_.sourceHeight))) {
                    dirty_ = true;
                }
            } else if (type == fixesEvent_) {
                if (config_.showsCursor && pointerInside_) dirty_ = true;
            } else if (randrEvent_ && type == randrEvent_) {
                const auto* r = reinterpret_cast<const xcb_randr_screen_change_notify_event_t*>(event);
                rootWidth_ = r->width;
                rootHeight_ = r->height;
            }
        }
        if (xcb_connection_has_error(c_)) {
            lost();
            return false;
        }
        return true;
    }

    // A moved pointer changes the picture only where it is drawn in.
    void pollPointer() {
        xcb::Reply<xcb_query_pointer_reply_t> p(
            xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr));
        if (!p) return;
        const int x = p->root_x, y = p->root_y;
        if (x == pointerX_ && y == pointerY_) return;
        constexpr int reach = 64;  // larger than any pointer image
        const bool inside = intersects(x - reach, y - reach, 2 * reach, 2 * reach, config_.sourceX, config_.sourceY,
                                       int(config_.sourceWidth), int(config_.sourceHeight));
        if (inside || pointerInside_) dirty_ = true;
        pointerInside_ = inside;
        pointerX_ = x;
        pointerY_ = y;
    }

    Result<PixelBuffer, CaptureError> grab() {
        const auto start = Clock::now();
        xcb_connection_t* c = c_;
        // Clip to the screen: a display rectangle can outlive a shrink of the screen.
        const int x0 = std::max(config_.sourceX, 0), y0 = std::max(config_.sourceY, 0);
        const int x1 = std::min(config_.sourceX + int(config_.sourceWidth), int(rootWidth_));
        const int y1 = std::min(config_.sourceY + int(config_.sourceHeight), int(rootHeight_));
        if (x1 <= x0 || y1 <= y0) return fail(error(CaptureError::Code::grab, "the display is outside the screen"));
        const bool clipped = x0 != config_.sourceX || y0 != config_.sourceY ||
                             x1 - x0 != int(config_.sourceWidth) || y1 - y0 != int(config_.sourceHeight);
        const int stride = int(config_.sourceWidth) * 4;
        // Clipped, the server writes a packed image of the clipped size; repack() places it.
        auto imageCookie = xcb_shm_get_image(c, screen_->root, std::int16_t(x0), std::int16_t(y0),
                                             std::uint16_t(x1 - x0), std::uint16_t(y1 - y0), ~0u,
                                             XCB_IMAGE_FORMAT_Z_PIXMAP, shm_->id(), 0);
        xcb_xfixes_get_cursor_image_cookie_t cursorCookie{};
        if (config_.showsCursor) cursorCookie = xcb_xfixes_get_cursor_image(c);
        xcb_generic_error_t* e = nullptr;
        xcb::Reply<xcb_shm_get_image_reply_t> image(xcb_shm_get_image_reply(c, imageCookie, &e));
        xcb::Reply<xcb_generic_error_t> imageError(e);
        xcb::Reply<xcb_xfixes_get_cursor_image_reply_t> cursor;
        if (config_.showsCursor) cursor.reset(xcb_xfixes_get_cursor_image_reply(c, cursorCookie, nullptr));
        if (!image) return fail(error(CaptureError::Code::grab, "the screen could not be read"));
        if (clipped) repack(x1 - x0, y1 - y0, x0 - config_.sourceX, y0 - config_.sourceY, stride);
        if (cursor) {
            CursorOverlay ci;
            ci.x = cursor->x - cursor->xhot - config_.sourceX;
            ci.y = cursor->y - cursor->yhot - config_.sourceY;
            ci.width = cursor->width;
            ci.height = cursor->height;
            ci.argb = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
            drawCursor(shm_->data(), stride, int(config_.sourceWidth), int(config_.sourceHeight), ci);
        }
        const double grabMillis = millisSince(start);
        const auto convertStart = Clock::now();
        auto frame = converter_->convert(shm_->data(), stride);
        if (!frame) return frame;
        frame->timing.grabMillis = grabMillis;
        frame->timing.convertMillis = millisSince(convertStart);
        return frame;
    }

    // Moves a packed w x h image at the start of the segment to offset (dx, dy) of the full
    // display image and clears the rest. Each row moves to a later address than it came from,
    // so moving the bottom row first never overwrites a row not yet moved.
    void repack(int w, int h, int dx, int dy, int stride) {
        std::uint8_t* base = shm_->data();
        const size_t packed = size_t(w) * 4;
        for (int row = h - 1; row >= 0; --row) {
            std::memmove(base + size_t(row + dy) * size_t(stride) + size_t(dx) * 4, base + size_t(row) * packed, packed);
        }
        for (int row = 0; row < int(config_.sourceHeight); ++row) {
            std::uint8_t* line = base + size_t(row) * size_t(stride);
            if (row < dy || row >= dy + h) {
                std::memset(line, 0, size_t(stride));
            } else {
                std::memset(line, 0, size_t(dx) * 4);
                std::memset(line + size_t(dx + w) * 4, 0, size_t(stride) - size_t(dx + w) * 4);
            }
        }
    }

    const std::shared_ptr<SharedXDisplay> display_;  // the application's connection
    xcb_connection_t* const c_ = display_->connection();
    SharedXDisplay::Subscription events_;
    xcb_screen_t* screen_;
    std::shared_ptr<SerialQueue> queue_;
    Handlers handlers_;

    // Capture thread only after startCapture().
    StreamConfiguration config_;
    std::unique_ptr<ShmSegment> shm_;
    std::unique_ptr<FrameConverter> converter_;
    xcb_damage_damage_t damage_ = 0;
    std::uint8_t damageEvent_ = 0, fixesEvent_ = 0, randrEvent_ = 0;
    std::uint16_t rootWidth_ = 0, rootHeight_ = 0;
    bool dirty_ = false;
    bool pointerInside_ = false;
    int pointerX_ = -1, pointerY_ = -1;

    int wakeFd_ = -1;
    Mutex lock_;
    std::deque<Command> commands_ LUMETRA_GUARDED_BY(lock_);
    std::vector<xcb_generic_event_t> arrived_ LUMETRA_GUARDED_BY(lock_);
    bool stopped_ LUMETRA_GUARDED_BY(lock_) = false;
    std::thread worker_;
};

}  // namespace

Result<std::unique_ptr<DisplayStream>, CaptureError> DisplayStream::create(SharedXDisplay& display,
                                                                           const StreamConfiguration& configuration,
                                                                           std::shared_ptr<SerialQueue> handlerQueue,
                                                                           Handlers handlers) {
    // The shared connection: a frame's MIT-SHM image request holds input back no longer than it
    // holds the server itself, whichever connection asks (see bench/x11).
    xcb_screen_t* screen = xcb::screenOf(display.connection(), display.screenNumber());
    if (!screen) return fail(error(CaptureError::Code::connection, "cannot open the X display"));
    auto stream = std::make_unique<DisplayStreamX11>(display.shared_from_this(), screen, std::move(handlerQueue),
                                                     std::move(handlers));
    if (auto status = stream->setUp(configuration); !status) return fail(status.error());
    return std::unique_ptr<DisplayStream>(std::move(stream));
}

}  // namespace lumetra
