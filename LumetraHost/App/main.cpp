// lumetra-host: the host without its tray, started by the user's service manager or by hand.
// Reads host.json once, runs the server until SIGTERM, SIGINT or SIGHUP (or until its X display
// ends: then with 1), and leaves "host quit" as the connection log's last line.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/signal_set.hpp>

#include "LumetraCore/PairingLink.hpp"
#include "LumetraCore/StateLine.hpp"
#include "LumetraHost/App/CommandLine.hpp"
#include "LumetraHost/App/EventLines.hpp"
#include "LumetraHost/App/HostApp.hpp"
#include "LumetraHost/App/PairingNotices.hpp"
#include "LumetraHost/App/SettingsLock.hpp"
#include "LumetraHost/Common/ConnectionLog.hpp"
#include "LumetraHost/Common/HostConfig.hpp"
#include "LumetraHost/Server/ServerEvent.hpp"
#include "Platform/Dispatch/AsioExecutor.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/LoginItem/LoginItem.hpp"

#ifndef LUMETRA_VERSION
#define LUMETRA_VERSION "?"
#endif
#ifndef LUMETRA_BUILD
#define LUMETRA_BUILD "?"
#endif

using namespace lumetra;

namespace {

// One line on the terminal, at once (stdout may be a pipe).
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// A unit that starts this program sets one of the unit variables, to any name of its own.
bool launchedByServiceManager() {
    for (auto variable : {unitVariable, unitVariableBeforeReinstall}) {
        const char* name = std::getenv(std::string(variable).c_str());
        if (name && *name && std::string(name) != "0") return true;
    }
    return false;
}
}  // namespace

int main(int argc, char** argv) {
    // Before anything else: asking for the usage or the version writes no file.
    if (auto status = commandline::exitStatusFor(
            argc, argv,
            {"lumetra-host",
             "Lets a paired phone see and operate this computer's X display, without a tray icon; runs\n"
             "until SIGTERM, Ctrl+C or SIGHUP (the end of its terminal), or until its X display ends (then\n"
             "it exits 1). While no phone is paired it prints a pairing link, valid for 5 minutes.\n",
             LUMETRA_VERSION " (" LUMETRA_BUILD ")"}))
        return *status;
    // The quit signals wait, blocked in every thread from here on, until the quit path below
    // takes them: one that comes while the host starts then quits it through that path too.
    sigset_t quitSignals;
    sigemptyset(&quitSignals);
    sigaddset(&quitSignals, SIGTERM);
    sigaddset(&quitSignals, SIGINT);
    struct sigaction hangup {};
    const bool hangupIgnored = ::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler == SIG_IGN;
    if (!hangupIgnored) sigaddset(&quitSignals, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // The events are printed below and the server logs its own lines; without a journal, the
    // system log's stand-in on stderr keeps to errors, so the terminal shows each event once.
    Logger::setStandardErrorFallbackLevel(LogLevel::error);

    // Before anything of the host is read or made: one host per settings folder.
    if (auto lock = settingslock::take(HostConfig::dataFolder(), settingslock::headlessProgram); !lock) {
        std::fprintf(stderr, "%s\n", settingslock::inUseText(lock.error()).c_str());
        return 1;
    }
    HostApp::Options appOptions;
    appOptions.config = HostConfig::load(&appOptions.settingsWarnings);
    for (const auto& warning : appOptions.settingsWarnings) std::fprintf(stderr, "%s\n", warning.text.c_str());
    auto app = HostApp::create(std::move(appOptions));
    if (auto problem = app->displayProblem()) {
        std::fprintf(stderr, "%s\n", problem->c_str());
        std::fflush(stderr);
    }
    // On the server queue. The listener's and the registration's states are shown when they
    // change, not at every new attempt (a port still in use, a service still out of reach).
    // The session's statistics, once a second, go to the system log only (LUMETRA_LOG_STDERR=all
    // shows them on the terminal).
    app->onEvent = [listening = StateLine(), rendezvous = StateLine(),
                    log = Logger("launch")](const ServerEvent& event) mutable {
        if (std::holds_alternative<serverevent::Stats>(event)) return log.info(eventLine(event));
        const std::string line = eventLine(event);
        if (std::holds_alternative<serverevent::Listening>(event) && !listening.changedTo(line)) return;
        if (std::holds_alternative<serverevent::Rendezvous>(event) && !rendezvous.changedTo(line)) return;
        say(line);
    };
    HostApp::StartOptions options;
    options.version = LUMETRA_VERSION;
    options.build = LUMETRA_BUILD;
    options.launchedByServiceManager = launchedByServiceManager();
    options.offerPairing = [](const std::string& link) {
        std::printf("no phone is paired yet; pair within 5 minutes with:\n  %s\n", link.c_str());
        std::fflush(stdout);
    };
    app->start(options);
    PairingNotices pairingNotices(app->pairingStore(), app->notifications(), say);

    // The signals end the run through the one quit path on the main queue; this takes SIGTERM
    // and SIGINT over from the crash-time handlers start() installed. SIGHUP (the terminal it
    // was started in has closed) too, unless it is ignored, as under nohup.
    boost::asio::signal_set signals(ioContextOf(MainQueue::shared()), SIGTERM, SIGINT);
    if (!hangupIgnored) signals.add(SIGHUP);
    signals.async_wait([](const boost::system::error_code& error, int) {
        if (!error) MainQueue::stop();
    });
    // The display's end leaves nothing to show or operate, and the shared connection is dead
    // for good: the host quits through the same path, with 1, so that a supervisor sees it.
    bool displayEnded = false;
    app->whenDisplayEnds([&](const std::string& display) {
        displayEnded = true;
        const std::string line = "X display " + display + " ended; quitting";
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        app->connectionLog().write(line);
        MainQueue::stop();
    });
    // Only this thread takes them, so the other threads keep them blocked.
    ::pthread_sigmask(SIG_UNBLOCK, &quitSignals, nullptr);

    MainQueue::run();
    // A further quit signal (a second Ctrl+C) changes nothing from here on: the quit path puts
    // the screens back and writes "host quit", and the program ends with 0. Blocked again, then
    // ignored, since the signal set gives them back to the default (death) once it goes.
    ::pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);
    signals.clear();
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        if (sigismember(&quitSignals, sig)) std::signal(sig, SIG_IGN);
    }
    app->quit();
    return displayEnded ? 1 : 0;
}
