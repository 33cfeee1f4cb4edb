/*
 * Applies the forms' look to Qt widgets. Each setter copies the widget's current font or palette,
 * changes only the named parts and sets the copy back, so other attributes and earlier calls
 * survive.
 */
#include "platform/gui/Looks.h"

#include <QFont>
#include <QPalette>
#include <QStringList>
#include <QWidget>

namespace gui {

void SetFont(QWidget* w, int pixels, bool bold, TFontKind kind)
{
    QFont f = w->font();
    // Normal keeps the widget's families and weight. Every other kind replaces the family list
    // with a preferred family followed by fallbacks.
    switch (kind) {
    case TFontKind::Normal: break;
    case TFontKind::Semibold:
        f.setFamilies({QStringLiteral("Segoe UI Semibold"), QStringLiteral("Segoe UI"), QStringLiteral("DejaVu Sans")});
        f.setWeight(QFont::DemiBold);
        break;
    case TFontKind::Black:
        f.setFamilies({QStringLiteral("Segoe UI Black"), QStringLiteral("Segoe UI"), QStringLiteral("DejaVu Sans")});
        f.setWeight(QFont::Black);
        break;
    case TFontKind::Fixed:
        f.setFamilies({QStringLiteral("Courier New"), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
        f.setStyleHint(QFont::Monospace);
        f.setFixedPitch(true);
        break;
    }
    f.setPixelSize(pixels);
    // With bold false there is no call at all, so the weight the kind set (DemiBold or Black) is
    // not reset to normal.
    if (bold) f.setBold(true);
    w->setFont(f);
}

void SetTextColor(QWidget* w, const QColor& color)
{
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, color);
    pal.setColor(QPalette::Text, color);
    w->setPalette(pal);
}

void SetBackground(QWidget* w, const QColor& color)
{
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, color);
    w->setPalette(pal);
    w->setAutoFillBackground(true);
}

} // namespace gui
