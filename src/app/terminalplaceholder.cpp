/*
 * Stands in as a widget whose preferred size is a whole number of character cells of the current
 * font, so the window can size itself around it. It paints the background and, while focused, an
 * underline cursor in the first cell. Key presses and mouse releases become signals. Changes to
 * the font or to the grid call updateGeometry, so layouts ask for sizeHint again.
 */
#include "app/terminalplaceholder.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace tvx::app {

TTerminalPlaceholder::TTerminalPlaceholder(QWidget* parent) : QWidget(parent) {
    setObjectName("Terminal");
    setFocusPolicy(Qt::StrongFocus);
    // paintEvent fills the whole rect, so Qt may skip clearing the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void TTerminalPlaceholder::setTermFont(const TermFont& f) {
    font_ = f;
    updateGeometry();
    update();
}

void TTerminalPlaceholder::setColor(ColorRef c) {
    color_ = c;
    update();
}

void TTerminalPlaceholder::setDisplayRows(int rows) {
    // Zero or negative becomes 1, so outerSize never collapses to an empty size.
    displayRows_ = rows < 1 ? 1 : rows;
    updateGeometry();
}

void TTerminalPlaceholder::setDisplayColumns(int columns) {
    displayColumns_ = columns < 1 ? 1 : columns;
    updateGeometry();
}

QSize TTerminalPlaceholder::cellSize() const {
    QFontMetrics fm(qtFont(font_));
    // The cell is as wide as 'M' and as tall as a line; for example, 24 rows of 16-pixel cells are
    // 384 pixels high.
    return {fm.horizontalAdvance(QLatin1Char('M')), fm.height()};
}

QSize TTerminalPlaceholder::outerSize() const {
    QSize c = cellSize();
    return {c.width() * displayColumns_, c.height() * displayRows_};
}

void TTerminalPlaceholder::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), colorFromRef(color_));
    // An idle cursor in the home position, underlined as a terminal shows it.
    QSize c = cellSize();
    // The cursor is the cell's bottom two pixels, drawn in the font colour.
    if (hasFocus()) p.fillRect(QRect(0, c.height() - 2, c.width(), 2), colorFromRef(font_.color));
}

void TTerminalPlaceholder::keyPressEvent(QKeyEvent* e) {
    emit keyPressed(e->key(), e->text());
}

void TTerminalPlaceholder::mouseReleaseEvent(QMouseEvent* e) {
    emit mouseReleased(e->button(), e->position().toPoint());
}

}  // namespace tvx::app
