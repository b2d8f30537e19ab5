/*
 * Shows one phone record's transfer settings and writes them back only when every text edit passes
 * its field's checks. The record's flags, list indexes and text fields are read into check boxes,
 * drop-down lists and line edits by fill(), which the constructor calls once the four group boxes
 * exist. OKBtnClick first checks all six text edits through refuseFieldEdits and stays open on the
 * first refusal; only then does it store every control and the optional Zmodem auto-start switch,
 * and accept. The dialog keeps a defaulted copy of the hooks, so it calls each hook member without
 * testing it first.
 */
#include "app/protoptions.h"

#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>

#include <algorithm>

#include "app/helpwindow.h"
#include "platform/profile.h"

namespace tvx::app {

namespace {

// The position of each item is the value stored in the record: fill hands rec_.index to
// setCurrentIndex and OKBtnClick stores currentIndex back, so inserting or reordering items
// changes the meaning of saved records.
const char* const kWriteFailItems[] = {"none", "reject ", "rename ", "overwrite "};
// Indexed the same way as the name collision list: item i here is stored as index i of the file
// management field.
const char* const kFileManagmentItems[] = {"none",      "newer or longer", "CRC different",
                                           "append",    "overwrite",       "newer",
                                           "different", "reject"};
// Shared by the CR and LF lists, so both translation fields use the same index meanings.
const char* const kTranslationItems[] = {"none", "strip", "add CR before LF", "add LF after CR"};

// Edit lengths of the Kermit texts; the ASCII texts take the field's.
constexpr int kBlockLenChars = 4;
// These limits apply only while the stored text is no longer; showField widens them, so a stored
// block length of "10000" gets a limit of 5, not 4.
constexpr int kWindowsChars = 2;
constexpr int kTimeoutChars = 3;

// N is taken from the array, so the list holds exactly that array's items in order and item i of
// the list is item i of the array.
template <size_t N>
QComboBox* dropDownList(QWidget* parent, const char* name, const char* const (&items)[N]) {
    // Not editable, so the user can only pick one of the given items and currentIndex never holds
    // a typed value.
    auto* c = new QComboBox(parent);
    c->setObjectName(name);
    c->setEditable(false);
    for (const char* item : items) c->addItem(item);
    return c;
}

// The object name matches the member name, so findChild can reach each control by that name.
QCheckBox* checkBox(QWidget* parent, const char* name, const char* caption) {
    auto* b = new QCheckBox(caption, parent);
    b->setObjectName(name);
    return b;
}

QLineEdit* lineEdit(QWidget* parent, const char* name) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    return e;
}

// Shows the field's text without cutting it: a stored value longer than the
// edit's usual limit widens the limit instead.
void showField(QLineEdit* edit, const TPhoneRecord& rec, TPhoneField f, int limit) {
    // The limit counts QString units, so it is measured the same way as the edit's own length.
    const QString text = rec.get(f);
    // For example, a limit of 3 with a stored "12345" gives a limit of 5 and shows all five
    // characters; a stored "12" keeps the limit at 3.
    edit->setMaxLength(std::max<int>(limit, static_cast<int>(text.size())));
    edit->setText(text);
}

}  // namespace

// Works on a copy and fills only the members left empty, so a caller can supply one hook and keep
// the standard form for all the others.
TWindowHooks TWindowHooks::withDefaults() const {
    TWindowHooks h = *this;
    if (!h.Exec) h.Exec = [](QDialog& d) { return d.exec(); };
    if (!h.Warning)
        h.Warning = [](QWidget* p, const QString& t) { QMessageBox::warning(p, "Warning", t); };
    if (!h.Error)
        h.Error = [](QWidget* p, const QString& t) { QMessageBox::critical(p, "Error", t); };
    if (!h.Confirm) {
        h.Confirm = [](QWidget* p, const QString& t) {
            // Ok is the default button; any other answer, such as Cancel or closing the box,
            // counts as false.
            return QMessageBox::question(p, "Confirm", t, QMessageBox::Ok | QMessageBox::Cancel,
                                         QMessageBox::Ok) == QMessageBox::Ok;
        };
    }
    if (!h.OpenScript) {
        h.OpenScript = [](QWidget* p, const QString& start) {
            return QFileDialog::getOpenFileName(p, "Open", start, kScriptFileFilter);
        };
    }
    if (!h.ShowHelp) {
        // A child of the asking window, so its modality does not block it.
        h.ShowHelp = [](QWidget* p, int context) {
            // The window is not run with exec(), so the call returns at once and the help stays
            // open next to the dialog.
            auto* w = new THelpWindow(p);
            // Deletes itself when closed, so repeated Help clicks do not leave hidden windows
            // behind under the parent.
            w->setAttribute(Qt::WA_DeleteOnClose);
            w->showContext(context);
        };
    }
    return h;
}

