// The session's video: picking the display, the streamer and its callbacks, back-pressure,
// capture restarts, resizes and rate adaptation.
#include <fmt/format.h>

#include <algorithm>

#include "LumetraHost/Session/HostSession.hpp"

namespace lumetra {

// The display is picked by asking the display services and hearing back; every answer hops to the
// session queue and is dropped once a newer start (or the close) superseded this one.
void HostSession::startVideo() {
    if (streamer_ || closed_) return;
    videoWanted_ = true;
    int generation = ++streamGeneration_;
    if (displaySettings_.mode == DisplayMode::followPhone) {
        auto size = displaySettings_.virtualDisplayPoints(viewport_);
        env_->acquireVirtualDisplay(
            displayOwner_, size.width, size.height,
            whileCurrent(generation, [generation, size](HostSession& s, std::optional<std::uint32_t> acquired) {
                if (!acquired) {
                    s.log_.error("virtual display unavailable; falling back to the main display");
                    s.beginStream(generation, s.env_->captureDisplayID(), "镜像主屏（虚拟屏创建失败）", false);
                    return;
                }
                s.env_->waitForPixelWidth(*acquired, size.width * 2, 1.5,
                                          s.whileCurrent(generation, [generation, size, display = *acquired](HostSession& s2) {
                                              s2.beginStream(generation, display,
                                                             fmt::format("跟随手机 {}×{}", size.width, size.height), true);
                                          }));
            }));
        return;
    }
    env_->releaseCurrentVirtualDisplay(whileCurrent(generation, [generation](HostSession& s) {
        auto chosen = s.displaySettings_.displayID;
        auto online = s.env_->onlineDisplays();
        if (chosen != 0 && chosen != s.env_->mainDisplayID() &&
            std::find(online.begin(), online.end(), chosen) != online.end()) {
            s.beginStream(generation, chosen, fmt::format("镜像显示器 {}", chosen), false);
        } else {
            s.beginStream(generation, s.env_->captureDisplayID(), "镜像主屏", false);
        }
    }));
}

void HostSession::beginStream(int generation, std::uint32_t display, std::string label, bool isVirtual) {
    if (streamer_) return;
    displayLabel_ = std::move(label);

    auto caps = ClientCapabilities(capabilities_);
    SessionVideoParameters parameters;
    parameters.displayID = display;
    parameters.codec = caps.contains(ClientCapabilities::hevc) && config_.preferHEVC ? VideoCodec::hevc : VideoCodec::h264;
    parameters.showsCursor = !caps.contains(ClientCapabilities::localCursor);
    parameters.viewport = viewport_;
    parameters.scale = captureScaler_.scale();
    parameters.maxFrameRate = config_.maxFrameRate;
    parameters.bitrate = bitrateController_.bitrate();

    // Each callback hops to the session queue and is dropped once its streamer is superseded.
    SessionVideo::Callbacks callbacks;
    callbacks.onFormat = whileCurrent(generation, [](HostSession& s, VideoCodec codec, std::vector<Bytes> sets) {
        s.sendVideoFormat(codec, std::move(sets));
    });
    callbacks.onFrame = whileCurrent(generation, [](HostSession& s, bool key, std::uint64_t pts, Bytes data) {
        s.sendVideoFrame(key, pts, std::move(data));
    });
    callbacks.onDisplayInfo =
        whileCurrent(generation, [](HostSession& s, std::uint32_t w, std::uint32_t h, double wpt, double hpt) {
            s.sendDisplayInfo(w, h, wpt, hpt);
        });
    callbacks.onError = whileCurrent(generation, [](HostSession& s, std::string error) { s.captureStopped(error); });
    callbacks.onDropped = whileCurrent(generation, [](HostSession& s) {
        ++s.framesDropped_;
        ++s.dropsSinceReport_;
    });

    streamer_ = std::shared_ptr<SessionVideo>(env_->makeVideo(parameters, std::move(callbacks)));
    {
        LockGuard guard(cursorLock_);
        cursorDisplayStorage_ = display;
    }
    injector_->setConfinedDisplay(display);
    awaitingKeyframe_ = false;

    // A streamer that was replaced while starting (a display change, a restart) fails with
    // "cancelled"; only the current one may end the session.
    auto started = whileCurrent(generation, [generation, isVirtual](HostSession& s, std::optional<SessionVideo::StartError> error) {
        if (error) {
            s.captureFailed(*error, "无法开始屏幕采集");
        } else if (isVirtual) {
            s.mirrorOntoVirtualDisplay(generation);
        }
    });
    // The completion holds its streamer until it ran.
    streamer_->start([started, streamer = streamer_](std::optional<SessionVideo::StartError> error) {
        started(std::move(error));
    });
}

void HostSession::stopStreamer() {
    if (!streamer_) return;
    streamer_->stop();
    streamer_.reset();
}

void HostSession::mirrorOntoVirtualDisplay(int generation) {
    // Mirroring retries for a while on the display's queue; the answer comes back here.
    env_->mirrorPhysicalDisplays(displayOwner_, 6, whileCurrent(generation, [](HostSession& s, bool ok) {
        if (!ok) s.displayLabel_ += "（未能镜像）";
        if (s.streamer_) s.streamer_->reconfigure();
    }));
}

void HostSession::sendVideoFormat(VideoCodec codec, std::vector<Bytes> parameterSets) {
    send(msg::VideoFormat{codec, std::move(parameterSets)});
}

std::int64_t HostSession::videoQueueBound() const {
    return std::max<std::int64_t>(minVideoQueueBytes, 2 * largestKeyframeBytes_);
}

void HostSession::sendVideoFrame(bool isKeyframe, std::uint64_t ptsMicros, Bytes data) {
    if (closed_) return;
    // A phone that stops reading must not make us queue key frame after key frame: past the
    // bound nothing more is queued until the queue has drained, and then a key frame follows.
    if (queuedVideoBytes_ > 0 && queuedVideoBytes_ + std::int64_t(data.size()) > videoQueueBound()) {
        ++framesDropped_;
        ++dropsSinceReport_;
        awaitingKeyframe_ = true;
        keyframeAfterDrain_ = true;
        if (!videoQueueFullSince_) videoQueueFullSince_ = clock_.now();
        return;
    }
    if (!isKeyframe) {
        if (awaitingKeyframe_) {
            ++framesDropped_;
            ++dropsSinceReport_;
            return;
        }
        if (pendingVideoSends_ >= maxPendingVideoSends) {
            ++framesDropped_;
            ++dropsSinceReport_;
            awaitingKeyframe_ = true;
            if (streamer_) streamer_->requestKeyframe();
            return;
        }
    }
    awaitingKeyframe_ = false;
    auto frame = framed(msg::VideoFrame{isKeyframe, ptsMicros, std::move(data)});
    if (!frame) {
        log_.error(std::string("cannot frame a video frame: ") + describe(frame.error()));
        return;
    }
    const auto size = static_cast<std::int64_t>(frame->size());
    if (isKeyframe) largestKeyframeBytes_ = std::max(largestKeyframeBytes_, size);
    ++pendingVideoSends_;
    ++framesSent_;
    bytesSent_ += size;
    queuedVideoBytes_ += size;
    videoQueueFullSince_.reset();
    // Completions run on the session queue (the connection was started on it).
    sendFramed(std::move(*frame), [weak = weak_from_this(), size](const auto&) {
        auto self = weak.lock();
        if (!self) return;
        self->pendingVideoSends_ -= 1;
        self->queuedVideoBytes_ -= size;
        if (self->keyframeAfterDrain_ && self->queuedVideoBytes_ <= self->videoQueueBound() / 2) {
            self->keyframeAfterDrain_ = false;
            if (self->streamer_) self->streamer_->requestKeyframe();
        }
    });
}

void HostSession::sendDisplayInfo(std::uint32_t widthPx, std::uint32_t heightPx, double widthPt, double heightPt) {
    double scale = captureScaler_.scale();
    fullCapturePixels_ = static_cast<std::int64_t>(double(widthPx) * double(heightPx) / (scale * scale));
    send(msg::DisplayInfo{widthPx, heightPx, float(widthPt), float(heightPt)});
}

void HostSession::captureStopped(const std::string& error) {
    if (streamRestarts_ >= 2) {
        captureFailed(SessionVideo::StartError{error, false}, "屏幕采集已停止");
        return;
    }
    streamRestarts_ += 1;
    log_.notice(fmt::format("capture stopped ({}); restarting", error));
    stopStreamer();
    startVideo();
}

void HostSession::captureFailed(const SessionVideo::StartError& error, const std::string& prefix) {
    if (error.approvalMissing || !env_->screenCaptureAllowed()) {
        fail(ErrorCode::permissionsMissing,
             prefix + "：Mac 在等屏幕录制的确认（macOS 大约每月问一次）。需要有人在 Mac 上点「允许」，或在 系统设置 › "
                      "隐私与安全性 › 录屏与系统录音 里打开 Lumetra Host",
             EndKind::failed);
        return;
    }
    fail(ErrorCode::internalError, prefix + "：" + error.text, EndKind::failed);
}

void HostSession::displayChanged(const DisplaySettings& old) {
    if (!videoWanted_ || closed_) return;
    bool modeChanged = old.mode != displaySettings_.mode;
    if (modeChanged || (displaySettings_.mode == DisplayMode::mirrorMain && old.displayID != displaySettings_.displayID)) {
        pendingResize_.cancel();
        stopStreamer();
        startVideo();
    } else if (displaySettings_.mode == DisplayMode::followPhone && old.density != displaySettings_.density) {
        scheduleResize();
    }
}

void HostSession::scheduleResize() {
    pendingResize_.cancel();
    auto debounce = std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(resizeDebounce));
    pendingResize_ = queue_->after(debounce, weakly([](HostSession& self) {
        if (self.closed_ || self.displaySettings_.mode != DisplayMode::followPhone) return;
        self.applyViewportResize();
    }));
}

void HostSession::applyViewportResize() {
    auto size = displaySettings_.virtualDisplayPoints(viewport_);
    int generation = streamGeneration_;
    env_->acquireVirtualDisplay(
        displayOwner_, size.width, size.height,
        whileCurrent(generation, [generation, size](HostSession& s, std::optional<std::uint32_t> display) {
            if (!display) return;
            s.env_->waitForPixelWidth(*display, size.width * 2, 1.5, s.whileCurrent(generation, [size](HostSession& s2) {
                s2.displayLabel_ = fmt::format("跟随手机 {}×{}", size.width, size.height);
                if (s2.streamer_) s2.streamer_->update(s2.viewport_, true);
            }));
        }));
}

void HostSession::clientReport(const msg::ClientReport& report) {
    auto newBitrate = bitrateController_.update(double(report.rttMs), dropsSinceReport_);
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

}  // namespace lumetra
