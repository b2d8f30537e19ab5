/*
 * Draws a horizontal progress bar in which both the fill width and the centred percentage come
 * from PercentDone. Every setter clamps or stores its value and then asks for a repaint.
 */
#include "app/gauge.h"

#include <QPainter>

#include <algorithm>

namespace tvx::app {

TGauge::TGauge(QWidget* parent) : QWidget(parent) {}

void TGauge::setRange(int minValue, int maxValue) {
    min_ = minValue;
    // A maximum below the minimum is raised to it, so the range is never inverted. Reapplying the
    // progress then clamps it into the new range.
    max_ = std::max(minValue, maxValue);
    setProgress(progress_);
}

void TGauge::setProgress(int value) {
    value = std::clamp(value, min_, max_);
    // Setting the same value again skips the repaint.
    if (value == progress_) return;
    progress_ = value;
    update();
}

int TGauge::PercentDone() const {
    // An empty range, where min equals max, reports 0% instead of dividing by zero.
    if (max_ == min_) return 0;
    // The product is widened to long long so that (progress - min) * 100 cannot overflow int. For
    // example, a range of 0 to 200 with progress 50 gives 50 * 100 / 200 = 25.
    return static_cast<int>(static_cast<long long>(progress_ - min_) * 100 / (max_ - min_));
}

void TGauge::setForeColor(const QColor& c) {
    fore_ = c;
    update();
}

void TGauge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect all = rect();
    const int filled = all.width() * PercentDone() / 100;
    const QRect done(all.left(), all.top(), filled, all.height());
    const QRect rest(all.left() + filled, all.top(), all.width() - filled, all.height());
    p.fillRect(rest, palette().button());
    p.fillRect(done, fore_);
    const QString text = QString::number(PercentDone()) + "%";
    // The same text is drawn twice under two clips, black over the unfilled part and white over
    // the fill. A digit that straddles the edge of the bar changes colour partway.
    p.setClipRect(rest);
    p.setPen(Qt::black);
    p.drawText(all, Qt::AlignCenter, text);
    p.setClipRect(done);
    p.setPen(Qt::white);
    p.drawText(all, Qt::AlignCenter, text);
}

}  // namespace tvx::app
