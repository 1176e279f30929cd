#include "LumetraHost/Session/VideoPipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace lumetra {

namespace {
std::int64_t configuredBitrate(const HostConfig& config) {
    // The settings clamp bitrateMbps; this only keeps a hand-made value representable.
    double bps = config.bitrateMbps * 1'000'000.0;
    if (!std::isfinite(bps) || bps < 1) return 1'000'000;
    if (bps > 1e15) return 1'000'000'000'000'000;
    return static_cast<std::int64_t>(bps);
}
}  // namespace

std::shared_ptr<VideoPipeline> VideoPipeline::create(std::shared_ptr<SerialQueue> queue, std::weak_ptr<SessionLink> link,
                                                     SessionEnvironment environment, HostConfig config,
                                                     std::string displayOwner) {
    return std::shared_ptr<VideoPipeline>(new VideoPipeline(std::move(queue), std::move(link), std::move(environment),
                                                            std::move(config), std::move(displayOwner)));
}

VideoPipeline::VideoPipeline(std::shared_ptr<SerialQueue> queue, std::weak_ptr<SessionLink> link,
                             SessionEnvironment environment, HostConfig config, std::string displayOwner)
    : queue_(std::move(queue)),
      link_(std::move(link)),
      env_(std::move(environment)),
      config_(std::move(config)),
      displayOwner_(std::move(displayOwner)),
      clock_(queue_->clock()),
      bitrateController_(std::min<std::int64_t>(configuredBitrate(config_), 1'500'000), configuredBitrate(config_),
                         configuredBitrate(config_)) {}

void VideoPipeline::start(const Viewport& viewport, const DisplaySettings& display, ClientCapabilities capabilities) {
    LUMETRA_ASSERT_ON(*queue_);
    if (stopped_) return;
    viewport_ = viewport;
    display_ = display;
    capabilities_ = capabilities;
    started_ = true;
    startStream();
}

// The display is picked by asking the display services and hearing back.
void VideoPipeline::startStream() {
    if (streamer_ || stopped_) return;
    int generation = ++generation_;
    if (display_.mode == DisplayMode::followPhone) {
        auto size = display_.virtualDisplayPoints(viewport_);
        env_.displays->acquireVirtualDisplay(
            displayOwner_, size.width, size.height,
            whileCurrent(generation, [generation, size](VideoPipeline& self, std::optional<std::uint32_t> acquired) {
                if (!acquired) {
                    self.log_.error("virtual display unavailable; falling back to the main display");
                    self.beginStream(generation, self.env_.displays->captureDisplayID(), "镜像主屏（虚拟屏创建失败）",
                                     false);
                    return;
                }
                self.env_.displays->waitForPixelWidth(
                    *acquired, size.width * 2, 1.5,
                    self.whileCurrent(generation, [generation, size, display = *acquired](VideoPipeline& s) {
                        s.beginStream(generation, display, fmt::format("跟随手机 {}×{}", size.width, size.height), true);
                    }));
            }));
        return;
    }
    env_.displays->releaseCurrentVirtualDisplay(whileCurrent(generation, [generation](VideoPipeline& self) {
        auto chosen = self.display_.displayID;
        auto online = self.env_.displays->onlineDisplays();
        if (chosen != 0 && chosen != self.env_.displays->mainDisplayID() &&
            std::find(online.begin(), online.end(), chosen) != online.end()) {
            self.beginStream(generation, chosen, fmt::format("镜像显示器 {}", chosen), false);
        } else {
            self.beginStream(generation, self.env_.displays->captureDisplayID(), "镜像主屏", false);
        }
    }));
}

