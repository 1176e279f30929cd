// The host's own session environment: each operation forwards to the application's real part
// (displays, power, pairing store, connection log, Live Activity service, Tailscale tool, main
// queue). One instance serves every session of the application.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>

#include "LumetraCore/Tailnet.hpp"
#include "LumetraCore/TailscalePath.hpp"
#include "LumetraHost/Clipboard/ClipboardBridge.hpp"
#include "LumetraHost/Common/ComputerName.hpp"
#include "LumetraHost/Common/ConnectionLog.hpp"
#include "LumetraHost/Displays/CursorShape.hpp"
#include "LumetraHost/Displays/DisplayList.hpp"
#include "LumetraHost/Input/InputInjector.hpp"
#include "LumetraHost/Input/QueuedInput.hpp"
#include "LumetraHost/LiveActivity/LiveActivityService.hpp"
#include "LumetraHost/Pairing/PairingStore.hpp"
#include "LumetraHost/Session/PowerAssertion.hpp"
#include "LumetraHost/Capture/ScreenStreamer.hpp"
#include "LumetraHost/App/RealSessionEnvironment.hpp"
#include "LumetraHost/Session/SessionEnvironment.hpp"
#include "LumetraHost/Server/TailscaleCLI.hpp"
#include "LumetraHost/Displays/VirtualDisplayManager.hpp"
#include "Platform/Dispatch/BlockingWork.hpp"
#include "Platform/Displays/Displays.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Pasteboard/Pasteboard.hpp"
#include "Platform/Permissions/Permissions.hpp"
#include "Platform/X11/SharedXDisplay.hpp"

namespace lumetra {

namespace {

int clampToInt(std::int64_t v) {
    return static_cast<int>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<int>::max()));
}

// Display rectangles (our virtual display included) in root-window pixels, the space the
// injector reports the pointer in. The cursor tick asks 30 times a second and the injector on
// every move, and a RandR listing costs several round trips, so a listing is reused for a
// short while. Any thread.
class DisplayRectangles {
public:
    explicit DisplayRectangles(std::shared_ptr<SharedXDisplay> x) : x_(std::move(x)) {}

    std::vector<InputInjector::DisplayBounds> all() {
        LockGuard guard(lock_);
        auto now = std::chrono::steady_clock::now();
        if (listedAt_ && now - *listedAt_ < lifetime) return list_;
        list_.clear();
        if (!displays_ && x_) {
            if (auto opened = Displays::open(*x_)) displays_ = std::move(opened).value();
        }
        if (displays_) {
            for (auto& info : displays_->online()) {
                if (!info.active) continue;
                list_.push_back({info.id, double(info.x), double(info.y), double(info.widthPx), double(info.heightPx),
                                 double(info.scale ? info.scale : 1)});
            }
            main_ = displays_->mainDisplayID();
        }
        listedAt_ = now;
        return list_;
    }
    std::optional<DisplayBounds> bounds(std::uint32_t displayID) {
        for (auto& d : all())
            if (d.id == displayID) return DisplayBounds{d.x, d.y, d.width, d.height};
        return std::nullopt;
    }
    double pixelsPerPoint(std::uint32_t displayID) {
        for (auto& d : all())
            if (d.id == displayID) return d.scale;
        return 1;
    }
    std::uint32_t mainDisplayID() {
        all();
        LockGuard guard(lock_);
        return main_;
    }

private:
    static constexpr auto lifetime = std::chrono::milliseconds(500);
    const std::shared_ptr<SharedXDisplay> x_;  // null without an X display
    Mutex lock_;
    std::unique_ptr<Displays> displays_ LUMETRA_GUARDED_BY(lock_);
    std::vector<InputInjector::DisplayBounds> list_ LUMETRA_GUARDED_BY(lock_);
    std::uint32_t main_ LUMETRA_GUARDED_BY(lock_) = 0;
    std::optional<std::chrono::steady_clock::time_point> listedAt_ LUMETRA_GUARDED_BY(lock_);
};

