#pragma once
// The tray icon as a StatusNotifierItem on the session bus, for tray hosts that take their items
// over D-Bus (xfce4-panel, lxqt-panel, Plasma). Qt decides once per process, at its first look,
// whether its own icon goes over D-Bus or XEmbed, so a host that starts after the app would never
// see a Qt icon; this item registers with whichever watcher comes. Not a menu: every click asks
// for the panel. UI thread only.
#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QIcon>
#include <QPoint>
#include <functional>

namespace lumetra::shell {

class StatusNotifierItem : public QDBusVirtualObject {
public:
    static constexpr const char* watcherService = "org.kde.StatusNotifierWatcher";

    // Takes its name on `bus` and exports itself; `activated` gets the point the host reports
    // for the click (often none: 0,0).
    StatusNotifierItem(QDBusConnection bus, std::function<void(QPoint)> activated);
    ~StatusNotifierItem() override;

    bool exported() const { return exported_; }
    // Asks the watcher now on the bus to list this item.
    void registerWithWatcher();
    void setIcon(const QIcon& icon);

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;
    QString introspect(const QString& path) const override;

private:
    QVariant property(const QString& name) const;
    void emitSignal(const char* name);

    QDBusConnection bus_;
    QString service_;
    std::function<void(QPoint)> activated_;
    QIcon icon_;
    bool exported_ = false;
    // What this item took on the bus, and so gives back.
    bool serviceRegistered_ = false;
    bool objectRegistered_ = false;
};

}  // namespace lumetra::shell
