#include "LumetraHost/App/Shell/StatusNotifierItem.hpp"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QImage>
#include <QtEndian>
#include <unistd.h>

namespace lumetra::shell {
namespace {

constexpr const char* itemPath = "/StatusNotifierItem";
constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

}  // namespace
}  // namespace lumetra::shell

// The item's wire types: an icon as (width, height, ARGB32 bytes in network order), a tool tip as
// (icon name, icons, title, text).
struct SniPixmap {
    int width = 0;
    int height = 0;
    QByteArray bytes;
};
using SniPixmaps = QList<SniPixmap>;
struct SniToolTip {
    QString iconName;
    SniPixmaps icons;
    QString title;
    QString text;
};
Q_DECLARE_METATYPE(SniPixmap)
Q_DECLARE_METATYPE(SniToolTip)

QDBusArgument& operator<<(QDBusArgument& out, const SniPixmap& p) {
    out.beginStructure();
    out << p.width << p.height << p.bytes;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, SniPixmap& p) {
    in.beginStructure();
    in >> p.width >> p.height >> p.bytes;
    in.endStructure();
    return in;
}
QDBusArgument& operator<<(QDBusArgument& out, const SniToolTip& t) {
    out.beginStructure();
    out << t.iconName << t.icons << t.title << t.text;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, SniToolTip& t) {
    in.beginStructure();
    in >> t.iconName >> t.icons >> t.title >> t.text;
    in.endStructure();
    return in;
}

namespace lumetra::shell {
namespace {

SniPixmaps pixmaps(const QIcon& icon) {
    SniPixmaps out;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        auto image = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull()) continue;
        SniPixmap p{image.width(), image.height(), {}};
        p.bytes.resize(qsizetype(image.width()) * image.height() * 4);
        auto* to = reinterpret_cast<quint32*>(p.bytes.data());
        for (int y = 0; y < image.height(); ++y) {
            auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x) *to++ = qToBigEndian(row[x]);
        }
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace

StatusNotifierItem::StatusNotifierItem(QDBusConnection bus, std::function<void(QPoint)> activated)
    : bus_(std::move(bus)), activated_(std::move(activated)) {
    qDBusRegisterMetaType<SniPixmap>();
    qDBusRegisterMetaType<SniPixmaps>();
    qDBusRegisterMetaType<SniToolTip>();
    service_ = QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(::getpid());
    if (!bus_.isConnected()) return;
    // The connection is the process's shared one: a name or path another part of it holds (Qt's
    // own tray icon takes the same kind of name) is left to that part, now and at the end.
    auto* daemon = bus_.interface();
    serviceRegistered_ = daemon && !daemon->isServiceRegistered(service_).value() && bus_.registerService(service_);
    objectRegistered_ = serviceRegistered_ && !bus_.objectRegisteredAt(itemPath) &&
                        bus_.registerVirtualObject(itemPath, this, QDBusConnection::SingleNode);
    exported_ = serviceRegistered_ && objectRegistered_;
    if (serviceRegistered_ && !objectRegistered_) {
        bus_.unregisterService(service_);
        serviceRegistered_ = false;
    }
}

StatusNotifierItem::~StatusNotifierItem() {
    if (objectRegistered_) bus_.unregisterObject(itemPath);
    if (serviceRegistered_) bus_.unregisterService(service_);
}

void StatusNotifierItem::registerWithWatcher() {
    auto call = QDBusMessage::createMethodCall(watcherService, "/StatusNotifierWatcher", watcherService,
                                               "RegisterStatusNotifierItem");
    call << service_;
    // Not waited for: a watcher that hangs must not hang the panel.
    bus_.asyncCall(call);
}

void StatusNotifierItem::setIcon(const QIcon& icon) {
    icon_ = icon;
    emitSignal("NewIcon");
}

void StatusNotifierItem::emitSignal(const char* name) {
    if (exported_) bus_.send(QDBusMessage::createSignal(itemPath, itemInterface, name));
}

QVariant StatusNotifierItem::property(const QString& name) const {
    if (name == "Category") return QStringLiteral("ApplicationStatus");
    if (name == "Id") return QStringLiteral("lumetra-host");
    if (name == "Title") return QStringLiteral("Lumetra Host");
    if (name == "Status") return QStringLiteral("Active");
    if (name == "WindowId") return 0;
    if (name == "ItemIsMenu") return false;
    if (name == "IconPixmap") return QVariant::fromValue(pixmaps(icon_));
    if (name == "IconName" || name == "IconThemePath" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName") {
        return QString();
    }
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return QVariant::fromValue(SniPixmaps{});
    if (name == "ToolTip") return QVariant::fromValue(SniToolTip{{}, {}, QStringLiteral("Lumetra Host"), {}});
    return {};
}

bool StatusNotifierItem::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    const auto args = message.arguments();
    auto reply = [&](const QVariantList& values) {
        auto r = message.createReply(values);
        connection.send(r);
        return true;
    };
    if (message.interface() == propertiesInterface) {
        if (message.member() == "Get" && args.size() == 2) {
            auto value = property(args[1].toString());
            if (!value.isValid()) {
                connection.send(message.createErrorReply(QDBusError::UnknownProperty, args[1].toString()));
                return true;
            }
            return reply({QVariant::fromValue(QDBusVariant(value))});
        }
        if (message.member() == "GetAll") {
            QVariantMap all;
            for (const char* name : {"Category", "Id", "Title", "Status", "WindowId", "ItemIsMenu", "IconName",
                                     "IconThemePath", "IconPixmap", "OverlayIconName", "OverlayIconPixmap",
                                     "AttentionIconName", "AttentionIconPixmap", "AttentionMovieName", "ToolTip"}) {
                all.insert(name, property(name));
            }
            return reply({all});
        }
        connection.send(message.createErrorReply(QDBusError::PropertyReadOnly, message.member()));
        return true;
    }
    if (message.interface() == itemInterface || message.interface().isEmpty()) {
        const auto& member = message.member();
        if (member == "Activate" || member == "SecondaryActivate" || member == "ContextMenu") {
            QPoint at = args.size() == 2 ? QPoint(args[0].toInt(), args[1].toInt()) : QPoint();
            reply({});
            if (activated_) activated_(at);
            return true;
        }
        if (member == "Scroll" || member == "ProvideXdgActivationToken") return reply({});
    }
    return false;
}

QString StatusNotifierItem::introspect(const QString&) const {
    return QStringLiteral(R"xml(<interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface>
)xml");
}

}  // namespace lumetra::shell
