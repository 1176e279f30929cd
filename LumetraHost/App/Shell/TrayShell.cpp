#include "LumetraHost/App/Shell/TrayShell.hpp"

#include <algorithm>

#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QDateTime>
#include <QEvent>
#include <QGuiApplication>
#include <QLocale>
#include <QScreen>
#include <QSystemTrayIcon>
#include <cstdio>

#include "LumetraHost/App/Controller/HostController.hpp"
#include "LumetraHost/App/Shell/HostMenuView.hpp"
#include "LumetraHost/App/Shell/StatusNotifierItem.hpp"
#include "LumetraHost/App/Shell/Symbols.hpp"
#include "Platform/Log/Log.hpp"

namespace lumetra {
namespace {

// A click on the icon while the popup is open first closes the popup (a press outside it), then
// reaches the icon: within this time of such a close it is that same click, not a new one.
constexpr qint64 sameClickMs = 200;
// Space between the icon and the popup.
constexpr int gap = 4;

class HideWatch : public QObject {
public:
    explicit HideWatch(std::function<void()> onHide) : onHide_(std::move(onHide)) {}
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Hide) onHide_();
        return QObject::eventFilter(object, event);
    }

private:
    std::function<void()> onHide_;
};

void announce(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

}  // namespace

TrayShell::TrayShell(HostController& controller) : controller_(controller) {
    // Event lines carry the time as the user's locale writes it, like the pairing dates.
    controller_.shortTime = [](Clock::WallTime t) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
        auto time = QDateTime::fromMSecsSinceEpoch(ms).time();
        QLocale locale;
        // The C locale has no short style of its own (Qt's has seconds): hours and minutes.
        if (locale.language() == QLocale::C) return time.toString("HH:mm").toStdString();
        return locale.toString(time, QLocale::ShortFormat).toStdString();
    };
    panel_ = std::make_unique<HostMenuView>(controller_);
    hideWatch_ = std::make_unique<HideWatch>([this] {
        // Closed by a press outside it, which may be on the icon.
        if (QGuiApplication::mouseButtons() != Qt::NoButton) popupClosed_.start();
    });
    panel_->installEventFilter(hideWatch_.get());

    auto bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        watcher_ = std::make_unique<QDBusServiceWatcher>(shell::StatusNotifierItem::watcherService, bus,
                                                         QDBusServiceWatcher::WatchForOwnerChange);
        // A panel restarted takes the watcher's name anew: register again with the new owner.
        QObject::connect(watcher_.get(), &QDBusServiceWatcher::serviceOwnerChanged, panel_.get(),
                         [this](const QString&, const QString&, const QString& owner) {
                             watcherPresent_ = !owner.isEmpty();
                             if (watcherPresent_ && item_) item_->registerWithWatcher();
                             followTray();
                         });
        // Once at the start; from then on the watcher's signals tell, with no call that could wait.
        if (auto* daemon = bus.interface()) watcherPresent_ = daemon->isServiceRegistered(shell::StatusNotifierItem::watcherService);
    }
    // A tray that goes for a moment (a panel restarting) keeps its icon: the window comes only
    // when it stayed away this long.
    trayGone_.setSingleShot(true);
    trayGone_.setInterval(trayGoneGrace);
    QObject::connect(&trayGone_, &QTimer::timeout, panel_.get(), [this] {
        if (currentTray() == Tray::none) useTray(Tray::none);
    });
    update();
    controller_.onChange = [this] { update(); };
    // An X tray manager announces itself only to those who watch the root window: a short poll
    // of its selection is what Qt offers without its private interfaces.
    QObject::connect(&poll_, &QTimer::timeout, panel_.get(), [this] { followTray(); });
    poll_.start(trayPollInterval);
    followTray();
    if (tray_ == Tray::none) {
        showPanel();
        announce("no tray: the panel opens as a window");
    }
}

TrayShell::~TrayShell() {
    poll_.stop();
    trayGone_.stop();
    panel_->removeEventFilter(hideWatch_.get());
    controller_.onChange = nullptr;
    controller_.shortTime = nullptr;
}

TrayShell::Tray TrayShell::currentTray() const {
    if (watcherPresent_) return Tray::statusNotifier;
    // Asked only while no D-Bus host is there: Qt settles its own icon's kind at the first ask,
    // and it must be XEmbed, as the D-Bus hosts get our item.
    if (QSystemTrayIcon::isSystemTrayAvailable()) return Tray::xembed;
    return Tray::none;
}

