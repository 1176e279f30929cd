// The session's periodic work: statistics with heartbeat and idle end, the cursor, the network
// path, the display arrangement, the clipboard, paste and pairing.
#include <fmt/format.h>

#include <cmath>

#include "LumetraHost/Session/HostSession.hpp"

namespace lumetra {

using namespace std::chrono_literals;

void HostSession::startStatsTimer() {
    lastStatsTick_ = clock_.now();
    statsTimer_ = queue_->repeating(1s, weakly([](HostSession& self) { self.statsTick(); }));
}

void HostSession::statsTick() {
    if (closed_) return;
    auto now = clock_.now();
    double gap = std::chrono::duration<double>(now - lastStatsTick_).count();
    lastStatsTick_ = now;
    if (gap > 2.5 || inputHeld_) {
        // The tick itself ran late (the computer slept, or the queue was blocked), or we are
        // not reading while the phone's input is applied: forgive the silence.
        lastHeardFrom_ = now;
    } else if (secondsSince(lastHeardFrom_) > heartbeatTimeout) {
        close("client stopped responding", false);
        return;
    }
    if (videoQueueFullSince_ && secondsSince(*videoQueueFullSince_) >= videoQueueFullTimeout) {
        close("the phone stopped reading: video queue full for 5 seconds", false);
        return;
    }
    double limit = config_.idleTimeoutMinutes * 60.0;
    if (limit > 0 && secondsSince(lastInputAt_) > limit) {
        std::string idle = config_.idleTimeoutMinutes >= 1.0
                               ? fmt::format("{} 分钟", static_cast<long long>(config_.idleTimeoutMinutes))
                               : fmt::format("{} 秒", static_cast<long long>(config_.idleTimeoutMinutes * 60.0));
        fail(ErrorCode::idleTimeout, "超过 " + idle + "没有操作，已自动断开", EndKind::idle);
        return;
    }
    std::string line = displayLabel_ + fmt::format(" · {} fps · {:.1f}/{:.1f} Mbps · 丢帧 {}", framesSent_,
                                                   double(bytesSent_) * 8 / 1'000'000,
                                                   double(bitrateController_.bitrate()) / 1'000'000, framesDropped_);
    if (lastPath_) line += " · " + *lastPath_;
    if (onStats) onStats(line);
    framesSent_ = 0;
    bytesSent_ = 0;
    framesDropped_ = 0;
}

void HostSession::startCursorTimer() {
    cursorTimer_ = cursorQueue_->repeating(33ms, weakly([](HostSession& self) { self.cursorTick(); }), 0ms);
}

void HostSession::cursorTick() {
    cursorTick_ += 1;
    if (cursorTick_ % 3 == 0 && ClientCapabilities(capabilities_).contains(ClientCapabilities::localCursor)) {
        sendCursorImage();
    }
    std::optional<std::uint32_t> display;
    {
        LockGuard guard(cursorLock_);
        display = cursorDisplayStorage_;
    }
    if (!display) return;
    SessionInput::Pointer pointer = injector_->pointerState();
    auto bounds = env_->displayBounds(*display);
    if (!bounds || !(bounds->width > 0) || !(bounds->height > 0)) return;
    float x = static_cast<float>((pointer.x - bounds->x) / bounds->width);
    float y = static_cast<float>((pointer.y - bounds->y) / bounds->height);
    if (lastCursor_ && lastCursor_->appliedMoves == pointer.appliedMoves && std::fabs(x - lastCursor_->x) < 0.0005f &&
        std::fabs(y - lastCursor_->y) < 0.0005f) {
        return;
    }
    lastCursor_ = LastCursor{x, y, pointer.appliedMoves};
    // Sends are thread-safe on the connection; the cursor queue sends directly.
    send(msg::CursorPosition{x, y, pointer.appliedMoves});
}

// The image is read on the main queue and comes back to the cursor queue; one read at a time.
void HostSession::sendCursorImage() {
    if (cursorImageAsked_) return;
    std::optional<std::uint32_t> display;
    {
        LockGuard guard(cursorLock_);
        display = cursorDisplayStorage_;
    }
    cursorImageAsked_ = true;
    env_->onMainQueue([weak = weak_from_this(), display] {
        auto self = weak.lock();
        if (!self) return;
        auto shape = self->env_->currentCursor(display);
        self->cursorQueue_->async([weak, shape = std::move(shape)]() mutable {
            auto s = weak.lock();
            if (!s) return;
            s->cursorImageAsked_ = false;
            if (!shape || s->lastCursorFingerprint_ == shape->fingerprint) return;
            auto png = shape->png ? shape->png() : std::nullopt;
            if (!png) return;
            s->lastCursorFingerprint_ = shape->fingerprint;
            s->cursorImageID_ += 1;
            s->send(msg::CursorImage{s->cursorImageID_, float(shape->hotX), float(shape->hotY), float(shape->widthPt),
                                     float(shape->heightPt), std::move(*png)});
        });
    });
}

void HostSession::startPathReporting() {
    if (fixedPath_) {
        lastPath_ = *fixedPath_;
        send(msg::PathInfo{*fixedPath_});
        return;
    }
    if (env_->isTailscaleIPv4(peerAddress_)) {
        pathTimer_ = pathQueue_->repeating(5s, weakly([](HostSession& self) { self.pathTick(); }), 1s);
        return;
    }
    lastPath_ = "本机测试";
    send(msg::PathInfo{*lastPath_});
}

void HostSession::pathTick() {
    if (pathAsked_) return;
    pathAsked_ = true;
    env_->tailscaleStatus(5.0, [weak = weak_from_this()](std::optional<std::string> status) {
        auto self = weak.lock();
        if (!self) return;
        self->pathQueue_->async([weak, status = std::move(status)] {
            auto s = weak.lock();
            if (!s) return;
            s->pathAsked_ = false;
            auto text = status ? s->env_->describePath(*status, s->peerAddress_) : std::nullopt;
            if (!text) return;
            s->queue_->async(s->weakly([text = *text](HostSession& self) {
                if (self.closed_ || self.lastPath_ == text) return;
                self.lastPath_ = text;
                self.log_.info("network path: " + text);
                self.send(msg::PathInfo{text});
            }));
        });
    });
}

void HostSession::startDisplayWatch() {
    displayWatchTimer_ = displayWatchQueue_->repeating(2s, weakly([](HostSession& self) { self.displayWatchTick(); }), 0ms);
}

void HostSession::displayWatchTick() {
    auto signature = env_->displaySignature();
    if (signature == lastDisplaySignature_) return;
    lastDisplaySignature_ = signature;
    env_->onMainQueue([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        auto list = self->env_->displayDescriptors();
        self->queue_->async([weak, list = std::move(list)]() mutable {
            auto s = weak.lock();
            if (!s || s->closed_) return;
            s->send(msg::DisplayList{std::move(list)});
        });
    });
}

void HostSession::startClipboardBridge() {
    env_->onMainQueue([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        if (self->clipboard_) self->clipboard_->stop();  // a second hello replaces the bridge
        self->clipboard_ = self->env_->makeClipboard();
        if (!self->clipboard_) return;
        self->clipboard_->start([weak](const std::string& text) {
            auto s = weak.lock();
            if (!s) return;
            s->queue_->async([weak, text] {
                auto session = weak.lock();
                if (!session || session->closed_) return;
                session->send(msg::Clipboard{text});
            });
        });
    });
}

void HostSession::stopClipboardBridge() {
    if (!clipboard_) return;
    clipboard_->stop();
    clipboard_.reset();
}

void HostSession::pasteFromPhone(const std::string& text, bool pressCommandV) {
    if (clipboard_) clipboard_->write(text);
    if (!pressCommandV) return;
    queue_->after(50ms, weakly([](HostSession& self) {
        if (self.closed_) return;
        self.injector_->key(9, true, KeyModifiers::command);
        self.injector_->key(9, false, KeyModifiers::command);
        self.injector_->flush();
    }));
}

void HostSession::pairRequest(const msg::PairRequest& request) {
    // Pair the identity the handshake proved, not whatever id the message names.
    if (admission_.pskIdentity && *admission_.pskIdentity != request.pairingID) {
        fail(ErrorCode::unauthorized, "配对码已过期或已经用过。请在 Mac 菜单里重新点「配对新手机」再扫一次", EndKind::failed);
        return;
    }
    auto device = env_->confirmPairing(request.pairingID, request.deviceName);
    if (!device) {
        fail(ErrorCode::unauthorized, "配对码已过期或已经用过。请在 Mac 菜单里重新点「配对新手机」再扫一次", EndKind::failed);
        return;
    }
    env_->connectionLog("paired " + request.deviceName + " as " + device->id + " (" + peer_ + ")");
    endKind_ = EndKind::paired;
    auto hostName = env_->computerName();
    send(msg::PairResult{device->id, device->key, hostName.empty() ? "Mac" : hostName},
         [weak = weak_from_this()](const auto&) {
             auto self = weak.lock();
             if (!self) return;
             self->queue_->after(500ms, self->weakly([](HostSession& s) { s.close("paired", false); }));
         });
}

}  // namespace lumetra
