#pragma once
// The test phone's remote mode: pairing through the rendezvous service with a link that carries
// its fields, and a session over QUIC through the service, offered to the rest of the tool as a
// plain TCP stream on 127.0.0.1 so the session code stays the same for both kinds of link.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "LumetraCore/Result.hpp"
#include "LumetraNet/Rendezvous/Rendezvous.hpp"

namespace lumetra::phone {

// Pairs through the service and writes the device file: {"remoteHost": the record, "phoneKey":
// the phone's key file}. Prints the outcome; returns the exit code. A key file this call made
// is removed again when the pairing fails.
int pairRemote(const RemotePairingLink& link, const std::filesystem::path& keyFile, const std::string& deviceName,
               const std::filesystem::path& deviceFile);

// One remote connect, bridged to a loopback TCP port. Prints the path label when it is up.
class RemoteBridge {
public:
    // `stun` and `turn`: "host[:port]" of the servers the path uses (empty: the built-in names).
    // A TURN server without a port is used on 3478 and 443, a STUN server on 3478.
    static Result<std::unique_ptr<RemoteBridge>, std::string> open(const RemoteHost& host,
                                                                   const std::filesystem::path& keyFile,
                                                                   const std::string& stun, const std::string& turn);
    ~RemoteBridge();
    std::uint16_t port() const;
    const std::string& path() const;
    // The transport's summary of its path.
    std::string summary() const;

    struct Impl;

private:
    explicit RemoteBridge(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Writes a device file of either kind of pairing, readable by this user only, in place of any
// earlier one only once all of it is on disk. The error names the file and why it failed.
Status<std::string> saveDeviceFile(const std::filesystem::path& deviceFile, const std::string& text);

// The remote record and key file of a device file written by pairRemote; none for a device file
// of a Tailscale pairing.
std::optional<std::pair<RemoteHost, std::filesystem::path>> readRemoteDevice(const std::filesystem::path& deviceFile);

// Asks the service whether the host is online: prints "online", "offline" or "unknown" and
// returns 0, 1 or 2.
int remoteStatus(const RemoteHost& host);

}  // namespace lumetra::phone
