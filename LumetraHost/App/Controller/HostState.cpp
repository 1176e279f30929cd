#include "LumetraHost/App/Controller/HostState.hpp"

#include <cstdio>
#include <ctime>
#include <set>

namespace lumetra::hoststate {

std::optional<std::string> apply(HostState& state, const ServerEvent& event) {
    return std::visit(
        [&](const auto& e) -> std::optional<std::string> {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, serverevent::Listening>) {
                state.listeningAddress = e.address;
            } else if constexpr (std::is_same_v<T, serverevent::AllowedLogins>) {
                state.allowedLogins = e.logins;
            } else if constexpr (std::is_same_v<T, serverevent::SessionStarted>) {
                state.connectedPeer = e.peer;
                return "已连接：" + e.peer;
            } else if constexpr (std::is_same_v<T, serverevent::SessionEnded>) {
                // An older session ending after a newer one took over leaves the newer one shown.
                if (state.connectedPeer && *state.connectedPeer == e.peer) {
                    state.connectedPeer.reset();
                    state.stats.clear();
                }
                return e.reason ? "已断开：" + e.peer + "（" + *e.reason + "）" : "已断开：" + e.peer;
            } else if constexpr (std::is_same_v<T, serverevent::Rejected>) {
                return "已拒绝：" + e.text;
            } else if constexpr (std::is_same_v<T, serverevent::Stats>) {
                state.stats = e.line;
            } else {
                state.rendezvousID = e.hostID;
            }
            return std::nullopt;
        },
        event);
}

std::string shortLocalTime(Clock::WallTime now) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

void addEvent(HostState& state, std::string_view text, Clock::WallTime now, const TimeFormat& format) {
    auto& events = state.recentEvents;
    events.insert(events.begin(), (format ? format(now) : shortLocalTime(now)) + " " + std::string(text));
    if (events.size() > HostState::maxRecentEvents) events.resize(HostState::maxRecentEvents);
}

std::string pairingLinkText(const std::optional<PairingLink>& tailscale, const std::optional<RemotePairingLink>& remote) {
    std::vector<std::pair<std::string, std::string>> items;
    std::set<std::string> names;
    if (tailscale) {
        for (auto& item : tailscale->queryItems()) {
            names.insert(item.first);
            items.push_back(item);
        }
    }
    if (remote) {
        for (auto& item : remote->queryItems()) {
            if (!names.contains(item.first)) items.push_back(item);
        }
    }
    return PairingLink::urlWithItems(items);
}

std::string countdown(Clock::WallTime expiresAt, Clock::WallTime now) {
    auto remaining = std::chrono::duration_cast<std::chrono::seconds>(expiresAt - now).count();
    if (remaining < 0) remaining = 0;
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(remaining / 60),
                  static_cast<long long>(remaining % 60));
    return text;
}

std::string pairingCountdownText(Clock::WallTime expiresAt, Clock::WallTime now) {
    return "用 iPhone 相机或 Lumetra 扫码配对，" + countdown(expiresAt, now) + " 内有效，只能用一次";
}

std::optional<std::string> reviewPairingLink(const HostConfig& config, const std::optional<RemoteHost>& remoteHost) {
    auto code = config.reviewPairingSecret();
    if (!code || code->size() != 32 || !remoteHost) return std::nullopt;
    return pairingLinkText(std::nullopt, RemotePairingLink{*remoteHost, *code});
}

}  // namespace lumetra::hoststate
