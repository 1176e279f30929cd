#pragma once
// What a session reaches outside itself, as small services, each asked only by the part of the
// session that needs it: the system (clock, permissions, names, power, the main queue), the
// displays, the devices it makes (capture, input, clipboard, cursor), pairing and the log, the
// path lookup and the Live Activity service. The application (HostApp) makes the real ones over
// its parts; tests substitute their own. Asynchronous requests answer through `done`, from any
// thread; the caller hops back to its queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LumetraCore/Message.hpp"
#include "LumetraCore/Result.hpp"
#include "LumetraHost/LiveActivity/LiveActivityService.hpp"
#include "LumetraHost/Session/SessionParts.hpp"
#include "Platform/Dispatch/Clock.hpp"

namespace lumetra {

class SessionSystem {
public:
    virtual ~SessionSystem() = default;
    virtual Clock& clock() { return Clock::system(); }
    virtual bool screenCaptureAllowed() = 0;
    virtual bool inputInjectionAllowed() = 0;
    // What keeps the two checks above from passing, for the log ("no X display: ..."); empty
    // when nothing is known beyond the checks.
    virtual std::string accessProblem() { return {}; }
    // What the phone is told when the screen cannot be read, and when input cannot be sent.
    static constexpr const char* noScreenText =
        "这台电脑上的 Lumetra Host 没有 X 显示可以给你看，请在电脑的 X11 桌面会话里运行它";
    static constexpr const char* noInputText = "这台电脑的 X 显示没有 XTEST 扩展，Lumetra Host 无法发送键盘和鼠标输入";
    // The host name (gethostname), for helloAck.
    virtual std::string hostName() = 0;
    // The computer's name as the user knows it, for pairResult; empty when there is none.
    virtual std::string computerName() = 0;
    // Power: the returned object keeps the display awake until destroyed; none when refused.
    virtual std::shared_ptr<void> keepDisplayAwake(const std::string& name) = 0;
    virtual void declareUserActivity(const std::string& name) = 0;
    // Runs `work` on the main queue (the clipboard bridge lives there).
    virtual void onMainQueue(std::function<void()> work) = 0;
};

class SessionDisplays {
public:
    virtual ~SessionDisplays() = default;
    // The virtual display sized to widthPt x heightPt for `owner`; none when it cannot be made.
    virtual void acquireVirtualDisplay(const std::string& owner, std::int64_t widthPt, std::int64_t heightPt,
                                       std::function<void(std::optional<std::uint32_t>)> done) = 0;
    // `done` once the display has that pixel width, or when `timeoutSeconds` passed.
    virtual void waitForPixelWidth(std::uint32_t displayID, std::int64_t widthPx, double timeoutSeconds,
                                   std::function<void()> done) = 0;
    virtual void mirrorPhysicalDisplays(const std::string& owner, int attempts, std::function<void(bool)> done) = 0;
    virtual void releaseCurrentVirtualDisplay(std::function<void()> done) = 0;
    // Returns at once; the release happens after `afterSeconds` (at once when 0).
    virtual void releaseVirtualDisplay(const std::string& owner, double afterSeconds) = 0;
    virtual std::uint32_t captureDisplayID() = 0;
    virtual std::uint32_t mainDisplayID() = 0;
    virtual std::vector<std::uint32_t> onlineDisplays() = 0;
    virtual std::optional<DisplayBounds> displayBounds(std::uint32_t displayID) = 0;
    virtual std::vector<std::uint64_t> displaySignature() = 0;
    virtual std::vector<DisplayDescriptor> displayDescriptors() = 0;
};

class SessionDevices {
public:
    virtual ~SessionDevices() = default;
    virtual std::unique_ptr<SessionVideo> makeVideo(const SessionVideoParameters& parameters,
                                                    SessionVideo::Callbacks callbacks) = 0;
    virtual std::unique_ptr<SessionInput> makeInput() = 0;
    // Made, used and stopped on the main queue.
    virtual std::unique_ptr<SessionClipboard> makeClipboard() = 0;
    // The system cursor in the points of `displayID` (the captured display; 1 pixel per point
    // when none or unknown); none when it cannot be read.
    virtual void currentCursor(std::optional<std::uint32_t> displayID,
                               std::function<void(std::optional<SessionCursorImage>)> done) = 0;
};

class SessionPairing {
public:
    virtual ~SessionPairing() = default;
    // The device the pending pairing became, or why none.
    virtual Result<PairedDevice, PairingNotMade> confirmPairing(const std::string& identity, const std::string& name) = 0;
    virtual void connectionLog(const std::string& line) = 0;
};

class SessionPathLookup {
public:
    virtual ~SessionPathLookup() = default;
    // `tailscale status --json` with a deadline; none on failure.
    virtual void tailscaleStatus(double timeoutSeconds, std::function<void(std::optional<std::string>)> done) = 0;
    virtual bool isTailscaleIPv4(const std::string& address) = 0;
    virtual std::optional<std::string> describePath(const std::string& statusJSON, const std::string& peerAddress) = 0;
};

class SessionLiveActivity {
public:
    virtual ~SessionLiveActivity() = default;
    virtual void liveActivityInfo(LiveActivityService::PushEnvironment environment,
                                  std::function<void(msg::LiveActivityInfo)> done) = 0;
    virtual void liveActivityRegister(const std::string& phoneID, LiveActivityService::PushEnvironment environment,
                                      const msg::LiveActivityRegister& message) = 0;
};

// What the server hands every session: one pointer per service, all required.
struct SessionEnvironment {
    std::shared_ptr<SessionSystem> system;
    std::shared_ptr<SessionDisplays> displays;
    std::shared_ptr<SessionDevices> devices;
    std::shared_ptr<SessionPairing> pairing;
    std::shared_ptr<SessionPathLookup> paths;
    std::shared_ptr<SessionLiveActivity> liveActivity;

    bool complete() const { return system && displays && devices && pairing && paths && liveActivity; }
    // Every service from one object that provides them all.
    template <class T>
    static SessionEnvironment of(const std::shared_ptr<T>& all) {
        return {all, all, all, all, all, all};
    }
};

}  // namespace lumetra
