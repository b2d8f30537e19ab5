// A status light: a small square, lit or not. The window gives it a size of
// 10 x 10; the light controller switches it through setLit.
#pragma once

#include <QColor>
#include <QWidget>

namespace tvx::app {

class TStatusLightWidget : public QWidget {
    Q_OBJECT
  public:
    explicit TStatusLightWidget(QWidget* parent = nullptr);

    bool Lit() const { return lit_; }
    void setLit(bool lit);
    QColor LitColor() const { return litColor_; }
    void setLitColor(const QColor& c);
    QColor NotLitColor() const { return notLitColor_; }
    void setNotLitColor(const QColor& c);

    QSize sizeHint() const override { return {kDefaultSize, kDefaultSize}; }

    static constexpr int kDefaultSize = 13;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    bool lit_ = false;
    QColor litColor_{255, 0, 0};     // red
    QColor notLitColor_{0, 128, 0};  // dark green
};

}  // namespace tvx::app
