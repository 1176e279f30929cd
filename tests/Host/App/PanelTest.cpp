// The panel rendered on a test X server: its contents by state (texts, symbols, the tray icon's
// name), a PNG of each state for review, and the pairing QR read back off the panel's own
// pixels by zbarimg.
#include <gtest/gtest.h>

#include <algorithm>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QUrl>
#include <filesystem>
#include <optional>
#include <thread>

#include "LumetraCore/Base64URL.hpp"
#include "LumetraHost/App/Controller/HostController.hpp"
#include "LumetraHost/App/Launch/LaunchSupervision.hpp"
#include "LumetraHost/App/Shell/HostMenuView.hpp"
#include "LumetraHost/App/Shell/TrayShell.hpp"
#include "LumetraHost/Common/ConnectionLog.hpp"
#include "Platform/Notifications/NotificationCenter.hpp"
#include "support/Shell.hpp"
#include "support/SmallDisk.hpp"
#include "support/TempDir.hpp"
#include "support/TestDisplay.hpp"

namespace lumetra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The line under the switch while the unit is masked.
const char* const unitMasked =
    "自动启动的 systemd 单元被屏蔽了：在终端运行 systemctl --user unmask com.orbelvane.lumetra.host.service，再打开上面的开关";

class Panel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (test::useTestDisplay("xvfb_app").empty()) return;
        static int argc = 1;
        static char name[] = "panel-test";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
    }

    void SetUp() override {
        if (!app) GTEST_SKIP() << "no test X server";
        std::string pattern = (fs::temp_directory_path() / "lumetra-app-panel-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        log = std::make_unique<ConnectionLog>(dir / "state");
        store = PairingStore::create(dir / "paired-devices.json", Clock::system(), log.get());
        HostController::Environment env;
        env.postToMain = [](std::function<void()> work) { work(); };
        env.pairingStore = store.get();
        controller = std::make_unique<HostController>(env);
        controller->stateForTesting() = HostState{};
        view = std::make_unique<HostMenuView>(*controller);
        controller->onChange = [this] { view->rebuild(); };
    }
    void TearDown() override {
        view.reset();
        controller.reset();
        store.reset();
        if (!dir.empty()) fs::remove_all(dir);
    }

    QStringList shown() {
        view->rebuild();
        return view->contents();
    }
    // The panel as the user sees it, saved under the build folder for review.
    fs::path snapshot(const std::string& name) {
        view->rebuild();
        view->show();
        QApplication::processEvents();
        auto out = fs::path(LUMETRA_BINARY_DIR) / "test-output" / "panel";
        fs::create_directories(out);
        auto file = out / (name + ".png");
        EXPECT_TRUE(view->grab().save(QString::fromStdString(file.string()), "PNG"));
        return file;
    }
    static int count(const QStringList& list, const QString& item) { return int(list.count(item)); }
    // Runs the event loop until `done` holds, for up to two seconds; whether it holds.
    static bool settled(const std::function<bool()>& done) {
        for (int i = 0; i < 200 && !done(); ++i) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }

    PairingStore::Device phone(const std::string& name, bool remote) {
        return {"dev-" + name, name, Bytes(32, 1), Clock::system().wallNow(),
                remote ? std::optional<Bytes>(Bytes(65, 4)) : std::nullopt};
    }

    static inline QApplication* app = nullptr;
    fs::path dir;
    std::unique_ptr<ConnectionLog> log;
    std::shared_ptr<PairingStore> store;
    std::unique_ptr<HostController> controller;
    std::unique_ptr<HostMenuView> view;
};

TEST_F(Panel, FreshInstallShowsWarningsTheChecklistAndThePairButton) {
    auto c = shown();
    EXPECT_EQ(c.first(), "Lumetra Host");
    EXPECT_EQ(count(c, "[exclamationmark.triangle.fill]"), 2);
    EXPECT_EQ(count(c, "怎么解决…"), 2);
    for (auto s : {"读取屏幕（X 显示）", "发送输入（XTEST）", "[1.circle]", "[2.circle]", "[3.circle]", "开始使用",
                   "让上面两项检查都通过", "远程连接", "连接中…（需要联网）",
                   "当前连接", "无", "还没有。没配对的手机连不上这台电脑。", "配对新手机…", "待机副屏", "登录时自动启动",
                   "建议打开：电脑重启或 App 崩溃后，不用到场也能连上", "配置文件…", "连接记录…", "退出",
                   "改完配置需要重启 App", "断开连接并恢复显示器"}) {
        EXPECT_EQ(count(c, s), 1) << s;
    }
    EXPECT_EQ(count(c, "Tailscale"), 0);  // no tool, no listener: no Tailscale rows
    EXPECT_EQ(view->property("iconName").toString(), "");  // set by the tray shell, not the view
    snapshot("fresh");
}

