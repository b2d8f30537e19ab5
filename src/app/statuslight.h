// A status light on the screen: a small square, lit or not, showing a
// TTvxStatusLight. The light controller drives the light; the widget repaints
// whenever the light changes. The window gives it a size of 10 x 10.
#pragma once

#include <QWidget>

#include "components/TvStatLt.h"

namespace tvx::app {

class TStatusLightWidget : public QWidget {
    Q_OBJECT
  public:
    explicit TStatusLightWidget(QWidget* parent = nullptr);
    ~TStatusLightWidget() override;

    // The light shown; the controller is given this.
    tvx::TTvxStatusLight* light() { return &light_; }
    bool Lit() const { return light_.Lit(); }
    void setLit(bool lit) { light_.SetLit(lit); }

    QSize sizeHint() const override { return {kDefaultSize, kDefaultSize}; }

    static constexpr int kDefaultSize = 13;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    tvx::TTvxStatusLight light_;
};

}  // namespace tvx::app