// The checks run in order: text equal to the field's current value passes before length or content
// are looked at, then the length test, then the storable-value test. So an unchanged value is
// accepted even when it is longer than the field's maximum.
QString refuseFieldText(TPhoneField f, const QString& label, const QString& text,
                        const TPhoneRecord* current) {
    if (current && text == current->get(f)) return {};
    // fits decides on the field's stored size rather than on the number of QString characters,
    // which is why the message warns that non-ASCII letters count as two or more.
    if (!TPhoneRecord::fits(f, text)) {
        return QString(
                   "%1 is too long: at most %2 characters fit (letters outside ASCII count "
                   "two or more).")
            .arg(label)
            .arg(TPhoneRecord::maxLength(f));
    }
    // The text is converted to UTF-8 bytes before the check, so the check sees the same bytes that
    // will be stored.
    if (!platform::isStorableValue(text.toStdString()))
        return QString("%1 cannot hold line breaks or NUL characters.").arg(label);
    return {};
}

// Stops at the first refused edit, so at most one error is shown per call and later edits go
// unchecked; an empty list returns false.
bool refuseFieldEdits(QWidget* parent, const TWindowHooks& hooks,
                      std::initializer_list<TFieldEdit> edits, const TPhoneRecord* current) {
    for (const TFieldEdit& t : edits) {
        const QString why = refuseFieldText(t.field, t.label, t.edit->text(), current);
        if (!why.isEmpty()) {
            hooks.Error(parent, why);
            t.edit->setFocus();
            return true;
        }
    }
    return false;
}

