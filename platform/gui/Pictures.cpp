/*
 * Draws the product's pictures with QPainter onto transparent square pixmaps instead of loading
 * image files. Canvas gives the clear square, Disc lays a shaded coloured circle on it, and Cross
 * or an arrow path adds white strokes. ErrorPicture and ProceedPicture combine these, and
 * ButtonImages and AppIcon gather several sizes into QIcons so Qt can pick the closest one.
 */
#include "platform/gui/Pictures.h"

#include <QPainter>
#include <QPainterPath>

namespace gui {

namespace {

QPixmap Canvas(int size)
{
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    return pm;
}

void Disc(QPainter& p, int size, const QColor& fill)
{
    // A margin of one sixteenth of the size keeps the outline inside the pixmap: at 32 pixels m is
    // 2 and the disc spans 28 pixels. The pen width never falls below one pixel.
    const qreal m = size / 16.0;
    QRectF r(m, m, size - 2 * m, size - 2 * m);
    p.setPen(QPen(fill.darker(140), std::max<qreal>(1.0, size / 32.0)));
    // The gradient's centre sits up and to the left of the disc's centre, so that side is lighter.
    QRadialGradient g(r.center() - QPointF(size / 6.0, size / 6.0), size * 0.7);
    g.setColorAt(0, fill.lighter(140));
    g.setColorAt(1, fill);
    p.setBrush(g);
    p.drawEllipse(r);
}

void Cross(QPainter& p, int size)
{
    const qreal a = size * 0.32, b = size * 0.68;
    p.setPen(QPen(Qt::white, size * 0.11, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(a, a), QPointF(b, b));
    p.drawLine(QPointF(a, b), QPointF(b, a));
}

QPixmap ProceedPicture(int size)
{
    QPixmap pm = Canvas(size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    Disc(p, size, QColor(0x2e, 0x9d, 0x3a));
    p.setPen(QPen(Qt::white, size * 0.11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(size * 0.28, size * 0.5), QPointF(size * 0.70, size * 0.5));
    QPainterPath head;
    head.moveTo(size * 0.52, size * 0.32);
    head.lineTo(size * 0.72, size * 0.5);
    head.lineTo(size * 0.52, size * 0.68);
    p.drawPath(head);
    return pm;
}

} // namespace

QPixmap ErrorPicture(int size)
{
    QPixmap pm = Canvas(size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    Disc(p, size, QColor(0xd0, 0x10, 0x10));
    Cross(p, size);
    return pm;
}

std::vector<QIcon> ButtonImages()
{
    QIcon proceed, close;
    // Each icon gets a 32 and a 64 pixel image. The returned vector keeps the order proceed then
    // close, the indices the buttons use.
    for (int size : {32, 64}) {
        proceed.addPixmap(ProceedPicture(size));
        close.addPixmap(ErrorPicture(size));
    }
    return {proceed, close};
}

QIcon AppIcon()
{
    QIcon icon;
    for (int size : {16, 32, 64}) {
        QPixmap pm = Canvas(size);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal w = size / 2.4;
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xd0, 0x10, 0x10));
        p.drawRoundedRect(QRectF(size * 0.06, size * 0.25, w, size * 0.7), size / 10.0, size / 10.0);
        p.setBrush(QColor(0x20, 0x60, 0xc0));
        p.drawRoundedRect(QRectF(size * 0.52, size * 0.1, w, size * 0.85), size / 10.0, size / 10.0);
        icon.addPixmap(pm);
    }
    return icon;
}

} // namespace gui
