/*
 * Sets up the user's key map file and reports key map failures, and builds the Terminal Settings
 * dialog. `installKeyMap` copies the shipped map from the resources only when the user has none,
 * and `keyMapErrorText` turns a key map exception into a two-line message. The main window uses
 * both while starting its keyboard emulator. The dialog reads the terminal and keyboard emulator
 * state to set its sample and controls. Each later click writes straight through to the main
 * window's objects, so the changes take effect at once and the OK button only closes the dialog.
 */
#include "app/termsettings.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QColorDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

#include <iterator>
#include <stdexcept>
#include <utility>

#include "app/mainform.h"
#include "terminal/keyboardemulator.h"

// Resources of a static library are registered by name, outside any namespace.
static void initDefaultsResource() {
    Q_INIT_RESOURCE(defaults);
}

namespace tvx::app {

namespace {

constexpr int kFormWidth = 567;
constexpr int kFormHeight = 360;
constexpr int kSampleHeight = 110;
// Owner read and write, read-only for group and others, so the copied map becomes editable by its
// owner.
constexpr QFile::Permissions kUserFile =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;

// Adds the check box to column, and under it an indented, word-wrapped note label only when note
// is non-empty; the box is returned so the caller can wire it.
QCheckBox* optionBox(QWidget* parent, const char* name, const QString& caption, const QString& note,
                     QVBoxLayout* column) {
    auto* box = new QCheckBox(caption, parent);
    box->setObjectName(name);
    column->addWidget(box);
    if (!note.isEmpty()) {
        auto* l = new QLabel(note, parent);
        l->setIndent(20);
        l->setWordWrap(true);
        column->addWidget(l);
    }
    return box;
}

}  // namespace

// An existing file is left untouched, so the user's edits survive every start; only a missing map
// is created, with its directory made first.
bool installKeyMap(const QString& fileName, QString* error) {
    if (QFileInfo::exists(fileName)) return true;
    QDir().mkpath(QFileInfo(fileName).absolutePath());
    // The resource must be registered before `kShippedKeyMap` can be opened from it.
    initDefaultsResource();
    QFile shipped(kShippedKeyMap);
    if (!shipped.copy(fileName)) {
        // error is optional: a null pointer just skips the reason.
        if (error) *error = shipped.errorString();
        return false;
    }
    // A copy of a resource is read-only; the user's map is theirs to edit.
    QFile::setPermissions(fileName, kUserFile);
    return true;
}

// With an empty emulation the message blames the whole file; otherwise it names the emulation. For
// example, file "k.map" and reason "bad line" give "The key map k.map cannot be used: bad line."
// followed by a second line of advice.
QString keyMapErrorText(const tvx::terminal::TTvxCustomKeyboardEmulator& k,
                        const QString& emulation, const std::exception& e) {
    QString what = QString::fromStdString(e.what());
    QString file = QString::fromStdString(k.MapFileName());
    QString head = emulation.isEmpty()
                       ? QString("The key map %1 cannot be used").arg(file)
                       : QString("The key map %1 has no usable keyboard emulation \"%2\"")
                             .arg(file, emulation);
    return QString(
               "%1: %2.\nKeys are sent as typed until a keyboard emulation is chosen "
               "in Terminal Settings.")
        .arg(head, what);
}

// ---- The main window's side ----

void TMainform::startKeyEmu() {
    const QString file = ProgramDir + kKeyMapFileName;
    QString why;
    // A failed install is reported but start carries on; enabling the emulator is still tried, and
    // if it throws, the same report path is used.
    if (!installKeyMap(file, &why))
        keyMapTrouble(QString(),
                      std::runtime_error(
                          QString("%1 could not be installed: %2").arg(file, why).toStdString()));
    KeyEmu.SetMapFileName(file.toStdString());
    try {
        KeyEmu.SetEnabled(true);
    } catch (const std::exception& e) {
        keyMapTrouble(QString(), e);
    }
}

void TMainform::keyMapTrouble(const QString& emulation, const std::exception& e) {
    QString text = keyMapErrorText(KeyEmu, emulation, e);
    // Only the first line, the one naming the file and the reason, goes to the log; the advice
    // line shows in the message alone.
    logLine(text.section('\n', 0, 0));
    // At start the window is not up yet: the message waits for the loop.
    QTimer::singleShot(0, this, [this, text] { ShowMessage(text); });
}

void TMainform::Setup1Click() {
    // The dialog lives on the stack, and `exec` blocks until it closes; its result is ignored
    // because every choice was already applied.
    TTermForm f(*this, this);
    f.exec();
}

// ---- The window ----

TTermForm::TTermForm(TMainform& form, QWidget* parent) : QDialog(parent), form_(form) {
    setObjectName("TermForm");
    setWindowTitle("Terminal Settings");
    resize(kFormWidth, kFormHeight);

    // The left column holds the sample and the option boxes and the right column the two radio
    // groups, with the OK row spanning both columns below.
    auto* grid = new QGridLayout(this);
    auto* left = new QVBoxLayout;
    Label3 = new QLabel("Double click on either the text or the background to change.", this);
    Label3->setObjectName("Label3");
    Label3->setWordWrap(true);
    left->addWidget(Label3);
    Sample = new QFrame(this);
    Sample->setObjectName("Sample");
    Sample->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Sample->setMinimumHeight(kSampleHeight);
    Sample->setAutoFillBackground(true);
    Sample->setCursor(Qt::PointingHandCursor);
    auto* inSample = new QVBoxLayout(Sample);
    Label2 = new QLabel("This is Terminal text", Sample);
    Label2->setObjectName("Label2");
    Label2->setAlignment(Qt::AlignCenter);
    Label2->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
    inSample->addWidget(Label2, 0, Qt::AlignCenter);
    left->addWidget(Sample);

    auto* options = new QVBoxLayout;
    PExtended = optionBox(this, "PExtended", "Process Extendex Keys.",
                          "Process F1 - F12 keys, left,right,up,down keys", options);
    Pall = optionBox(this, "Pall", "Process All Keys", "Process all alpha numeric keys", options);
    Alf = optionBox(this, "Alf", "Add LF to CR",
                    "Add a line feed to a carriage return when in local echo.", options);
    Doorway1 = optionBox(this, "Doorway1", "Doorway mode", QString(), options);
    // `Doorway1` and `Label1` are built but kept hidden; `Doorway1` is still connected below.
    Doorway1->hide();
    Label1 = new QLabel("Process ALL keys", this);
    Label1->setObjectName("Label1");
    Label1->hide();
    options->addStretch(1);
    left->addLayout(options);
    grid->addLayout(left, 0, 0);

    // Returns the group box and its column layout, and sets buttons to an exclusive group owned by
    // the box.
    auto radioGroup = [this](const char* name, const QString& title, QButtonGroup*& buttons) {
        auto* g = new QGroupBox(title, this);
        g->setObjectName(name);
        auto* col = new QVBoxLayout(g);
        buttons = new QButtonGroup(g);
        buttons->setExclusive(true);
        return std::pair{g, col};
    };
    auto right = new QVBoxLayout;
    auto [term, termCol] = radioGroup("TermEm", "Terminal Emulation", TermEmButtons);
    TermEm = term;
    int i = 0;
    for (const ScreenEmulationChoice& c : kScreenEmulations) {
        auto* r = new QRadioButton(c.caption, TermEm);
        termCol->addWidget(r);
        // Button ids run from 0 in table order, so an id is an index into `kScreenEmulations`, as
        // `TermEmClick` expects.
        TermEmButtons->addButton(r, i++);
    }
    right->addWidget(TermEm);
    auto [keys, keysCol] = radioGroup("Keyem", "Keyboard Emulation", KeyemButtons);
    Keyem = keys;
    i = 0;
    for (const char* name : kKeyboardEmulations) {
        auto* r = new QRadioButton(name, Keyem);
        keysCol->addWidget(r);
        KeyemButtons->addButton(r, i++);
    }
    right->addWidget(Keyem);
    right->addStretch(1);
    grid->addLayout(right, 0, 1);

    BitBtn1 = new QPushButton("OK", this);
    BitBtn1->setObjectName("BitBtn1");
    BitBtn1->setDefault(true);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottom->addWidget(BitBtn1);
    grid->addLayout(bottom, 1, 0, 1, 2);
    grid->setColumnStretch(0, 3);
    grid->setColumnStretch(1, 2);

    // f changes only when the dialog is accepted. A font sized in pixels reports a point size of
    // -1, so the old size is kept in that case.
    ChooseFont = [this](TermFont& f) {
        bool ok = false;
        QFont chosen =
            QFontDialog::getFont(&ok, qtFont(f), this, "Font",
                                 QFontDialog::MonospacedFonts | QFontDialog::DontUseNativeDialog);
        if (!ok) return false;
        f.name = chosen.family();
        f.setSize(chosen.pointSize() > 0 ? chosen.pointSize() : f.size());
        f.bold = chosen.bold();
        f.italic = chosen.italic();
        return true;
    };
    // `QColorDialog` returns an invalid colour on cancel, which leaves c unchanged.
    ChooseColor = [this](ColorRef& c) {
        QColor chosen = QColorDialog::getColor(colorFromRef(c), this);
        if (!chosen.isValid()) return false;
        c = refFromColor(chosen);
        return true;
    };

    // The current settings, then the actions.
    showSample();
    // The last table entry matching the current type wins; with no match the first button is
    // checked.
    int term_index = 0;
    for (size_t n = 0; n < std::size(kScreenEmulations); ++n)
        if (kScreenEmulations[n].type == form_.Termemu.emulatorType()) term_index = int(n);
    TermEmButtons->button(term_index)->setChecked(true);
    int key_index = 0;
    for (size_t n = 0; n < std::size(kKeyboardEmulations); ++n)
        if (form_.KeyEmu.EmulatorType() == kKeyboardEmulations[n]) key_index = int(n);
    KeyemButtons->button(key_index)->setChecked(true);
    PExtended->setChecked(form_.KeyEmu.ProcessExtended());
    Pall->setChecked(form_.KeyEmu.ProcessAllKeys());
    Alf->setChecked(form_.AddLineFeed);

    // The filter on `Label2` consumes a release on the text, so that release never reaches
    // `Sample` as a background click.
    Sample->installEventFilter(this);
    Label2->installEventFilter(this);
    // Connecting only after the initial `setChecked` calls keeps them from firing the handlers
    // while the dialog loads.
    connect(TermEmButtons, &QButtonGroup::idClicked, this, &TTermForm::TermEmClick);
    connect(KeyemButtons, &QButtonGroup::idClicked, this, &TTermForm::KeyemClick);
    connect(PExtended, &QCheckBox::toggled, this, &TTermForm::PExtendedClick);
    connect(Pall, &QCheckBox::toggled, this, &TTermForm::PallClick);
    connect(Alf, &QCheckBox::toggled, this, &TTermForm::AlfClick);
    connect(Doorway1, &QCheckBox::toggled, this, &TTermForm::Doorway1Click);
    connect(BitBtn1, &QPushButton::clicked, this, &QDialog::accept);
}

// Reads the font and colour from the terminal widget itself, so the sample matches what the
// terminal really uses after a change.
void TTermForm::showSample() {
    QPalette p = Sample->palette();
    p.setColor(QPalette::Window, colorFromRef(form_.Terminal->Color()));
    Sample->setPalette(p);
    TermFont f = form_.Terminal->Font();
    Label2->setFont(qtFont(f));
    QPalette lp = Label2->palette();
    lp.setColor(QPalette::WindowText, colorFromRef(f.color));
    Label2->setPalette(lp);
}

// Acts on a left-button release only; other events and buttons fall through to the base filter.
bool TTermForm::eventFilter(QObject* watched, QEvent* e) {
    // One click opens the chooser, whatever Label3 says.
    if (e->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
        if (watched == Label2) {
            SampleTextClick();
            return true;
        }
        if (watched == Sample) {
            SampleBackgroundClick();
            return true;
        }
    }
    return QDialog::eventFilter(watched, e);
}

void TTermForm::SampleTextClick() {
    TermFont f = form_.Terminal->Font();
    if (!ChooseFont(f)) return;
    form_.Terminal->setTermFont(f);
    // A new font resets the display to the start size in cells, and the main window is then fitted
    // to the new cell size.
    form_.Terminal->setDisplayRows(kStartDisplayRows);
    form_.Terminal->setDisplayColumns(kStartDisplayColumns);
    form_.SizeToFont();
    // The sample shows what the terminal now uses.
    showSample();
}

void TTermForm::SampleBackgroundClick() {
    ColorRef c = form_.Terminal->Color();
    if (!ChooseColor(c)) return;
    form_.Terminal->setColor(c);
    form_.TerminalComp->ClearWindow();
    showSample();
}

void TTermForm::TermEmClick(int index) {
    // Ids come from the button group, but the range check keeps any other index from reaching the
    // table.
    if (index < 0 || index >= int(std::size(kScreenEmulations))) return;
    form_.Termemu.setEmulatorType(kScreenEmulations[index].type);
    form_.SettingsEmulation = -1;  // the choice is the settings' own from now on
    form_.Terminal->update();
}

void TTermForm::KeyemClick(int index) {
    if (index < 0 || index >= int(std::size(kKeyboardEmulations))) return;
    const char* name = kKeyboardEmulations[index];
    try {
        // The emulator may still be disabled if enabling it failed at start, so it is enabled
        // before the type is set.
        if (!form_.KeyEmu.Enabled()) form_.KeyEmu.SetEnabled(true);
        form_.KeyEmu.SetEmulatorType(name);
    } catch (const std::exception& e) {
        form_.ShowMessage(keyMapErrorText(form_.KeyEmu, name, e));
        // The choice shown stays the table in use.
        for (size_t n = 0; n < std::size(kKeyboardEmulations); ++n)
            if (form_.KeyEmu.EmulatorType() == kKeyboardEmulations[n])
                KeyemButtons->button(int(n))->setChecked(true);
    }
}

void TTermForm::PExtendedClick(bool on) {
    form_.KeyEmu.SetProcessExtended(on);
}

void TTermForm::PallClick(bool on) {
    form_.KeyEmu.SetProcessAllKeys(on);
}

void TTermForm::AlfClick(bool on) {
    form_.AddLineFeed = on;
}

// Clearing both boxes fires their toggled handlers, which turns both options off in the keyboard
// emulator too.
void TTermForm::Doorway1Click(bool) {
    PExtended->setChecked(false);
    Pall->setChecked(false);
}

}  // namespace tvx::app