void VideoPipeline::beginStream(int generation, std::uint32_t display, std::string label, bool isVirtual) {
    if (streamer_) return;
    label_ = std::move(label);

    SessionVideoParameters parameters;
    parameters.displayID = display;
    parameters.codec =
        capabilities_.contains(ClientCapabilities::hevc) && config_.preferHEVC ? VideoCodec::hevc : VideoCodec::h264;
    parameters.showsCursor = !capabilities_.contains(ClientCapabilities::localCursor);
    parameters.viewport = viewport_;
    parameters.scale = captureScaler_.scale();
    parameters.maxFrameRate = config_.maxFrameRate;
    parameters.bitrate = bitrateController_.bitrate();

    // Each callback hops to the session queue and is dropped once its streamer is superseded.
    SessionVideo::Callbacks callbacks;
    callbacks.onFormat = whileCurrent(generation, [](VideoPipeline& self, VideoCodec codec, std::vector<Bytes> sets) {
        if (auto link = self.link_.lock()) link->send(msg::VideoFormat{codec, std::move(sets)});
    });
    callbacks.onFrame = whileCurrent(generation, [](VideoPipeline& self, bool key, std::uint64_t pts, Bytes data) {
        self.sendFrame(key, pts, std::move(data));
    });
    callbacks.onDisplayInfo =
        whileCurrent(generation, [](VideoPipeline& self, std::uint32_t w, std::uint32_t h, double wpt, double hpt) {
            self.displayInfo(w, h, wpt, hpt);
        });
    callbacks.onError = whileCurrent(generation, [](VideoPipeline& self, std::string error) { self.captureStopped(error); });
    callbacks.onDropped = whileCurrent(generation, [](VideoPipeline& self) { self.skipped(); });
    callbacks.mayEncode = [inFlight = sendsInFlight_] { return inFlight->load() < maxPendingVideoSends; };

    streamer_ = std::shared_ptr<SessionVideo>(env_.devices->makeVideo(parameters, std::move(callbacks)));
    if (onCaptureDisplay) onCaptureDisplay(display);
    awaitingKeyframe_ = false;
    heldKeyframe_.reset();  // the old stream's; the new one starts with its own
    keyframeAskedAt_.reset();

    // A streamer that was replaced while starting (a display change, a restart) fails with
    // "cancelled"; only the current one may end the session.
    auto started =
        whileCurrent(generation, [generation, isVirtual](VideoPipeline& self, std::optional<SessionVideo::StartError> error) {
            if (error) {
                self.captureFailed(*error, "无法开始屏幕采集");
            } else if (isVirtual) {
                self.mirrorOntoVirtualDisplay(generation);
            }
        });
    // The completion holds its streamer until it ran.
    streamer_->start([started, streamer = streamer_](std::optional<SessionVideo::StartError> error) {
        started(std::move(error));
    });
}

void VideoPipeline::stopStreamer() {
    if (!streamer_) return;
    streamer_->stop();
    streamer_.reset();
}

void VideoPipeline::restart() {
    pendingResize_.cancel();
    stopStreamer();
    startStream();
}

void VideoPipeline::stop() {
    LUMETRA_ASSERT_ON(*queue_);
    if (stopped_) return;
    stopped_ = true;
    heldKeyframe_.reset();
    pendingResize_.cancel();
    stopStreamer();
    generation_ += 1;
}

void VideoPipeline::mirrorOntoVirtualDisplay(int generation) {
    // Mirroring retries for a while on the display's queue; the answer comes back here.
    env_.displays->mirrorPhysicalDisplays(displayOwner_, 6, whileCurrent(generation, [](VideoPipeline& self, bool ok) {
        if (!ok) self.label_ += "（未能镜像）";
        if (self.streamer_) self.streamer_->reconfigure();
    }));
}

std::int64_t VideoPipeline::queueBound() const {
    return std::max<std::int64_t>(minVideoQueueBytes, 2 * largestKeyframeBytes_);
}

void VideoPipeline::dropped() {
    ++counts_.framesDropped;
    ++dropsSinceReport_;
}

// A frame the streamer did not encode: skipped while the link was full, or replaced by a newer
// one before the encoder took it. Skipping while no send completes is a full queue as well.
void VideoPipeline::skipped() {
    dropped();
    if (pendingSends_ >= maxPendingVideoSends && !queueFullSince_) queueFullSince_ = clock_.now();
}

void VideoPipeline::sendFrame(bool isKeyframe, std::uint64_t ptsMicros, Bytes data) {
    LUMETRA_ASSERT_ON(*queue_);
    auto link = link_.lock();
    if (stopped_ || !link) return;
    // A phone that stops reading must not make us queue key frame after key frame: past the
    // bound nothing more is queued until the queue has drained, and then a key frame follows.
    if (!fitsQueue(std::int64_t(data.size()))) {
        dropped();
        awaitingKeyframe_ = true;
        keyframeAfterDrain_ = true;
        if (!queueFullSince_) queueFullSince_ = clock_.now();
        return;
    }
    // Sends complete as the phone takes their bytes; dropping frames while none completes is a
    // full queue as well (the connection holds little unsent, so the byte bound is not reached).
    if (pendingSends_ >= maxQueuedVideoSends && !queueFullSince_) queueFullSince_ = clock_.now();
    if (!isKeyframe) {
        if (awaitingKeyframe_ || pendingSends_ >= maxQueuedVideoSends) {
            dropped();
            awaitingKeyframe_ = true;
            askForKeyframe();
            return;
        }
        transmit(*link, false, ptsMicros, std::move(data));
        return;
    }
    // A key frame waits its turn like any frame: with the sends full it is held (a newer one
    // replaces it) and goes out as a send completes; the frames after it need it first.
    if (pendingSends_ >= maxQueuedVideoSends) {
        if (heldKeyframe_) dropped();
        heldKeyframe_ = HeldKeyframe{ptsMicros, std::move(data)};
        awaitingKeyframe_ = true;
        return;
    }
    transmit(*link, true, ptsMicros, std::move(data));
}