void TrayShell::followTray() {
    Tray now = currentTray();
    if (now == Tray::none) {
        if (tray_ != Tray::none && !trayGone_.isActive()) trayGone_.start();
        return;
    }
    // Back after a moment away: the icon is made anew for the new host.
    if (now != tray_ || trayGone_.isActive()) {
        trayGone_.stop();
        useTray(now);
    }
}

void TrayShell::useTray(Tray tray) {
    qtIcon_.reset();
    item_.reset();
    tray_ = tray;
    auto icon = shell::trayIcon(iconName_);
    bool useQtIcon = tray == Tray::xembed;
    if (tray == Tray::statusNotifier) {
        item_ = std::make_unique<shell::StatusNotifierItem>(watcher_->connection(), [this](QPoint) {
            // Hosts send no icon geometry and often no point: the pointer is on the icon now.
            anchor_ = QRect(QCursor::pos(), QSize(1, 1));
            iconClicked();
        });
        if (item_->exported()) {
            item_->setIcon(icon);
            item_->registerWithWatcher();
        } else {
            // Our name on the bus is taken: Qt's own icon, of whichever kind it picks here.
            Logger("shell").error("tray item: no name of its own on the session bus; Qt's tray icon instead");
            item_.reset();
            useQtIcon = true;
        }
    }
    if (useQtIcon) {
        qtIcon_ = std::make_unique<QSystemTrayIcon>();
        qtIcon_->setToolTip("Lumetra Host");
        qtIcon_->setIcon(icon);
        QObject::connect(qtIcon_.get(), &QSystemTrayIcon::activated, panel_.get(),
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
                             anchor_ = qtIcon_->geometry();
                             if (anchor_.isEmpty()) anchor_ = QRect(QCursor::pos(), QSize(1, 1));
                             iconClicked();
                         });
        qtIcon_->show();
    }
    // The tray's popup: no frame, no taskbar entry, closes on Escape and on a click elsewhere.
    // Without a tray, an ordinary window the user moves and closes.
    panel_->hide();
    panel_->setWindowFlags(tray == Tray::none ? Qt::Window : Qt::Popup);
    if (tray == Tray::none) {
        // Out of reach otherwise: the tray that held the icon is gone.
        showPanel();
        announce("no tray: the panel opens as a window");
    } else {
        anchor_ = {};
        announce("tray icon shown");
    }
}

void TrayShell::update() {
    auto name = QString::fromUtf8(controller_.state().iconName().data(), qsizetype(controller_.state().iconName().size()));
    if (name != iconName_) {
        auto icon = shell::trayIcon(name);
        if (qtIcon_) qtIcon_->setIcon(icon);
        if (item_) item_->setIcon(icon);
        panel_->setWindowIcon(icon);
        panel_->setProperty("iconName", name);
    }
    iconName_ = name;
    int height = panel_->height();
    panel_->refresh();
    if (!panel_->isVisible() || panel_->height() == height) return;
    // Grown or shrunk: the popup is placed again and the window kept whole in the work area.
    if (hasTray()) {
        placeBesideIcon();
    } else {
        keepWindowInWorkArea();
    }
}

void TrayShell::keepWindowInWorkArea() {
    auto* screen = panel_->screen();
    if (!screen) return;
    auto area = screen->availableGeometry();
    auto frame = panel_->frameGeometry();
    int dx = std::max(0, area.left() - frame.left()) - std::max(0, frame.right() - area.right());
    int dy = std::max(0, area.top() - frame.top()) - std::max(0, frame.bottom() - area.bottom());
    if (dx || dy) panel_->move(panel_->pos() + QPoint(dx, dy));
}

void TrayShell::placeBesideIcon() {
    if (anchor_.isEmpty()) anchor_ = qtIcon_ ? qtIcon_->geometry() : QRect();
    if (anchor_.isEmpty()) anchor_ = QRect(QCursor::pos(), QSize(1, 1));
    auto* screen = QGuiApplication::screenAt(anchor_.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    panel_->fitToContent(screen);
    if (!screen) return;
    // The work area (_NET_WORKAREA): the bars' struts are outside it.
    auto area = screen->availableGeometry();
    QSize size = panel_->size();
    bool below = anchor_.center().y() < area.center().y();
    QPoint at(anchor_.center().x() - size.width() / 2,
              below ? anchor_.bottom() + 1 + gap : anchor_.top() - gap - size.height());
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.left() + area.width() - size.width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.top() + area.height() - size.height())));
    panel_->move(at);
}

void TrayShell::iconClicked() {
    if (panel_->isVisible()) {
        panel_->hide();
    } else if (!popupClosed_.isValid() || popupClosed_.elapsed() > sameClickMs) {
        showPanel();
    }
}

void TrayShell::showPanel() {
    if (hasTray()) placeBesideIcon();
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

}  // namespace lumetra
