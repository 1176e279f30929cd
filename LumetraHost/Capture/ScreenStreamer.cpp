#include "LumetraHost/Capture/ScreenStreamer.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "LumetraHost/Capture/LogFormat.hpp"
#include "Platform/Capture/ShareableContent.hpp"
#include "Platform/Displays/Displays.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"
#include "Platform/X11/SharedXDisplay.hpp"

namespace lumetra {

std::string ScreenStreamerError::description() const {
    switch (code) {
        case Code::noDisplay: return "the display did not appear among the shareable displays in time";
        case Code::cancelled: return "cancelled";
        case Code::capture: return capture.description();
    }
    return {};
}

namespace {
constexpr int searchAttempts = 25;
constexpr auto searchPause = std::chrono::milliseconds(200);
constexpr int captureQueueDepth = 5;

// The streamer's RandR listing, opened on its first display search.
struct DisplayListSlot {
    Mutex lock;
    std::unique_ptr<Displays> list LUMETRA_GUARDED_BY(lock);
};

// The capturable monitors, with points and the main display as the display list has them (our
// virtual display has two pixels per point).
Result<std::vector<CaptureDisplay>, CaptureError> listedDisplays(const std::shared_ptr<SharedXDisplay>& x,
                                                                DisplayListSlot& slot) {
    if (!x) return fail(CaptureError{CaptureError::Code::connection, "cannot open the X display"});
    auto displays = shareableDisplays(*x);
    if (!displays) return displays;
    LockGuard guard(slot.lock);
    auto& list = slot.list;
    if (!list) {
        if (auto opened = Displays::open(*x)) list = std::move(opened.value());
    }
    if (!list) return displays;
    const auto online = list->online();
    std::uint32_t main = 0;
    for (const auto& info : online) {
        if (info.primary) main = info.id;
    }
    if (!main && !online.empty()) main = online.front().id;
    for (auto& d : displays.value()) {
        for (const auto& info : online) {
            if (info.id != d.id) continue;
            d.widthPt = float(info.widthPt());
            d.heightPt = float(info.heightPt());
        }
        if (main) d.isMain = d.id == main;
    }
    return displays;
}
}  // namespace

ScreenStreamer::Size ScreenStreamer::captureSize(std::uint32_t displayWidthPx, std::uint32_t displayHeightPx,
                                                 const Viewport& viewport, double scale) {
    double fit = 1.0;
    if (viewport.widthPx != 0 && viewport.heightPx != 0 && displayWidthPx != 0 && displayHeightPx != 0) {
        fit = std::min({double(viewport.widthPx) / double(displayWidthPx),
                        double(viewport.heightPx) / double(displayHeightPx), 1.0});
    }
    auto side = [&](std::uint32_t pixels, std::uint32_t minimum) {
        const double exact = fit * double(pixels) * scale;
        // Truncated, made even, raised to the minimum; a nonsense scale gives the minimum.
        const double clamped = exact > 0 && exact < 1e9 ? exact : 0;
        const auto whole = std::uint32_t(clamped) & ~1u;
        return std::max(whole, minimum);
    };
    return Size{side(displayWidthPx, 320), side(displayHeightPx, 200)};
}

std::shared_ptr<ScreenStreamer> ScreenStreamer::create(std::uint32_t displayID, bool showsCursor, Viewport viewport,
                                                       double scale, int maxFrameRate, VideoCodec codec, int bitrate) {
    return create(displayID, showsCursor, viewport, scale, maxFrameRate, codec, bitrate, Environment());
}

std::shared_ptr<ScreenStreamer> ScreenStreamer::create(std::uint32_t displayID, bool showsCursor, Viewport viewport,
                                                       double scale, int maxFrameRate, VideoCodec codec, int bitrate,
                                                       Environment environment) {
    std::shared_ptr<ScreenStreamer> streamer(new ScreenStreamer(displayID, showsCursor, viewport, scale, maxFrameRate,
                                                                codec, bitrate, std::move(environment)));
    // Raw pointer: the encoder is the streamer's last member, destroyed (and its output thread
    // joined) before anything else of the streamer, so no output reaches a streamer that is gone.
    ScreenStreamer* self = streamer.get();
    streamer->encoder_->onFormat = [self](VideoCodec c, std::vector<Bytes> sets) {
        if (self->onFormat) self->onFormat(c, std::move(sets));
    };
    streamer->encoder_->onFrame = [self](bool key, std::uint64_t pts, Bytes data) {
        if (self->onFrame) self->onFrame(key, pts, std::move(data));
    };
    streamer->encoder_->onDropped = [self] {
        if (self->onDropped) self->onDropped();
    };
    return streamer;
}

ScreenStreamer::ScreenStreamer(std::uint32_t displayID, bool showsCursor, Viewport viewport, double scale,
                               int maxFrameRate, VideoCodec codec, int bitrate, Environment environment)
    : displayID(displayID), showsCursor(showsCursor), maxFrameRate(std::max(1, maxFrameRate)),
      x_(std::move(environment.x)),
      lookup_(environment.displays ? std::move(environment.displays) : DisplayLookup([x = x_, slot = std::make_shared<DisplayListSlot>()] {
                  return listedDisplays(x, *slot);
              })),
      captureQueue_(SerialQueue::create("dev.lumetra.host.capture", *environment.clock)), viewport_(viewport),
      scale_(scale), encoder_(std::make_unique<VideoEncoder>(codec, bitrate, std::max(1, maxFrameRate))) {}

ScreenStreamer::~ScreenStreamer() {
    if (stream_) stream_->stopCapture();
    encoder_.reset();
}

std::int64_t ScreenStreamer::hostTimeMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- Start ----------------------------------------------------------------------------------

void ScreenStreamer::start(std::function<void(Status<ScreenStreamerError>)> completion) {
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    captureQueue_->async([weak, completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) {
            completion(fail(ScreenStreamerError{ScreenStreamerError::Code::cancelled, {}}));
            return;
        }
        if (self->stopped_ || self->pendingStart_ || self->stream_) {
            completion(fail(ScreenStreamerError{ScreenStreamerError::Code::cancelled, {}}));
            return;
        }
        self->pendingStart_ = std::move(completion);
        self->search(0);
    });
}

