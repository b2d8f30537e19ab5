// TLinePrinter: prints plain lines of text on a QPrinter, with margins, a
// fixed font, word wrap and tab stops every 8 columns.
//
// Threads: main thread only.
#pragma once

#include <QFont>
#include <QPainter>
#include <QPrinter>
#include <QString>

#include <memory>

namespace tvx::app {

constexpr const char* kNoPrinterMessage =
    "You must have at least one printer installed to create and use all of the features of "
    "this component.";
constexpr const char* kCannotPrintMessage = "Unable to begin printing.";
constexpr int kPrinterTabSize = 8;

class TLinePrinter {
  public:
    // Margins in inches.
    double MarginTop = 1.0 / 3;
    double MarginBottom = 2.0 / 3;
    double MarginLeft = 0.25;
    double MarginRight = 0.25;
    QString FontName = "Courier New";
    double FontPoints = 10;
    bool WordWrap = true;

    // True when the system knows at least one printer.
    static bool PrinterInstalled();

    // Starts a job on printer (which must outlive the job). False when the
    // job cannot begin.
    bool BeginDoc(QPrinter* printer);
    // One line: tabs expanded, wrapped at the right margin, a new page when
    // the bottom margin is reached.
    void PrintLine(const QString& text);
    void EndDoc();
    bool Printing() const { return painter_ != nullptr; }
    int Pages() const { return pages_; }
    int LinesPrinted() const { return lines_; }

  private:
    void emitLine(const QString& text);

    QPrinter* printer_ = nullptr;
    std::unique_ptr<QPainter> painter_;
    QRectF area_;
    double y_ = 0;
    double lineHeight_ = 0;
    int pages_ = 0;
    int lines_ = 0;
};

}  // namespace tvx::app
