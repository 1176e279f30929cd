#pragma once
// The app's face: a tray icon by state that opens the panel, or, where no tray host exists,
// the panel as an ordinary window from the start, so the app is never out of reach.
#include <QObject>
#include <memory>

class QSystemTrayIcon;

namespace lumetra {

class HostController;
class HostMenuView;

class TrayShell {
public:
    // `controller` outlives the shell. Takes over controller.onChange.
    explicit TrayShell(HostController& controller);
    ~TrayShell();

    bool hasTray() const { return tray_ != nullptr; }
    void showPanel();
    void togglePanel();
    HostMenuView& panel() { return *panel_; }

private:
    void update();
    // Beside the icon, kept on its screen; sized to the panel's content there.
    void placeBesideIcon();

    HostController& controller_;
    std::unique_ptr<HostMenuView> panel_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    QString iconName_;
};

}  // namespace lumetra
