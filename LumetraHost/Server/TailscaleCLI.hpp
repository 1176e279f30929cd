#pragma once
// The Tailscale command-line tool, run as a child process with JSON output, and the host's own
// Tailscale address and name. The blocking calls wait for the child (bounded by its deadline);
// call them from background threads or use runTailscaleAsync from a queue.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/Result.hpp"

namespace lumetra {

class SerialQueue;

struct TailscaleCLIError {
    enum class Kind { failed, notInstalled, timedOut, launchFailed };
    Kind kind = Kind::failed;
    int32_t status = 0;  // failed: the exit status
    std::string text;    // failed: the tool's output; launchFailed: the system's reason

    std::string description() const;
};

namespace TailscaleCLI {

using Outcome = Result<Bytes, TailscaleCLIError>;

// Where the tool is looked for, in order. LUMETRA_TAILSCALE_DIRS (a ':'-separated list of
// folders, each searched for "tailscale") replaces the list when set, so tests and unusual
// installs can point at their own tool; set and empty, nothing is found.
std::vector<std::string> searchPaths();

// The first executable file of searchPaths(), looked up anew on every call.
std::optional<std::string> cliURL();

// One run with the deadline: standard output, or the error. Past the deadline the tool is
// sent SIGTERM, then SIGKILL after a second.
Outcome runTailscaleOnce(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout);

// As runTailscaleOnce, run once more after 300 ms when the output begins with the tool's
// "The Tailscale GUI failed" text; the second such output is a failure with status 0.
Outcome runTailscale(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout);

// runTailscale on a thread of its own; `completion` runs on `queue`, which is never blocked.
void runTailscaleAsync(std::vector<std::string> arguments, std::chrono::milliseconds timeout,
                       const std::shared_ptr<SerialQueue>& queue, std::function<void(Outcome)> completion);

// The host's own DNS name from `status --json` (Self.DNSName) without its trailing dot.
std::optional<std::string> ownDNSName();
// DNSName of a status answer, as ownDNSName reads it.
std::optional<std::string> dnsNameFromStatus(ByteView statusJSON);

// The host's own Tailscale IPv4: the first IPv4 address in 100.64.0.0/10 on an interface whose
// name begins with "tailscale", in interface-list order.
std::optional<std::string> tailscaleIPv4();

// An endpoint host as text: a name unchanged, IPv4 dotted, IPv4-mapped IPv6 as dotted IPv4,
// other IPv6 in standard form without its zone; nullopt when nothing is left.
std::optional<std::string> hostString(std::string_view host);

}  // namespace TailscaleCLI
}  // namespace lumetra