std::optional<CaptureDisplay> ScreenStreamer::findDisplay(const std::vector<CaptureDisplay>& displays) const {
    for (const auto& d : displays) {
        if (displayID == 0 ? d.isMain : d.id == displayID) return d;
    }
    return std::nullopt;
}

void ScreenStreamer::search(int counter) {
    if (stopped_) return;  // stop() already answered the start
    auto displays = lookup_();
    if (!displays) {
        finishStart(fail(ScreenStreamerError{ScreenStreamerError::Code::capture, displays.error()}));
        return;
    }
    auto found = findDisplay(displays.value());
    if (!found) {
        log_.info(formatLog("display %u not shareable yet (attempt %ld)", displayID, long(counter + 1)));
        std::weak_ptr<ScreenStreamer> weak = weak_from_this();
        searchTimer_ = captureQueue_->after(searchPause, [weak, counter] {
            auto self = weak.lock();
            if (!self) return;
            if (counter == searchAttempts - 1) {
                self->finishStart(fail(ScreenStreamerError{ScreenStreamerError::Code::noDisplay, {}}));
            } else {
                self->search(counter + 1);
            }
        });
        return;
    }

    filter_ = found;
    const StreamConfiguration configuration = makeConfiguration(viewport_);
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    DisplayStream::Handlers handlers;
    handlers.onFrame = [weak](PixelBuffer buffer, std::int64_t pts) {
        if (auto self = weak.lock()) self->didOutputFrame(buffer, pts);
    };
    handlers.onStop = [weak](const CaptureError& error) {
        if (auto self = weak.lock()) self->didStop(error);
    };
    if (!x_) {
        finishStart(fail(ScreenStreamerError{ScreenStreamerError::Code::capture,
                                             CaptureError{CaptureError::Code::connection, "cannot open the X display"}}));
        return;
    }
    auto stream = DisplayStream::create(*x_, configuration, captureQueue_, std::move(handlers));
    if (!stream) {
        finishStart(fail(ScreenStreamerError{ScreenStreamerError::Code::capture, stream.error()}));
        return;
    }
    stream_ = std::move(stream.value());
    if (auto started = stream_->startCapture(); !started) {
        finishStart(fail(ScreenStreamerError{ScreenStreamerError::Code::capture, started.error()}));
        return;
    }
    // The still this makes gives the phone a picture even while nothing on the screen moves.
    reconfigureWanted_ = true;
    reconfigureForced_ = true;
    pumpReconfigure();
    finishStart({});
}

