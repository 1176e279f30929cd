#pragma once
// The host's settings: host.json in the host data folder, read once at start-up. A plain value;
// copies go to the server, the sessions and the Live Activity service.
#include <boost/url/url.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/Result.hpp"

namespace lumetra {

struct HostConfig {
    struct LiveActivity {
        std::string apnsKeyPath;
        std::string apnsKeyID;
        std::string apnsTeamID;
        std::string bundleID = "com.orbelvane.lumetra.client";
        bool sandbox = true;
        double pollSeconds = 2.0;
        double idleEndMinutes = 120.0;
        double codexRecentMinutes = 30.0;

        bool operator==(const LiveActivity&) const = default;
    };

    std::uint16_t port = 7420;
    std::vector<std::string> allowedLoginNames;
    std::vector<std::string> allowedNodeNames;
    double bitrateMbps = 12.0;
    std::int64_t maxFrameRate = 60;
    bool preferHEVC = true;
    double idleTimeoutMinutes = 15.0;
    bool requirePairing = true;
    bool allowLoopbackForTesting = false;
    bool rendezvous = true;
    std::string rendezvousURL;
    std::string reviewPairingCode;
    // "host" or "host:port" of the STUN and TURN servers remote sessions use; empty: the
    // built-in names (no public servers exist for this system).
    std::string stunServer;
    std::string turnServer;
    LiveActivity liveActivity;

    bool operator==(const HostConfig&) const = default;

    // The host data folder: $XDG_CONFIG_HOME/Lumetra (pairings and the identity live there too).
    static std::filesystem::path dataFolder();
    // dataFolder() / "host.json".
    static std::filesystem::path fileURL();

    // Every key optional (absent or null: its default); a value of the wrong JSON type, a
    // fraction for an integer, or a port outside 0...65535 fails the whole decoding with a
    // text naming the key (for a port, with the range 1...65535: 0 decodes, to be replaced by
    // clampedToLimits()). Unknown keys are ignored (load() warns of them).
    static Result<HostConfig, std::string> decode(std::string_view jsonText);
    // Pretty-printed, every key of both objects sorted, nothing omitted.
    std::string encode() const;

    // Writes fileURL() atomically, mode 0600 (it may hold the review code). Failures are
    // swallowed.
    void save() const;
    Status<std::error_code> trySave() const;

    // What the user should hear of the settings: as the terminal and the log say it, and as
    // the panel, which speaks Chinese, does. Texts of the system (an errno's) stay as they are.
    struct Warning {
        std::string text;
        std::string panelText;
        bool operator==(const Warning&) const = default;
    };

    // The start-up read: a missing file gives the defaults, which are saved; a file that cannot
    // be read or decoded is moved to host.json.unreadable and this run uses the defaults without
    // writing host.json. Out-of-range values are clamped. What the user should hear of (that
    // move, each unknown key with the known one it resembles, a review code that others can
    // read, each value clamped) goes into `warnings` for the program to show, or without it to
    // the log.
    static HostConfig load(std::vector<Warning>* warnings = nullptr);

    // The limits the encoder and the listener accept; values outside are brought inside and
    // each change is said in `changes`, or without it logged. Returns the adjusted copy.
    HostConfig clampedToLimits(std::vector<Warning>* changes = nullptr) const;
    static constexpr double minBitrateMbps = 0.5;
    static constexpr double maxBitrateMbps = 500.0;
    static constexpr std::int64_t minFrameRate = 1;
    static constexpr std::int64_t maxFrameRateLimit = 240;

    // rendezvousURL when it parses as a URL with a scheme, else the built-in address; mapped
    // through Rendezvous::current.
    boost::urls::url rendezvousEndpoint() const;
    // The 32 bytes of reviewPairingCode (base64url, "=" optional); none otherwise.
    std::optional<Bytes> reviewPairingSecret() const;

    // "host[:port]" split; none when empty or the port is not a number in 1...65535.
    static std::optional<std::pair<std::string, std::uint16_t>> serverAddress(const std::string& text,
                                                                             std::uint16_t defaultPort);
};

}  // namespace lumetra
