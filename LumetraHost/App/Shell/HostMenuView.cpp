#include "LumetraHost/App/Shell/HostMenuView.hpp"

#include <algorithm>

#include <QCheckBox>
#include <QClipboard>
#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "LumetraHost/App/Controller/HostController.hpp"
#include "LumetraHost/App/Shell/Symbols.hpp"
#include "LumetraHost/Common/ConnectionLog.hpp"

namespace lumetra {

namespace {

const QColor green(52, 168, 83);
const QColor orange(230, 126, 0);
const QString caption = "font-size: 11px;";
const QString caption2 = "font-size: 10px;";
const QString secondary = "color: #6b6b6b;";
const QString tertiary = "color: #9a9a9a;";
const QString warning = caption + "color: #e67e00;";  // the orange of every warning line
constexpr int margin = 12;
constexpr int contentWidth = HostMenuView::panelWidth + 2 * margin;

QString q(const std::string& s) { return QString::fromStdString(s); }

QString joined(const std::vector<std::string>& items) {
    QStringList list;
    for (auto& i : items) list << q(i);
    return list.join(", ");
}

QDateTime toQt(Clock::WallTime t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms);
}

const QChar zeroWidthSpace(0x200B);

// A label wraps only where the text allows a break: a long run without one (a phone's name of
// a hundred letters, a path) would be cut at the panel's edge. Such a run gets a zero-width
// break opportunity between each two of its characters; ordinary words and Chinese text,
// which breaks between its characters anyway, stay as they are.
QString breakable(const QString& text) {
    constexpr qsizetype longRun = 16;
    QTextBoundaryFinder lines(QTextBoundaryFinder::Line, text);
    QString out;
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = lines.toNextBoundary();
        if (end <= start) end = text.size();
        const QString run = text.mid(start, end - start);
        if (run.size() <= longRun) {
            out += run;
        } else {
            QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, run);
            qsizetype from = 0;
            for (qsizetype at = characters.toNextBoundary(); at > 0 && at < run.size(); at = characters.toNextBoundary()) {
                out += run.mid(from, at - from);
                out += zeroWidthSpace;
                from = at;
            }
            out += run.mid(from);
        }
        start = end;
    }
    return out;
}

// One line that ends in "…" where the panel is too narrow for it; the whole text in its
// tooltip. It takes the width its row leaves, never more.
class ElidedLabel final : public QLabel {
public:
    explicit ElidedLabel(const QString& text) : full_(text) {
        setTextFormat(Qt::PlainText);
        setToolTip(text);
        setProperty("fullText", text);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setText(text);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        setText(fontMetrics().elidedText(full_, Qt::ElideRight, contentsRect().width()));
    }

private:
    QString full_;
};

}  // namespace

HostMenuView::HostMenuView(HostController& controller, QWidget* parent) : QWidget(parent), controller_(controller) {
    setWindowTitle("Lumetra Host");
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    frame->addWidget(scroll_);
    countdownTimer_ = new QTimer(this);
    countdownTimer_->setInterval(1000);
    connect(countdownTimer_, &QTimer::timeout, this, [this] {
        const auto& state = controller_.state();
        if (countdown_ && state.pairingExpiresAt) {
            countdown_->setText(q(hoststate::pairingCountdownText(*state.pairingExpiresAt, Clock::system().wallNow())));
        }
    });
    rebuild();
}

QLabel* HostMenuView::label(const QString& text, const QString& style) {
    auto* l = new QLabel(breakable(text));
    // Names, addresses and event lines come from outside: shown as they are, never as markup.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    if (!style.isEmpty()) l->setStyleSheet(style);
    return l;
}

QLabel* HostMenuView::symbolLabel(const QString& name, const QColor& color, int size) {
    auto* l = new QLabel;
    l->setPixmap(shell::symbol(name, color, size));
    l->setProperty("symbol", name);
    l->setFixedSize(size, size);
    return l;
}

