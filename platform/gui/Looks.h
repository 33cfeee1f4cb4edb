// Fonts and colours as the forms describe them: heights in pixels, a wanted family with fallbacks that exist
// on the machine (Qt substitutes the rest), red titles.
#pragma once

#include <QColor>
#include <QString>

class QWidget;

namespace gui {

enum class TFontKind { Normal, Semibold, Black, Fixed };

// Sets the widget's font: `pixels` high, bold or not, of the kind's family (with fallbacks).
void SetFont(QWidget* w, int pixels, bool bold = false, TFontKind kind = TFontKind::Normal);

// Sets the widget's text colour (the window text and text roles of its palette).
void SetTextColor(QWidget* w, const QColor& color);

// Sets the widget's background and fills it.
void SetBackground(QWidget* w, const QColor& color);

inline const QColor clRed(255, 0, 0);
inline const QColor clWhite(255, 255, 255);

} // namespace gui
