// TTerminalWidget: the terminal on screen. It paints the terminal window's
// text runs, shows its caret and scroll bars, and forwards keys, mouse and
// focus to it; the terminal component (TTvxBPTerminal) and its window hold
// all the state. The window keeps and persists the font, colour, echo and
// geometry through the properties here.
//
// Threads: main thread only (it is a widget).
#pragma once

#include <QRegion>
#include <QScrollBar>
#include <QWidget>

#include <array>

#include "app/keytable.h"
#include "app/termfont.h"
#include "components/TvTerm.h"
#include "terminal/codepage.h"

class QTimer;

namespace tvx::app {

class TTerminalWidget : public QWidget {
    Q_OBJECT
  public:
    // The widget shows term, which must outlive it.
    TTerminalWidget(tvx::TTvxBPTerminal* term, QWidget* parent = nullptr);
    ~TTerminalWidget() override;

    tvx::TTvxBPTerminal* term() const { return term_; }

    TermFont Font() const;
    void setTermFont(const TermFont& f);
    ColorRef Color() const { return ColorRef(term_->Color()); }
    void setColor(ColorRef c);

    int DisplayRows() const { return term_->DisplayRows(); }
    void setDisplayRows(int rows);
    int DisplayColumns() const { return term_->DisplayColumns(); }
    void setDisplayColumns(int columns);

    bool HalfDuplex() const { return term_->HalfDuplex(); }
    void setHalfDuplex(bool on) { term_->SetHalfDuplex(on); }
    bool Scrollback() const { return term_->Scrollback(); }
    void setScrollback(bool on);
    bool Active() const { return term_->Active(); }
    void setActive(bool on) { term_->SetActive(on); }

    int Rows() const { return term_->Rows(); }
    QString CaptureFile() const { return QString::fromStdString(term_->CaptureFile()); }
    int BlinkTime() const { return term_->BlinkTime(); }
    bool PersistentMark() const { return term_->PersistentMark(); }

    void ClearBuffer() { term_->ClearBuffer(); }

    // The outer size the window fits itself around: whole cells.
    QSize outerSize() const;
    QSize cellSize() const;
    QSize sizeHint() const override { return outerSize(); }

    // The code page the text is shown in: the PC set for ANSI BBS and the
    // "Terminal" font, Windows-1252 otherwise.
    tvx::terminal::CodePage codePage() const;
    // Buffer bytes as text, and typed text as bytes ("?" for what the code
    // page lacks).
    QString toText(const std::string& bytes) const;
    QByteArray toBytes(const QString& text) const;
    // A buffer row (1-based, as GetBufferLine) as text: under xterm the wide
    // plane's code points, else the row's bytes through the code page.
    QString lineText(int32_t row) const;

    // Where the "ScrollBack" badge shows while in scrollback view.
    QRect scrollbackBadgeRect() const { return scrollbackBadge(); }

    // Repaints asked for since the start (coalesced by Qt).
    int paintCount() const { return paints_; }

    // Whether the text comes from the xterm emulation's code points.
    bool showsCodepoints() const;

  signals:
    // The host set the window title (xterm OSC 0 and 2).
    void titleChanged(const QString& title);
    void keyPressed(int key, const QString& text);
    // The scrollback view was entered or left (the wheel does both).
    void scrollbackChanged(bool on);
    void mouseReleased(Qt::MouseButton button, QPoint pos);

  protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    bool focusNextPrevChild(bool) override { return false; }  // the terminal takes Tab

  private:
    tvx::terminal::TerminalWindow& win() const { return term_->Window(); }
    void installView();
    QRect scrollbackBadge() const;
    void layoutBars();
    QRect clientRect() const;
    void barMoved(bool vertical, int value);

    tvx::TTvxBPTerminal* term_;
    QTimer* frame_;
    QRegion pending_;  // invalidated, waiting for the next frame
    QScrollBar* hbar_;
    QScrollBar* vbar_;
    QSize client_;  // the client size the window asked for
    QPoint caret_{-1, -1};
    bool caretShown_ = false;
    bool settingBars_ = false;
    bool layingOut_ = false;
    int paints_ = 0;
    mutable std::array<QChar, 256> glyphs_{};
    mutable int glyphPage_ = -1;
};

}  // namespace tvx::app
