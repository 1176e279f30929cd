#pragma once
// What the tray panel shows: the host controller's published state, and the rules that change
// it (server events, the recent-events list, the pairing link and its countdown). Plain values
// and pure functions, so the panel is a function of this state alone.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LumetraCore/PairingLink.hpp"
#include "LumetraHost/Common/HostConfig.hpp"
#include "LumetraHost/Pairing/PairingStore.hpp"
#include "LumetraHost/Server/ServerEvent.hpp"
#include "LumetraNet/Rendezvous/Rendezvous.hpp"
#include "Platform/Dispatch/Clock.hpp"
#include "Platform/LoginItem/LoginItem.hpp"

namespace lumetra {

// The Live Activity service's status line: a summary and an optional detail.
struct LiveActivityStatus {
    std::string summary;
    std::optional<std::string> detail;
    bool operator==(const LiveActivityStatus&) const = default;
};

struct HostState {
    std::optional<std::string> listeningAddress;
    bool tailscaleInstalled = false;
    std::optional<std::string> rendezvousID;
    // Why the last registration ended, while not registered (the agent's own text).
    std::optional<std::string> rendezvousFailure;
    bool rendezvousReached = false;  // registered at least once since the start
    // Why this computer's key could not be loaded or made; no agent runs this time then.
    std::optional<std::string> computerKeyProblem;
    std::vector<std::string> allowedLogins;
    std::optional<std::string> connectedPeer;
    std::string stats;
    std::vector<std::string> recentEvents;  // newest first, at most maxRecentEvents
    bool screenRecordingGranted = false;
    bool accessibilityGranted = false;
    bool wayland = false;  // a Wayland session: neither check can pass, the panel says why
    LoginItem::Status launchAgentStatus = LoginItem::Status::notFound;
    // This copy was started by the user unit, whose restart after a crash then holds; a copy
    // started by hand runs unsupervised (no user service manager, or it did not take over).
    bool startedByUnit = false;
    // Why the switch could not do what the user asked; kept until the status matches the wish.
    std::optional<std::string> launchAtLoginProblem;
    // The switch's wish could not be saved (app-defaults.json): why, until a retry lands.
    std::optional<std::string> launchAtLoginNotSaved;
    std::vector<PairingStore::Device> pairedDevices;
    std::optional<QrImage> pairingQR;
    std::string pairingLink;  // the text in pairingQR
    bool pairingOnlyRemote = false;  // the link carries no Tailscale address
    std::optional<Clock::WallTime> pairingExpiresAt;
    std::optional<std::string> pairingError;
    LiveActivityStatus liveActivity;

    bool operator==(const HostState&) const = default;

    static constexpr size_t maxRecentEvents = 6;

    // Either permission missing, or no phone paired yet.
    bool needsOnboarding() const {
        return !screenRecordingGranted || !accessibilityGranted || pairedDevices.empty();
    }
    // The tray icon: "dot.radiowaves.left.and.right" while a phone's session is active.
    std::string_view iconName() const { return connectedPeer ? "dot.radiowaves.left.and.right" : "display"; }
};

namespace hoststate {

inline constexpr std::string_view noPairingPossible =
    "没法配对：远程连接已在配置文件里关闭（host.json 的 rendezvous），这台电脑也没有 Tailscale";
// Why a pairing made no link (neither a Tailscale address nor the service's record): the
// service's side as it is (off in the settings, no key for this computer, not running) and
// Tailscale's (no tool, not connected).
std::string noPairingText(const HostState& state, const HostConfig& config);

// The line under the remote-connection row: why the service has not registered this computer,
// while it has not and an attempt ended or no attempt can be made (no key); none otherwise.
std::optional<std::string> rendezvousCause(const HostState& state, const HostConfig& config);
// The note beside a pairing QR that pairs only through a service this run never reached.
std::optional<std::string> pairingQRNote(const HostState& state, const HostConfig& config);

// The switch's problem texts.
inline constexpr std::string_view launchAtLoginNeedsInstall =
    "没能打开：这份 App 还没安装，登录时不会启动。重新打开 App，按提示安装到 ~/.local/opt/lumetra-host 后会自动打开";
inline constexpr std::string_view launchAtLoginNotEffective = "没能打开：已登记，但下次登录仍不会启动 App";
inline constexpr std::string_view launchAtLoginOffNeedsInstall =
    "没能关闭：这份 App 还没安装，改不了已安装的那份。选择已记下，已安装的 App 下次启动时会照做";
std::string launchAtLoginFailed(bool on, const std::string& reason);
// `retrySeconds`: how often the save is made again.
std::string launchAtLoginNotSaved(const std::string& reason, long retrySeconds);

// Applies one server event; returns the text of the event line it asks for, if any.
std::optional<std::string> apply(HostState& state, const ServerEvent& event);
// How an event line writes its time of day.
using TimeFormat = std::function<std::string(Clock::WallTime)>;
// "<time of day> <text>" at the front, the time as `format` writes it (shortLocalTime when it
// is empty); the list keeps the six newest. The text is escaped as the connection log escapes
// it: outside text in it (a phone's name, a reason) stays on the event's one line.
void addEvent(HostState& state, std::string_view text, Clock::WallTime now, const TimeFormat& format = {});
// The local time of day as 24-hour HH:MM.
std::string shortLocalTime(Clock::WallTime now);

// The link of a pairing: the Tailscale items, then the rendezvous items whose names are not
// present yet; every value percent-encoded.
std::string pairingLinkText(const std::optional<PairingLink>& tailscale, const std::optional<RemotePairingLink>& remote);
// "用 iPhone 相机或 Lumetra 扫码配对，M:SS 内有效，只能用一次", truncated, never negative.
std::string pairingCountdownText(Clock::WallTime expiresAt, Clock::WallTime now);
std::string countdown(Clock::WallTime expiresAt, Clock::WallTime now);
// The long-lived review link: only with a 32-byte review code and a running rendezvous agent.
std::optional<std::string> reviewPairingLink(const HostConfig& config, const std::optional<RemoteHost>& remoteHost);

}  // namespace hoststate

}  // namespace lumetra
