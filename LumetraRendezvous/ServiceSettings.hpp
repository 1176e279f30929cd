#pragma once
// lumetra-rendezvous's settings: a JSON file (--config) and command-line flags, the flags winning.
#include <cstdint>
#include <string>
#include <vector>

#include "LumetraRendezvous/Hub.hpp"
#include "LumetraRendezvous/PushForwarder.hpp"

namespace rendezvous {

struct ServiceSettings {
    std::string listenAddress = "127.0.0.1";
    std::uint16_t listenPort = 8080;
    std::string tlsCertificate;  // PEM chain; with tlsKey the service speaks https/wss only
    std::string tlsKey;
    std::string logPath;  // empty: standard error
    HubSettings hub;
    PushSettings push;  // settings file only: apnsKeyFile, apnsKeyID, apnsTeamID, apnsConnectTo, apnsCAFile,
                        // apnsQueueLimit, apnsHostLimit
    // What the service says at its start, in its log and on standard error: each key of the
    // settings file it does not know, a TURN secret that other users can read.
    std::vector<std::string> warnings;

    // Reads `--config FILE` first, then every other flag. The error names the bad input; the
    // text "help" asks for the usage.
    static std::string parse(const std::vector<std::string>& args, ServiceSettings& out);
    static const char* usage();
};

}  // namespace rendezvous