// The screen streamer as a session's video. Its callbacks come from the encoder's output thread
// and the capture queue; the session hops to its own queue.
class StreamerVideo final : public SessionVideo {
public:
    StreamerVideo(const SessionVideoParameters& p, Callbacks callbacks, std::shared_ptr<SharedXDisplay> x)
        : streamer_(ScreenStreamer::create(p.displayID, p.showsCursor, p.viewport, p.scale, p.maxFrameRate, p.codec,
                                           clampToInt(p.bitrate), {.x = std::move(x)})) {
        streamer_->onFormat = std::move(callbacks.onFormat);
        streamer_->onFrame = std::move(callbacks.onFrame);
        streamer_->onDropped = std::move(callbacks.onDropped);
        streamer_->mayEncode = std::move(callbacks.mayEncode);
        if (callbacks.onDisplayInfo) {
            streamer_->onDisplayInfo = [f = std::move(callbacks.onDisplayInfo)](std::uint32_t w, std::uint32_t h,
                                                                                 float wpt, float hpt) {
                f(w, h, double(wpt), double(hpt));
            };
        }
        if (callbacks.onError) {
            streamer_->onError = [f = std::move(callbacks.onError)](const ScreenStreamerError& e) {
                f(e.description());
            };
        }
    }
    ~StreamerVideo() override { streamer_->stop(); }

    void start(std::function<void(std::optional<StartError>)> done) override {
        streamer_->start([done = std::move(done)](Status<ScreenStreamerError> status) {
            if (status) return done(std::nullopt);
            const auto& e = status.error();
            // X asks nobody for consent; capture is "not permitted" when the display will not
            // let us in at all.
            bool refused = e.code == ScreenStreamerError::Code::capture &&
                           e.capture.code == CaptureError::Code::connection;
            done(StartError{e.description(), refused});
        });
    }
    void stop() override { streamer_->stop(); }
    void update(const Viewport& viewport, bool force) override { streamer_->update(viewport, force); }
    void setScale(double scale) override { streamer_->setScale(scale); }
    void reconfigure() override { streamer_->reconfigure(); }
    void requestKeyframe() override { streamer_->requestKeyframe(); }
    void encodeSkipped() override { streamer_->encodeSkipped(); }
    void setBitrate(std::int64_t bitsPerSecond) override { streamer_->encoder().setBitrate(clampToInt(bitsPerSecond)); }

private:
    std::shared_ptr<ScreenStreamer> streamer_;
};

// The clipboard bridge of one session. The bridge polls on a queue of its own and calls back
// there; the session hops to its queue before sending.
class BridgeClipboard final : public SessionClipboard {
public:
    explicit BridgeClipboard(std::shared_ptr<Pasteboard> pasteboard)
        : bridge_(ClipboardBridge::create(nullptr, std::move(pasteboard))) {}
    ~BridgeClipboard() override { bridge_->stop(); }
    void start(std::function<void(const std::string& text)> onChange) override { bridge_->start(std::move(onChange)); }
    void write(const std::string& text) override { bridge_->write(text); }
    void stop() override { bridge_->stop(); }

private:
    std::shared_ptr<ClipboardBridge> bridge_;
};

// Input when no event poster can be made (no X display, no XTEST). inputInjectionAllowed()
// reports the same, so a hello is refused before any input could be dropped.
class UnavailableInput final : public SessionInput {
public:
    void moveBy(double, double) override {}
    void button(MouseButton, bool, std::uint8_t) override {}
    void scroll(double, double, ScrollPhase, MomentumPhase) override {}
    void key(std::uint16_t, bool, KeyModifiers) override {}
    Typed type(std::string) override { return {}; }
    void releaseAll() override {}
    void setConfinedDisplay(std::uint32_t) override {}
    Pointer pointerState() override { return {}; }
};


