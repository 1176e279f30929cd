#pragma once
// The app's face: a tray icon by state that opens the panel as the tray's popup, or, while no
// tray host exists, the panel as an ordinary window, so the app is never out of reach. Follows
// tray hosts as they come and go: a StatusNotifierWatcher on the session bus (our own item) or
// an X tray manager (Qt's XEmbed icon); the D-Bus host wins where a panel offers both.
#include <QElapsedTimer>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QTimer>
#include <memory>

class QSystemTrayIcon;
class QDBusServiceWatcher;

namespace lumetra {

class HostController;
class HostMenuView;

namespace shell {
class StatusNotifierItem;
}

class TrayShell {
public:
    enum class Tray { none, statusNotifier, xembed };
    static constexpr auto trayPollInterval = std::chrono::milliseconds(500);
    static constexpr auto trayGoneGrace = std::chrono::milliseconds(1500);

    // `controller` outlives the shell. Takes over controller.onChange.
    explicit TrayShell(HostController& controller);
    ~TrayShell();

    bool hasTray() const { return tray_ != Tray::none; }
    // Beside the icon as its popup with a tray, else as a window.
    void showPanel();
    HostMenuView& panel() { return *panel_; }

private:
    void update();
    // Which tray host is there now; switches the icon and the panel's kind when it changed.
    void followTray();
    void useTray(Tray tray);
    void iconClicked();
    // Beside the icon (or the pointer where the host tells no icon geometry), the whole window
    // inside the work area; sized to the panel's content there.
    void placeBesideIcon();
    // The no-tray window, frame and all, moved back inside the work area after it grew.
    void keepWindowInWorkArea();
    Tray currentTray() const;

    HostController& controller_;
    std::unique_ptr<HostMenuView> panel_;
    Tray tray_ = Tray::none;
    std::unique_ptr<QSystemTrayIcon> qtIcon_;  // XEmbed (or, should our item fail, Qt's own D-Bus icon)
    std::unique_ptr<shell::StatusNotifierItem> item_;
    std::unique_ptr<QDBusServiceWatcher> watcher_;
    bool watcherPresent_ = false;  // a StatusNotifierWatcher owns its name on the session bus
    QTimer poll_;
    QTimer trayGone_;
    QRect anchor_;  // the icon, or a point at the pointer for hosts that tell no geometry
    std::unique_ptr<QObject> hideWatch_;
    QElapsedTimer popupClosed_;  // since a press outside the popup closed it
    QString iconName_;
};

}  // namespace lumetra
