// Stands in for the terminal widget (TTvxBPTerminal) inside Panel2 until the
// terminal lands. It carries the terminal properties that the main window
// sets, persists and sizes itself by (font, colours, display rows and
// columns, half duplex, scrollback, active), paints an empty screen of that
// size, and forwards keys and mouse releases to the window. The real terminal
// replaces this class with the same property names.
#pragma once

#include <QWidget>

#include "app/termfont.h"

namespace tvx::app {

class TTerminalPlaceholder : public QWidget {
    Q_OBJECT
  public:
    explicit TTerminalPlaceholder(QWidget* parent = nullptr);

    const TermFont& Font() const { return font_; }
    void setTermFont(const TermFont& f);
    ColorRef Color() const { return color_; }
    void setColor(ColorRef c);

    int DisplayRows() const { return displayRows_; }
    void setDisplayRows(int rows);
    int DisplayColumns() const { return displayColumns_; }
    void setDisplayColumns(int columns);

    bool HalfDuplex() const { return halfDuplex_; }
    void setHalfDuplex(bool on) { halfDuplex_ = on; }
    bool Scrollback() const { return scrollback_; }
    void setScrollback(bool on) { scrollback_ = on; }
    bool Active() const { return active_; }
    void setActive(bool on) { active_ = on; }

    int Rows() const { return rows_; }
    QString CaptureFile() const { return captureFile_; }
    int BlinkTime() const { return blinkTime_; }
    bool PersistentMark() const { return persistentMark_; }

    void ClearBuffer() {}  // the placeholder holds no text

    // The outer size the window fits itself around: whole cells.
    QSize outerSize() const;
    QSize cellSize() const;
    QSize sizeHint() const override { return outerSize(); }

  signals:
    void keyPressed(int key, const QString& text);
    void mouseReleased(Qt::MouseButton button, QPoint pos);

  protected:
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    bool focusNextPrevChild(bool) override { return false; }  // the terminal takes Tab

  private:
    TermFont font_;
    ColorRef color_ = kClBlack;
    int rows_ = 500;
    int displayRows_ = 24;
    int displayColumns_ = 78;
    bool halfDuplex_ = false;
    bool scrollback_ = false;
    bool active_ = true;
    QString captureFile_ = "TVX.CAP";
    int blinkTime_ = 550;
    bool persistentMark_ = true;
};

}  // namespace tvx::app
