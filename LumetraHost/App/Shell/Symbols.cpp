#include "LumetraHost/App/Shell/Symbols.hpp"

#include <QPainter>
#include <QPainterPath>

namespace lumetra::shell {

QPixmap symbol(const QString& name, const QColor& color, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    QRectF box(1, 1, s - 2, s - 2);
    if (name == "checkmark.circle.fill") {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(box);
        QPen pen(Qt::white, s / 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        QPainterPath tick;
        tick.moveTo(s * 0.28, s * 0.52);
        tick.lineTo(s * 0.44, s * 0.68);
        tick.lineTo(s * 0.72, s * 0.36);
        p.drawPath(tick);
    } else if (name == "exclamationmark.triangle.fill") {
        QPainterPath triangle;
        triangle.moveTo(s / 2, 1);
        triangle.lineTo(s - 1, s - 1);
        triangle.lineTo(1, s - 1);
        triangle.closeSubpath();
        p.fillPath(triangle, color);
        p.setPen(QPen(Qt::white, s / 9, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s / 2, s * 0.38), QPointF(s / 2, s * 0.66));
        p.drawPoint(QPointF(s / 2, s * 0.82));
    } else if (name.endsWith(".circle")) {
        p.setPen(QPen(color, s / 12));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(box.adjusted(0.5, 0.5, -0.5, -0.5));
        QFont font = p.font();
        font.setPixelSize(int(s * 0.6));
        p.setFont(font);
        p.drawText(box, Qt::AlignCenter, name.section('.', 0, 0));
    } else if (name == "iphone") {
        p.setPen(QPen(color, s / 12));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(s * 0.28, 1, s * 0.44, s - 2), s / 8, s / 8);
        p.drawLine(QPointF(s * 0.44, s * 0.14), QPointF(s * 0.56, s * 0.14));
    }
    return pixmap;
}

QIcon trayIcon(const QString& name) { return QIcon(QStringLiteral(":/icons/%1.png").arg(name)); }

}  // namespace lumetra::shell
