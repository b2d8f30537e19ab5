#include "app/terminalwidget.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QFontInfo>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>

#include "terminal/screentext.h"
#include "terminal/xtermkeys.h"

namespace tvx::app {

using namespace tvx::terminal;

namespace {

constexpr int kWheelRows = 3;
constexpr int kWheelStep = 120;
constexpr int kFrameMs = 15;
// The badge shown while in scrollback view.
constexpr const char* kScrollbackBadgeText = "ScrollBack";

tvx::TTerminalFont toComponentFont(const TermFont& f) {
    tvx::TTerminalFont t;
    t.Name = f.name.toStdString();
    t.Height = f.height;
    t.Color = uint32_t(f.color);
    t.Bold = f.bold;
    t.Italic = f.italic;
    return t;
}

TermFont toTermFont(const tvx::TTerminalFont& t) {
    TermFont f;
    f.name = QString::fromStdString(t.Name);
    f.height = t.Height;
    f.color = ColorRef(t.Color);
    f.bold = t.Bold;
    f.italic = t.Italic;
    return f;
}

QColor rgb(uint32_t c) {
    return QColor((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
}

}  // namespace

TTerminalWidget::TTerminalWidget(tvx::TTvxBPTerminal* term, QWidget* parent)
    : QWidget(parent), term_(term) {
    setObjectName("Terminal");
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setMouseTracking(false);
    frame_ = new QTimer(this);
    frame_->setSingleShot(true);
    frame_->setInterval(kFrameMs);
    connect(frame_, &QTimer::timeout, this, [this] {
        update(pending_);
        pending_ = QRegion();
    });
    hbar_ = new QScrollBar(Qt::Horizontal, this);
    vbar_ = new QScrollBar(Qt::Vertical, this);
    hbar_->hide();
    vbar_->hide();
    connect(hbar_, &QScrollBar::valueChanged, this, [this](int v) { barMoved(false, v); });
    connect(vbar_, &QScrollBar::valueChanged, this, [this](int v) { barMoved(true, v); });
    term_->MeasureFont = [](const tvx::TTerminalFont& t, CellMetrics& m) {
        QFont q = qtFont(toTermFont(t));
        QFontMetrics fm(q);
        m.width = uint16_t(std::max(fm.horizontalAdvance(QLatin1Char('M')), 1));
        m.height = uint16_t(std::max(fm.height(), 1));
        m.fixedPitch = QFontInfo(q).fixedPitch();
        return true;
    };
    installView();
    // The font measured by this view replaces the headless guess.
    term_->SetFont(term_->Font());
    client_ = QSize(term_->DisplayColumns() * cellSize().width(),
                    term_->DisplayRows() * cellSize().height());
}

TTerminalWidget::~TTerminalWidget() {
    term_->Window().titleChanged = nullptr;
    term_->MeasureFont = nullptr;
    term_->Window().view = TerminalView{};
}

void TTerminalWidget::installView() {
    TerminalView& v = win().view;
    v.invalidate = [this](const PixelRect& r, bool) {
        QRect c = clientRect();
        // Batches arrive faster than a screen shows them: their rectangles
        // gather and are painted at most once a frame.
        pending_ += QRect(r.left, r.top, r.right - r.left, r.bottom - r.top).intersected(c);
        if (!frame_->isActive()) frame_->start();
    };
    v.updateNow = [this] {
        frame_->stop();
        update(pending_);
        pending_ = QRegion();
    };
    v.caret = [this](int32_t x, int32_t y, bool show) {
        QSize cs = cellSize();
        if (caretShown_) pending_ += QRect(caret_, cs);
        caret_ = QPoint(x, y);
        caretShown_ = show;
        if (show) pending_ += QRect(caret_, cs);
        if (!frame_->isActive()) frame_->start();
    };
    v.scrollBar = [this](int bar, bool visible, int32_t max, int32_t pos) {
        QScrollBar* b = bar == 1 ? vbar_ : hbar_;
        settingBars_ = true;
        if (max >= 0) b->setRange(0, max);
        b->setPageStep(bar == 1 ? win().buffer().visibleRows : win().buffer().visibleColumns);
        b->setValue(pos);
        settingBars_ = false;
        if (b->isHidden() == visible) {
            b->setVisible(visible);
            if (!layingOut_) layoutBars();
        }
    };
    v.resizeClient = [this](int32_t w, int32_t h) {
        client_ = QSize(w, h);
        updateGeometry();
    };
    v.setClipboard = [this](const std::string& bytes) {
        // Rows end in CR LF in the window; the desktop's text ends lines in
        // LF. The line ends must not go through the code page's glyphs.
        // Under xterm the window hands over UTF-8 from the wide plane.
        const bool utf8 = showsCodepoints();
        auto decode = [&](const std::string& part) {
            return utf8 ? QString::fromUtf8(part.data(), qsizetype(part.size())) : toText(part);
        };
        QString text;
        size_t from = 0;
        for (size_t at; (at = bytes.find("\r\n", from)) != std::string::npos; from = at + 2)
            text += decode(bytes.substr(from, at - from)) + QLatin1Char('\n');
        text += decode(bytes.substr(from));
        QApplication::clipboard()->setText(text);
        return true;
    };
    v.unicodeText = [this] { return showsCodepoints(); };
    v.captureMouse = [this](bool on) {
        if (on)
            grabMouse();
        else
            releaseMouse();
    };
    win().titleChanged = [this](const std::string& title) {
        emit titleChanged(QString::fromUtf8(title.data(), qsizetype(title.size())));
    };
    v.mousePosition = [this](int32_t& x, int32_t& y) {
        QPoint p = mapFromGlobal(QCursor::pos());
        x = p.x();
        y = p.y();
    };
}

TermFont TTerminalWidget::Font() const {
    return toTermFont(term_->Font());
}

void TTerminalWidget::setTermFont(const TermFont& f) {
    term_->SetFont(toComponentFont(f));
    QSize c = cellSize();
    client_ = QSize(term_->DisplayColumns() * c.width(), term_->DisplayRows() * c.height());
    updateGeometry();
    update();
}

void TTerminalWidget::setColor(ColorRef c) {
    term_->SetColor(uint32_t(c));
    update();
}

void TTerminalWidget::setDisplayRows(int rows) {
    term_->SetDisplayRows(uint16_t(std::clamp(rows, 1, 0xFFFF)));
    updateGeometry();
}

void TTerminalWidget::setDisplayColumns(int columns) {
    term_->SetDisplayColumns(uint16_t(std::clamp(columns, 1, 0xFFFF)));
    updateGeometry();
}

void TTerminalWidget::setScrollback(bool on) {
    if (on == term_->Scrollback()) return;
    term_->SetScrollback(on);
    update();
    emit scrollbackChanged(on);
}

QSize TTerminalWidget::cellSize() const {
    const ScreenBuffer& b = win().buffer();
    return {b.cellWidth, b.cellHeight};
}

QSize TTerminalWidget::outerSize() const {
    return client_;
}

QRect TTerminalWidget::clientRect() const {
    int w = width() - (vbar_->isHidden() ? 0 : vbar_->sizeHint().width());
    int h = height() - (hbar_->isHidden() ? 0 : hbar_->sizeHint().height());
    return QRect(0, 0, std::max(w, 0), std::max(h, 0));
}

void TTerminalWidget::layoutBars() {
    layingOut_ = true;
    QRect c = clientRect();
    win().resized(c.width(), c.height());
    // The window may have shown or hidden a bar meanwhile.
    c = clientRect();
    if (!vbar_->isHidden()) vbar_->setGeometry(c.width(), 0, width() - c.width(), c.height());
    if (!hbar_->isHidden()) hbar_->setGeometry(0, c.height(), c.width(), height() - c.height());
    win().resized(c.width(), c.height());
    layingOut_ = false;
    update();
}

void TTerminalWidget::resizeEvent(QResizeEvent*) {
    layoutBars();
}

void TTerminalWidget::barMoved(bool vertical, int value) {
    if (settingBars_) return;
    win().scrollBarRequest(vertical, ScrollRequest::Thumb, value);
}

bool TTerminalWidget::showsCodepoints() const {
    auto* emu = term_->Emulator();
    return emu && emu->emulatorType() == etXterm;
}

tvx::terminal::CodePage TTerminalWidget::codePage() const {
    auto* emu = term_->Emulator();
    bool pc =
        (emu && emu->emulatorType() == etANSIBBS) ||
        QString::fromStdString(term_->Font().Name).compare("Terminal", Qt::CaseInsensitive) == 0;
    return pc ? CodePage::cp437 : CodePage::windows1252;
}

QString TTerminalWidget::toText(const std::string& bytes) const {
    CodePage page = codePage();
    if (glyphPage_ != int(page)) {
        for (int i = 0; i < 256; ++i) glyphs_[size_t(i)] = QChar(toUnicode(page, uint8_t(i)));
        glyphPage_ = int(page);
    }
    QString s;
    s.reserve(qsizetype(bytes.size()));
    for (unsigned char c : bytes) s.append(glyphs_[c]);
    return s;
}

QString TTerminalWidget::lineText(int32_t row) const {
    const std::string bytes = term_->GetBufferLine(row);  // checks the row
    const tvx::terminal::ScreenBuffer& b = win().buffer();
    if (showsCodepoints() && hasWidePlanes(b) && row >= 1 && row <= b.Rows)
        return QString::fromStdString(rowText(b, row - 1, CodePage::unicode));
    return toText(bytes);
}

QByteArray TTerminalWidget::toBytes(const QString& text) const {
    // xterm's hosts read UTF-8.
    if (showsCodepoints()) return text.toUtf8();
    CodePage page = codePage();
    QByteArray out;
    out.reserve(text.size());
    for (QChar ch : text) {
        char16_t u = ch.unicode();
        char b = '?';
        if (u < 0x80) {
            b = char(u);
        } else {
            for (int i = 0x80; i < 256; ++i)
                if (toUnicode(page, uint8_t(i)) == u) {
                    b = char(i);
                    break;
                }
        }
        out.append(b);
    }
    return out;
}

void TTerminalWidget::paintEvent(QPaintEvent* e) {
    ++paints_;
    QPainter p(this);
    const TerminalWindow& w = win();
    // Background erase: what lies outside the cells takes the current background.
    p.fillRect(e->rect(), rgb(w.backgroundColor()));
    QFont font = qtFont(Font());
    p.setFont(font);
    const int ascent = QFontMetrics(font).ascent();
    const QSize cs = cellSize();
    const bool codepoints = showsCodepoints();
    for (const QRect& r : e->region()) {
        w.paint({r.left(), r.top(), r.right() + 1, r.bottom() + 1}, [&](const TextRun& run) {
            if (codepoints && !run.codepoints.empty()) {
                // xterm: every code point in its own cell, a wide one across
                // two; the font's fallback faces supply what it lacks. On a
                // double-size row the glyphs are drawn at twice the width
                // (and height: the row shows the top or the bottom half).
                const bool single = run.lineSize == kLineSingle;
                const int sx = single ? 1 : 2;
                const int sy = single || run.lineSize == kLineDoubleWidth ? 1 : 2;
                QRect box(run.x, run.y, sx * cs.width() * int(run.codepoints.size()),
                          cs.height());
                p.fillRect(box, rgb(run.wideBackground));
                p.setPen(rgb(run.wideForeground));
                p.save();
                p.setClipRect(box);
                p.translate(run.x, run.y);
                p.scale(sx, sy);
                if (run.lineSize == kLineDoubleBottom) p.translate(0, -cs.height() / 2.0);
                QFont face = font;
                face.setBold((run.attributes & attrBold) != 0);
                face.setItalic((run.attributes & attrItalic) != 0);
                face.setStrikeOut((run.attributes & attrStrike) != 0);
                p.setFont(face);
                for (size_t i = 0; i < run.codepoints.size(); ++i) {
                    char32_t cp = run.codepoints[i];
                    if (cp == kWideTail || cp == U' ') continue;
                    p.drawText(int(i) * cs.width(), ascent, QString::fromUcs4(&cp, 1));
                }
                p.restore();
                if ((run.attributes & attrUnderline) && run.lineSize != kLineDoubleTop)
                    p.drawLine(box.left(), box.bottom(), box.right(), box.bottom());
                return;
            }
            QString text = toText(run.text);
            QRect box(run.x, run.y, cs.width() * int(run.text.size()), cs.height());
            p.fillRect(box, rgb(run.background));
            p.setPen(rgb(run.foreground));
            // One call per run; each glyph sits in its own cell even where a
            // fallback face is wider or narrower.
            if (QFontMetrics(font).horizontalAdvance(text) == box.width()) {
                p.drawText(run.x, run.y + ascent, text);
            } else {
                for (qsizetype i = 0; i < text.size(); ++i)
                    p.drawText(run.x + int(i) * cs.width(), run.y + ascent, QString(text[i]));
            }
            if (run.attributes & attrUnderline)
                p.drawLine(box.left(), box.bottom(), box.right(), box.bottom());
        });
    }
    if (caretShown_ && hasFocus() && !term_->Scrollback()) {
        // A solid block caret, the cell shown inverted.
        p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
        p.fillRect(QRect(caret_, cs), Qt::white);
    }
    if (term_->Scrollback()) {
        // The view is not the live page: say so in the top right corner.
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        QRect badge = scrollbackBadge();
        p.fillRect(badge, QColor(Qt::yellow));
        p.setPen(QColor(Qt::black));
        p.setFont(QWidget::font());
        p.drawText(badge, Qt::AlignCenter, kScrollbackBadgeText);
    }
}

QRect TTerminalWidget::scrollbackBadge() const {
    QFontMetrics fm(font());
    QSize text = fm.size(0, kScrollbackBadgeText) + QSize(8, 4);
    QRect c = clientRect();
    return QRect(c.right() + 1 - text.width(), 0, text.width(), text.height());
}

// The character an Alt key carries, as doorway mode reads it: the letter in
// lower case, the digit, or the plain character typed (0 for none).
static char16_t doorwayAltChar(const QKeyEvent* e, uint16_t vk, uint16_t mods) {
    if (mods != kmAlt) return 0;
    if (vk >= 'A' && vk <= 'Z') return char16_t(vk - 'A' + 'a');
    const QString text = e->text();
    if (text.size() == 1 && text[0].unicode() < 0x80) return text[0].unicode();
    if (vk >= '0' && vk <= '9') return vk;
    return 0;
}

bool TTerminalWidget::event(QEvent* e) {
    // In doorway mode the keys of its tables belong to the host: Alt+P must
    // reach it rather than drop down the Phone menu.
    if (e->type() == QEvent::ShortcutOverride && term_->doorway && term_->ComPort() &&
        term_->ComPort()->Open()) {
        auto* k = static_cast<QKeyEvent*>(e);
        const uint16_t mods = modifierMaskFor(k->modifiers());
        const uint16_t vk = virtualKeyFor(k->key(), k->modifiers());
        uint8_t out[2];
        if (tvx::TTvxCustomTerminal::DoorwayKeyDownBytes(vk, doorwayAltChar(k, vk, mods), mods,
                                                         out)) {
            e->accept();
            return true;
        }
    }
    return QWidget::event(e);
}

void TTerminalWidget::keyPressEvent(QKeyEvent* e) {
    const Qt::KeyboardModifiers qm = e->modifiers();
    const uint16_t mods = modifierMaskFor(qm);
    const uint16_t vk = virtualKeyFor(e->key(), qm);
    QString text = e->text();
    // Doorway mode sees an Alt key as the character the platform re-sends.
    if (term_->KeyDown(vk, doorwayAltChar(e, vk, mods), mods)) return;
    // Under xterm the host's modes pick the sequences of the cursor, function
    // and pad keys and of Enter (the pad's Enter is told apart: it has a
    // sequence of its own in application keypad mode); the key map serves
    // the other emulations.
    std::string xtermSeq;
    if (vk && showsCodepoints() && !term_->Scrollback()) {
        const bool padEnter = e->key() == Qt::Key_Enter && (qm & Qt::KeypadModifier);
        xtermSeq = tvx::terminal::xtermKeySequence(
            win().buffer(), padEnter ? tvx::terminal::vkKeypadEnter : vk, mods);
    }
    if (!xtermSeq.empty()) {
        win().sendKeySequence(xtermSeq);
        emit keyPressed(e->key(), QString());
        return;
    }
    if (vk) win().keyDown(vk, mods, isExtendedVirtualKey(vk));
    // Every control key goes to the host: Ctrl+C is 0x03 however the desktop
    // fills in the event's text.
    if ((qm & Qt::ControlModifier) && !(qm & Qt::AltModifier)) {
        int cc = controlCharFor(e->key());
        if (cc >= 0) text = QString(QChar(char16_t(cc)));
    }
    if (e->key() == Qt::Key_Enter) text = QStringLiteral("\r");
    if (!text.isEmpty() && !(qm & Qt::AltModifier)) {
        for (char c : toBytes(text)) win().keyChar(uint8_t(c));
    }
    emit keyPressed(e->key(), text);
}

void TTerminalWidget::keyReleaseEvent(QKeyEvent* e) {
    term_->KeyUp(virtualKeyFor(e->key(), e->modifiers()));
}

void TTerminalWidget::mousePressEvent(QMouseEvent* e) {
    setFocus(Qt::MouseFocusReason);
    if (e->button() != Qt::LeftButton) return;
    QPoint p = e->position().toPoint();
    win().mouseDown(p.x(), p.y(), e->modifiers() & Qt::ShiftModifier);
}

void TTerminalWidget::mouseMoveEvent(QMouseEvent* e) {
    QPoint p = e->position().toPoint();
    win().mouseMove(p.x(), p.y());
}

void TTerminalWidget::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) win().mouseUp();
    emit mouseReleased(e->button(), e->position().toPoint());
}

void TTerminalWidget::focusInEvent(QFocusEvent*) {
    win().focusChanged(true);
}

void TTerminalWidget::focusOutEvent(QFocusEvent*) {
    win().focusChanged(false);
    update();
}

void TTerminalWidget::wheelEvent(QWheelEvent* e) {
    const int steps = e->angleDelta().y() / kWheelStep;
    if (steps == 0) return;
    const ScreenBuffer& b = win().buffer();
    // Turning the wheel up over a page with history above it enters the
    // scrollback view; turning it down past the bottom of the history leaves.
    if (steps > 0 && !term_->Scrollback() && b.pageTop > 0) setScrollback(true);
    if (!term_->Scrollback() && vbar_->isHidden()) return;
    const int32_t before = b.pageTop;
    for (int i = 0; i < std::abs(steps) * kWheelRows; ++i)
        win().scrollBarRequest(true, steps > 0 ? ScrollRequest::LineUp : ScrollRequest::LineDown);
    if (steps < 0 && term_->Scrollback() && b.pageTop == before) setScrollback(false);
    e->accept();
}

}  // namespace tvx::app