TEST_F(Panel, ConnectedWithPermissionsAndPhones) {
    auto& s = controller->stateForTesting();
    s.screenRecordingGranted = s.accessibilityGranted = true;
    s.pairedDevices = {phone("Anna's iPhone", false), phone("Ben", true)};
    controller->configForTesting().allowedNodeNames = {"anna-phone", "ben-phone"};
    controller->handle(serverevent::Listening{"100.64.0.7:7420"});
    controller->handle(serverevent::AllowedLogins{{"a@example.invalid", "b@example.invalid"}});
    controller->handle(serverevent::Rendezvous{"host-1"});
    controller->handle(serverevent::SessionStarted{"Anna's iPhone"});
    controller->handle(serverevent::Stats{"1178x736 · 60 fps · 8.1 Mbit/s"});
    s.liveActivity = {"待机副屏已开启", std::string("2 个任务")};
    auto c = shown();
    EXPECT_EQ(count(c, "开始使用"), 0);
    EXPECT_EQ(count(c, "[checkmark.circle.fill]"), 2);
    EXPECT_EQ(count(c, "怎么解决…"), 0);
    EXPECT_EQ(count(c, "就绪"), 1);
    EXPECT_EQ(count(c, "100.64.0.7:7420"), 1);
    EXPECT_EQ(count(c, "a@example.invalid, b@example.invalid"), 1);
    EXPECT_EQ(count(c, "anna-phone, ben-phone"), 1);
    EXPECT_GE(count(c, "Anna's iPhone"), 2);  // current connection and the phone list
    EXPECT_EQ(count(c, "1178x736 · 60 fps · 8.1 Mbit/s"), 1);
    EXPECT_EQ(count(c, "待机副屏已开启"), 1);
    EXPECT_EQ(count(c, "2 个任务"), 1);
    EXPECT_EQ(count(c, "[iphone]"), 2);
    EXPECT_EQ(count(c, "移除"), 2);
    int tailscale = 0, remote = 0;
    for (auto& line : c) {
        if (line.startsWith("配对于 ") && line.endsWith(" · Tailscale")) ++tailscale;
        if (line.startsWith("配对于 ") && line.endsWith(" · 远程连接")) ++remote;
        if (line.contains("已连接：Anna's iPhone")) {
            EXPECT_TRUE(line.contains(QRegularExpression("^\\d\\d:\\d\\d ")));
        }
    }
    EXPECT_EQ(tailscale, 1);
    EXPECT_EQ(remote, 1);
    EXPECT_EQ(controller->state().iconName(), "dot.radiowaves.left.and.right");
    snapshot("connected");

    controller->handle(serverevent::SessionEnded{"Anna's iPhone", std::nullopt});
    c = shown();
    EXPECT_EQ(count(c, "无"), 1);
    EXPECT_EQ(count(c, "1178x736 · 60 fps · 8.1 Mbit/s"), 0);
}

// The restart after a crash is promised only where the unit runs this copy: a copy started by
// hand (no user service manager) has nobody to restart it.
TEST_F(Panel, StartAtLoginLineByUnitStatus) {
    const char* restarts = "崩溃后会自动重启；点「退出」则保持退出";
    struct Case {
        LoginItem::Status status;
        bool startedByUnit;
        const char* line;
    } cases[] = {{LoginItem::Status::enabled, true, restarts},
                 {LoginItem::Status::enabled, false, "这次不是由 systemd 用户服务启动的：崩溃后不会自动重启，下次登录时会自动启动"},
                 {LoginItem::Status::requiresApproval, false, unitMasked},
                 {LoginItem::Status::notFound, false, "建议打开：电脑重启或 App 崩溃后，不用到场也能连上"},
                 {LoginItem::Status::notRegistered, true, "建议打开：电脑重启或 App 崩溃后，不用到场也能连上"}};
    for (auto& k : cases) {
        controller->stateForTesting().launchAgentStatus = k.status;
        controller->stateForTesting().startedByUnit = k.startedByUnit;
        auto c = shown();
        EXPECT_EQ(count(c, k.line), 1) << k.line;
        EXPECT_EQ(count(c, restarts), std::string_view(k.line) == restarts ? 1 : 0) << k.line;
        EXPECT_EQ(count(c, "帮助…"), k.status == LoginItem::Status::requiresApproval ? 1 : 0);
        if (k.status == LoginItem::Status::requiresApproval) snapshot("unit-masked");
    }
}

// A unit that can never be enabled, as in a copy that was not installed.
class UnitThatIsNotThere final : public LoginItem {
public:
    int registrations = 0;
    Status status() override { return Status::notFound; }
    lumetra::Status<std::string> registerItem() override {
        ++registrations;
        return fail(std::string("Failed to enable unit, unit com.orbelvane.lumetra.host.service does not exist."));
    }
    lumetra::Status<std::string> unregisterItem() override { return {}; }
    lumetra::Status<std::string> start() override { return {}; }
};