QWidget* HostMenuView::row(std::initializer_list<QWidget*> left, std::initializer_list<QWidget*> right) {
    auto* w = new QWidget;
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(6);
    for (auto* l : left) h->addWidget(l, 0, Qt::AlignVCenter);
    // A text at the end of the left part takes the free width, so it wraps only at the panel's
    // edge; so does a column that says it fills.
    auto* last = left.size() > 0 ? *(left.end() - 1) : nullptr;
    if (last && ((qobject_cast<QLabel*>(last) && !last->property("symbol").isValid()) || last->property("fills").toBool())) {
        h->setStretchFactor(last, 1);
    } else {
        h->addStretch(1);
    }
    for (auto* r : right) h->addWidget(r, 0, Qt::AlignVCenter);
    return w;
}

void HostMenuView::addDivider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout_->addWidget(line);
}

void HostMenuView::addPermissionRow(const QString& title, bool granted) {
    auto* icon = granted ? symbolLabel("checkmark.circle.fill", green) : symbolLabel("exclamationmark.triangle.fill", orange);
    if (granted) {
        layout_->addWidget(row({icon, label(title)}));
        return;
    }
    auto* grant = new QPushButton("怎么解决…");
    // X11 has no permission to ask for: look again, and show what the machine lacks.
    connect(grant, &QPushButton::clicked, this, [this] {
        controller_.refreshStatus();
        openHelp("permissions");
    });
    layout_->addWidget(row({icon, label(title)}, {grant}));
}

void HostMenuView::addGettingStarted() {
    const auto& state = controller_.state();
    auto* box = new QWidget;
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 4, 0, 0);
    v->setSpacing(4);
    v->addWidget(label("开始使用", "font-weight: 600;"));
    bool permissions = state.screenRecordingGranted && state.accessibilityGranted;
    bool paired = !state.pairedDevices.empty();
    struct Step {
        int number;
        const char* text;
        bool done;
    } steps[] = {{1, "让上面两项检查都通过", permissions},
                 {2, "在 iPhone 上安装 Lumetra", paired},
                 {3, "点下面的「配对新手机…」，用 iPhone 扫码", paired}};
    for (auto& step : steps) {
        auto* icon = step.done ? symbolLabel("checkmark.circle.fill", green, 14)
                               : symbolLabel(QString::number(step.number) + ".circle", QColor("#6b6b6b"), 14);
        auto* text = label(step.text, caption + (step.done ? secondary : QString()));
        v->addWidget(row({icon, text}));
    }
    layout_->addWidget(box);
}

void HostMenuView::addValueRow(const QString& name, const QString& value) {
    // The value takes the width its name leaves, so an address wraps only at the panel's edge;
    // the name is a short one of ours, on one line.
    auto* n = label(name);
    n->setWordWrap(false);
    auto* v = label(value);
    v->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* w = new QWidget;
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(6);
    h->addWidget(n, 0, Qt::AlignVCenter);
    h->addWidget(v, 1);
    layout_->addWidget(w);
}