void ScreenStreamer::finishStart(Status<ScreenStreamerError> status) {
    auto completion = std::move(pendingStart_);
    pendingStart_ = nullptr;
    if (completion) completion(status);
}

// ---- Configuration --------------------------------------------------------------------------

StreamConfiguration ScreenStreamer::makeConfiguration(const Viewport& viewport) {
    // The display's current geometry; when it cannot be read now, the last one known.
    CaptureDisplay display = filter_.value_or(CaptureDisplay{});
    if (auto displays = lookup_()) {
        for (const auto& d : displays.value()) {
            if (d.id == display.id) display = d;
        }
    }
    filter_ = display;
    const Size size = captureSize(display.widthPx, display.heightPx, viewport, scale_);
    StreamConfiguration configuration;
    configuration.sourceX = display.x;
    configuration.sourceY = display.y;
    configuration.sourceWidth = display.widthPx;
    configuration.sourceHeight = display.heightPx;
    configuration.width = size.width;
    configuration.height = size.height;
    configuration.maxFrameRate = maxFrameRate;
    configuration.showsCursor = showsCursor;
    configuration.queueDepth = captureQueueDepth;
    log_.info(formatLog("capture %ldx%ld from display %u %ldx%ld for viewport %ux%u at scale %f", long(size.width),
                        long(size.height), display.id, long(display.widthPx), long(display.heightPx),
                        viewport.widthPx, viewport.heightPx, scale_));
    if (onDisplayInfo) onDisplayInfo(size.width, size.height, display.widthPt, display.heightPt);
    return configuration;
}

void ScreenStreamer::update(Viewport viewport, bool force) { post(false, viewport, force, std::nullopt); }

void ScreenStreamer::setScale(double scale) { post(false, std::nullopt, false, scale); }

void ScreenStreamer::reconfigure() { post(true, std::nullopt, false, std::nullopt); }

void ScreenStreamer::post(bool reconfigure, std::optional<Viewport> viewport, bool force, std::optional<double> scale) {
    if (stopped_) return;
    {
        // A flood of changes must not queue one block each: the newest replaces what waits.
        LockGuard guard(requestLock_);
        if (viewport) {
            requests_.viewport = viewport;
            requests_.force = requests_.force || force;
        }
        if (scale) requests_.scale = scale;
        requests_.reconfigure = requests_.reconfigure || reconfigure;
        if (requests_.posted) return;
        requests_.posted = true;
    }
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    captureQueue_->async([weak] {
        if (auto self = weak.lock()) self->takeRequests();
    });
}

void ScreenStreamer::takeRequests() {
    Requests taken;
    {
        LockGuard guard(requestLock_);
        taken = requests_;
        requests_ = Requests();
    }
    if (stopped_) return;
    bool changed = taken.reconfigure;
    if (taken.viewport && (taken.force || !(*taken.viewport == viewport_))) {
        viewport_ = *taken.viewport;
        changed = true;
    }
    if (taken.reconfigure || (taken.viewport && taken.force)) reconfigureForced_ = true;
    if (taken.scale && *taken.scale != scale_) {
        scale_ = *taken.scale;
        changed = true;
    }
    if (!changed) return;
    reconfigureWanted_ = true;
    pumpReconfigure();
}

// One reconfiguration at a time, at most one per interval; whatever is wanted meanwhile is
// applied afterwards with the view and scale of that moment.
void ScreenStreamer::pumpReconfigure() {
    if (!reconfigureWanted_ || reconfigureInFlight_ || stopped_ || !stream_) return;
    const Clock::TimePoint now = captureQueue_->clock().now();
    if (lastReconfigureAt_ && now - *lastReconfigureAt_ < reconfigureInterval) {
        if (reconfigureTimerSet_) return;
        reconfigureTimerSet_ = true;
        std::weak_ptr<ScreenStreamer> weak = weak_from_this();
        reconfigureTimer_ = captureQueue_->after(*lastReconfigureAt_ + reconfigureInterval - now, [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->reconfigureTimerSet_ = false;
            self->pumpReconfigure();
        });
        return;
    }
    reconfigureWanted_ = false;
    // A run that came back to the view and scale last applied (A, B, A) changes nothing.
    if (!reconfigureForced_ && viewport_ == appliedViewport_ && scale_ == appliedScale_) return;
    reconfigureForced_ = false;
    reconfigureInFlight_ = true;
    lastReconfigureAt_ = now;
    reconfigureNow();
}