// Clicking the switch in a copy that cannot start at login (not installed): nothing is enabled,
// the tick goes back at once, also on the second try (which changes nothing else the panel
// shows), and the line under it says why.
TEST_F(Panel, TheSwitchUntickedWhenStartAtLoginCannotBeTurnedOn) {
    UnitThatIsNotThere unit;
    auto registry = InstanceRegistry::create(dir / "run");
    LaunchSupervisor::Environment launch;
    launch.loginItem = &unit;
    launch.instances = registry.get();
    LaunchSupervisor supervisor(launch);
    HostController::Environment env;
    env.postToMain = [](std::function<void()> work) { work(); };
    env.pairingStore = store.get();
    env.loginItem = &unit;
    env.supervisor = &supervisor;
    controller = std::make_unique<HostController>(env);
    view = std::make_unique<HostMenuView>(*controller);
    controller->onChange = [this] { view->refresh(); };  // as the tray shell does
    auto toggle = [&]() -> QCheckBox* {
        for (auto* b : view->findChildren<QCheckBox*>()) {
            if (b->text() == "登录时自动启动" && !b->parentWidget()->isHidden()) return b;
        }
        return nullptr;
    };
    view->show();
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(toggle());
        ASSERT_FALSE(toggle()->isChecked());
        toggle()->click();
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        EXPECT_EQ(unit.registrations, 0) << "a copy that was not installed has no unit of its own to enable";
        ASSERT_TRUE(toggle());
        EXPECT_FALSE(toggle()->isChecked()) << "the switch shows on, but the next login starts nothing";
        auto c = view->contents();
        EXPECT_EQ(count(c, QString::fromStdString(std::string(hoststate::launchAtLoginNeedsInstall))), 1);
        EXPECT_EQ(count(c, "建议打开：电脑重启或 App 崩溃后，不用到场也能连上"), 1);
    }
    snapshot("switch-not-installed");
}

// The remote row keeps its text and shows why the service never registered; the QR that can
// only pair through that service says so beside it, until the service is reached.
TEST_F(Panel, TheRemoteRowsCauseAndTheNoteBesideTheQR) {
    auto& config = controller->configForTesting();
    config.rendezvousURL = "http://127.0.0.1:9";
    controller->handle(serverevent::Rendezvous{std::nullopt, "cannot connect to 127.0.0.1:9: Connection refused"});
    controller->showPairing(std::nullopt, std::nullopt,
                            RemoteHost{"host-1", Bytes(32, 3), boost::urls::url("http://127.0.0.1:9"), "Studio"}, 7420);
    const QString cause = "连不上会合服务 127.0.0.1:9（Connection refused）。会合服务由 host.json 的 \"rendezvousURL\" 指定";
    const QString note = "这台电脑还没连上过会合服务，这个二维码现在配不上（原因见上面「远程连接」）";
    auto c = shown();
    ASSERT_EQ(c.indexOf("远程连接") + 1, c.indexOf("连接中…（需要联网）"));
    EXPECT_EQ(c.indexOf(cause), c.indexOf("连接中…（需要联网）") + 1);
    ASSERT_EQ(count(c, "[pairingQR]"), 1);
    EXPECT_GT(c.indexOf(note), c.indexOf("[pairingQR]"));
    snapshot("remote-unreachable");

    controller->handle(serverevent::Rendezvous{"host-1"});
    c = shown();
    EXPECT_EQ(count(c, "就绪"), 1);
    EXPECT_EQ(count(c, cause), 0);
    EXPECT_EQ(count(c, note), 0);
    // Reached once, the note stays away when the registration is lost again.
    controller->handle(serverevent::Rendezvous{std::nullopt, "connection closed"});
    c = shown();
    EXPECT_EQ(count(c, note), 0);
    EXPECT_EQ(count(c, "连接中…（需要联网）"), 1);
}

TEST_F(Panel, PairingOffInTestModeShowsOnlyTheNote) {
    auto& config = controller->configForTesting();
    config.allowLoopbackForTesting = true;
    config.rendezvous = false;
    config.reviewPairingCode = base64URLEncodedString(Bytes(32, 5));
    controller->stateForTesting().pairedDevices = {phone("A", false), phone("B", true)};
    auto c = shown();
    EXPECT_EQ(count(c, "未启用配对（requirePairing 关闭或处于测试模式），只校验 Tailscale 身份"), 1);
    EXPECT_EQ(count(c, "⚠️ 测试模式：只监听 127.0.0.1，不校验身份"), 1);
    EXPECT_EQ(count(c, "已关闭（配置文件）"), 1);
    EXPECT_EQ(count(c, "移除"), 0);
    EXPECT_EQ(count(c, "配对新手机…"), 0);
    EXPECT_EQ(count(c, "复制链接"), 0);
}

TEST_F(Panel, PairingQRFromThePanelsPixelsAndItsEnd) {
    controller->showPairing("100.64.0.7", std::nullopt, std::nullopt, 7420);
    auto c = shown();
    ASSERT_EQ(count(c, "[pairingQR]"), 1);
    EXPECT_EQ(count(c, "取消配对"), 1);
    EXPECT_EQ(count(c, "配对新手机…"), 0);
    bool countdown = false;
    for (auto& line : c) countdown |= line.startsWith("用 iPhone 相机或 Lumetra 扫码配对，4:5") && line.endsWith(" 内有效，只能用一次");
    EXPECT_TRUE(countdown) << c.join("\n").toStdString();

    auto file = snapshot("pairing");
    auto read = test::commandOutput("zbarimg --quiet --raw '" + file.string() + "' 2>/dev/null");
    while (!read.empty() && read.back() == '\n') read.pop_back();
    EXPECT_EQ(read, controller->state().pairingLink);
    auto link = PairingLink::parse(read);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->pairingID, store->pending()->key.identity);

    // Cancelling reaches the panel through the store's change notice.
    controller->refreshPairing();  // no-op while the pairing is live
    EXPECT_TRUE(controller->state().pairingQR);
    controller->cancelPairing();
    controller->refreshPairing();
    c = shown();
    EXPECT_EQ(count(c, "[pairingQR]"), 0);
    EXPECT_EQ(count(c, "配对新手机…"), 1);
}

