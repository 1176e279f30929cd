#pragma once
// The panel: everything the user sees of the host. A pure function of the controller's state
// and settings, rebuilt on every change; its only timer redraws the pairing countdown.
#include <QWidget>
#include <functional>
#include <vector>

class QLabel;
class QTimer;
class QVBoxLayout;

namespace lumetra {

class HostController;

class HostMenuView : public QWidget {
public:
    static constexpr int panelWidth = 340;

    // `controller` outlives the view.
    explicit HostMenuView(HostController& controller, QWidget* parent = nullptr);

    void rebuild();

    // What the panel shows, top to bottom: each label's, button's and switch's text, and each
    // symbol as "[symbol name]". For tests and for review.
    QStringList contents() const;

    // Opens a page of the bundled help (permissions, login) in the user's browser.
    static void openHelp(const QString& anchor);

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

    HostController& controller_;
    QVBoxLayout* layout_ = nullptr;
    QLabel* countdown_ = nullptr;
    QTimer* countdownTimer_ = nullptr;
};

}  // namespace lumetra
