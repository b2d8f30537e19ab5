#include "app/statuslight.h"

#include <QPainter>

#include "app/termfont.h"

namespace tvx::app {

TStatusLightWidget::TStatusLightWidget(QWidget* parent) : QWidget(parent) {
    resize(kDefaultSize, kDefaultSize);
    light_.OnChange = [this](tvx::TTvxCustomStatusLight*) { update(); };
}

TStatusLightWidget::~TStatusLightWidget() {
    light_.OnChange = nullptr;
}

void TStatusLightWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int w = width(), h = height();
    const tvx::TColor c = light_.Lit() ? light_.LitColor : light_.NotLitColor;
    p.fillRect(rect(), colorFromRef(static_cast<ColorRef>(c)));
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
