/*
 * Provides the modal Qt dialogs for a dial-up phone book kept in a TTvxIniDBase: TPhone lists the
 * entries and sets redial counts, TPhoneNum edits one entry, and TCParams edits its serial
 * settings. All three work on one shared record, state_.PhoneRec. TPhone reads the selected row's
 * record into it, and New or Properties opens TPhoneNum over that same record, which can in turn
 * open TCParams or TProtOptions on it. After TPhoneNum is accepted, TPhone copies the typed fields
 * into the record, writes it to the file and reloads the list. SelectedEntry remembers the chosen
 * name across reloads and windows, and DialRequested, AnswerRequested and PhoneBookCancelled tell
 * the caller how the window closed.
 */
#include "app/phonebook.h"

#include <QButtonGroup>
#include <QEvent>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <exception>

#include "app/termsettings.h"
#include "components/TvDial.h"
#include "engine/port.h"
#include "inidb/inidb.h"

namespace tvx::app {

namespace {

// Column widths in pixels; their sum also sets the list's minimum width in the TPhone constructor.
constexpr int kNameColumnWidth = 155;
constexpr int kPhoneColumnWidth = 155;
constexpr int kLastColumnWidth = 175;
// Slider ranges for redial tries and retry wait; kWaitTicks is both the tick spacing and the page
// step of the wait slider.
constexpr int kMinTries = 1;
constexpr int kMaxTries = 10;
constexpr int kMinWait = 5;
constexpr int kMaxWait = 60;
constexpr int kWaitTicks = 5;

// Rows sort by their caption without regard to case, as the names are keys
// that compare that way.
class PhoneRow : public QTreeWidgetItem {
  public:
    using QTreeWidgetItem::QTreeWidgetItem;
    // Compares the sort column (column 0 when the row is in no tree) without case, and breaks ties
    // by a case-sensitive compare so that no two distinct names sort as equal. For example,
    // "alpha" and "Alpha" tie without case, and "Alpha" then sorts first because 'A' is below 'a'.
    bool operator<(const QTreeWidgetItem& other) const override {
        const int c = treeWidget() ? treeWidget()->sortColumn() : 0;
        const int byCase = text(c).compare(other.text(c), Qt::CaseInsensitive);
        return byCase != 0 ? byCase < 0 : text(c) < other.text(c);
    }
};

// Creates a push button owned by parent whose object name is the given name.
QPushButton* button(QWidget* parent, const char* name, const QString& caption) {
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(name);
    return b;
}

// A track bar with its caption above and the two scale labels below.
QWidget* trackBar(QWidget* parent, QSlider*& slider, const char* name, const QString& caption,
                  int min, int max, int tick) {
    // Hands the new slider back through the reference argument, so the caller's member is set
    // before the box is laid out. The page step equals the tick spacing, so PageUp on the wait
    // slider moves from 5 to 10.
    auto* box = new QWidget(parent);
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(2);
    slider = new QSlider(Qt::Horizontal, box);
    slider->setObjectName(name);
    slider->setRange(min, max);
    slider->setTickInterval(tick);
    slider->setSingleStep(1);
    slider->setPageStep(tick);
    slider->setTickPosition(QSlider::TicksBelow);
    auto* title = new QLabel(caption, box);
    title->setAlignment(Qt::AlignHCenter);
    col->addWidget(title);
    col->addWidget(slider);
    auto* scale = new QHBoxLayout;
    scale->addWidget(new QLabel(QString::number(min), box));
    scale->addStretch(1);
    scale->addWidget(new QLabel(QString::number(max), box));
    col->addLayout(scale);
    return box;
}

// The row's record key: the name's bytes as the file holds them.
constexpr int kKeyRole = Qt::UserRole;

// Returns the bytes that UpdateList stored under kKeyRole, not the row's text, so a lookup uses
// the key exactly as the file has it.
std::string rowKey(const QTreeWidgetItem* row) {
    return row->data(0, kKeyRole).toByteArray().toStdString();
}

// Names compare without regard to case, and a name typed here may already
// be in the file in another encoding (a Windows phone book): it is taken
// when any stored name shows as the same text.
bool nameTaken(TTvxIniDBase& pdb, const QString& name) {
    // An exact key match answers at once; only when that fails is every stored key converted with
    // fileText and compared without case.
    if (pdb.KeyExists(name.toStdString())) return true;
    // An empty file has no index to scan.
    if (pdb.NumRecords() == 0) return false;
    for (const std::string& key : pdb.Index())
        if (fileText(key).compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

// Shown only after refuseFieldText accepted the name and iniIsValidRecordKey refused it.
QString invalidNameMessage(const QString& name) {
    return QString(
               "\"%1\" cannot be an entry name: a name may not be \"Index\" or \"Defaults\", "
               "begin or end with a blank, begin with \"[\" or \";\", or hold \"]\", \"=\" or "
               "control characters.")
        .arg(name);
}

}  // namespace

// Builds the list in this order: telephony line devices (an unnamed one becomes kNoNameDevice),
// then direct ports from kFirstListedPort to kLastListedPort that PortExists reports as present,
// then network names, and last the demo device when DemoHost is set.
QStringList phoneDeviceList(const TLineDeviceLink& line) {
    QStringList out;
    if (line.LineDevices) {
        // A telephony layer that fails leaves the direct ports only.
        try {
            for (const QString& name : line.LineDevices())
                out << (name.isEmpty() ? QString(kNoNameDevice) : name);
        } catch (const std::exception&) {
            // Drops any names already collected from the telephony layer, so a failure partway
            // through leaves none of them in the list.
            out.clear();
        }
    }
    for (int port = kFirstListedPort; port <= kLastListedPort; ++port)
        if (PortExists(port) > 0) out << directDeviceName(port);
    out << networkDeviceNames();
    if (line.DemoHost) out << kDemoDeviceName;
    return out;
}

// ---------------------------------------------------------------- TRadioGroup

TRadioGroup::TRadioGroup(const QString& caption, const QStringList& items, int columns,
                         QWidget* parent)
    : QGroupBox(caption, parent), group_(new QButtonGroup(this)) {
    // Rows are the item count divided by columns, rounded up, so columns must be above zero. With
    // 5 items in 2 columns this gives 3 rows: items 0 to 2 go down column 0 and items 3 and 4 down
    // column 1. Each button's id in the group is its item index.
    auto* grid = new QGridLayout(this);
    const int n = static_cast<int>(items.size());
    const int rows = (n + columns - 1) / columns;
    // Items fill the first column top to bottom, then the next.
    for (int i = 0; i < n; ++i) {
        auto* b = new QRadioButton(items[i], this);
        group_->addButton(b, i);
        grid->addWidget(b, i % rows, i / rows);
    }
}

// Gives -1 when no button is checked.
int TRadioGroup::ItemIndex() const {
    return group_->checkedId();
}

// An index with no button unchecks all of them. An exclusive group will not let its checked button
// be unchecked, so exclusivity is lifted while the buttons are cleared.
void TRadioGroup::SetItemIndex(int i) {
    if (QAbstractButton* b = group_->button(i)) {
        b->setChecked(true);
        return;
    }
    group_->setExclusive(false);
    for (QAbstractButton* b : group_->buttons()) b->setChecked(false);
    group_->setExclusive(true);
}

int TRadioGroup::count() const {
    return static_cast<int>(group_->buttons().size());
}

QAbstractButton* TRadioGroup::button(int i) const {
    return group_->button(i);
}

// ---------------------------------------------------------------- TCParams

TCParams::TCParams(TPhoneRecord& rec, const TWindowHooks& hooks, QWidget* parent)
    : QDialog(parent), rec_(rec), hooks_(hooks.withDefaults()) {
    // The widgets start from rec_, and rec_ is written only by OKBtnClick. Cancel leaves the
    // record untouched.
    setObjectName("CParams");
    setWindowTitle("Comport parameters");
    setModal(true);

    QStringList rates;
    for (int32_t r : kBaudRates) rates << QString::number(r);
    BaudRateGroup = new TRadioGroup("&Baud Rate", rates, 2, this);
    BaudRateGroup->setObjectName("BaudRateGroup");
    ParityGroup = new TRadioGroup("&Parity", {"None", "Odd", "Even", "Mark", "Space"}, 1, this);
    ParityGroup->setObjectName("ParityGroup");
    DataBitsGroup = new TRadioGroup("&Data bits", {"8", "7", "6", "5"}, 1, this);
    DataBitsGroup->setObjectName("DataBitsGroup");
    StopBitsGroup = new TRadioGroup("&Stop Bits", {"1", "2"}, 1, this);
    StopBitsGroup->setObjectName("StopBitsGroup");

    FlowControlGroup = new QGroupBox("&Flow Control", this);
    FlowControlGroup->setObjectName("FlowControlGroup");
    DtrDsrBox = new QCheckBox("DTR/DSR", FlowControlGroup);
    DtrDsrBox->setObjectName("DtrDsrBox");
    RtsCtsBox = new QCheckBox("RTS/CTS", FlowControlGroup);
    RtsCtsBox->setObjectName("RtsCtsBox");
    SWTransBox = new QCheckBox("Software Transmit", FlowControlGroup);
    SWTransBox->setObjectName("SWTransBox");
    SWRecBox = new QCheckBox("Software Recieve", FlowControlGroup);
    SWRecBox->setObjectName("SWRecBox");
    XONChar = new QLineEdit(FlowControlGroup);
    XONChar->setObjectName("XONChar");
    // Each text box is capped at the width of its record field, so a typed value cannot exceed
    // what the field holds.
    XONChar->setMaxLength(TPhoneRecord::maxLength(pfXon));
    XOffChar = new QLineEdit(FlowControlGroup);
    XOffChar->setObjectName("XOffChar");
    XOffChar->setMaxLength(TPhoneRecord::maxLength(pfXoff));
    {
        auto* grid = new QGridLayout(FlowControlGroup);
        grid->addWidget(DtrDsrBox, 0, 0);
        grid->addWidget(RtsCtsBox, 1, 0);
        grid->addWidget(SWTransBox, 0, 1);
        grid->addWidget(SWRecBox, 1, 1);
        auto* chars = new QFormLayout;
        chars->addRow("Xon char:", XONChar);
        chars->addRow("Xoff char:", XOffChar);
        grid->addLayout(chars, 0, 2, 2, 1);
    }

    Init = new QLineEdit(this);
    Init->setObjectName("Init");
    Init->setMaxLength(TPhoneRecord::maxLength(pfInit));

    OKBtn = button(this, "OKBtn", "OK");
    OKBtn->setDefault(true);
    CancelBtn = button(this, "CancelBtn", "Cancel");

    auto* col = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    top->addWidget(BaudRateGroup);
    auto* right = new QVBoxLayout;
    right->addWidget(ParityGroup);
    top->addLayout(right);
    auto* bits = new QVBoxLayout;
    bits->addWidget(DataBitsGroup);
    bits->addWidget(StopBitsGroup);
    top->addLayout(bits);
    col->addLayout(top);
    col->addWidget(FlowControlGroup);
    auto* init = new QFormLayout;
    init->addRow("Modem init string:", Init);
    col->addLayout(init);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(OKBtn);
    buttons->addWidget(CancelBtn);
    col->addLayout(buttons);

    // A stored index that matches no button leaves that group with nothing checked.
    BaudRateGroup->SetItemIndex(rec_.index(pfBaud));
    ParityGroup->SetItemIndex(rec_.index(pfParity));
    DataBitsGroup->SetItemIndex(rec_.index(pfData));
    StopBitsGroup->SetItemIndex(rec_.index(pfStop));
    DtrDsrBox->setChecked(rec_.flag(pfDTRDSR));
    RtsCtsBox->setChecked(rec_.flag(pfRTSCTS));
    SWTransBox->setChecked(rec_.flag(pfSWTrans));
    SWRecBox->setChecked(rec_.flag(pfSWRec));
    XONChar->setText(rec_.get(pfXon));
    XOffChar->setText(rec_.get(pfXoff));
    Init->setText(rec_.get(pfInit));

    connect(OKBtn, &QPushButton::clicked, this, &TCParams::OKBtnClick);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

// Nothing is written to rec_ unless refuseFieldEdits accepts all three texts; when it refuses, the
// dialog stays open with what was typed.
void TCParams::OKBtnClick() {
    const std::initializer_list<TFieldEdit> texts = {
        {XONChar, pfXon, "Xon char"},
        {XOffChar, pfXoff, "Xoff char"},
        {Init, pfInit, "The modem init string"},
    };
    if (refuseFieldEdits(this, hooks_, texts, &rec_)) return;
    rec_.setIndex(pfBaud, BaudRateGroup->ItemIndex());
    rec_.setIndex(pfParity, ParityGroup->ItemIndex());
    rec_.setIndex(pfData, DataBitsGroup->ItemIndex());
    rec_.setIndex(pfStop, StopBitsGroup->ItemIndex());
    rec_.setFlag(pfDTRDSR, DtrDsrBox->isChecked());
    rec_.setFlag(pfRTSCTS, RtsCtsBox->isChecked());
    rec_.setFlag(pfSWTrans, SWTransBox->isChecked());
    rec_.setFlag(pfSWRec, SWRecBox->isChecked());
    // The texts are written last, once every check has passed, from the same list that was
    // checked.
    for (const auto& t : texts) rec_.set(t.field, t.edit->text());
    accept();
}

// ---------------------------------------------------------------- TPhoneNum

TPhoneNum::TPhoneNum(TPhoneBookState& state, const TPhoneBookLinks& links, TPhoneNumMode mode,
                     QWidget* parent)
    : QDialog(parent),
      NewScript(links.NewScript),
      EditScript(links.EditScript),
      state_(state),
      links_(links),
      hooks_(links.Hooks.withDefaults()),
      mode_(mode) {
    // The device choice is written into state_.PhoneRec as soon as it changes, and so are the
    // TCParams and TProtOptions edits. Name, number, script, answer mode and emulation stay in the
    // widgets, and TPhone reads them out after accept.
    setObjectName("PhoneNum");
    setWindowTitle("Phone entry properties");
    setModal(true);
    const TPhoneRecord& rec = state_.PhoneRec;

    Header = new QLabel("Directory entry properties.", this);
    Header->setObjectName("Header");
    NameText = new QLineEdit(this);
    NameText->setObjectName("NameText");
    NameText->setMaxLength(TPhoneRecord::maxLength(pfName));
    PhoneText = new QLineEdit(this);
    PhoneText->setObjectName("PhoneText");
    PhoneText->setMaxLength(TPhoneRecord::maxLength(pfPhone));
    PortComboBox = new QComboBox(this);
    PortComboBox->setObjectName("PortComboBox");
    PortComboBox->setEditable(false);
    PortComboBox->setMinimumContentsLength(24);
    FTrans = button(this, "FTrans", "File Transfer Options");
    BitBtn1 = button(this, "BitBtn1", "Configure");
    StartupScript = new QLineEdit(this);
    StartupScript->setObjectName("StartupScript");
    StartupScript->setMaxLength(TPhoneRecord::maxLength(pfScript));
    BitBtn2 = button(this, "BitBtn2", "Find");
    BitBtn3 = button(this, "BitBtn3", "New");
    BitBtn4 = button(this, "BitBtn4", "Edit");
    AACheck = new QCheckBox("Answer phone instead of dialing", this);
    AACheck->setObjectName("AACheck");
    EmulationBox = new QComboBox(this);
    EmulationBox->setObjectName("EmulationBox");
    // The first choice stands for "use the terminal settings"; each item's data is the emulator
    // type as an int.
    EmulationBox->addItem("Terminal settings", int(tvx::terminal::etNone));
    for (const ScreenEmulationChoice& e : kScreenEmulations)
        EmulationBox->addItem(e.caption, int(e.type));
    // findData gives -1 for an emulation not in the list, and the max turns that into the first
    // item.
    EmulationBox->setCurrentIndex(std::max(0, EmulationBox->findData(int(emulationOf(rec)))));
    OKBtn = button(this, "OKBtn", "OK");
    OKBtn->setDefault(true);
    CancelBtn = button(this, "CancelBtn", "Cancel");

    auto* col = new QVBoxLayout(this);
    col->addWidget(Header);
    auto* form = new QFormLayout;
    form->addRow("Name", NameText);
    form->addRow("Phone Number", PhoneText);
    form->addRow("Modem Device", PortComboBox);
    auto* deviceButtons = new QHBoxLayout;
    deviceButtons->addWidget(BitBtn1);
    deviceButtons->addWidget(FTrans);
    deviceButtons->addStretch(1);
    form->addRow(QString(), deviceButtons);
    form->addRow("Emulation", EmulationBox);
    col->addLayout(form);
    auto* scriptBox = new QGroupBox("Startup Script", this);
    {
        auto* scol = new QVBoxLayout(scriptBox);
        scol->addWidget(StartupScript);
        auto* srow = new QHBoxLayout;
        srow->addStretch(1);
        srow->addWidget(BitBtn2);
        srow->addWidget(BitBtn3);
        srow->addWidget(BitBtn4);
        scol->addLayout(srow);
    }
    col->addWidget(scriptBox);
    col->addWidget(AACheck);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(OKBtn);
    buttons->addWidget(CancelBtn);
    col->addLayout(buttons);
    setMinimumWidth(420);

    // A new entry starts with blank name and number fields; every other field comes from the
    // record TPhone prepared.
    if (mode_ == TPhoneNumMode::Properties) {
        NameText->setText(rec.get(pfName));
        NameText->setReadOnly(true);
        PhoneText->setText(rec.get(pfPhone));
    }
    StartupScript->setText(rec.get(pfScript));
    AACheck->setChecked(rec.flag(pfAA));

    // Runs before the signal connections, so filling and selecting the combo box fires no handler;
    // fillDevices calls PortComboBoxChange itself.
    fillDevices();
    updateScriptButtons();

    connect(PortComboBox, &QComboBox::currentIndexChanged, this, &TPhoneNum::PortComboBoxChange);
    connect(BitBtn1, &QPushButton::clicked, this, &TPhoneNum::BitBtn1Click);
    connect(FTrans, &QPushButton::clicked, this, &TPhoneNum::FTransClick);
    connect(BitBtn2, &QPushButton::clicked, this, &TPhoneNum::BitBtn2Click);
    connect(BitBtn3, &QPushButton::clicked, this, &TPhoneNum::BitBtn3Click);
    connect(BitBtn4, &QPushButton::clicked, this, &TPhoneNum::BitBtn4Click);
    connect(OKBtn, &QPushButton::clicked, this, &TPhoneNum::OKBtnClick);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

tvx::terminal::TEmulatorType TPhoneNum::emulation() const {
    return static_cast<tvx::terminal::TEmulatorType>(EmulationBox->currentData().toInt());
}

void TPhoneNum::updateScriptButtons() {
    BitBtn3->setEnabled(static_cast<bool>(NewScript));
    BitBtn4->setEnabled(static_cast<bool>(EditScript));
}

void TPhoneNum::fillDevices() {
    const QStringList devices = phoneDeviceList(links_.Line);
    PortComboBox->addItems(devices);
    // With nothing to choose from the entry keeps the device it names.
    if (devices.isEmpty()) return;
    // A device the record names but the list lacks is replaced by the first listed one. For
    // example, a record naming a port no longer present ends up on index 0, and that name is
    // stored in pfDevice.
    qsizetype at = devices.indexOf(state_.PhoneRec.get(pfDevice));
    if (at < 0) {
        at = 0;
        state_.PhoneRec.set(pfDevice, devices.front());
    }
    PortComboBox->setCurrentIndex(static_cast<int>(at));
    PortComboBoxChange();
}

void TPhoneNum::PortComboBoxChange() {
    const QString item = PortComboBox->currentText();
    if (item.isEmpty()) return;
    TPhoneRecord& rec = state_.PhoneRec;
    // The checks run in a fixed order: network names, then the demo device, then names holding the
    // direct prefix, and anything else is taken as a telephony line.
    const qsizetype direct = item.indexOf(kDirectDevicePrefix);
    if (networkDeviceNames().contains(item)) {
        // The address goes in the number field; no port, no line device.
        rec.set(pfDevice, item);
        rec.set(pfPort, "0");
        if (links_.Line.SelectedDevice) links_.Line.SelectedDevice->clear();
    } else if (item == kDemoDeviceName) {
        // A direct line of the program's own; its port number is implied.
        rec.set(pfPort, "0");
        if (links_.Line.SelectedDevice) links_.Line.SelectedDevice->clear();
        rec.set(pfDevice, item);
    } else if (direct >= 0) {
        // Port keeps the first digit; the full number stays in Device
        // (portNumberOf reads it from there).
        rec.set(pfPort, item.mid(direct + QString(kDirectDevicePrefix).size(), 1));
        if (links_.Line.SelectedDevice) links_.Line.SelectedDevice->clear();
        rec.set(pfDevice, item);
    } else {
        rec.set(pfDevice, item);
        // SelectedDevice is shared with the line layer; a telephony line is the only choice that
        // leaves it non-empty, and BitBtn1Click reads it.
        if (links_.Line.SelectedDevice) *links_.Line.SelectedDevice = item;
        rec.set(pfPort, "0");
    }
}

// With a telephony line chosen, its own configuration runs through ConfigureLine; with any other
// device, the serial parameters dialog opens on the record instead.
void TPhoneNum::BitBtn1Click() {
    if (links_.Line.SelectedDevice && !links_.Line.SelectedDevice->isEmpty()) {
        const QString before = *links_.Line.SelectedDevice;
        if (links_.Line.ConfigureLine) links_.Line.ConfigureLine(this, before);
        const QString after = *links_.Line.SelectedDevice;
        if (after != before && !after.isEmpty()) {
            // The line was renamed: the entry names it by its new name.
            state_.PhoneRec.set(pfDevice, after);
            // Blocks signals while the list is cleared so clear() does not run PortComboBoxChange;
            // fillDevices then selects the renamed line and calls that handler itself.
            const QSignalBlocker quiet(PortComboBox);
            PortComboBox->clear();
            fillDevices();
        }
        return;
    }
    TCParams params(state_.PhoneRec, hooks_, this);
    hooks_.Exec(params);
}

void TPhoneNum::FTransClick() {
    TProtOptions options(state_.PhoneRec, hooks_, this);
    hooks_.Exec(options);
}

bool TPhoneNum::takeScriptPath(const QString& path) {
    // refuseFieldText returns an empty string when it accepts the path; otherwise its text is
    // shown as the error and the field is left unchanged.
    const QString why = refuseFieldText(pfScript, "The script path", path);
    if (!why.isEmpty()) {
        hooks_.Error(this, why);
        return false;
    }
    StartupScript->setText(path);
    return true;
}

void TPhoneNum::BitBtn2Click() {
    const QString typed = StartupScript->text();
    // Only an existing file is passed as the starting point of the open dialog.
    const QString start = QFileInfo(typed).isFile() ? typed : QString();
    const QString chosen = hooks_.OpenScript(this, start);
    if (!chosen.isEmpty()) takeScriptPath(chosen);
}

void TPhoneNum::BitBtn3Click() {
    if (!NewScript) return;
    const QString saved = NewScript(this);
    if (!saved.isEmpty()) takeScriptPath(saved);
}

void TPhoneNum::BitBtn4Click() {
    if (!EditScript) return;
    const QString path = StartupScript->text();
    if (!QFileInfo(path).isFile()) {
        hooks_.Error(this, kNoScriptError);
        return;
    }
    EditScript(this, path);
}

// Checks run in three steps: the new name's own validity, then the number and script fields, then
// whether the name is in use. An empty name passes every check, and New1Click then adds nothing.
void TPhoneNum::OKBtnClick() {
    const QString name = NameText->text();
    QString why;
    if (mode_ == TPhoneNumMode::NewEntry && !name.isEmpty()) {
        why = refuseFieldText(pfName, "The name", name);
        if (why.isEmpty() && !iniIsValidRecordKey(name.toStdString()))
            why = invalidNameMessage(name);
        if (!why.isEmpty()) {
            hooks_.Error(this, why);
            NameText->setFocus();
            return;
        }
    }
    if (refuseFieldEdits(this, hooks_,
                         {{PhoneText, pfPhone, "The phone number"},
                          {StartupScript, pfScript, "The script path"}},
                         &state_.PhoneRec))
        return;
    // A name in use is said here, while what was typed is still in the
    // window and the name can be changed.
    if (mode_ == TPhoneNumMode::NewEntry && !name.isEmpty() && links_.PDB &&
        nameTaken(*links_.PDB, name)) {
        hooks_.Warning(this, kRecordExistsWarning);
        NameText->setFocus();
        NameText->selectAll();
        return;
    }
    accept();
}

// ---------------------------------------------------------------- TPhone

template <typename Fn>
void TPhone::guarded(Fn&& fn) {
    // A failed phone book operation is reported; the window stays usable.
    try {
        // Any std::exception from fn becomes an error box, and the caller carries on after guarded
        // returns.
        fn();
    } catch (const std::exception& e) {
        hooks_.Error(this, QString::fromStdString(e.what()));
    }
}

// Builds the list and controls, fills the list, clears the request flags and loads the redial
// values. It then selects the remembered entry once every signal is connected.
TPhone::TPhone(TPhoneBookState& state, const TPhoneBookLinks& links, QWidget* parent)
    : QDialog(parent), state_(state), links_(links), hooks_(links.Hooks.withDefaults()) {
    setObjectName("Phone");
    setWindowTitle("Phone entries");
    setModal(true);

    PhoneList = new QTreeWidget(this);
    PhoneList->setObjectName("PhoneList");
    PhoneList->setColumnCount(3);
    PhoneList->setHeaderLabels({"Name", "Phone", "Last Connect"});
    PhoneList->setColumnWidth(0, kNameColumnWidth);
    PhoneList->setColumnWidth(1, kPhoneColumnWidth);
    PhoneList->setColumnWidth(2, kLastColumnWidth);
    PhoneList->setRootIsDecorated(false);
    PhoneList->setItemsExpandable(false);
    PhoneList->setUniformRowHeights(true);
    PhoneList->setSelectionMode(QAbstractItemView::SingleSelection);
    PhoneList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    PhoneList->setSortingEnabled(true);
    // Rows stay sorted by name; the header cannot be clicked, so the user cannot change the sort
    // column.
    PhoneList->sortByColumn(0, Qt::AscendingOrder);
    PhoneList->header()->setSectionsClickable(false);
    PhoneList->header()->setSortIndicatorShown(false);
    // The columns keep their widths; the last does not grow into the rest.
    PhoneList->header()->setStretchLastSection(false);
    PhoneList->setMinimumSize(kNameColumnWidth + kPhoneColumnWidth + kLastColumnWidth + 24, 220);
    PhoneList->setContextMenuPolicy(Qt::CustomContextMenu);

    PhoneMenu = new QMenu(this);
    PhoneMenu->setObjectName("PhoneMenu");
    PopNew = PhoneMenu->addAction("New");
    PopNew->setObjectName("PopNew");
    PopDelete = PhoneMenu->addAction("Delete");
    PopDelete->setObjectName("PopDelete");
    PopProperties = PhoneMenu->addAction("Properties");
    PopProperties->setObjectName("PopProperties");

    New1 = button(this, "New1", "&New");
    Del1 = button(this, "Del1", "&Delete");
    ExplorerButton1 = button(this, "ExplorerButton1", "D&ial");
    ExplorerButton2 = button(this, "ExplorerButton2", "&Properties");
    OK1 = button(this, "OK1", "OK");
    OK1->setDefault(true);
    BitBtn1 = button(this, "BitBtn1", "Cancel");

    auto* col = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    top->addWidget(PhoneList, 1);
    auto* side = new QVBoxLayout;
    side->addWidget(New1);
    side->addWidget(Del1);
    side->addWidget(ExplorerButton1);
    side->addWidget(ExplorerButton2);
    side->addStretch(1);
    top->addLayout(side);
    col->addLayout(top, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(trackBar(this, RTries, "RTries", "Redial Retries", kMinTries, kMaxTries, 1),
                      1);
    bottom->addSpacing(16);
    bottom->addWidget(trackBar(this, RWait, "RWait", "Retry Wait", kMinWait, kMaxWait, kWaitTicks),
                      1);
    bottom->addSpacing(16);
    auto* okCancel = new QVBoxLayout;
    okCancel->addStretch(1);
    okCancel->addWidget(OK1);
    okCancel->addWidget(BitBtn1);
    bottom->addLayout(okCancel);
    col->addLayout(bottom);

    // Opening: the list, the requests cleared, the redial settings shown.
    guarded([this] { UpdateList(); });
    // A request left from an earlier window must not act again.
    state_.DialRequested = false;
    state_.AnswerRequested = false;
    state_.PhoneBookCancelled = false;
    // When the line gives no place to keep a setting, the window's own member holds it;
    // RTriesChange and RWaitChange use the same fallback.
    int* attempts = links_.Line.MaxAttempts ? links_.Line.MaxAttempts : &ownAttempts_;
    int* wait = links_.Line.RetryWait ? links_.Line.RetryWait : &ownWait_;
    // The sliders are set before their valueChanged signals are connected, so a stored value is
    // shown without being written back. A value outside the range is shown clamped.
    RTries->setValue(*attempts);
    RWait->setValue(*wait);

    // Any change of row (mouse or keys) makes it the current record.
    connect(PhoneList, &QTreeWidget::itemSelectionChanged, this, &TPhone::PhoneListClick);
    connect(PhoneList, &QTreeWidget::itemDoubleClicked, this, &TPhone::PhoneListDblClick);
    connect(PhoneList, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PhoneMenu->popup(PhoneList->viewport()->mapToGlobal(at)); });
    connect(PopNew, &QAction::triggered, this, &TPhone::New1Click);
    connect(PopDelete, &QAction::triggered, this, &TPhone::Del1Click);
    connect(PopProperties, &QAction::triggered, this, &TPhone::ExplorerButton2Click);
    connect(New1, &QPushButton::clicked, this, &TPhone::New1Click);
    connect(Del1, &QPushButton::clicked, this, &TPhone::Del1Click);
    connect(ExplorerButton1, &QPushButton::clicked, this, &TPhone::ExplorerButton1Click);
    connect(ExplorerButton2, &QPushButton::clicked, this, &TPhone::ExplorerButton2Click);
    connect(OK1, &QPushButton::clicked, this, &TPhone::OK1Click);
    connect(BitBtn1, &QPushButton::clicked, this, &TPhone::BitBtn1Click);
    connect(RTries, &QSlider::valueChanged, this, &TPhone::RTriesChange);
    connect(RWait, &QSlider::valueChanged, this, &TPhone::RWaitChange);

    // Runs after the connections, so selecting the remembered row also loads its record through
    // PhoneListClick.
    guarded([this] { ShowSelected(); });
}

// The list allows a single selection, so this is the one selected row or null.
QTreeWidgetItem* TPhone::selectedRow() const {
    const QList<QTreeWidgetItem*> rows = PhoneList->selectedItems();
    return rows.isEmpty() ? nullptr : rows.front();
}

// Opens the file if needed and blocks the list's signals so that clearing and refilling it does
// not change the current record through PhoneListClick. Each readable record is read into PhoneRec
// in turn, so afterwards PhoneRec holds the last one read, not the selected one. Only the first
// problem found is reported.
void TPhone::UpdateList() {
    TTvxIniDBase& pdb = *links_.PDB;
    if (!pdb.IsOpen()) pdb.Open();
    const QSignalBlocker quiet(PhoneList);
    PhoneList->clear();
    if (pdb.NumRecords() == 0) return;
    const std::vector<std::string> keys = pdb.Index();
    QString unreadable;
    for (const std::string& key : keys) {
        // A name written by hand that does not fit the Name field would be
        // listed cut, and a cut name finds no record.
        if (key.size() > static_cast<size_t>(TPhoneRecord::maxLength(pfName))) {
            if (unreadable.isEmpty())
                unreadable = QString("the name \"%1\" is longer than %2 characters")
                                 .arg(fileText(key))
                                 .arg(TPhoneRecord::maxLength(pfName));
            continue;
        }
        // One entry the file cannot give back does not hide the others.
        try {
            pdb.GetRecord(key, state_.PhoneRec.bytes());
        } catch (const std::exception& e) {
            if (unreadable.isEmpty()) unreadable = QString::fromStdString(e.what());
            continue;
        }
        // Sorting is on, so each new row takes its place by PhoneRow's order.
        auto* row = new PhoneRow(PhoneList);
        // The text shown may not give the key back (a Windows name), so the
        // row keeps the key's bytes.
        row->setData(0, kKeyRole, QByteArray::fromStdString(key));
        row->setText(0, state_.PhoneRec.get(pfName));
        row->setText(1, state_.PhoneRec.get(pfPhone));
        row->setText(2, state_.PhoneRec.get(pfLast));
    }
    if (!unreadable.isEmpty())
        hooks_.Error(this,
                     QString("Some phone book entries could not be read: %1").arg(unreadable));
}

// Read errors pass up to the caller's guarded. With no selected row, PhoneRec is left as it was.
void TPhone::Finditem() {
    if (QTreeWidgetItem* row = selectedRow())
        links_.PDB->GetRecord(rowKey(row), state_.PhoneRec.bytes());
}

// The name is remembered only after the record has been read; a failed read keeps the previous
// SelectedEntry.
void TPhone::PhoneListClick() {
    QTreeWidgetItem* row = selectedRow();
    if (!row) return;
    guarded([&] {
        Finditem();
        state_.SelectedEntry = row->text(0);
    });
}

// Matches on the shown name in column 0, searching from the last row upward, so the lowest of
// several equal names is chosen. Signals are blocked while selecting, and PhoneListClick is then
// called once directly, which loads the record even when the row was already selected.
void TPhone::ShowSelected() {
    if (state_.SelectedEntry.isEmpty()) return;
    for (int i = PhoneList->topLevelItemCount() - 1; i >= 0; --i) {
        QTreeWidgetItem* row = PhoneList->topLevelItem(i);
        if (row->text(0) != state_.SelectedEntry) continue;
        {
            const QSignalBlocker quiet(PhoneList);
            PhoneList->setCurrentItem(row);
            row->setSelected(true);
        }
        PhoneList->scrollToItem(row);
        PhoneListClick();
        return;
    }
}

// Compares the record's stored name bytes with the row's key bytes.
bool TPhone::holdsRecordOf(const QTreeWidgetItem* row) const {
    // PhoneRec stays as it was when the row's record could not be read.
    return state_.PhoneRec.getStd(pfName) == rowKey(row);
}

// Acts only when the selected row is also the current one and its record is loaded. An entry
// without a device only warns; otherwise the pfAA flag decides between answer and dial before the
// window is accepted.
void TPhone::PhoneListDblClick() {
    QTreeWidgetItem* row = selectedRow();
    if (!row || PhoneList->currentItem() != row || !holdsRecordOf(row)) return;
    if (state_.PhoneRec.getStd(pfDevice).empty()) {
        hooks_.Warning(this, kNoDeviceWarning);
        return;
    }
    if (state_.PhoneRec.flag(pfAA))
        state_.AnswerRequested = true;
    else
        state_.DialRequested = true;
    accept();
}

void TPhone::ExplorerButton1Click() {
    PhoneListDblClick();
}

// setNewEntryDefaults prepares PhoneRec for the entry dialog. A record is added only when the
// dialog is accepted with a name. The closing ShowSelected reads the remembered entry back into
// PhoneRec, which also replaces the prepared record after a cancel.
void TPhone::New1Click() {
    const Busy busy(busy_);
    guarded([this] {
        TPhoneRecord& rec = state_.PhoneRec;
        setNewEntryDefaults(rec);
        TPhoneNum entry(state_, links_, TPhoneNumMode::NewEntry, this);
        if (hooks_.Exec(entry) == QDialog::Accepted && !entry.NameText->text().isEmpty()) {
            const QString name = entry.NameText->text();
            // The window refuses a name in use; one added meanwhile by
            // another hand still is not overwritten.
            if (nameTaken(*links_.PDB, name)) {
                hooks_.Warning(this, kRecordExistsWarning);
            } else {
                // Name and number are what was typed, never bytes kept from
                // the record prepared before.
                rec.set(pfName, std::string_view(name.toStdString()));
                rec.set(pfPhone, std::string_view(entry.PhoneText->text().toStdString()));
                rec.set(pfScript, entry.StartupScript->text());
                rec.setFlag(pfAA, entry.AACheck->isChecked());
                setEmulation(rec, entry.emulation());
                links_.PDB->AddRecord(rec.bytes());
                // The entry just made is the one chosen, so Dial dials it.
                state_.SelectedEntry = name;
                UpdateList();
            }
        }
    });
    guarded([this] { ShowSelected(); });
}

// Works only when the selected row's record is loaded. before holds a copy, so device and serial
// edits that the dialog made directly in PhoneRec also count as changes. The record is written
// under its pfName key.
void TPhone::ExplorerButton2Click() {
    const QTreeWidgetItem* row = selectedRow();
    if (!row || !holdsRecordOf(row)) return;
    const Busy busy(busy_);
    guarded([this] {
        TPhoneRecord& rec = state_.PhoneRec;
        const TPhoneRecord before = rec;
        TPhoneNum entry(state_, links_, TPhoneNumMode::Properties, this);
        if (hooks_.Exec(entry) == QDialog::Accepted) {
            rec.set(pfPhone, entry.PhoneText->text());
            rec.set(pfScript, entry.StartupScript->text());
            rec.setFlag(pfAA, entry.AACheck->isChecked());
            setEmulation(rec, entry.emulation());
            // An entry nobody changed is not written at all: the file keeps
            // it exactly as it was.
            if (rec != before) {
                links_.PDB->UpdRecord(rec.getStd(pfName), rec.bytes());
                UpdateList();
            }
        }
    });
    guarded([this] { ShowSelected(); });
}

// The remembered entry is cleared whichever answer is given, so no row is reselected afterwards.
// Finditem reads the selected row's record again, so the name deleted is that row's; KeyExists
// keeps a name already gone from calling DelRecord.
void TPhone::Del1Click() {
    const bool sure = hooks_.Confirm(this, kDeleteQuestion);
    state_.SelectedEntry.clear();
    // Only the row chosen in the list is deleted: with none, PhoneRec holds
    // whatever record was read last, which the user did not pick.
    if (!sure || !selectedRow()) return;
    guarded([this] {
        Finditem();
        const std::string name = state_.PhoneRec.getStd(pfName);
        if (links_.PDB->KeyExists(name)) links_.PDB->DelRecord(name);
        UpdateList();
    });
}

void TPhone::OK1Click() {
    accept();
}

void TPhone::BitBtn1Click() {
    reject();
}

// Cancel and any other path through QDialog::reject, such as the Escape key, all mark the phone
// book as cancelled.
void TPhone::reject() {
    state_.PhoneBookCancelled = true;
    QDialog::reject();
}

// Stores the value where the constructor read it, and also hands it to the dialer when one is
// linked.
void TPhone::RTriesChange(int position) {
    *(links_.Line.MaxAttempts ? links_.Line.MaxAttempts : &ownAttempts_) = position;
    if (links_.Dialer) links_.Dialer->MaxDialTries = position;
}

void TPhone::RWaitChange(int position) {
    *(links_.Line.RetryWait ? links_.Line.RetryWait : &ownWait_) = position;
    if (links_.Dialer) links_.Dialer->RetrySecs = position;
}

// busy_ is held nonzero only while New or Properties runs.
bool TPhone::event(QEvent* e) {
    // Coming back to the window (after a dialog of its own, or from another
    // program) shows the remembered entry again.
    // Not while New or Properties is open: the record it edits in PhoneRec
    // must not be read over from the file before it is saved.
    if (e->type() == QEvent::WindowActivate && busy_ == 0) guarded([this] { ShowSelected(); });
    return QDialog::event(e);
}

}  // namespace tvx::app