// A pairing that makes no link names the cause: the service off in the settings, or no key for
// this computer (a read-only settings folder), and Tailscale missing or not connected. The
// button stays, the answer under it.
TEST_F(Panel, NoAddressAndNoRendezvousGivesTheReason) {
    const std::string readOnly = "cannot save /home/anna/.config/Lumetra/host-identity.json: Read-only file system";
    const struct {
        const char* name;
        bool rendezvous;
        std::optional<std::string> keyProblem;
        bool tailscale;
        std::string answer;
    } cases[] = {
        {"service off, no Tailscale", false, std::nullopt, false, std::string(hoststate::noPairingPossible)},
        {"service off, Tailscale not connected", false, std::nullopt, true,
         "没法配对：远程连接已在配置文件里关闭（host.json 的 rendezvous）。Tailscale 也没有连上"},
        {"no key for this computer", true, readOnly, false,
         "没法配对：没有这台电脑的密钥（没能读取或生成：" + readOnly +
             "），经会合服务配不了；让设置文件夹可写或腾出磁盘空间后，重新启动 Lumetra Host。这台电脑也没有 Tailscale"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        controller->stateForTesting() = HostState{};
        controller->stateForTesting().computerKeyProblem = k.keyProblem;
        controller->stateForTesting().tailscaleInstalled = k.tailscale;
        controller->configForTesting().rendezvous = k.rendezvous;
        controller->showPairing(std::nullopt, std::nullopt, std::nullopt, 7420);
        auto c = shown();
        const QString answer = QString::fromStdString(k.answer);
        EXPECT_EQ(count(c, answer), 1) << c.join("\n").toStdString();
        EXPECT_EQ(c.indexOf(answer), c.indexOf("配对新手机…") + 1);
        if (k.rendezvous) {
            EXPECT_FALSE(c.join("\n").contains("已在配置文件里关闭")) << "names the service off while it is on";
        }
        EXPECT_FALSE(store->pending());
    }
}

TEST_F(Panel, RemoveButtonRemovesThatPhoneFromTheStore) {
    // Two phones paired for real through the store's Tailscale path.
    for (auto name : {"A", "B"}) {
        auto pending = store->beginPairing();
        ASSERT_TRUE(store->confirmPairing(pending.key.identity, name));
    }
    controller->refreshPairing();
    ASSERT_EQ(controller->state().pairedDevices.size(), 2u);
    view->rebuild();
    auto buttons = view->findChildren<QAbstractButton*>();
    for (auto* b : buttons) {
        if (b->text() == "移除") {
            b->click();
            break;
        }
    }
    controller->refreshPairing();
    ASSERT_EQ(store->devices().size(), 1u);
    EXPECT_EQ(store->devices()[0].name, "B");
    auto c = shown();
    EXPECT_EQ(count(c, "移除"), 1);
}

// On a full settings disk the panel says what was not saved, why, and what that means; the
// retry that lands is said too.
TEST_F(Panel, SavesThatFailOrLandLaterAreRecentEvents) {
    test::SmallDisk disk(dir / "disk");
    if (!disk.ok()) GTEST_SKIP() << "needs root for a tmpfs in a mount namespace of its own";
    ManualClock clock;
    NotificationCenter center;
    auto onDisk = PairingStore::create(disk.folder() / "paired-devices.json", clock, log.get(), &center);
    HostController::Environment env;
    env.postToMain = [](std::function<void()> work) { work(); };
    env.pairingStore = onDisk.get();
    env.notifications = &center;
    HostController panel(env);
    panel.shortTime = [](Clock::WallTime) { return std::string("12:00"); };
    auto paired = onDisk->confirmPairing(onDisk->beginPairing().key.identity, "Anna");
    ASSERT_TRUE(paired);
    ASSERT_TRUE(disk.fill());

    auto pending = onDisk->beginPairing();
    EXPECT_FALSE(onDisk->confirmPairing(pending.key.identity, "Ben"));
    panel.removeDevice(paired->id);
    EXPECT_TRUE(panel.state().pairedDevices.empty()) << "removed while the host runs";
    const std::string full = "磁盘已满（No space left on device）";
    EXPECT_EQ(panel.state().recentEvents,
              (std::vector<std::string>{"12:00 已移除「Anna」，但没能保存：" + full + "。重启后它会回来；每 30 秒重试",
                                        "12:00 「Ben」没有配对上：电脑无法保存配对，" + full + "。可用同一链接再试"}));

    disk.free();
    clock.advance(PairingStore::saveRetryInterval);
    ASSERT_FALSE(panel.state().recentEvents.empty());
    EXPECT_EQ(panel.state().recentEvents.front(), "12:00 「Anna」的移除已保存");
}

// A phone's name without a space: up to 100 characters through the service, longer over TLS.
std::string unbrokenName(size_t length) {
    std::string name = "Anna";
    while (name.size() < length) name += "sPhoneWithAVeryLongName";
    name.resize(length);
    return name;
}

// The shown label whose text, less its break opportunities, is `text`; null when none is.
QLabel* shownLabelWith(QWidget& view, const QString& text) {
    for (auto* l : view.findChildren<QLabel*>()) {
        if (QString(l->text()).remove(QChar(0x200B)) == text && l->isVisible()) return l;
    }
    return nullptr;
}

// Every recent event is readable whole at the panel's width: each line's label is as tall and
// as wide as its wrapped text needs, inside the content, as the window draws it. The moved-aside
// settings file and a phone's long name are runs without a space.
TEST_F(Panel, EventsAreShownInFull) {
    const std::string config = "/home/anna/.config/lumetra-host/host.json";
    const std::string lines[] = {
        "已连接：Anna's iPhone",
        config + " 读不懂（not valid JSON），已改名为 " + config + ".unreadable，这次用默认设置运行",
        "已移除「Anna」，但没能保存：磁盘已满（No space left on device）。重启后它会回来；每 30 秒重试",
        "已连接：" + unbrokenName(100),
        "已断开：" + unbrokenName(300) + "（另一台设备已连接）",
    };
    for (auto& line : lines) controller->addEvent(line);
    snapshot("long-events");
    ASSERT_EQ(controller->state().recentEvents.size(), std::size(lines));
    for (auto& event : controller->state().recentEvents) {
        SCOPED_TRACE(event);
        QLabel* shownLabel = shownLabelWith(*view, QString::fromStdString(event));
        ASSERT_TRUE(shownLabel);
        auto box = shownLabel->contentsRect();
        auto needed = shownLabel->fontMetrics().boundingRect(box, int(shownLabel->alignment()) | Qt::TextWordWrap,
                                                             shownLabel->text());
        EXPECT_GE(needed.top(), box.top()) << "cut off at the top";
        EXPECT_LE(needed.height(), box.height()) << "cut off at the foot";
        EXPECT_LE(needed.width(), box.width()) << "cut off at the side";
        auto* content = shownLabel->parentWidget();
        EXPECT_TRUE(content->rect().contains(shownLabel->geometry())) << "outside the content";
        EXPECT_LE(shownLabel->mapTo(view.get(), QPoint(shownLabel->width(), 0)).x(), view->width()) << "past the panel";
    }
}

// A value that fits beside its name stays on one line: an address is not broken before its
// last letters while the row has room for it.
TEST_F(Panel, AValueThatFitsItsRowIsOnOneLine) {
    auto& state = controller->stateForTesting();
    state.tailscaleInstalled = true;
    state.listeningAddress = "100.64.0.1:7420";
    state.allowedLogins = {"alice@example.com"};
    state.connectedPeer = "alices-iphone · alice@example.com";
    snapshot("value-rows");
    for (const QString value : {"alice@example.com", "alices-iphone · alice@example.com"}) {
        SCOPED_TRACE(value.toStdString());
        QLabel* shownLabel = shownLabelWith(*view, value);
        ASSERT_TRUE(shownLabel);
        EXPECT_LT(shownLabel->contentsRect().height(), 2 * shownLabel->fontMetrics().lineSpacing()) << "more than one line";
        EXPECT_LE(shownLabel->fontMetrics().horizontalAdvance(value), shownLabel->contentsRect().width()) << "cut off at the side";
        EXPECT_LE(shownLabel->mapTo(view.get(), QPoint(shownLabel->width(), 0)).x(), view->width()) << "past the panel";
    }
}

// A phone's name with line feeds, separators or direction marks in it is one event line,
// escaped as the connection log writes it, not a tall block of lines.
TEST_F(Panel, OutsideTextInAnEventStaysOnItsLine) {
    controller->handle(serverevent::SessionStarted{"Anna\nBen\nCarl\nDora\nEmil\nFrida"});
    controller->handle(serverevent::SessionEnded{"A\xe2\x80\xa8" "B\xe2\x80\xa9" "C\xe2\x80\x8f" "D", "closed\r\nby it"});
    snapshot("events-one-line");
    const std::vector<std::string> shown = {"已断开：A\\u2028B\\u2029C\\u200fD（closed\\r\\nby it）",
                                            "已连接：Anna\\nBen\\nCarl\\nDora\\nEmil\\nFrida"};
    ASSERT_EQ(controller->state().recentEvents.size(), shown.size());
    for (size_t i = 0; i < shown.size(); ++i) {
        const auto& event = controller->state().recentEvents[i];
        SCOPED_TRACE(event);
        EXPECT_TRUE(event.ends_with(" " + shown[i]));
        QLabel* line = shownLabelWith(*view, QString::fromStdString(event));
        ASSERT_TRUE(line);
        EXPECT_LT(line->contentsRect().height(), 2 * line->fontMetrics().lineSpacing()) << "more than one line";
    }
}

// In the list a long name ends in "…" before 「移除」, the whole of it in the tooltip; a short
// one is shown as it is.
TEST_F(Panel, LongPhoneNamesAreElidedWithTheWholeNameInTheTooltip) {
    const std::string overService = unbrokenName(100), overTLS = unbrokenName(300), shortName = "Ben";
    controller->stateForTesting().pairedDevices = {phone(overService, true), phone(overTLS, false), phone(shortName, true)};
    snapshot("long-phone-names");
    std::vector<QPushButton*> removes;
    for (auto* b : view->findChildren<QPushButton*>()) {
        if (b->text() == "移除" && b->isVisible()) removes.push_back(b);
    }
    ASSERT_EQ(removes.size(), 3u);
    for (auto& name : {overService, overTLS, shortName}) {
        SCOPED_TRACE(name);
        const QString full = QString::fromStdString(name);
        QLabel* nameLabel = nullptr;
        for (auto* l : view->findChildren<QLabel*>()) {
            if (l->toolTip() == full && l->isVisible()) nameLabel = l;
        }
        ASSERT_TRUE(nameLabel) << "no label with the whole name as its tooltip";
        if (name == shortName) {
            EXPECT_EQ(nameLabel->text(), full);
        } else {
            EXPECT_TRUE(nameLabel->text().endsWith(QChar(0x2026))) << nameLabel->text().toStdString();
            EXPECT_TRUE(full.startsWith(nameLabel->text().chopped(1))) << nameLabel->text().toStdString();
        }
        EXPECT_LE(nameLabel->fontMetrics().horizontalAdvance(nameLabel->text()), nameLabel->contentsRect().width())
            << "cut off at the side";
        EXPECT_LE(nameLabel->fontMetrics().height(), nameLabel->contentsRect().height()) << "cut off at the foot";
        // Left of its row's 「移除」, which is whole inside the panel.
        auto* remove = *std::min_element(removes.begin(), removes.end(), [&](QPushButton* a, QPushButton* b) {
            auto y = nameLabel->mapTo(view.get(), QPoint(0, 0)).y();
            return std::abs(a->mapTo(view.get(), QPoint(0, 0)).y() - y) < std::abs(b->mapTo(view.get(), QPoint(0, 0)).y() - y);
        });
        EXPECT_LE(nameLabel->mapTo(view.get(), QPoint(nameLabel->width(), 0)).x(), remove->mapTo(view.get(), QPoint(0, 0)).x());
        EXPECT_LE(remove->mapTo(view.get(), QPoint(remove->width(), 0)).x(), view->width()) << "「移除」 past the panel";
    }
}

// On a screen shorter than the panel, a click on the start-at-login switch at its foot rebuilds
// the panel (with the line that says why the switch stayed off) and leaves it scrolled where it
// was, the switch still in view.
TEST_F(Panel, ARebuildKeepsTheScrollPosition) {
    ASSERT_TRUE(test::setScreenMode(1024, 480));
    struct LargeAgain {
        ~LargeAgain() { test::setScreenMode(6000, 4000); }
    } largeAgain;
    controller->onChange = [this] { view->refresh(); };  // as the tray shell does
    view->show();
    ASSERT_TRUE(settled([&] { return view->screen() && view->screen()->availableGeometry().height() <= 480; }));
    view->fitToContent();
    auto* bar = view->findChild<QScrollArea*>()->verticalScrollBar();
    ASSERT_TRUE(settled([&] { return bar->maximum() > 0; })) << "the panel does not scroll";
    bar->setValue(bar->maximum());
    const int before = bar->value();
    auto theSwitch = [&]() -> QCheckBox* {
        for (auto* b : view->findChildren<QCheckBox*>()) {
            if (b->text() == "登录时自动启动" && b->isVisible()) return b;
        }
        return nullptr;
    };
    ASSERT_TRUE(theSwitch());
    theSwitch()->click();
    ASSERT_TRUE(settled([&] { return controller->state().launchAtLoginProblem.has_value(); }));
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    EXPECT_EQ(bar->value(), before) << "the panel jumped to " << bar->value() << " of " << bar->maximum();
    auto* viewport = view->findChild<QScrollArea*>()->viewport();
    auto* toggle = theSwitch();
    ASSERT_TRUE(toggle);
    EXPECT_TRUE(viewport->rect().contains(QRect(toggle->mapTo(viewport, QPoint(0, 0)), toggle->size())))
        << "the switch scrolled out of view";
    snapshot("scrolled-after-switch");
}

// Environment variables set, or unset where no value is given, until the end of the scope.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
        for (auto& [name, value] : values) {
            auto* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            put(name, value);
        }
    }
    ~ScopedEnvironment() {
        for (auto& [name, value] : saved_) put(name.c_str(), value);
    }