void HostMenuView::addPairedPhones() {
    const auto& state = controller_.state();
    const auto& config = controller_.config();
    layout_->addWidget(label("已配对的手机", "font-weight: 600;"));
    if (!config.requirePairing || config.allowLoopbackForTesting) {
        layout_->addWidget(label("未启用配对（requirePairing 关闭或处于测试模式），只校验 Tailscale 身份", caption + secondary));
        return;
    }
    if (state.pairedDevices.empty()) {
        layout_->addWidget(label("还没有。没配对的手机连不上这台电脑。", caption + secondary));
    }
    for (const auto& device : state.pairedDevices) {
        auto* names = new QWidget;
        names->setProperty("fills", true);
        auto* v = new QVBoxLayout(names);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(2);
        // On one line beside 「移除」: a long name ends in "…", whole in its tooltip.
        v->addWidget(new ElidedLabel(q(ConnectionLog::escape(device.name))));
        auto when = toQt(device.pairedAt);
        QLocale locale;
        QString date = locale.toString(when.date(), QLocale::ShortFormat) + " " + locale.toString(when.time(), QLocale::ShortFormat);
        QString way = device.publicKey ? " · 远程连接" : " · Tailscale";
        v->addWidget(label("配对于 " + date + way, caption2 + secondary));
        auto* remove = new QPushButton("移除");
        connect(remove, &QPushButton::clicked, this, [this, id = device.id] { controller_.removeDevice(id); });
        layout_->addWidget(row({symbolLabel("iphone", QColor("#3c3c3c")), names}, {remove}));
    }
    if (state.pairingQR && state.pairingExpiresAt) {
        const auto& qr = *state.pairingQR;
        QImage image(reinterpret_cast<const uchar*>(qr.pixels.data()), qr.width, qr.height, qr.width,
                     QImage::Format_Grayscale8);
        auto* code = new QLabel;
        // Shown at its own size: a whole number of pixels per module keeps every module sharp.
        code->setPixmap(QPixmap::fromImage(image.copy()));
        code->setFixedSize(qr.width, qr.height);
        code->setProperty("symbol", "pairingQR");
        code->setProperty("link", q(state.pairingLink));
        countdown_ = label(q(hoststate::pairingCountdownText(*state.pairingExpiresAt, Clock::system().wallNow())),
                           caption + secondary);
        countdown_->setAlignment(Qt::AlignCenter);
        auto* cancel = new QPushButton("取消配对");
        connect(cancel, &QPushButton::clicked, this, [this] { controller_.cancelPairing(); });
        auto* block = new QWidget;
        auto* v = new QVBoxLayout(block);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(6);
        v->addWidget(code, 0, Qt::AlignHCenter);
        v->addWidget(countdown_);
        if (auto note = hoststate::pairingQRNote(state, config)) {
            auto* unreachable = label(q(*note), warning);
            unreachable->setAlignment(Qt::AlignCenter);
            v->addWidget(unreachable);
        }
        v->addWidget(cancel, 0, Qt::AlignHCenter);
        layout_->addWidget(block);
        countdownTimer_->start();
    } else {
        auto* pair = new QPushButton("配对新手机…");
        connect(pair, &QPushButton::clicked, this, [this] { controller_.startPairing(); });
        layout_->addWidget(row({pair}));
    }
    if (state.pairingError) layout_->addWidget(label(q(*state.pairingError), warning));
    if (config.reviewPairingSecret()) {
        auto* copy = new QPushButton("复制链接");
        connect(copy, &QPushButton::clicked, this, [this] {
            controller_.copyReviewLink([](const std::string& link) { QGuiApplication::clipboard()->setText(q(link)); });
        });
        layout_->addWidget(row({label("⚠️ 审核模式：配对链接长期有效，只用于演示用的电脑", warning)}, {copy}));
    }
}

