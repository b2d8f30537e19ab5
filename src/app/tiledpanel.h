// A frame whose background is a picture repeated over its whole area (the
// button bar and the client panel behind the terminal).
#pragma once

#include <QFrame>
#include <QPixmap>

namespace tvx::app {

class TTiledPanel : public QFrame {
    Q_OBJECT
  public:
    explicit TTiledPanel(const QString& tileResource, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* e) override;

  private:
    QPixmap tile_;
};

}  // namespace tvx::app
