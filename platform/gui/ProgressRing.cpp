/*
 * Animates a ring-shaped busy indicator. A QTimer calls Step, which turns the arc's start angle,
 * advances its length phase and asks for a repaint. UpdateTimer runs when Indeterminate changes
 * and on show and hide, and keeps the timer running only while both hold. paintEvent always draws
 * the background ring and adds the arc only in indeterminate mode.
 */
#include "platform/gui/ProgressRing.h"

#include <QPainter>
#include <QPen>
#include <cmath>

namespace gui {

namespace {
constexpr int kTickMs = 30;        // about 33 frames a second
constexpr int kDegreesPerTick = 9; // one turn in 40 ticks
constexpr int kPhases = 100;
} // namespace

TProgressRing::TProgressRing(QWidget* parent) : QWidget(parent)
{
    setFixedSize(63, 63);
    setAttribute(Qt::WA_TranslucentBackground);
    FTimer.setInterval(kTickMs);
    QObject::connect(&FTimer, &QTimer::timeout, this, [this] { Step(); });
}

void TProgressRing::SetIndeterminate(bool value)
{
    if (FIndeterminate == value) return;
    FIndeterminate = value;
    // Each switch resets the arc to start at 12 o'clock (90 degrees from 3 o'clock) with phase 25.
    // There cos(pi/2) is 0, so the span is 30 + 240 * 0.5 = 150 degrees.
    FAngle = 90 * 16;
    FPhase = 25;
    UpdateTimer();
    update();
}

void TProgressRing::UpdateTimer()
{
    if (FIndeterminate && isVisible())
        FTimer.start();
    else
        FTimer.stop();
}

void TProgressRing::Step()
{
    // Subtracting 9 degrees (144 sixteenths) per tick moves the arc clockwise. The % keeps the
    // angle within one turn; it is negative after the first step, which drawArc accepts as an
    // angle.
    FAngle = (FAngle - kDegreesPerTick * 16) % (360 * 16); // clockwise
    FPhase = (FPhase + 1) % kPhases;
    update();
}

void TProgressRing::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    UpdateTimer();
}

void TProgressRing::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    UpdateTimer();
}

void TProgressRing::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal line = std::max<qreal>(3.0, std::min(width(), height()) / 10.0);
    const QRectF r = QRectF(rect()).adjusted(line / 2 + 1, line / 2 + 1, -line / 2 - 1, -line / 2 - 1);

    QPen back(BackgroundColor, line);
    p.setPen(back);
    p.drawEllipse(r);

    if (!FIndeterminate) return;
    // The arc length swings between 30 and 270 degrees so the motion reads as activity, not a still picture.
    const double t = static_cast<double>(FPhase) / kPhases;
    const int span = static_cast<int>((30.0 + 240.0 * (0.5 - 0.5 * std::cos(t * 2 * M_PI))) * 16);
    QPen arc(LineColor, line, Qt::SolidLine, Qt::RoundCap);
    p.setPen(arc);
    p.drawArc(r, FAngle, -span);
}

} // namespace gui
