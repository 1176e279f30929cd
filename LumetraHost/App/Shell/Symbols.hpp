#pragma once
// The panel's symbols, drawn by code and named as the panel names them ("checkmark.circle.fill",
// "exclamationmark.triangle.fill", "1.circle", "iphone", ...), and the two bundled tray icons.
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace lumetra::shell {

QPixmap symbol(const QString& name, const QColor& color, int size = 16);
// ":/icons/<name>.png": "display" or "dot.radiowaves.left.and.right".
QIcon trayIcon(const QString& name);

}  // namespace lumetra::shell