private:
    static void put(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// 「配置文件…」 and 「连接记录…」 with the opener missing, with one that fails and with one that
// works: a failure says so above the path, selectable to open by hand, and stays through the
// rebuilds of the periodic refresh; the next open that works takes the note away.
TEST_F(Panel, FolderAndLogButtonsSayWhenTheOpenFails) {
    auto bin = dir / "bin";
    fs::create_directories(bin);
    // Beside xdg-open, Qt tries the desktop's own opener and browsers, all found on PATH, and the
    // portal in a sandbox (SNAP).
    ScopedEnvironment environment({{"PATH", bin.string()},
                                   {"BROWSER", std::nullopt},
                                   {"DEFAULT_BROWSER", std::nullopt},
                                   {"SNAP", std::nullopt},
                                   {"XDG_CONFIG_HOME", (dir / "config").string()},
                                   {"XDG_STATE_HOME", (dir / "state").string()}});
    controller->onChange = [this] { view->refresh(); };
    auto opened = dir / "opened";
    const struct {
        const char* opener;
        std::string script;  // xdg-open, or none
        const char* folderNote;
        const char* logNote;
    } openers[] = {
        {"missing", "", "没能打开配置文件夹：这台电脑上找不到打开它的程序（xdg-open）。可以手动打开这个路径：",
         "没能打开连接记录：这台电脑上找不到打开它的程序（xdg-open）。可以手动打开这个路径："},
        {"failing", "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n",
         "没能打开配置文件夹：xdg-open 没能打开它（退出码 3）。可以手动打开这个路径：",
         "没能打开连接记录：xdg-open 没能打开它（退出码 3）。可以手动打开这个路径："},
        {"working", "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\n", nullptr, nullptr},
    };
    const struct {
        const char* button;
        fs::path path;
    } buttons[] = {{"配置文件…", HostConfig::fileURL().parent_path()}, {"连接记录…", controller->connectionLogFile()}};
    auto click = [&](const char* text) {
        for (auto* b : view->findChildren<QPushButton*>()) {
            if (b->text() == text && b->isVisible()) return b->click();
        }
        ADD_FAILURE() << "no button " << text;
    };
    view->show();
    for (auto& o : openers) {
        fs::remove(bin / "xdg-open");
        if (!o.script.empty()) {
            test::writeText(bin / "xdg-open", o.script);
            fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        }
        for (auto& b : buttons) {
            SCOPED_TRACE(std::string(o.opener) + " opener, " + b.button);
            auto path = QString::fromStdString(b.path.string());
            click(b.button);
            if (!o.folderNote) {
                auto line = b.path.string() + "\n";
                EXPECT_TRUE(settled([&] { return test::readText(opened).find(line) != std::string::npos; }))
                    << "opened: " << test::readText(opened);
                for (int i = 0; i < 20; ++i) {  // time for a note that should not come
                    QApplication::processEvents(QEventLoop::AllEvents, 20);
                    std::this_thread::sleep_for(10ms);
                }
                auto c = view->contents();
                EXPECT_FALSE(c.join("\n").contains("没能打开")) << c.join("\n").toStdString();
                EXPECT_EQ(count(c, path), 0);
                continue;
            }
            QString note = b.button == buttons[0].button ? o.folderNote : o.logNote;
            ASSERT_TRUE(settled([&] { return count(view->contents(), note) == 1; })) << view->contents().join("\n").toStdString();
            controller->addEvent("已连接：Anna's iPhone");  // a rebuild
            auto c = view->contents();
            ASSERT_EQ(count(c, note), 1) << "gone with the rebuild";
            EXPECT_EQ(c.indexOf(path), c.indexOf(note) + 1) << "the path under the note";
            QLabel* pathLabel = nullptr;
            for (auto* l : view->findChildren<QLabel*>()) {
                if (l->text() == path && l->isVisible()) pathLabel = l;
            }
            ASSERT_TRUE(pathLabel);
            EXPECT_TRUE(pathLabel->textInteractionFlags() & Qt::TextSelectableByMouse) << "the path cannot be copied";
            snapshot(std::string("open-failed-") + o.opener + (b.button == buttons[0].button ? "-folder" : "-log"));
        }
    }
}

// The icon follows the session: "display" without one, the radio waves while a phone is on.
TEST_F(Panel, TrayIconByState) {
    controller->onChange = nullptr;
    TrayShell shell(*controller);
    EXPECT_EQ(shell.panel().property("iconName").toString(), "display");
    EXPECT_EQ(shell.hasTray(), false);  // the test server has no tray host: the panel is a window
    EXPECT_TRUE(shell.panel().isVisible());
    controller->handle(serverevent::SessionStarted{"Anna's iPhone"});
    EXPECT_EQ(shell.panel().property("iconName").toString(), "dot.radiowaves.left.and.right");
    EXPECT_TRUE(shell.panel().contents().contains("Anna's iPhone"));
    controller->handle(serverevent::SessionEnded{"Anna's iPhone", "已在电脑上断开"});
    EXPECT_EQ(shell.panel().property("iconName").toString(), "display");
}

// Texts from outside (phone and peer names, event lines, logins, the Live Activity's) are shown
// as they are: markup in them neither formats nor loads anything. The name carries an image
// reference to a red square; a panel that read it as HTML would draw that square.
TEST_F(Panel, OutsideTextsAreShownVerbatim) {
    auto red = dir / "red.png";
    QImage square(40, 40, QImage::Format_RGB32);
    square.fill(Qt::red);
    ASSERT_TRUE(square.save(QString::fromStdString(red.string())));
    const std::string markup = "Anna <b>x</b><img src=\"" + red.string() + "\">";
    struct Case {
        const char* where;
        std::function<void(HostController&)> put;
    } cases[] = {
        {"paired phones", [&](HostController& c) { c.stateForTesting().pairedDevices = {phone(markup, false)}; }},
        {"current connection and event line", [&](HostController& c) { c.handle(serverevent::SessionStarted{markup}); }},
        {"allowed logins", [&](HostController& c) {
             c.handle(serverevent::Listening{"100.64.0.7:7420"});
             c.handle(serverevent::AllowedLogins{{markup}});
         }},
        {"Live Activity", [&](HostController& c) { c.stateForTesting().liveActivity = {markup, markup}; }},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.where);
        controller->stateForTesting() = HostState{};
        k.put(*controller);
        auto c = shown();
        bool verbatim = false;
        for (auto& line : c) verbatim |= line.contains(QString::fromStdString(markup));
        EXPECT_TRUE(verbatim) << c.join("\n").toStdString();
        auto image = QImage(QString::fromStdString(snapshot("markup").string())).convertToFormat(QImage::Format_RGB32);
        int redPixels = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) redPixels += image.pixel(x, y) == qRgb(255, 0, 0);
        }
        EXPECT_EQ(redPixels, 0) << "the name's image was loaded and drawn";
    }
}

