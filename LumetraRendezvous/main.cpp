// lumetra-rendezvous: the service that brings phones to the hosts registered with it.
#include <cstdio>
#include <string>
#include <vector>

#include "LumetraRendezvous/RendezvousServer.hpp"
#include "LumetraRendezvous/ServiceSettings.hpp"

int main(int argc, char** argv) {
    using namespace rendezvous;
    ServiceSettings settings;
    std::string error = ServiceSettings::parse(std::vector<std::string>(argv + 1, argv + argc), settings);
    if (error == "help" || error == "version") {
        if (error == "help") {
            std::fputs(ServiceSettings::usage(), stdout);
        } else {
            std::fputs("lumetra-rendezvous " LUMETRA_VERSION " (" LUMETRA_BUILD ")\n", stdout);
        }
        // A reply that could not be written is not a success (a full disk, a closed pipe).
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            std::perror("lumetra-rendezvous: cannot write the reply");
            return 1;
        }
        return 0;
    }
    if (!error.empty()) {
        std::fprintf(stderr, "lumetra-rendezvous: %s\n%s", error.c_str(), ServiceSettings::usage());
        return 2;
    }
    ServiceLog log;
    if (!log.open(settings.logPath)) {
        std::fprintf(stderr, "lumetra-rendezvous: cannot open the log %s\n", settings.logPath.c_str());
        return 1;
    }
    for (const auto& warning : settings.warnings) {
        log.write("warning: " + warning);
        if (!settings.logPath.empty()) std::fprintf(stderr, "lumetra-rendezvous: warning: %s\n", warning.c_str());
    }
    auto server = RendezvousServer::create(settings, log, error);
    if (!server) {
        log.write("cannot start: " + error);
        return 1;
    }
    server->run();
    return 0;
}
