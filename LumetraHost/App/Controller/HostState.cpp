#include "LumetraHost/App/Controller/HostState.hpp"

#include <cstdio>
#include <ctime>
#include <set>

#include "LumetraHost/Common/ConnectionLog.hpp"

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
            } else if constexpr (std::is_same_v<T, serverevent::NoComputerKey>) {
                state.computerKeyProblem = e.reason;
                return "没能读取或生成这台电脑的密钥，远程连接和经会合服务配对都用不了（" + e.reason + "）";
            } else {
                state.rendezvousID = e.hostID;
                state.rendezvousReached |= e.hostID.has_value();
                state.rendezvousFailure = e.hostID ? std::nullopt : e.failure;
            }
            return std::nullopt;
        },
        event);
}

namespace {
// The agent's texts for the two ends a user can mend in the settings: our own socket writes
// "cannot resolve <host>: <why>" and "cannot connect to <host>:<port>: <why>".
std::optional<std::string> after(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return std::nullopt;
    return std::string(text.substr(prefix.size()));
}
std::pair<std::string, std::string> split(const std::string& text) {
    auto at = text.find(": ");
    if (at == std::string::npos) return {text, ""};
    return {text.substr(0, at), text.substr(at + 2)};
}
}  // namespace

std::optional<std::string> rendezvousCause(const HostState& state, const HostConfig& config) {
    if (config.rendezvous && state.computerKeyProblem) {
        return "没能读取或生成这台电脑的密钥（" + *state.computerKeyProblem +
               "），这次运行连不上会合服务：不能远程连接，也不能经会合服务配对。让设置文件夹可写或腾出磁盘空间后，重新启动 "
               "Lumetra Host";
    }
    if (!config.rendezvous || state.rendezvousID || !state.rendezvousFailure) return std::nullopt;
    const auto& failure = *state.rendezvousFailure;
    std::string cause;
    if (auto rest = after(failure, "cannot resolve ")) {
        cause = "找不到会合服务：域名 " + split(*rest).first + " 解析不了。";
    } else if (auto rest = after(failure, "cannot connect to ")) {
        auto [where, why] = split(*rest);
        cause = "连不上会合服务 " + where + (why.empty() ? "" : "（" + why + "）") + "。";
    } else {
        cause = "会合服务没有登记这台电脑：" + failure + "。";
    }
    if (config.rendezvousURL.empty()) {
        return cause + "host.json 的 \"rendezvousURL\" 还没填，用的是内置地址；要远程连接，请填上自己运行的会合服务";
    }
    return cause + "会合服务由 host.json 的 \"rendezvousURL\" 指定";
}

std::string noPairingText(const HostState& state, const HostConfig& config) {
    if (!config.rendezvous && !state.tailscaleInstalled) return std::string(noPairingPossible);
    std::string remote = !config.rendezvous ? "远程连接已在配置文件里关闭（host.json 的 rendezvous）"
                         : state.computerKeyProblem
                             ? "没有这台电脑的密钥（没能读取或生成：" + *state.computerKeyProblem +
                                   "），经会合服务配不了；让设置文件夹可写或腾出磁盘空间后，重新启动 Lumetra Host"
                             : "经会合服务的配对这次没有运行";
    return "没法配对：" + remote + "。" +
           (state.tailscaleInstalled ? "Tailscale 也没有连上" : "这台电脑也没有 Tailscale");
}

std::optional<std::string> pairingQRNote(const HostState& state, const HostConfig& config) {
    if (!state.pairingQR || !state.pairingOnlyRemote || state.rendezvousReached || !config.rendezvous) return std::nullopt;
    return "这台电脑还没连上过会合服务，这个二维码现在配不上（原因见上面「远程连接」）";
}

std::string launchAtLoginFailed(bool on, const std::string& reason) {
    return std::string(on ? "没能打开：" : "没能关闭：") + reason;
}

std::string launchAtLoginNotSaved(const std::string& reason, long retrySeconds) {
    return "这个选择没能保存（" + reason + "），每 " + std::to_string(retrySeconds) + " 秒重试；保存下来之前，App 下次启动时会改回原来的设置";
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
    events.insert(events.begin(), (format ? format(now) : shortLocalTime(now)) + " " + ConnectionLog::escape(text));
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