void HostMenuView::addLaunchAtLogin() {
    auto status = controller_.state().launchAgentStatus;
    auto* toggle = new QCheckBox("登录时自动启动");
    toggle->setChecked(controller_.launchAtLogin());
    connect(toggle, &QCheckBox::toggled, this, [this, toggle = QPointer<QCheckBox>(toggle)](bool on) {
        // Rebuilding inside the switch's own signal would delete it under Qt's feet.
        QTimer::singleShot(0, this, [this, on, toggle] {
            controller_.setLaunchAtLogin(on);
            // An outcome that changes nothing shown rebuilds nothing: the click's tick goes back
            // to what the next login will do.
            if (toggle && toggle->isChecked() != controller_.launchAtLogin()) {
                QSignalBlocker quiet(toggle.data());
                toggle->setChecked(controller_.launchAtLogin());
            }
        });
    });
    layout_->addWidget(toggle);
    for (const auto& problem : {controller_.state().launchAtLoginProblem, controller_.state().launchAtLoginNotSaved}) {
        if (problem) layout_->addWidget(label(q(*problem), warning));
    }
    switch (status) {
        case LoginItem::Status::requiresApproval: {
            auto* open = new QPushButton("帮助…");
            connect(open, &QPushButton::clicked, this, [] { openHelp("login"); });
            QString unmask = "systemctl --user unmask " + q(std::string(launchAgentUnitName));
            layout_->addWidget(row({label("自动启动的 systemd 单元被屏蔽了：在终端运行 " + unmask + "，再打开上面的开关",
                                          warning)},
                                   {open}));
            break;
        }
        case LoginItem::Status::enabled:
            // Only the unit restarts a crashed copy; one started by hand has nobody to do it.
            layout_->addWidget(label(controller_.state().startedByUnit
                                         ? "崩溃后会自动重启；点「退出」则保持退出"
                                         : "这次不是由 systemd 用户服务启动的：崩溃后不会自动重启，下次登录时会自动启动",
                                     caption2 + tertiary));
            break;
        default:
            layout_->addWidget(label("建议打开：电脑重启或 App 崩溃后，不用到场也能连上", caption2 + tertiary));
    }
}

void HostMenuView::addFooter() {
    auto* config = new QPushButton("配置文件…");
    connect(config, &QPushButton::clicked, this, [this] { openPath(HostConfig::fileURL().parent_path(), "配置文件夹"); });
    auto* log = new QPushButton("连接记录…");
    connect(log, &QPushButton::clicked, this, [this] { openPath(controller_.connectionLogFile(), "连接记录"); });
    auto* quit = new QPushButton("退出");
    connect(quit, &QPushButton::clicked, this, [this] { controller_.quit(); });
    layout_->addWidget(row({config, log}, {quit}));
    if (openFailure_) {
        layout_->addWidget(label(openFailure_->first, warning));
        auto* path = label(openFailure_->second, caption + "font-family: monospace;");
        path->setText(openFailure_->second);  // copied by hand: no break opportunities in it
        path->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        layout_->addWidget(path);
    }
    layout_->addWidget(label("改完配置需要重启 App", caption2 + tertiary));
}

void HostMenuView::openPath(const std::filesystem::path& path, const QString& what) {
    int attempt = ++openAttempt_;
    QString shown = q(path.string());
    auto failed = [this, attempt, shown, what](const QString& reason) {
        if (attempt != openAttempt_) return;
        openFailure_ = {"没能打开" + what + "：" + reason + "。可以手动打开这个路径：", shown};
        rebuild();
    };
    if (openFailure_) {
        openFailure_.reset();
        rebuild();
    }
    // xdg-open is run here rather than through QDesktopServices, which reports only whether it
    // could start one: its exit status says whether anything opened. No parent, so that quitting
    // the app leaves an opener that waits on the file manager (the generic desktop's) running;
    // its output goes where the app's does, never into a pipe that closes with the app.
    auto* opener = new QProcess;
    opener->setProgram("xdg-open");
    opener->setArguments({shown});
    opener->setProcessChannelMode(QProcess::ForwardedChannels);
    opener->setStandardInputFile(QProcess::nullDevice());
    connect(opener, &QProcess::finished, opener, &QObject::deleteLater);
    connect(opener, &QProcess::finished, this, [failed](int code, QProcess::ExitStatus status) {
        if (status != QProcess::NormalExit) {
            failed("xdg-open 意外退出");
        } else if (code != 0) {
            failed("xdg-open 没能打开它（退出码 " + QString::number(code) + "）");
        }
    });
    connect(opener, &QProcess::errorOccurred, opener, [opener](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) opener->deleteLater();
    });
    connect(opener, &QProcess::errorOccurred, this, [failed, shown](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        // Without xdg-open, Qt still knows the desktop's own openers, a browser and the portal.
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(shown))) failed("这台电脑上找不到打开它的程序（xdg-open）");
    });
    opener->start();
}

