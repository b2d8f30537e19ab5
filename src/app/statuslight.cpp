#include "app/statuslight.h"

#include <QPainter>

namespace tvx::app {

TStatusLightWidget::TStatusLightWidget(QWidget* parent) : QWidget(parent) {
    resize(kDefaultSize, kDefaultSize);
}

void TStatusLightWidget::setLit(bool lit) {
    if (lit == lit_) return;
    lit_ = lit;
    update();
}

void TStatusLightWidget::setLitColor(const QColor& c) {
    litColor_ = c;
    update();
}

void TStatusLightWidget::setNotLitColor(const QColor& c) {
    notLitColor_ = c;
    update();
}

void TStatusLightWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int w = width(), h = height();
    p.fillRect(rect(), lit_ ? litColor_ : notLitColor_);
    // A raised bevel: light along the top and left, shadow one pixel inside
    // the right and bottom edges.
    p.setPen(Qt::white);
    p.drawLine(0, 0, w - 1, 0);
    p.drawLine(0, 0, 0, h - 1);
    p.setPen(Qt::gray);
    p.drawLine(w - 2, 1, w - 2, h - 1);
    p.drawLine(1, h - 2, w - 1, h - 2);
}

}  // namespace tvx::app
