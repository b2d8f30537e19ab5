/*
 * Prints plain text on a QPrinter. BeginDoc opens a painter with the margins turned from inches
 * into millimetres and a monospace font, and measures the line height and page area. PrintLine
 * expands tabs and wraps the text, emitLine places each line and starts a new page when needed,
 * and EndDoc ends the painter. While the painter exists a job is running; without it PrintLine and
 * EndDoc do nothing.
 */
#include "app/lineprinter.h"

#include <QFontMetricsF>
#include <QPrinterInfo>

#include "app/termfont.h"

namespace tvx::app {

bool TLinePrinter::PrinterInstalled() {
    return !QPrinterInfo::availablePrinterNames().isEmpty();
}

bool TLinePrinter::BeginDoc(QPrinter* printer) {
    // Refuses a null printer or a second job while one is running.
    if (!printer || painter_) return false;
    printer->setPageMargins(
        QMarginsF(MarginLeft * 25.4, MarginTop * 25.4, MarginRight * 25.4, MarginBottom * 25.4),
        QPageLayout::Millimeter);
    painter_ = std::make_unique<QPainter>();
    if (!painter_->begin(printer)) {
        painter_.reset();
        return false;
    }
    printer_ = printer;
    QFont f(faceForFontName(FontName));
    f.setStyleHint(QFont::Monospace);
    f.setPointSizeF(FontPoints);
    painter_->setFont(f);
    lineHeight_ = QFontMetricsF(f, printer).lineSpacing();
    area_ =
        QRectF(QPointF(0, 0), printer->pageLayout().paintRectPixels(printer->resolution()).size());
    y_ = 0;
    pages_ = 1;
    lines_ = 0;
    return true;
}

void TLinePrinter::emitLine(const QString& text) {
    // The y_ > 0 test puts at least one line on every page, so a line taller than the page cannot
    // start empty pages.
    if (y_ + lineHeight_ > area_.height() && y_ > 0) {
        printer_->newPage();
        ++pages_;
        y_ = 0;
    }
    painter_->drawText(QPointF(0, y_ + QFontMetricsF(painter_->font(), printer_).ascent()), text);
    y_ += lineHeight_;
    ++lines_;
}

void TLinePrinter::PrintLine(const QString& text) {
    if (!painter_) return;
    QString line;
    for (QChar c : text) {
        if (c == '\t')
            line += QString(kPrinterTabSize - line.size() % kPrinterTabSize, ' ');
        else
            line += c;
    }
    QFontMetricsF fm(painter_->font(), printer_);
    const double width = area_.width();
    // Wrap at the last blank that fits, or hard within a word longer than the line.
    while (WordWrap && fm.horizontalAdvance(line) > width && line.size() > 1) {
        qsizetype fit = 1;
        while (fit < line.size() && fm.horizontalAdvance(line.left(fit + 1)) <= width) ++fit;
        // Cuts at the last blank at or before fit; with no blank past index 0, cuts hard at fit
        // and keeps every character.
        qsizetype cut = line.lastIndexOf(' ', fit);
        if (cut <= 0) cut = fit;
        emitLine(line.left(cut));
        line = line.mid(cut).trimmed().isEmpty() ? QString() : line.mid(cut == fit ? cut : cut + 1);
        if (line.isEmpty()) return;
    }
    emitLine(line);
}

void TLinePrinter::EndDoc() {
    if (!painter_) return;
    painter_->end();
    painter_.reset();
    printer_ = nullptr;
}

}  // namespace tvx::app
