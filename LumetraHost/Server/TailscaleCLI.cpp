#include "LumetraHost/Server/TailscaleCLI.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "LumetraCore/Utf8.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Net/InterfaceAddresses.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/Dispatch/BlockingWork.hpp"

namespace lumetra {

std::string TailscaleCLIError::description() const {
    switch (kind) {
        case Kind::failed: return "tailscale exited " + std::to_string(status) + ": " + text;
        case Kind::notInstalled: return "tailscale CLI not found";
        case Kind::timedOut: return "tailscale CLI timed out";
        case Kind::launchFailed: return "tailscale CLI could not be started: " + text;
    }
    return {};
}

namespace TailscaleCLI {

namespace {

constexpr std::string_view guiFailure = "The Tailscale GUI failed";

std::string decodeUTF8(ByteView bytes) {
    return utf8::repaired(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool inTailscaleRange(const in_addr& address) {
    uint32_t host = ntohl(address.s_addr);
    return (host & 0xFFC00000u) == 0x64400000u;  // 100.64.0.0/10 (RFC 6598)
}

}  // namespace

std::vector<std::string> searchPaths() {
    if (const char* dirs = std::getenv("LUMETRA_TAILSCALE_DIRS")) {
        std::vector<std::string> out;
        std::string_view rest(dirs);
        while (!rest.empty()) {
            auto colon = rest.find(':');
            auto dir = rest.substr(0, colon);
            if (!dir.empty()) out.push_back(std::string(dir) + "/tailscale");
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        return out;
    }
    // The distribution package, a hand install, the snap.
    return {"/usr/bin/tailscale", "/usr/local/bin/tailscale", "/snap/bin/tailscale"};
}

std::optional<std::string> cliURL() {
    for (auto& path : searchPaths()) {
        if (isExecutableFile(path)) return path;
    }
    return std::nullopt;
}

Outcome runTailscaleOnce(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
    auto tool = cliURL();
    if (!tool) return fail(TailscaleCLIError{TailscaleCLIError::Kind::notInstalled});
    ProcessOptions options;
    options.executable = *tool;
    options.arguments = arguments;
    options.environment = {{"TAILSCALE_BE_CLI", "1"}};
    options.timeout = timeout;
    auto run = runProcess(options);
    if (!run) return fail(TailscaleCLIError{TailscaleCLIError::Kind::launchFailed, 0, run.error().text});
    if (!run->exited) return fail(TailscaleCLIError{TailscaleCLIError::Kind::timedOut});
    if (run->exitStatus != 0) {
        return fail(TailscaleCLIError{TailscaleCLIError::Kind::failed, run->exitStatus, decodeUTF8(run->standardError)});
    }
    return std::move(run->standardOutput);
}

Outcome runTailscale(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
    for (int attempt = 0;; ++attempt) {
        auto out = runTailscaleOnce(arguments, timeout);
        if (!out) return out;
        ByteView head(out->data(), std::min<size_t>(out->size(), 64));
        if (!decodeUTF8(head).starts_with(guiFailure)) return out;
        if (attempt == 1) return fail(TailscaleCLIError{TailscaleCLIError::Kind::failed, 0, decodeUTF8(*out)});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

void runTailscaleAsync(std::vector<std::string> arguments, std::chrono::milliseconds timeout,
                       const std::shared_ptr<SerialQueue>& queue, std::function<void(Outcome)> completion) {
    blocking::runThenHop<Outcome>([arguments = std::move(arguments), timeout] { return runTailscale(arguments, timeout); },
                                  queue, std::move(completion));
}

std::optional<std::string> dnsNameFromStatus(ByteView statusJSON) {
    auto json = nlohmann::json::parse(statusJSON.begin(), statusJSON.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object() || json.empty()) return std::nullopt;
    auto self = json.find("Self");
    if (self == json.end() || !self->is_object()) return std::nullopt;
    auto name = self->find("DNSName");
    if (name == self->end() || !name->is_string()) return std::nullopt;
    auto text = name->get<std::string>();
    if (text.empty()) return std::nullopt;
    if (text.ends_with('.')) text.pop_back();
    return text;
}

std::optional<std::string> ownDNSName() {
    auto out = runTailscale({"status", "--json"}, std::chrono::milliseconds(5000));
    if (!out) return std::nullopt;
    return dnsNameFromStatus(*out);
}

std::optional<std::string> tailscaleIPv4() {
    for (const auto& entry : ipv4InterfaceAddresses()) {
        if (!entry.interfaceName.starts_with("tailscale")) continue;
        in_addr address{};
        std::memcpy(&address.s_addr, entry.address.data(), 4);
        if (!inTailscaleRange(address)) continue;
        return entry.text();
    }
    return std::nullopt;
}

std::optional<std::string> hostString(std::string_view host) {
    std::string text(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        char out[INET_ADDRSTRLEN];
        return std::string(::inet_ntop(AF_INET, &v4, out, sizeof out));
    }
    auto withoutZone = text.substr(0, text.find('%'));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, withoutZone.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            std::memcpy(&v4, v6.s6_addr + 12, 4);
            char out[INET_ADDRSTRLEN];
            return std::string(::inet_ntop(AF_INET, &v4, out, sizeof out));
        }
        char out[INET6_ADDRSTRLEN];
        return std::string(::inet_ntop(AF_INET6, &v6, out, sizeof out));
    }
    if (text.find(':') != std::string::npos) return std::nullopt;  // neither an address nor a name
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace TailscaleCLI
}  // namespace lumetra
