// lumetra-host-app: the host in the user's tray. Decides first whether this copy may run (the
// installer, then the supervision by the user unit), then starts the host through its one
// controller and shows the tray icon, or the panel as a window where no tray exists.
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <thread>

#include "LumetraHost/App/CommandLine.hpp"
#include "LumetraHost/App/Controller/HostController.hpp"
#include "LumetraHost/App/HostApp.hpp"
#include "LumetraHost/App/Launch/AppDefaults.hpp"
#include "LumetraHost/App/Launch/Installer.hpp"
#include "LumetraHost/App/Launch/LaunchSupervision.hpp"
#include "LumetraHost/App/SettingsLock.hpp"
#include "LumetraHost/App/Shell/HostMenuView.hpp"
#include "LumetraHost/App/Shell/SettingsInUseDialog.hpp"
#include "LumetraHost/App/Shell/TrayShell.hpp"
#include "LumetraHost/Common/ConnectionLog.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/LoginItem/LoginItem.hpp"

using namespace lumetra;

namespace {

// SIGTERM, and SIGINT (Ctrl+C) and SIGHUP (the terminal closed) unless they were ignored at the
// start, as under nohup, quit the app; SIGUSR1 shows the panel. Decided once, before any thread.
sigset_t handledSignals() {
    static const sigset_t set = [] {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGTERM);
        sigaddset(&s, SIGUSR1);
        for (int sig : {SIGINT, SIGHUP}) {
            struct sigaction now {};
            if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) sigaddset(&s, sig);
        }
        return s;
    }();
    return set;
}

bool quitSignal(int sig) { return sig == SIGTERM || sig == SIGINT || sig == SIGHUP; }

// A SIGUSR1 that came before the panel exists: the panel shows once it does. Main thread only.
bool panelAsked = false;

// The program's connection log, made first so the installer's lines go to it too; the
// application takes it over.
ConnectionLog* programLog = nullptr;

// The thread that runs the host's main queue (pasteboard, cursor), as the headless host runs it
// on its main thread; the controller lives on the UI thread. Stopped and joined as the process
// ends, unless a handler is still at work after the grace (one waiting on a display that is
// gone): the process then ends with it.
class MainQueueThread {
public:
    static constexpr auto endGrace = std::chrono::seconds(1);

    MainQueueThread()
        : thread_([this] {
              MainQueue::run();
              LockGuard guard(lock_);
              ended_ = true;
              endedChanged_.notify_all();
          }) {}
    MainQueueThread(const MainQueueThread&) = delete;
    MainQueueThread& operator=(const MainQueueThread&) = delete;

    void stop() {
        if (!thread_.joinable() || std::this_thread::get_id() == thread_.get_id()) return;
        MainQueue::stop();
        {
            UniqueLock guard(lock_);
            if (!endedChanged_.wait_for(guard, endGrace, [this]() LUMETRA_REQUIRES(lock_) { return ended_; })) return;
        }
        thread_.join();
    }

private:
    Mutex lock_;
    std::condition_variable_any endedChanged_;
    bool ended_ LUMETRA_GUARDED_BY(lock_) = false;
    std::thread thread_;  // last: it runs on the members above
};

// main's; set while it runs.
MainQueueThread* mainQueueThread = nullptr;

