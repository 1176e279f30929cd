#include "LumetraHost/App/Shell/TrayShell.hpp"

#include <algorithm>

#include <QDateTime>
#include <QGuiApplication>
#include <QLocale>
#include <QScreen>
#include <QSystemTrayIcon>
#include <cstdio>

#include "LumetraHost/App/Controller/HostController.hpp"
#include "LumetraHost/App/Shell/HostMenuView.hpp"
#include "LumetraHost/App/Shell/Symbols.hpp"

namespace lumetra {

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
    // Qt shows no tray icon without a tray host, and show() reports nothing: ask first.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = std::make_unique<QSystemTrayIcon>();
        tray_->setToolTip("Lumetra Host");
        QObject::connect(tray_.get(), &QSystemTrayIcon::activated, panel_.get(), [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) togglePanel();
        });
        panel_->setWindowFlag(Qt::Tool);
    }
    update();
    controller_.onChange = [this] { update(); };
    if (tray_) {
        tray_->show();
        std::printf("tray icon shown\n");
    } else {
        showPanel();
        std::printf("no tray: the panel opens as a window\n");
    }
    std::fflush(stdout);
}

TrayShell::~TrayShell() {
    controller_.onChange = nullptr;
    controller_.shortTime = nullptr;
}

void TrayShell::update() {
    auto name = QString::fromUtf8(controller_.state().iconName().data(), qsizetype(controller_.state().iconName().size()));
    if (name != iconName_) {
        if (tray_) {
            tray_->setIcon(shell::trayIcon(name));
            tray_->setProperty("iconName", name);
        }
        panel_->setWindowIcon(shell::trayIcon(name));
        panel_->setProperty("iconName", name);
    }
    iconName_ = name;
    int height = panel_->height();
    panel_->refresh();
    // A panel beside the icon that changed its height is placed again, so it stays on screen.
    if (tray_ && panel_->isVisible() && panel_->height() != height) placeBesideIcon();
}

void TrayShell::placeBesideIcon() {
    auto icon = tray_->geometry();
    auto* screen = QGuiApplication::screenAt(icon.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    panel_->fitToContent(screen);
    if (icon.isEmpty() || !screen) return;
    auto area = screen->availableGeometry();
    QPoint at(icon.left(), icon.bottom() + 4);
    if (at.y() + panel_->height() > area.bottom()) at.setY(icon.top() - panel_->height() - 4);
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - panel_->width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - panel_->height())));
    panel_->move(at);
}

void TrayShell::showPanel() {
    if (tray_) placeBesideIcon();
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

void TrayShell::togglePanel() {
    if (panel_->isVisible()) {
        panel_->hide();
    } else {
        showPanel();
    }
}

}  // namespace lumetra