// One object provides every session service; the sessions see each through its own interface.
class RealSessionEnvironment final : public SessionSystem,
                                     public SessionDisplays,
                                     public SessionDevices,
                                     public SessionPairing,
                                     public SessionPathLookup,
                                     public SessionLiveActivity,
                                     public std::enable_shared_from_this<RealSessionEnvironment> {
public:
    explicit RealSessionEnvironment(RealSessionParts parts)
        : parts_(std::move(parts)), rectangles_(std::make_shared<DisplayRectangles>(parts_.x)) {}

    bool screenCaptureAllowed() override { return permissions::screenCaptureAllowed(parts_.x.get()); }
    bool inputInjectionAllowed() override { return permissions::inputInjectionAllowed(parts_.x.get()); }
    std::string accessProblem() override {
        if (!parts_.x) return noXDisplayCause();
        if (!screenCaptureAllowed()) return "the screen of X display " + parts_.x->name() + " cannot be read";
        if (!inputInjectionAllowed()) return "X display " + parts_.x->name() + " has no XTEST extension";
        return {};
    }
    std::string hostName() override {
        char name[256] = {};
        return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
    }
    std::string computerName() override { return lumetra::computerName().value_or(""); }

    void liveActivityInfo(LiveActivityService::PushEnvironment environment,
                          std::function<void(msg::LiveActivityInfo)> done) override {
        auto service = parts_.liveActivity;
        service->queue().async([service, environment, done = std::move(done)] { done(service->channelInfo(environment)); });
    }
    void liveActivityRegister(const std::string& phoneID, LiveActivityService::PushEnvironment environment,
                              const msg::LiveActivityRegister& message) override {
        auto service = parts_.liveActivity;
        service->queue().async([service, phoneID, environment, message] {
            service->setPhone(phoneID, environment, message.pushToStartToken, message.enabled, message.hasActivity);
        });
    }

    std::shared_ptr<void> keepDisplayAwake(const std::string& name) override {
        return std::shared_ptr<PowerAssertion>(
            PowerAssertion::create(PowerAssertion::preventUserIdleDisplaySleep, name, parts_.x.get()));
    }
    void declareUserActivity(const std::string& name) override {
        PowerAssertion::declareUserActivity(name, parts_.x.get());
    }

    void acquireVirtualDisplay(const std::string& owner, std::int64_t widthPt, std::int64_t heightPt,
                               std::function<void(std::optional<std::uint32_t>)> done) override {
        auto manager = parts_.virtualDisplays;
        manager->queue().async([manager, owner, w = clampToInt(widthPt), h = clampToInt(heightPt), done = std::move(done)]() mutable {
            manager->acquire(owner, w, h, std::move(done));
        });
    }
    void waitForPixelWidth(std::uint32_t displayID, std::int64_t widthPx, double timeoutSeconds,
                           std::function<void()> done) override {
        DisplayList::whenPixelWidth(parts_.displayList, displayID,
                                    static_cast<std::uint32_t>(std::clamp<std::int64_t>(widthPx, 0, UINT32_MAX)),
                                    timeoutSeconds, displayWaitQueue_, std::move(done));
    }
    void mirrorPhysicalDisplays(const std::string& owner, int attempts, std::function<void(bool)> done) override {
        auto manager = parts_.virtualDisplays;
        manager->queue().async([manager, owner, attempts, done = std::move(done)]() mutable {
            manager->mirrorPhysicalDisplays(owner, attempts, std::move(done));
        });
    }
    void releaseCurrentVirtualDisplay(std::function<void()> done) override {
        auto manager = parts_.virtualDisplays;
        manager->queue().async([manager, done = std::move(done)] {
            manager->releaseCurrent();
            done();
        });
    }
    void releaseVirtualDisplay(const std::string& owner, double afterSeconds) override {
        auto manager = parts_.virtualDisplays;
        if (afterSeconds > 0) {
            manager->release(owner, afterSeconds);
        } else {
            manager->queue().async([manager, owner] { manager->release(owner); });
        }
    }
    std::uint32_t captureDisplayID() override { return parts_.displayList->captureDisplayID(); }
    std::uint32_t mainDisplayID() override { return rectangles_->mainDisplayID(); }
    std::vector<std::uint32_t> onlineDisplays() override { return parts_.displayList->onlineDisplays(); }
    std::optional<DisplayBounds> displayBounds(std::uint32_t displayID) override {
        return rectangles_->bounds(displayID);
    }
    std::vector<std::uint64_t> displaySignature() override { return parts_.displayList->displaySignature(); }
    std::vector<DisplayDescriptor> displayDescriptors() override { return parts_.displayList->displayDescriptors(); }

    std::unique_ptr<SessionVideo> makeVideo(const SessionVideoParameters& parameters,
                                            SessionVideo::Callbacks callbacks) override {
        return std::make_unique<StreamerVideo>(parameters, std::move(callbacks), parts_.x);
    }
    std::unique_ptr<SessionInput> makeInput() override {
        auto injector =
            InputInjector::create(parts_.x.get(), [rectangles = rectangles_] { return rectangles->all(); });
        if (!injector) {
            Logger("session").error("cannot post input: " + injector.error().description);
            return std::make_unique<UnavailableInput>();
        }
        return std::make_unique<QueuedInput>(std::move(injector).value());
    }
    std::unique_ptr<SessionClipboard> makeClipboard() override {
        return std::make_unique<BridgeClipboard>(pasteboard());
    }

    // Read on the main queue, as the clipboard is.
    void currentCursor(std::optional<std::uint32_t> displayID,
                       std::function<void(std::optional<SessionCursorImage>)> done) override {
        onMain([self = shared_from_this(), displayID, done = std::move(done)] { done(self->readCursor(displayID)); });
    }
    std::optional<SessionCursorImage> readCursor(std::optional<std::uint32_t> displayID) {
        std::optional<CursorShape> shape;
        {
            LockGuard guard(cursorLock_);
            if (!cursor_) {
                if (!parts_.x) return std::nullopt;
                auto opened = CursorSource::open(*parts_.x);
                if (!opened) return std::nullopt;
                cursor_ = std::move(opened).value();
            }
            shape = CursorShape::current(*cursor_, displayID ? rectangles_->pixelsPerPoint(*displayID) : 1.0);
        }
        if (!shape) return std::nullopt;
        SessionCursorImage image;
        image.fingerprint = static_cast<std::uint64_t>(shape->fingerprint);
        image.hotX = shape->hotSpot.x;
        image.hotY = shape->hotSpot.y;
        image.widthPt = shape->size.width;
        image.heightPt = shape->size.height;
        image.png = [shape = std::make_shared<CursorShape>(std::move(*shape))]() -> std::optional<Bytes> {
            auto png = shape->pngData();
            if (png.empty()) return std::nullopt;
            return png;
        };
        return image;
    }

    // The clipboard's owner window lives as long as the application, not a session: a text
    // pasted from the phone must stay on the clipboard after its session ends, and X forgets a
    // selection whose owner is gone. Opened by the first session that finds the display.
    std::shared_ptr<Pasteboard> pasteboard() {
        LockGuard guard(pasteboardLock_);
        if (!pasteboard_ && parts_.x) {
            if (auto opened = Pasteboard::open(*parts_.x)) pasteboard_ = std::move(opened).value();
        }
        if (!pasteboard_) Logger("clipboard").error("cannot open the X clipboard; clipboard texts are not bridged");
        return pasteboard_;
    }

    void onMainQueue(std::function<void()> work) override { onMain(std::move(work)); }

    Result<PairedDevice, PairingNotMade> confirmPairing(const std::string& identity, const std::string& name) override {
        auto device = parts_.pairingStore->confirmPairing(identity, name);
        if (!device) return fail(PairingNotMade{device.error().notSaved});
        return PairedDevice{device->id, device->key};
    }
    void connectionLog(const std::string& line) override { parts_.connectionLog->write(line); }

    void tailscaleStatus(double timeoutSeconds, std::function<void(std::optional<std::string>)> done) override {
        auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(timeoutSeconds, 0.0, 3600.0) * 1000));
        // The tool run blocks: it goes to the blocking-work pool, off every queue.
        blocking::run([timeout, done = std::move(done)] {
            auto outcome = TailscaleCLI::runTailscale({"status", "--json"}, timeout);
            done(outcome ? std::optional<std::string>(std::string(outcome->begin(), outcome->end())) : std::nullopt);
        });
    }
    bool isTailscaleIPv4(const std::string& address) override { return Tailnet::isTailscaleIPv4(address); }
    std::optional<std::string> describePath(const std::string& statusJSON, const std::string& peerAddress) override {
        return TailscalePath::describe(asBytes(statusJSON), peerAddress);
    }

private:
    const RealSessionParts parts_;
    const std::shared_ptr<DisplayRectangles> rectangles_;
    Mutex pasteboardLock_;
    std::shared_ptr<Pasteboard> pasteboard_ LUMETRA_GUARDED_BY(pasteboardLock_);
    // Where the waits for a display's new size poll.
    const std::shared_ptr<SerialQueue> displayWaitQueue_ = SerialQueue::create("dev.lumetra.host.display-wait");
    Mutex cursorLock_;
    std::unique_ptr<CursorSource> cursor_ LUMETRA_GUARDED_BY(cursorLock_);  // opened on first use
};

}  // namespace

std::string noXDisplayCause() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return "no X display: DISPLAY is not set";
    return std::string("no X display: cannot open DISPLAY \"") + display + "\"";
}

SessionEnvironment makeRealSessionEnvironment(RealSessionParts parts) {
    return SessionEnvironment::of(std::make_shared<RealSessionEnvironment>(std::move(parts)));
}

}  // namespace lumetra
