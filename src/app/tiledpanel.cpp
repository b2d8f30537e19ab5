#include "app/tiledpanel.h"

#include <QPainter>

namespace tvx::app {

TTiledPanel::TTiledPanel(const QString& tileResource, QWidget* parent)
    : QFrame(parent), tile_(tileResource) {}

// The painter is scoped so it is finished before QFrame draws its bevel over the tile; with no
// picture loaded, the window colour fills instead.
void TTiledPanel::paintEvent(QPaintEvent* e) {
    {
        QPainter p(this);
        if (tile_.isNull())
            p.fillRect(rect(), palette().window());
        else
            p.drawTiledPixmap(rect(), tile_);
    }
    QFrame::paintEvent(e);  // the bevel on top
}

}  // namespace tvx::app