void ScreenStreamer::reconfigureNow() {
    appliedViewport_ = viewport_;
    appliedScale_ = scale_;
    const StreamConfiguration configuration = makeConfiguration(viewport_);
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    stream_->updateConfiguration(configuration, [weak, configuration](Status<CaptureError> status) {
        if (auto self = weak.lock()) self->didUpdateConfiguration(configuration, status);
    });
}

void ScreenStreamer::reconfigureDone() {
    reconfigureInFlight_ = false;
    pumpReconfigure();
}

void ScreenStreamer::didUpdateConfiguration(const StreamConfiguration& configuration,
                                            const Status<CaptureError>& status) {
    if (!status) {
        if (!stopped_) log_.error("updateConfiguration failed: " + status.error().description());
        reconfigureDone();
        return;
    }
    captureStill(configuration);
}

void ScreenStreamer::captureStill(const StreamConfiguration& configuration) {
    if (stopped_ || !filter_ || !stream_) {
        reconfigureDone();
        return;
    }
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    stream_->captureStill(configuration, [weak](Result<PixelBuffer, CaptureError> still) {
        auto self = weak.lock();
        if (!self) return;
        if (still) {
            self->encodeStill(still.value());
        } else if (!self->stopped_) {
            self->log_.error("still capture failed: " + still.error().description());
        }
        self->reconfigureDone();
    });
}

void ScreenStreamer::encodeStill(const PixelBuffer& buffer) {
    if (stopped_) return;
    lastPixelBuffer_ = buffer;
    lastPtsMicros_ = hostTimeMicros();
    lastSkipped_ = false;
    encoder_->setForceKeyframe();
    encoder_->encode(buffer, lastPtsMicros_);
}

// ---- Frames, key frames, stop ---------------------------------------------------------------

void ScreenStreamer::didOutputFrame(const PixelBuffer& buffer, std::int64_t ptsMicros) {
    if (stopped_ || !buffer) return;
    lastPixelBuffer_ = buffer;
    lastPtsMicros_ = ptsMicros;
    if (mayEncode && !mayEncode()) {
        lastSkipped_ = true;
        if (onDropped) onDropped();
        return;
    }
    lastSkipped_ = false;
    encoder_->encode(buffer, ptsMicros);
}

void ScreenStreamer::encodeSkipped() {
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    captureQueue_->async([weak] {
        auto self = weak.lock();
        if (!self || self->stopped_ || !self->lastSkipped_ || !self->lastPixelBuffer_) return;
        if (self->mayEncode && !self->mayEncode()) return;
        self->lastSkipped_ = false;
        // Its own capture time: the screen has not changed since, or a newer frame would be here.
        self->encoder_->encode(self->lastPixelBuffer_, self->lastPtsMicros_);
    });
}

void ScreenStreamer::requestKeyframe() {
    encoder_->setForceKeyframe();  // at once, so a frame already queued becomes the key frame
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    captureQueue_->async([weak] {
        auto self = weak.lock();
        if (!self || self->stopped_ || !self->lastPixelBuffer_) return;
        self->lastSkipped_ = false;
        self->encoder_->encode(self->lastPixelBuffer_, hostTimeMicros());
    });
}

void ScreenStreamer::stop() {
    stopped_ = true;  // at once: frames, stills and reconfigurations already queued are skipped
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    captureQueue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->searchTimer_.cancel();
        self->reconfigureTimer_.cancel();
        self->reconfigureWanted_ = false;
        self->finishStart(fail(ScreenStreamerError{ScreenStreamerError::Code::cancelled, {}}));
        if (self->stream_) self->stream_->stopCapture();
        self->stream_.reset();
        self->lastPixelBuffer_ = PixelBuffer();
        self->encoder_->invalidate();
    });
}

void ScreenStreamer::didStop(const CaptureError& error) {
    log_.error("capture stopped: " + error.description());
    if (onError) onError(ScreenStreamerError{ScreenStreamerError::Code::capture, error});
}

}  // namespace lumetra