// The periodic refresh that changes nothing leaves the panel's widgets as they are: the same
// objects, so a press and its release on either side of a refresh still make a click.
TEST_F(Panel, ARefreshThatChangesNothingLeavesTheWidgetsAlone) {
    controller->onChange = nullptr;
    TrayShell shell(*controller);
    auto& panel = shell.panel();
    auto settle = [] {
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    controller->refreshStatus();  // the test server's real answers replace the blank state
    settle();
    auto before = panel.findChildren<QWidget*>();
    std::vector<QPointer<QWidget>> kept(before.begin(), before.end());
    controller->refreshStatus();
    settle();
    for (auto& w : kept) EXPECT_TRUE(w) << "a widget was replaced";
    EXPECT_EQ(panel.findChildren<QWidget*>(), before);

    auto restore = [&]() -> QPushButton* {
        for (auto* b : panel.findChildren<QPushButton*>()) {
            if (b->text() == "断开连接并恢复显示器" && b->isVisible()) return b;
        }
        return nullptr;
    };
    auto send = [](QWidget* w, QEvent::Type type) {
        QPointF at(w->width() / 2.0, w->height() / 2.0);
        QMouseEvent event(type, at, w->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(w, &event);
    };
    ASSERT_TRUE(restore());
    send(restore(), QEvent::MouseButtonPress);
    controller->refreshStatus();
    settle();
    ASSERT_TRUE(restore());
    send(restore(), QEvent::MouseButtonRelease);
    ASSERT_FALSE(controller->state().recentEvents.empty()) << "the click was lost";
    EXPECT_TRUE(controller->state().recentEvents.front().ends_with(" 已在电脑上断开并恢复显示器"));
    // During a session the statistics line changes every second or so, in place: a click
    // across it still runs, and the line shows the new value.
    controller->handle(serverevent::SessionStarted{"A"});
    controller->handle(serverevent::Stats{"1 fps"});
    settle();
    ASSERT_TRUE(restore());
    send(restore(), QEvent::MouseButtonPress);
    controller->handle(serverevent::Stats{"60 fps"});
    settle();
    ASSERT_TRUE(restore());
    send(restore(), QEvent::MouseButtonRelease);
    EXPECT_TRUE(controller->state().recentEvents.front().ends_with(" 已在电脑上断开并恢复显示器")) << "the click was lost";
    EXPECT_TRUE(panel.contents().contains("60 fps"));
    EXPECT_FALSE(panel.contents().contains("1 fps"));
    // A refresh that does change something shows it.
    controller->stateForTesting().launchAgentStatus = LoginItem::Status::requiresApproval;
    controller->addEvent("x");
    EXPECT_TRUE(panel.contents().contains(unitMasked));
}

// Event lines carry the time in the locale's short style, as the pairing dates do; the C locale,
// which has none, gets hours and minutes.
TEST_F(Panel, EventTimesInTheLocalesShortStyle) {
    struct Case {
        QLocale locale;
        const char* pattern;
    } cases[] = {{QLocale(QLocale::English, QLocale::UnitedStates), "^\\d{1,2}:\\d\\d.?[AP]M 已连接：A$"},
                 {QLocale(QLocale::German, QLocale::Germany), "^\\d\\d:\\d\\d 已连接：A$"},
                 {QLocale::c(), "^\\d\\d:\\d\\d 已连接：A$"}};
    controller->onChange = nullptr;
    for (auto& k : cases) {
        SCOPED_TRACE(k.locale.name().toStdString());
        QLocale::setDefault(k.locale);
        {
            TrayShell shell(*controller);
            controller->handle(serverevent::SessionStarted{"A"});
            auto line = QString::fromStdString(controller->state().recentEvents.front());
            EXPECT_TRUE(line.contains(QRegularExpression(k.pattern))) << line.toStdString();
            EXPECT_TRUE(shell.panel().contents().contains(line));
        }
        controller->onChange = nullptr;
    }
    QLocale::setDefault(QLocale::system());
}

}  // namespace
}  // namespace lumetra
