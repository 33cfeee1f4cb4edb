// A round progress indicator: a faint white ring with a red arc. While Indeterminate it animates on a timer
// (the arc runs round the ring); otherwise it stands still and shows nothing but the ring.
// The timer runs only while Indeterminate is on and the widget is shown, so a hidden page costs nothing.
#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace gui {

class TProgressRing : public QWidget {
public:
    explicit TProgressRing(QWidget* parent = nullptr);

    bool Indeterminate() const { return FIndeterminate; }
    void SetIndeterminate(bool value);

    // True while the animation timer is running (visible and indeterminate).
    bool Animating() const { return FTimer.isActive(); }

    QColor LineColor = QColor(255, 0, 0);
    QColor BackgroundColor = QColor(255, 255, 255, 128);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void UpdateTimer();
    void Step();

    QTimer FTimer;
    bool FIndeterminate = false;
    int FAngle = 90 * 16; // start of the arc, in 1/16 degree, counter-clockwise from 3 o'clock
    int FPhase = 25;      // 0..99: the arc grows and shrinks over one cycle (starts half grown)
};

} // namespace gui
