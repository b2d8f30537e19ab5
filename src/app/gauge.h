// The transfer gauge: a horizontal bar filled in proportion to the progress,
// with the percentage written across it (white over the fill, black over the
// rest, so it reads on both).
#pragma once

#include <QColor>
#include <QWidget>

namespace tvx::app {

class TGauge : public QWidget {
    Q_OBJECT
  public:
    explicit TGauge(QWidget* parent = nullptr);

    int MinValue() const { return min_; }
    int MaxValue() const { return max_; }
    void setRange(int minValue, int maxValue);
    int Progress() const { return progress_; }
    void setProgress(int value);  // kept within the range
    int PercentDone() const;

    QColor ForeColor() const { return fore_; }
    void setForeColor(const QColor& c);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    int min_ = 0;
    int max_ = 100;
    int progress_ = 0;
    QColor fore_{0, 0, 255};
};

}  // namespace tvx::app
