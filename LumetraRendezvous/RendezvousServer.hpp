#pragma once
// The listening side of lumetra-rendezvous: HTTP and websockets over TCP, or over TLS when a
// certificate is set, all on one I/O thread. Beast lives only in the source.
#include <cstdint>
#include <memory>
#include <string>

#include "LumetraRendezvous/ServiceLog.hpp"
#include "LumetraRendezvous/ServiceSettings.hpp"

namespace rendezvous {

class RendezvousServer {
public:
    // Binds the listening socket and loads the certificate; the error text says what failed.
    static std::unique_ptr<RendezvousServer> create(const ServiceSettings& settings, ServiceLog& log, std::string& error);
    ~RendezvousServer();

    std::uint16_t port() const;
    // Serves until SIGTERM or SIGINT, then closes every websocket with code 1001 (going away)
    // and returns.
    void run();

    struct Impl;

private:
    explicit RendezvousServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace rendezvous