// Ends without static destructors: pool threads may still run work that touches them. The
// connection log is drained first.
[[noreturn]] void endProcess(int status) {
    if (mainQueueThread) mainQueueThread->stop();
    if (programLog) (void)programLog->lastLineAfterPending();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// The status a quit signal ends the copy with before the controller exists: 0, or the refusal's
// once this copy knows that another host holds its settings.
int quitStatusBeforeController = 0;

// Before the controller exists a quit signal ends the copy at once, as nothing is running yet;
// the decisions' polls sleep here so that they notice it.
void sleepOrEndOnQuitSignal(Clock::Duration duration) {
    auto set = handledSignals();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    timespec timeout{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    int sig = ::sigtimedwait(&set, nullptr, &timeout);
    if (quitSignal(sig)) endProcess(quitStatusBeforeController);
    if (sig == SIGUSR1) panelAsked = true;
}

// The controller whose quit path the exit handler below takes; set once it runs.
HostController* controllerAtExit = nullptr;

// Qt ends the process with exit(1) when its X connection breaks (the X server ended: a logout, a
// crash of the server). The host then takes its quit path here, as for 「退出」, and ends without
// the other exit handlers. Registered last, so it runs before those of everything made earlier.
void quitAtExit() {
    static std::atomic<bool> once{false};
    if (once.exchange(true) || !controllerAtExit) return;
    // Whatever the quit path might wait for on a display that is gone, the process ends.
    ::alarm(5);
    const bool displayGone = HostApp::displayProblemNow().has_value();
    const char* display = std::getenv("DISPLAY");
    const std::string why = displayGone ? "the X display " + std::string(display ? display : "") + " went away"
                                        : std::string("the program was ended from within (exit)");
    std::fprintf(stderr, "lumetra-host-app: %s, so the host quits\n", why.c_str());
    Logger("launch").notice(why + ", so the host quits");
    if (programLog) programLog->write(why + ", so the host quits");
    controllerAtExit->lockOnQuit();
    controllerAtExit->logQuit();
    // Without a display the session is over: a clean end, which the unit does not restart.
    endProcess(displayGone ? 0 : 1);
}


void terminateOthers(LaunchSupervisor& supervisor, InstanceRegistry& registry) {
    auto others = supervisor.otherRunningInstances();
    for (auto& i : others) registry.terminate(i, false);
    if (!supervisor.waitForTermination(others, std::chrono::seconds(5))) {
        for (auto& i : others) {
            if (!registry.isTerminated(i)) registry.terminate(i, true);
        }
    }
}

}  // namespace

namespace {

// Qt aborts without a usable display, with an advice to reinstall; the user hears what is wrong.
// Other platforms (QT_QPA_PLATFORM, a Wayland session) are Qt's to judge.
bool displayUsable() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    bool xcb = platform && *platform ? std::string_view(platform).starts_with("xcb") : !(wayland && *wayland);
    if (!xcb) return true;
    auto problem = HostApp::displayProblemNow();
    if (!problem) return true;
    std::fprintf(stderr, "lumetra-host-app: %s\n", problem->c_str());
    return false;
}

// Another host already runs on these settings. A tray app there (two starts that the supervision
// did not tell apart) shows its panel; any other holder is named, and this copy does not run. It
// ends with 1, or with 0 where the unit started it: the unit restarts a copy that fails, which
// would meet the same holder every 2 s and show the dialog again each time.
[[noreturn]] void yieldToSettingsHolder(const settingslock::Holder& holder, InstanceRegistry& registry,
                                        bool startedByUnit) {
    for (auto& other : registry.others()) {
        if (holder.program != settingslock::trayProgram || other.pid != holder.pid) continue;
        registry.activate(other);
        std::fprintf(stderr, "%s (pid %d) already runs on these settings (%s): it shows its panel\n",
                     holder.program.c_str(), other.pid, holder.folder.c_str());
        endProcess(0);
    }
    auto text = settingslock::inUseText(holder);
    std::fprintf(stderr, "%s\n", text.c_str());
    const int status = startedByUnit ? 0 : 1;
    const std::string who = holder.pid ? holder.program + " (pid " + std::to_string(*holder.pid) + ")" : "another process";
    Logger("launch").notice(who + " holds the settings in " + holder.folder.string() +
                            (startedByUnit ? ": this copy, started by the unit, exits 0 so that the unit does not "
                                             "start it again"
                                           : ": this copy exits 1"));
    quitStatusBeforeController = status;
    // A quit signal that came while the lock was judged ends the copy now, without the dialog.
    sleepOrEndOnQuitSignal(Clock::Duration::zero());
    auto dialog = shell::settingsInUseDialog(holder);
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setTextFormat(Qt::PlainText);  // quotes a path
    box.setText(QString::fromStdString(dialog.text));
    box.setInformativeText(QString::fromStdString(dialog.details));
    box.exec();
    endProcess(status);
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything else: asking for the usage or the version writes no file.
    if (auto status = commandline::exitStatusFor(
            argc, argv,
            {"lumetra-host-app",
             "The host in the desktop's tray: lets a paired phone see and operate this computer, and its\n"
             "panel pairs phones and turns start at login on or off. A copy started from outside\n"
             "~/.local/opt/lumetra-host first offers to install itself there.\n",
             LUMETRA_VERSION " (" LUMETRA_BUILD ")"}))
        return *status;
    if (!displayUsable()) return 1;

    // The handled signals are blocked in every thread from the start and read from a signalfd
    // on the UI thread: the quit signals quit through the normal path, SIGUSR1 shows the panel.
    // Blocked before this copy enters the registry, where others may send it SIGUSR1.
    auto handled = handledSignals();
    ::pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto connectionLog = std::make_shared<ConnectionLog>(ConnectionLog::defaultFolder());
    programLog = connectionLog.get();

    QApplication app(argc, argv);
    QApplication::setApplicationName("Lumetra Host");
    QApplication::setQuitOnLastWindowClosed(false);

    // Until the controller exists a quit signal ends the copy at once, also while a question of
    // the installer is open; afterwards it quits through the normal path.
    int fd = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    QSocketNotifier notifier(fd, QSocketNotifier::Read);
    HostController* controllerPointer = nullptr;
    TrayShell* shellPointer = nullptr;
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        signalfd_siginfo info;
        while (::read(fd, &info, sizeof info) == ssize_t(sizeof info)) {
            if (quitSignal(int(info.ssi_signo))) {
                if (!controllerPointer) endProcess(quitStatusBeforeController);
                controllerPointer->quit();
            }
            if (info.ssi_signo == SIGUSR1) {
                if (shellPointer) shellPointer->showPanel();
                else panelAsked = true;
            }
        }
    });

    // Entered by the supervision's decision.
    auto registry = InstanceRegistry::create();
    auto loginItem = LoginItem::createSystemd();

    Installer::Environment installEnvironment = Installer::defaults();
    installEnvironment.connectionLog = connectionLog.get();
    LaunchSupervisor::Environment launchEnvironment;
    launchEnvironment.launchedByLaunchd = launchedByLaunchd();
    launchEnvironment.loginItem = loginItem.get();
    launchEnvironment.instances = registry.get();
    launchEnvironment.sleep = sleepOrEndOnQuitSignal;
    launchEnvironment.launchAtLoginDisabled = [] { return appdefaults::launchAtLoginDisabled(); };
    launchEnvironment.setLaunchAtLoginDisabled = [](bool disabled) { return appdefaults::setLaunchAtLoginDisabled(disabled); };
    launchEnvironment.openNewInstance = [exe = installEnvironment.destination / "bin" / Installer::executableName] {
        if (auto opened = openNewInstance(exe.string()); !opened.ok()) Logger("launch").error(opened.error());
    };
    launchEnvironment.installed = Installer(installEnvironment).isInstalled() && !installEnvironment.bundle.empty();
    LaunchSupervisor supervisor(launchEnvironment);

    // 1. The installer.
    installEnvironment.askToInstall = [] {
        QMessageBox box;
        box.setText("把 Lumetra Host 安装到 ~/.local/opt/lumetra-host？");
        box.setInformativeText("装在那里才能登录时自动启动、崩溃后自动重启。如果已经装过旧版本，会直接替换。");
        auto* move = box.addButton("安装", QMessageBox::AcceptRole);
        box.addButton("暂不", QMessageBox::RejectRole);
        box.setDefaultButton(move);
        box.exec();
        return box.clickedButton() == move;
    };
    installEnvironment.alert = [](const std::string& message, const std::string& details) {
        QMessageBox box;
        box.setTextFormat(Qt::PlainText);  // may quote paths and errors from outside
        box.setText(QString::fromStdString(message));
        box.setInformativeText(QString::fromStdString(details));
        box.exec();
    };
    installEnvironment.terminateOtherInstances = [&] { terminateOthers(supervisor, *registry); };
    // This copy is not in the registry yet (the supervision enters it), so the installed copy
    // does not yield to it while it exits.
    installEnvironment.openInstalled = [](const std::filesystem::path& exe) { return openNewInstance(exe.string()).ok(); };
    if (Installer(installEnvironment).installIfNeeded()) endProcess(0);

    // 2. The supervision.
    if (!supervisor.superviseLaunch()) endProcess(0);
    // Before anything of the host is read or made: one host per settings folder.
    if (auto lock = settingslock::take(HostConfig::dataFolder(), settingslock::trayProgram); !lock)
        yieldToSettingsHolder(lock.error(), *registry, launchEnvironment.launchedByLaunchd);

    // 3. The one controller, on the UI thread; the main queue on a thread of its own.
    MainQueueThread mainQueue;
    mainQueueThread = &mainQueue;
    HostApp::Options hostOptions{HostConfig(), &Clock::system(), connectionLog};
    hostOptions.config = HostConfig::load(&hostOptions.settingsWarnings);
    for (const auto& warning : hostOptions.settingsWarnings) std::fprintf(stderr, "%s\n", warning.text.c_str());
    auto host = HostApp::create(std::move(hostOptions));
    HostController::Environment environment;
    environment.app = host.get();
    environment.postToMain = [&app](std::function<void()> work) {
        QMetaObject::invokeMethod(&app, std::move(work), Qt::QueuedConnection);
    };
    environment.quitApplication = [] { QCoreApplication::quit(); };
    environment.loginItem = loginItem.get();
    environment.supervisor = &supervisor;
    environment.launchedByLaunchd = launchEnvironment.launchedByLaunchd;
    environment.version = LUMETRA_VERSION;
    environment.build = LUMETRA_BUILD;
    HostController controller(std::move(environment));

    controllerPointer = &controller;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&] {
        controller.lockOnQuit();
        controller.logQuit();
    });

    controller.start();
    TrayShell shell(controller);
    shellPointer = &shell;
    if (panelAsked) shell.showPanel();
    QTimer status;
    QObject::connect(&status, &QTimer::timeout, &app, [&] { controller.refreshStatus(); });
    status.start(std::chrono::milliseconds(HostController::statusInterval));

    controllerAtExit = &controller;
    std::atexit(quitAtExit);
    int result = QApplication::exec();
    endProcess(result);
}