bool VideoPipeline::fitsQueue(std::int64_t bytes) const {
    return queuedBytes_ == 0 || queuedBytes_ + bytes <= queueBound();
}

// One key frame at a time, and at most one asked for a second: asked for again when the encoder
// did not answer within the second, or when frames were dropped again after it went out. Asking
// for every dropped frame made every frame a key frame on a slow link, which then fell further
// behind; and a key frame's own size makes the next frames wait, so asking again at once after
// it went out still gave a key frame for every few frames. A full queue asks once it drained.
void VideoPipeline::askForKeyframe() {
    if (heldKeyframe_ || keyframeAfterDrain_ || !streamer_) return;
    const auto now = clock_.now();
    if (keyframeAskedAt_ && now - *keyframeAskedAt_ < keyframeRetry) return;
    keyframeAskedAt_.emplace(now);
    streamer_->requestKeyframe();
}

void VideoPipeline::transmit(SessionLink& link, bool isKeyframe, std::uint64_t ptsMicros, Bytes data) {
    auto frame = framed(msg::VideoFrame{isKeyframe, ptsMicros, std::move(data)});
    if (!frame) {
        log_.error(std::string("cannot frame a video frame: ") + describe(frame.error()));
        return;
    }
    const auto size = static_cast<std::int64_t>(frame->size());
    if (isKeyframe) {
        awaitingKeyframe_ = false;
        largestKeyframeBytes_ = std::max(largestKeyframeBytes_, size);
        forgetOldKeyframes();
        recentKeyframes_.push_back({clock_.now(), size});
    }
    sendsInFlight_->store(++pendingSends_);
    ++counts_.framesSent;
    counts_.bytesSent += size;
    queuedBytes_ += size;
    queueFullSince_.reset();
    // Completions run on the session queue (the connection was started on it).
    link.sendFramed(std::move(*frame), [weak = weak_from_this(), size](const auto&) {
        if (auto self = weak.lock()) self->sendCompleted(size);
    });
}

void VideoPipeline::sendCompleted(std::int64_t size) {
    sendsInFlight_->store(--pendingSends_);
    queuedBytes_ -= size;
    queueFullSince_.reset();  // the phone is taking data
    if (keyframeAfterDrain_ && queuedBytes_ <= queueBound() / 2) {
        keyframeAfterDrain_ = false;
        if (streamer_) streamer_->requestKeyframe();
    }
    auto link = link_.lock();
    if (heldKeyframe_ && !stopped_ && link && pendingSends_ < maxQueuedVideoSends &&
        fitsQueue(std::int64_t(heldKeyframe_->data.size()))) {
        auto held = std::move(*heldKeyframe_);
        heldKeyframe_.reset();
        transmit(*link, true, held.ptsMicros, std::move(held.data));
    }
    if (streamer_ && !stopped_ && pendingSends_ < maxPendingVideoSends) streamer_->encodeSkipped();
}

void VideoPipeline::forgetOldKeyframes() {
    const auto now = clock_.now();
    std::erase_if(recentKeyframes_, [&](const auto& k) { return now - k.first > keyframeQueueingWindow; });
}

// How long the key frames sent lately queue at the current rate: a report's round trip may
// have waited behind them, which is our own doing and not the link's congestion.
double VideoPipeline::keyframeQueueingMs() {
    forgetOldKeyframes();
    std::int64_t bytes = 0;
    for (const auto& k : recentKeyframes_) bytes = std::max(bytes, k.second);
    return double(bytes) * 8 * 1000 / double(std::max<std::int64_t>(bitrateController_.bitrate(), 1));
}

void VideoPipeline::displayInfo(std::uint32_t widthPx, std::uint32_t heightPx, double widthPt, double heightPt) {
    double scale = captureScaler_.scale();
    fullCapturePixels_ = static_cast<std::int64_t>(double(widthPx) * double(heightPx) / (scale * scale));
    if (auto link = link_.lock()) link->send(msg::DisplayInfo{widthPx, heightPx, float(widthPt), float(heightPt)});
}