void HostMenuView::refresh() {
    const auto& state = controller_.state();
    if (shownConfig_ != controller_.config() || !shownState_) return rebuild();
    if (stats_ && !state.stats.empty() && state.stats != shownState_->stats) {
        auto shown = *shownState_;
        shown.stats = state.stats;
        if (shown == state) {
            // During a session the statistics line changes every second or so: in place, so that
            // the restore button under it keeps a press.
            stats_->setText(q(state.stats));
            shownState_->stats = state.stats;
            measure();
            return;
        }
    }
    if (*shownState_ != state) rebuild();
}

void HostMenuView::measure() {
    contentHeight_ = layout_->hasHeightForWidth() ? layout_->totalHeightForWidth(contentWidth) : layout_->totalSizeHint().height();
    layout_->parentWidget()->setFixedHeight(contentHeight_);
    fitToContent();
}

void HostMenuView::rebuild() {
    countdownTimer_->stop();
    countdown_ = nullptr;
    stats_ = nullptr;
    const auto& state = controller_.state();
    const auto& config = controller_.config();
    shownState_ = state;
    shownConfig_ = config;
    // The new content is built apart, not yet shown: every element counts when it is measured
    // (a widget added to a shown one stays hidden until the event loop shows it), and the swap
    // below is one step.
    auto* content = new QWidget;
    content->setFixedWidth(contentWidth);
    layout_ = new QVBoxLayout(content);
    layout_->setSpacing(10);
    layout_->setContentsMargins(margin, margin, margin, margin);

    layout_->addWidget(label("Lumetra Host", "font-weight: 600; font-size: 15px;"));
    addPermissionRow("读取屏幕（X 显示）", state.screenRecordingGranted);
    addPermissionRow("发送输入（XTEST）", state.accessibilityGranted);
    if (state.wayland) {
        layout_->addWidget(label("当前是 Wayland 会话：录屏和输入控制需要 X11 会话", warning));
    }
    if (state.needsOnboarding()) addGettingStarted();
    addDivider();

    QString remote = !config.rendezvous          ? "已关闭（配置文件）"
                     : state.computerKeyProblem ? "用不了（没有这台电脑的密钥）"
                     : !state.rendezvousID      ? "连接中…（需要联网）"
                                                : "就绪";
    addValueRow("远程连接", remote);
    if (auto cause = hoststate::rendezvousCause(state, config)) layout_->addWidget(label(q(*cause), warning));
    if (state.tailscaleInstalled || state.listeningAddress) {
        addValueRow("Tailscale", state.listeningAddress ? q(*state.listeningAddress) : "未连接");
        if (state.listeningAddress) {
            addValueRow("允许的账号", state.allowedLogins.empty() ? "未确定（经 Tailscale 的连接会被拒绝）" : joined(state.allowedLogins));
        }
        if (!config.allowedNodeNames.empty()) addValueRow("允许的设备", joined(config.allowedNodeNames));
    }
    addValueRow("当前连接", state.connectedPeer ? q(ConnectionLog::escape(*state.connectedPeer)) : "无");
    if (!state.stats.empty()) {
        stats_ = label(q(state.stats), caption + secondary + "font-family: monospace;");
        layout_->addWidget(stats_);
    }
    if (config.allowLoopbackForTesting) {
        layout_->addWidget(label("⚠️ 测试模式：只监听 127.0.0.1，不校验身份", warning));
    }
    if (!state.recentEvents.empty()) {
        addDivider();
        // Each line whole, however many lines it wraps to: a settings warning says what the
        // host runs on at its end.
        for (auto& line : state.recentEvents) layout_->addWidget(label(q(line), caption + secondary));
    }
    addDivider();
    auto* restore = new QPushButton("断开连接并恢复显示器");
    connect(restore, &QPushButton::clicked, this, [this] { controller_.restoreDisplays(); });
    layout_->addWidget(row({restore}));
    layout_->addWidget(label("显示器画面异常时用：结束当前会话，立即把显示器恢复原样", caption2 + tertiary));
    addDivider();
    addPairedPhones();
    addDivider();
    layout_->addWidget(label("待机副屏", "font-weight: 600;"));
    layout_->addWidget(label(q(state.liveActivity.summary), caption));
    if (state.liveActivity.detail) {
        auto* detail = label(q(*state.liveActivity.detail), caption2 + secondary);
        detail->setMaximumHeight(detail->fontMetrics().lineSpacing() * 3 + 2);
        layout_->addWidget(detail);
    }
    addDivider();
    addLaunchAtLogin();
    addDivider();
    addFooter();
    // The new content keeps the old one's place: a click far down (the switch) leaves it in view.
    int scrolled = scroll_->verticalScrollBar()->value();
    if (auto* old = scroll_->takeWidget()) {
        // Gone from the next paint, deleted once the event that led here returns (or with the
        // panel, which keeps it until then).
        old->setParent(this);
        old->hide();
        old->deleteLater();
    }
    // 340 points wide; as tall as the wrapped texts need at that width.
    measure();
    scroll_->setWidget(content);
    scroll_->verticalScrollBar()->setValue(scrolled);
}