// hooks_ is stored after withDefaults, so each hook member can be called without a check; without
// autoStart, gAutoZmodem stays null.
TProtOptions::TProtOptions(TPhoneRecord& rec, const TWindowHooks& hooks, QWidget* parent,
                           bool* autoStart)
    : QDialog(parent), rec_(rec), hooks_(hooks.withDefaults()), autoStart_(autoStart) {
    setObjectName("ProtOptions");
    setWindowTitle("File transfer protocol options");
    setModal(true);

    GeneralGroup = new QGroupBox("&General options", this);
    GeneralGroup->setObjectName("GeneralGroup");
    {
        auto* col = new QVBoxLayout(GeneralGroup);
        gHonorDirectory = checkBox(GeneralGroup, "gHonorDirectory", "Honor incoming directory");
        gIncludeDirectory =
            checkBox(GeneralGroup, "gIncludeDirectory", "Include outgoing directory");
        gRTSLowForWrite = checkBox(GeneralGroup, "gRTSLowForWrite", " Set RTS low for disk writes");
        gAbortNoCarrier = checkBox(GeneralGroup, "gAbortNoCarrier", "Abort if carrier (DCD) lost");
        col->addWidget(gHonorDirectory);
        col->addWidget(gIncludeDirectory);
        col->addWidget(gRTSLowForWrite);
        col->addWidget(gAbortNoCarrier);
        gWriteFail = dropDownList(GeneralGroup, "gWriteFail", kWriteFailItems);
        auto* label = new QLabel("Name collision", GeneralGroup);
        label->setBuddy(gWriteFail);
        col->addWidget(label);
        col->addWidget(gWriteFail);
        // The auto-start box exists only when a switch was passed; OKBtnClick tests both pointers
        // for that reason.
        if (autoStart_) {
            gAutoZmodem =
                checkBox(GeneralGroup, "gAutoZmodem", "Start Zmodem downloads automatically");
            gAutoZmodem->setChecked(*autoStart_);
            col->addWidget(gAutoZmodem);
        }
        col->addStretch(1);
    }

    KermitGroup = new QGroupBox("&Kermit  options", this);
    KermitGroup->setObjectName("KermitGroup");
    {
        auto* form = new QFormLayout(KermitGroup);
        kBlockLen = lineEdit(KermitGroup, "kBlockLen");
        kWindows = lineEdit(KermitGroup, "kWindows");
        kTimeout = lineEdit(KermitGroup, "kTimeout");
        form->addRow("Block length:", kBlockLen);
        form->addRow("Windows:", kWindows);
        form->addRow("Timeout (seconds):", kTimeout);
    }

    ZmodemGroup = new QGroupBox("&Zmodem options", this);
    ZmodemGroup->setObjectName("ZmodemGroup");
    {
        auto* col = new QVBoxLayout(ZmodemGroup);
        zOptionOverride = checkBox(ZmodemGroup, "zOptionOverride", "File options override");
        zSkipNoFile = checkBox(ZmodemGroup, "zSkipNoFile", "Skip no files");
        zRecover = checkBox(ZmodemGroup, "zRecover", "Crash recovery");
        z8K = checkBox(ZmodemGroup, "z8K", "8K mode");
        col->addWidget(zOptionOverride);
        col->addWidget(zSkipNoFile);
        col->addWidget(zRecover);
        col->addWidget(z8K);
        zFileManagment = dropDownList(ZmodemGroup, "zFileManagment", kFileManagmentItems);
        auto* label = new QLabel("File managment:", ZmodemGroup);
        label->setBuddy(zFileManagment);
        col->addWidget(label);
        col->addWidget(zFileManagment);
        col->addStretch(1);
    }

    AsciiGroup = new QGroupBox("&Ascii options", this);
    AsciiGroup->setObjectName("AsciiGroup");
    {
        auto* form = new QFormLayout(AsciiGroup);
        sInterCharDelay = lineEdit(AsciiGroup, "sInterCharDelay");
        sInterLineDelay = lineEdit(AsciiGroup, "sInterLineDelay");
        sEOFTimeout = lineEdit(AsciiGroup, "sEOFTimeout");
        sCRTrans = dropDownList(AsciiGroup, "sCRTrans", kTranslationItems);
        sLFTrans = dropDownList(AsciiGroup, "sLFTrans", kTranslationItems);
        form->addRow("Inter-char delay", sInterCharDelay);
        form->addRow("Inter-line delay", sInterLineDelay);
        form->addRow("EOF timeout:", sEOFTimeout);
        form->addRow("CR translation:", sCRTrans);
        form->addRow("LF translation:", sLFTrans);
    }

    OKBtn = new QPushButton("OK", this);
    OKBtn->setObjectName("OKBtn");
    // OK is the dialog's default button, so Return in any edit runs OKBtnClick with all of its
    // checks.
    OKBtn->setDefault(true);
    CancelBtn = new QPushButton("Cancel", this);
    CancelBtn->setObjectName("CancelBtn");
    HelpBtn = new QPushButton("&Help", this);
    HelpBtn->setObjectName("HelpBtn");

    auto* grid = new QGridLayout;
    grid->addWidget(GeneralGroup, 0, 0);
    grid->addWidget(KermitGroup, 0, 1);
    grid->addWidget(ZmodemGroup, 1, 0);
    grid->addWidget(AsciiGroup, 1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(OKBtn);
    buttons->addWidget(CancelBtn);
    buttons->addWidget(HelpBtn);
    auto* col = new QVBoxLayout(this);
    col->addLayout(grid);
    col->addLayout(buttons);

    connect(OKBtn, &QPushButton::clicked, this, &TProtOptions::OKBtnClick);
    // Cancel writes nothing; fill only reads rec_, so the record stays as it was.
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    connect(HelpBtn, &QPushButton::clicked, this, &TProtOptions::HelpBtnClick);
    // This call must come last, because fill uses every control built above.
    fill();
}

void TProtOptions::fill() {
    gHonorDirectory->setChecked(rec_.flag(pfHincom));
    gIncludeDirectory->setChecked(rec_.flag(pfIncOut));
    gRTSLowForWrite->setChecked(rec_.flag(pfRtsLow));
    gAbortNoCarrier->setChecked(rec_.flag(pfAbortcd));
    gWriteFail->setCurrentIndex(rec_.index(pfNameC));
    // The Kermit edits use the short limits above, while the ASCII edits below take their field's
    // own maximum length.
    showField(kBlockLen, rec_, pfKBlock, kBlockLenChars);
    showField(kWindows, rec_, pfKWindows, kWindowsChars);
    showField(kTimeout, rec_, pfKTimeout, kTimeoutChars);
    zOptionOverride->setChecked(rec_.flag(pfFileOver));
    zSkipNoFile->setChecked(rec_.flag(pfSkipNew));
    zRecover->setChecked(rec_.flag(pfCrash));
    z8K->setChecked(rec_.flag(pfZ8K));
    zFileManagment->setCurrentIndex(rec_.index(pfFileman));
    showField(sInterCharDelay, rec_, pfCharDelay, TPhoneRecord::maxLength(pfCharDelay));
    showField(sInterLineDelay, rec_, pfLinedelay, TPhoneRecord::maxLength(pfLinedelay));
    showField(sEOFTimeout, rec_, pfEofTo, TPhoneRecord::maxLength(pfEofTo));
    sCRTrans->setCurrentIndex(rec_.index(pfCRTrans));
    sLFTrans->setCurrentIndex(rec_.index(pfLFTrans));
}

void TProtOptions::OKBtnClick() {
    const std::initializer_list<TFieldEdit> texts = {
        {kBlockLen, pfKBlock, "Block length"},
        {kWindows, pfKWindows, "Windows"},
        {kTimeout, pfKTimeout, "Timeout"},
        {sInterCharDelay, pfCharDelay, "Inter-char delay"},
        {sInterLineDelay, pfLinedelay, "Inter-line delay"},
        {sEOFTimeout, pfEofTo, "EOF timeout"},
    };
    // Every text is checked before anything is written, so a refusal leaves rec_ entirely
    // unchanged, flags and lists included.
    if (refuseFieldEdits(this, hooks_, texts, &rec_)) return;
    rec_.setFlag(pfHincom, gHonorDirectory->isChecked());
    rec_.setFlag(pfIncOut, gIncludeDirectory->isChecked());
    rec_.setFlag(pfRtsLow, gRTSLowForWrite->isChecked());
    rec_.setFlag(pfAbortcd, gAbortNoCarrier->isChecked());
    rec_.setIndex(pfNameC, gWriteFail->currentIndex());
    rec_.setFlag(pfFileOver, zOptionOverride->isChecked());
    rec_.setFlag(pfSkipNew, zSkipNoFile->isChecked());
    rec_.setFlag(pfCrash, zRecover->isChecked());
    rec_.setFlag(pfZ8K, z8K->isChecked());
    rec_.setIndex(pfFileman, zFileManagment->currentIndex());
    rec_.setIndex(pfCRTrans, sCRTrans->currentIndex());
    rec_.setIndex(pfLFTrans, sLFTrans->currentIndex());
    // The same list that was checked is written, so each text that reaches the record has passed
    // refuseFieldText.
    for (const auto& t : texts) rec_.set(t.field, t.edit->text());
    // gAutoZmodem exists only when autoStart_ was given; the switch changes only when OK gets this
    // far.
    if (autoStart_ && gAutoZmodem) *autoStart_ = gAutoZmodem->isChecked();
    accept();
}

void TProtOptions::HelpBtnClick() {
    hooks_.ShowHelp(this, kHelpContextTransferOptions);
}

}  // namespace tvx::app
