// The terminal features of the main window: capture, copy and paste,
// printing of the window and the buffer, local echo and the scrollback view.
#include "app/mainform.h"

#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QTimer>

#include <algorithm>

#include "app/resources.h"
#include "engine/errors.h"
#include "terminal/xtermscreen.h"

namespace tvx::app {

// ---- Terminal features ----

void TMainform::Capture1Click() {
    // The item's mark has flipped with the click: on now means it was off.
    if (!Capture1->isChecked()) {
        TerminalComp->SetCapture(tvx::cmOff);
        return;
    }
    Capture1->setChecked(false);
    QString name = ChooseCaptureFile ? ChooseCaptureFile() : QString();
    if (name.isEmpty()) return;
    // An existing file is appended to or replaced, as the user says.
    tvx::TCaptureMode mode = tvx::cmOn;
    if (QFileInfo::exists(name)) {
        const QMessageBox::StandardButton choice = AskAppendOrReplace(name);
        if (choice == QMessageBox::Cancel) return;
        if (choice == QMessageBox::Yes) mode = tvx::cmAppend;
    }
    try {
        TerminalComp->SetCapture(tvx::cmOff);
        TerminalComp->SetCaptureFile(name.toStdString());
        TerminalComp->SetCapture(mode);
        Capture1->setChecked(true);
    } catch (const std::exception& e) {
        TerminalComp->SetCapture(tvx::cmOff);
        ShowMessage(QString("The capture file %1 could not be opened: %2")
                        .arg(name, QString::fromStdString(e.what())));
    }
}

void TMainform::terminalError(uint16_t code) {
    // Told from inside the data delivery: the message waits for the loop.
    QString text = QString::fromStdString(tvx::errorMessage(int16_t(code)));
    if (TerminalComp->Capture() == tvx::cmOff && Capture1->isChecked()) {
        Capture1->setChecked(false);
        text = QString("Capture stopped: %1")
                   .arg(text.isEmpty() ? QString::number(int16_t(code)) : text);
    }
    QTimer::singleShot(0, this, [this, text] { ShowMessage(text); });
}

void TMainform::Copy1Click() {
    TerminalComp->CopyToClipboard();
}

void TMainform::Paste1Click() {
    if (!Online || !Comport->Open()) return;
    QString text = QApplication::clipboard()->text();
    // The desktop ends lines in LF; the line gets them as the classic CR LF.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    QByteArray bytes = Terminal->toBytes(text);
    const qsizetype limit = qsizetype(kPasteBufferSize - 1);
    bool cut = bytes.size() > limit;
    if (cut) bytes.truncate(limit);
    if (bytes.isEmpty()) return;
    // A host that asked for bracketed paste gets the text marked as pasted.
    if (Terminal->showsCodepoints() &&
        tvx::terminal::xtermBracketedPaste(TerminalComp->Window().buffer()))
        bytes = QByteArray("\x1b[200~") + bytes + QByteArray("\x1b[201~");
    try {
        Comport->PutBlock(bytes.constData(), uint16_t(bytes.size()));
    } catch (const std::exception& e) {
        ShowMessage(QString::fromStdString(e.what()));
        return;
    }
    if (cut)
        ShowMessage(QString("Only the first %1 characters of the clipboard were sent.").arg(limit));
}

void TMainform::printRows(bool wholeBuffer) {
    QPrinter printer;
    if (!PrintToFile.isEmpty()) {
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(PrintToFile);
    } else {
        if (!TLinePrinter::PrinterInstalled()) ShowMessage(kNoPrinterMessage);
        QPrintDialog dialog(&printer, this);
        if (dialog.exec() != QDialog::Accepted) return;
    }
    if (!LP1.BeginDoc(&printer)) {
        ShowMessage(kCannotPrintMessage);
        return;
    }
    auto line = [this](int32_t row) {
        QString text = Terminal->lineText(row);
        while (text.endsWith(' ')) text.chop(1);
        return text;
    };
    try {
        // Every row of the window is printed, its last one included; a
        // window taller than the page shows no more rows than the page has.
        const int32_t rows =
            std::min<int32_t>(TerminalComp->DisplayRows(), TerminalComp->PageHeight());
        if (wholeBuffer) {
            const int32_t last =
                std::min<int32_t>(TerminalComp->DisplayToBufferRow(rows), TerminalComp->Rows());
            for (int32_t r = 1; r <= last; ++r) LP1.PrintLine(line(r));
        } else {
            for (int32_t n = 1; n <= rows; ++n) {
                const int32_t r = TerminalComp->DisplayToBufferRow(n);
                if (r > TerminalComp->Rows()) break;
                LP1.PrintLine(line(r));
            }
        }
    } catch (const std::exception& e) {
        ShowMessage(QString::fromStdString(e.what()));
    }
    LP1.EndDoc();
}

void TMainform::PrintWindow1Click() {
    printRows(false);
}
void TMainform::PrintBuffer1Click() {
    printRows(true);
}
void TMainform::Print1Click() {
    printRows(false);
}
void TMainform::PrintBuffer2Click() {
    printRows(true);
}
void TMainform::Copy2Click() {
    Copy1Click();
}
void TMainform::Paste2Click() {
    Paste1Click();
}

void TMainform::LocalEcho1Click() {
    // The item's check mark has flipped with the click; the terminal follows it.
    Terminal->setHalfDuplex(LocalEcho1->isChecked());
}

void TMainform::ScrollBack1Click() {
    Terminal->setScrollback(!Terminal->Scrollback());
}

}  // namespace tvx::app