void HostMenuView::fitToContent(QScreen* screen) {
    if (!screen) screen = this->screen();
    int limit = contentHeight_;
    if (screen) {
        // The window manager's frame counts against the screen too, once it is known.
        fittedFrame_ = isVisible() ? std::max(0, frameGeometry().height() - height()) : 0;
        limit = std::max(120, screen->availableGeometry().height() - fittedFrame_);
    }
    bool scrolls = contentHeight_ > limit;
    scroll_->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    int bar = scrolls ? scroll_->verticalScrollBar()->sizeHint().width() : 0;
    setFixedSize(contentWidth + bar, std::min(contentHeight_, limit));
}

void HostMenuView::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // The frame is known only once the window manager took the window: fit again with it.
    if (isVisible() && std::max(0, frameGeometry().height() - height()) != fittedFrame_) fitToContent();
}

QStringList HostMenuView::contents() const {
    QStringList out;
    // Depth-first in layout order, skipping widgets already scheduled for deletion.
    std::function<void(QLayout*)> walk = [&](QLayout* layout) {
        for (int i = 0; i < layout->count(); ++i) {
            auto* item = layout->itemAt(i);
            if (auto* w = item->widget()) {
                if (auto name = w->property("symbol"); name.isValid()) {
                    out << "[" + name.toString() + "]";
                } else if (auto full = w->property("fullText"); full.isValid()) {
                    out << full.toString();
                } else if (auto* l = qobject_cast<QLabel*>(w)) {
                    out << QString(l->text()).remove(zeroWidthSpace);
                } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
                    out << b->text();
                } else if (w->layout()) {
                    walk(w->layout());
                }
            } else if (auto* inner = item->layout()) {
                walk(inner);
            }
        }
    };
    walk(layout_);
    return out;
}

void HostMenuView::openHelp(const QString& anchor) {
    // Beside the program in a bundle (share/lumetra-host/help), else in the source tree.
    QDir here(QCoreApplication::applicationDirPath());
    QString page = here.absoluteFilePath("../share/lumetra-host/help/index.html");
#ifdef LUMETRA_SHELL_SOURCE_DIR
    if (!QFileInfo::exists(page)) page = QStringLiteral(LUMETRA_SHELL_SOURCE_DIR "/help/index.html");
#endif
    QUrl url = QUrl::fromLocalFile(QFileInfo(page).canonicalFilePath());
    url.setFragment(anchor);
    QDesktopServices::openUrl(url);
}

}  // namespace lumetra
