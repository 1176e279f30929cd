#pragma once
// The panel: everything the user sees of the host. A pure function of the controller's state
// and settings, rebuilt when what it shows changed; its only timer redraws the pairing countdown.
// The window is as tall as its content, up to the screen's available height, and scrolls beyond.
#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "LumetraHost/App/Controller/HostState.hpp"

class QLabel;
class QMoveEvent;
class QScreen;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace lumetra {

class HostController;

class HostMenuView : public QWidget {
public:
    static constexpr int panelWidth = 340;

    // `controller` outlives the view.
    explicit HostMenuView(HostController& controller, QWidget* parent = nullptr);

    // Shows the controller's current state: rebuilds only when it differs from what is shown, so
    // the periodic refresh that changes nothing leaves the widgets (focus, hover, a press) alone.
    void refresh();
    // Rebuilds whatever changed, and sizes the window to the new content.
    void rebuild();
    // Sizes the window to its content, up to the available height of `screen` (the window's own
    // screen when null); beyond that the content scrolls.
    void fitToContent(QScreen* screen = nullptr);
    // The content's height at the panel's width, whether or not the window is shown.
    int contentHeight() const { return contentHeight_; }

    // What the panel shows, top to bottom: each label's, button's and switch's text, and each
    // symbol as "[symbol name]". For tests and for review.
    QStringList contents() const;

    // Opens a page of the bundled help (permissions, login) in the user's browser.
    static void openHelp(const QString& anchor);

protected:
    void moveEvent(QMoveEvent* event) override;

private:
    QLabel* label(const QString& text, const QString& style = {});
    QWidget* row(std::initializer_list<QWidget*> left, std::initializer_list<QWidget*> right = {});
    QLabel* symbolLabel(const QString& name, const QColor& color, int size = 16);
    void addDivider();
    void addPermissionRow(const QString& title, bool granted);
    void addGettingStarted();
    void addValueRow(const QString& label, const QString& value);
    void addPairedPhones();
    void addLaunchAtLogin();
    void addFooter();
    // Opens `path` (`what` names it in the note) with the desktop's opener. Where there is none or
    // it fails, the footer says so and shows the path to open by hand, until the next try.
    void openPath(const std::filesystem::path& path, const QString& what);
    // The content's height at the panel's width; the window follows it.
    void measure();

    HostController& controller_;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* layout_ = nullptr;  // the current content's
    int contentHeight_ = 0;
    int fittedFrame_ = 0;  // the window manager's frame height the last fit allowed for
    // What the current content shows.
    std::optional<HostState> shownState_;
    std::optional<HostConfig> shownConfig_;
    QLabel* countdown_ = nullptr;
    QLabel* stats_ = nullptr;
    QTimer* countdownTimer_ = nullptr;
    // The last open that failed: the note and the path under it.
    std::optional<std::pair<QString, QString>> openFailure_;
    int openAttempt_ = 0;  // a late answer to an earlier try changes nothing
};

}  // namespace lumetra