void VideoPipeline::captureStopped(const std::string& error) {
    if (restarts_ >= 2) {
        captureFailed(SessionVideo::StartError{error, false}, "屏幕采集已停止");
        return;
    }
    restarts_ += 1;
    log_.notice(fmt::format("capture stopped ({}); restarting", error));
    stopStreamer();
    startStream();
}

void VideoPipeline::captureFailed(const SessionVideo::StartError& error, const std::string& prefix) {
    auto link = link_.lock();
    if (!link) return;
    if (error.approvalMissing || !env_.system->screenCaptureAllowed()) {
        link->fail(ErrorCode::permissionsMissing, prefix + "：" + SessionSystem::noScreenText);
        return;
    }
    link->fail(ErrorCode::internalError, prefix + "：" + error.text);
}

void VideoPipeline::setViewport(const Viewport& viewport) {
    LUMETRA_ASSERT_ON(*queue_);
    viewport_ = viewport;
    if (display_.mode == DisplayMode::followPhone) {
        scheduleResize();
    } else {
        viewportPending_ = true;
    }
}

void VideoPipeline::applyViewport() {
    LUMETRA_ASSERT_ON(*queue_);
    if (!viewportPending_) return;
    viewportPending_ = false;
    if (streamer_ && display_.mode != DisplayMode::followPhone) streamer_->update(viewport_, false);
}

void VideoPipeline::setDisplay(const DisplaySettings& display) {
    LUMETRA_ASSERT_ON(*queue_);
    auto old = display_;
    display_ = display;
    if (!started_ || stopped_) return;
    bool modeChanged = old.mode != display_.mode;
    if (modeChanged || (display_.mode == DisplayMode::mirrorMain && old.displayID != display_.displayID)) {
        restart();
    } else if (display_.mode == DisplayMode::followPhone && old.density != display_.density) {
        scheduleResize();
    }
}

void VideoPipeline::scheduleResize() {
    pendingResize_.cancel();
    auto debounce = std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(resizeDebounce));
    std::weak_ptr<VideoPipeline> weak = weak_from_this();
    pendingResize_ = queue_->after(debounce, [weak] {
        auto self = weak.lock();
        if (!self || self->stopped_ || self->display_.mode != DisplayMode::followPhone) return;
        self->applyResize();
    });
}

void VideoPipeline::applyResize() {
    auto size = display_.virtualDisplayPoints(viewport_);
    int generation = generation_;
    env_.displays->acquireVirtualDisplay(
        displayOwner_, size.width, size.height,
        whileCurrent(generation, [generation, size](VideoPipeline& self, std::optional<std::uint32_t> display) {
            if (!display) return;
            self.env_.displays->waitForPixelWidth(
                *display, size.width * 2, 1.5, self.whileCurrent(generation, [size](VideoPipeline& s) {
                    s.label_ = fmt::format("跟随手机 {}×{}", size.width, size.height);
                    if (s.streamer_) s.streamer_->update(s.viewport_, true);
                }));
        }));
}

void VideoPipeline::clientReport(const msg::ClientReport& report) {
    LUMETRA_ASSERT_ON(*queue_);
    auto newBitrate = bitrateController_.update(double(report.rttMs), dropsSinceReport_, keyframeQueueingMs());
    if (newBitrate) {
        log_.info(fmt::format("bitrate -> {} kbps (rtt {:.0f} ms, drops {})", *newBitrate / 1000, double(report.rttMs),
                              dropsSinceReport_));
        if (streamer_) streamer_->setBitrate(*newBitrate);
    }
    dropsSinceReport_ = 0;
    auto newScale = captureScaler_.update(bitrateController_.bitrate(), fullCapturePixels_);
    if (newScale) {
        log_.info(fmt::format("capture scale -> {:f} at {} kbps", *newScale, bitrateController_.bitrate() / 1000));
        if (streamer_) streamer_->setScale(*newScale);
    }
}

void VideoPipeline::requestKeyframe() {
    LUMETRA_ASSERT_ON(*queue_);
    if (streamer_) streamer_->requestKeyframe();
}

VideoPipeline::Counts VideoPipeline::takeCounts() {
    LUMETRA_ASSERT_ON(*queue_);
    return std::exchange(counts_, Counts{});
}

}  // namespace lumetra
