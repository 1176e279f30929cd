// The tray item on a session bus of the test's own: it takes its name and path only where they
// are free, and gives back only what it took, since the connection is the process's shared one.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QObject>
#include <unistd.h>

#include <filesystem>

#include "LumetraHost/App/Shell/StatusNotifierItem.hpp"
#include "support/ChildProcess.hpp"
#include "support/Settle.hpp"
#include "support/TempDir.hpp"

using namespace lumetra;
using namespace lumetra::test;

namespace {

class StatusNotifierItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "status_notifier_item_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
        auto socket = dir.path() / "bus";
        address = "unix:path=" + socket.string();
        daemon = std::make_unique<ChildProcess>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                                                         "--nopidfile", "--address=" + address},
                                                (dir.path() / "bus.log").string());
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(10)));
    }
    void TearDown() override {
        for (auto& name : connections) QDBusConnection::disconnectFromBus(name);
    }
    QDBusConnection connect(const QString& name) {
        connections.push_back(name);
        return QDBusConnection::connectToBus(QString::fromStdString(address), name);
    }
    static QString itemName() { return QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(::getpid()); }

    TempDir dir{"lumetra-sni"};
    std::string address;
    std::unique_ptr<ChildProcess> daemon;
    std::vector<QString> connections;
};

TEST_F(StatusNotifierItemTest, TakesAndGivesBackItsNameAndPath) {
    auto bus = connect("own");
    ASSERT_TRUE(bus.isConnected());
    {
        shell::StatusNotifierItem item(bus, [](QPoint) {});
        EXPECT_TRUE(item.exported());
        EXPECT_TRUE(bus.interface()->isServiceRegistered(itemName()).value());
        EXPECT_NE(bus.objectRegisteredAt("/StatusNotifierItem"), nullptr);
    }
    EXPECT_FALSE(bus.interface()->isServiceRegistered(itemName()).value());
    EXPECT_EQ(bus.objectRegisteredAt("/StatusNotifierItem"), nullptr);
}

// The fallback to Qt's icon: the item that could not export itself leaves the other holder's
// name and path in place when it goes.
TEST_F(StatusNotifierItemTest, WhatAnotherHolderTookStaysWithIt) {
    struct Case {
        const char* name;
        bool pathTakenHere;  // else the name is taken by another connection
    };
    for (const Case& c : {Case{"path taken on the shared connection", true}, Case{"name taken elsewhere", false}}) {
        SCOPED_TRACE(c.name);
        auto bus = connect(QString("shared ") + c.name);
        auto other = connect(QString("other ") + c.name);
        ASSERT_TRUE(bus.isConnected() && other.isConnected());
        QObject holder;
        if (c.pathTakenHere) {
            ASSERT_TRUE(bus.registerObject("/StatusNotifierItem", &holder));
        } else {
            ASSERT_TRUE(other.registerService(itemName()));
        }
        {
            shell::StatusNotifierItem item(bus, [](QPoint) {});
            EXPECT_FALSE(item.exported());
        }
        if (c.pathTakenHere) {
            EXPECT_EQ(bus.objectRegisteredAt("/StatusNotifierItem"), &holder);
            EXPECT_FALSE(bus.interface()->isServiceRegistered(itemName()).value());
            bus.unregisterObject("/StatusNotifierItem");
        } else {
            EXPECT_EQ(bus.interface()->serviceOwner(itemName()).value(), other.baseService());
            other.unregisterService(itemName());
        }
    }
}

}  // namespace
