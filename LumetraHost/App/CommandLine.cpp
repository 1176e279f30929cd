#include "LumetraHost/App/CommandLine.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace lumetra::commandline {

const std::string_view hostEnvironment =
    "Environment:\n"
    "  DISPLAY                 the X display the phone sees and operates\n"
    "  XDG_CONFIG_HOME         settings (host.json), pairings and the device key go into\n"
    "                          $XDG_CONFIG_HOME/Lumetra (default ~/.config/Lumetra)\n"
    "  XDG_STATE_HOME          the connection log goes into $XDG_STATE_HOME/Lumetra/connections.log\n"
    "                          (default ~/.local/state/Lumetra)\n"
    "  XDG_RUNTIME_DIR         the note naming the process that holds a settings folder, and the\n"
    "                          tray app's running copies, go into $XDG_RUNTIME_DIR/lumetra-host\n"
    "  TMPDIR                  without XDG_RUNTIME_DIR, into $TMPDIR/lumetra-host-UID (default /tmp),\n"
    "                          only where that folder is this user's own\n"
    "  LUMETRA_LOG_STDERR      1: the system log on standard error in place of the journal;\n"
    "                          all: also every line below the errors\n"
    "  LUMETRA_DEBUG           set: the system log's debug lines too\n"
    "  LUMETRA_TAILSCALE_DIRS  folders, separated by ':', searched for the tailscale tool\n"
    "  LUMETRA_DEMO            read by scripts/run, not by this program: 1 runs the demo,\n"
    "                          0 the host with your settings on a private X server\n";

namespace {

void printUsage(std::FILE* to, const Program& program) {
    std::fprintf(to, "usage: %.*s [--help | --version]\n%.*s\n%.*s", int(program.name.size()), program.name.data(),
                 int(program.about.size()), program.about.data(), int(hostEnvironment.size()), hostEnvironment.data());
}

// What was asked for is answered only once it is written (not to a full disk or a closed pipe).
int written(const Program& program) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    const int error = errno;
    std::fprintf(stderr, "%.*s: cannot write to standard output: %s\n", int(program.name.size()), program.name.data(),
                 std::strerror(error));
    return 1;
}

}  // namespace

std::optional<int> exitStatusFor(int argc, const char* const* argv, const Program& program) {
    if (argc <= 1) return std::nullopt;
    const std::string first = argv[1];
    if (argc == 2 && (first == "--help" || first == "-h")) {
        printUsage(stdout, program);
        return written(program);
    }
    if (argc == 2 && first == "--version") {
        std::printf("%.*s %.*s\n", int(program.name.size()), program.name.data(), int(program.version.size()),
                    program.version.data());
        return written(program);
    }
    std::string unexpected;
    for (int i = 1; i < argc; ++i) unexpected += std::string(i > 1 ? " " : "") + argv[i];
    std::fprintf(stderr, "%.*s: unexpected argument%s: %s\n", int(program.name.size()), program.name.data(),
                 argc > 2 ? "s" : "", unexpected.c_str());
    printUsage(stderr, program);
    return usageError;
}

}  // namespace lumetra::commandline
