// The session's periodic work (statistics with heartbeat and idle end), the clipboard, paste and
// pairing.
#include <fmt/format.h>

#include <cmath>

#include "LumetraHost/Common/ComputerName.hpp"
#include "LumetraHost/Common/SaveFailureText.hpp"
#include "LumetraHost/Session/HostSession.hpp"
#include "LumetraHost/Session/PathReporter.hpp"
#include "LumetraHost/Session/VideoPipeline.hpp"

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
    if (gap > 2.5) {
        // The tick itself ran late (the computer slept, or the queue was blocked): forgive the
        // silence.
        lastHeardFrom_ = now;
    } else if (secondsSince(lastHeardFrom_) > heartbeatTimeout) {
        close("client stopped responding", false);
        return;
    }
    if (phoneStoppedReading(now)) {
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
    if (!video_) return;
    auto counts = video_->takeCounts();
    std::string line = video_->label() + fmt::format(" · {} fps · {:.1f}/{:.1f} Mbps · 丢帧 {}", counts.framesSent,
                                                     double(counts.bytesSent) * 8 / 1'000'000,
                                                     double(video_->bitrate()) / 1'000'000, counts.framesDropped);
    if (auto path = path_->current()) line += " · " + *path;
    if (onStats) onStats(line);
}

bool HostSession::phoneStoppedReading(Clock::TimePoint now) {
    // A slow or lossy path fills the queue too, while the phone goes on acknowledging what gets
    // through: that is the video pipeline's to drop frames for, not a reason to end.
    auto acknowledged = connection_->bytesAcknowledged();
    if (acknowledged != lastAcknowledged_) {
        lastAcknowledged_ = acknowledged;
        acknowledgedRoseAt_ = now;
    }
    auto full = video_ ? video_->queueFullSince() : std::nullopt;
    if (!full || secondsSince(*full) < VideoPipeline::videoQueueFullTimeout) return false;
    return !acknowledged || secondsSince(acknowledgedRoseAt_) >= VideoPipeline::videoQueueFullTimeout;
}

void HostSession::startClipboardBridge() {
    env_.system->onMainQueue([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        if (self->clipboard_) self->clipboard_->stop();  // a second hello replaces the bridge
        self->clipboard_ = self->env_.devices->makeClipboard();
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
    const bool proven = !admission_.pskIdentity || *admission_.pskIdentity == request.pairingID;
    auto device = proven ? env_.pairing->confirmPairing(request.pairingID, request.deviceName)
                         : Result<PairedDevice, PairingNotMade>(lumetra::fail(PairingNotMade{}));
    if (!device && device.error().notSaved) {
        fail(ErrorCode::internalError, pairingNotSavedText(*device.error().notSaved), EndKind::failed);
        return;
    }
    if (!device) {
        fail(ErrorCode::unauthorized,
             "配对码已过期或已经用过。请在电脑上 Lumetra Host 的面板里重新点「配对新手机」再扫一次；没有面板时，"
             "重新启动 lumetra-host 换一个新链接",
             EndKind::failed);
        return;
    }
    env_.pairing->connectionLog("paired " + request.deviceName + " as " + device->id + " (" + peer_ + ")");
    endKind_ = EndKind::paired;
    auto hostName = env_.system->computerName();
    send(msg::PairResult{device->id, device->key, hostName.empty() ? fallbackComputerName : hostName},
         [weak = weak_from_this()](const auto&) {
             auto self = weak.lock();
             if (!self) return;
             self->queue_->after(500ms, self->weakly([](HostSession& s) { s.close("paired", false); }));
         });
}

}  // namespace lumetra
