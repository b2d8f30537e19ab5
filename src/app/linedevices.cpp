/*
 * Holds three telephony dialogs. A Call Progress window mirrors a TTvxTapiStatus and cancels the
 * call through the device. A Line dialog edits one LineConfig and refuses OK while
 * lineConfigProblem reports an issue. A Lines dialog edits a copy of all lines, runs the Line
 * dialog for Add and Edit, asks before removing a line the phone book uses, and reports renames.
 * Alongside lines_, origin_ keeps each line's name from when the window opened, so usage checks
 * and renames refer to stored names.
 */
#include "app/linedevices.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QVBoxLayout>

namespace tvx::app {

using tvx::telephony::LineConfig;

// ---- Call Progress ----

TTvxStandardTapiDisplay::TTvxStandardTapiDisplay(tvx::TTvxTapiStatus& status,
                                                 tvx::TTvxCustomTapiDevice& device, QWidget* parent)
    : QDialog(parent), status_(status), device_(device) {
    setObjectName("TapiDisplay");
    setWindowTitle("Call Progress");
    // The window is modeless so the caller keeps running during the call. Whether it is shown is
    // decided by status.Visible in refresh, not by the caller.
    setModal(false);
    auto* grid = new QGridLayout;
    // "Dialing:" shows only until the first refresh, which replaces it with status.Heading.
    dpHeading = new QLabel("Dialing:", this);
    dpDialing = new QLabel(this);
    dpDialing->setObjectName("dpDialing");
    dpUsing = new QLabel(this);
    dpUsing->setObjectName("dpUsing");
    dpAttempt = new QLabel(this);
    dpAttempt->setObjectName("dpAttempt");
    dpTotalAttempts = new QLabel(this);
    dpTotalAttempts->setObjectName("dpTotalAttempts");
    grid->addWidget(dpHeading, 0, 0);
    // The label spans three columns so the number lines up over the "x of y" of the attempt row.
    grid->addWidget(dpDialing, 0, 1, 1, 3);
    grid->addWidget(new QLabel("Using:", this), 1, 0);
    grid->addWidget(dpUsing, 1, 1, 1, 3);
    grid->addWidget(new QLabel("Attempt:", this), 2, 0);
    grid->addWidget(dpAttempt, 2, 1);
    grid->addWidget(new QLabel("of", this), 2, 2);
    grid->addWidget(dpTotalAttempts, 2, 3);
    auto* column = new QVBoxLayout(this);
    column->addLayout(grid);
    auto* lines = new QFrame(this);
    lines->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    auto* linesColumn = new QVBoxLayout(lines);
    for (int i = 0; i < kTapiStatusLines; ++i) {
        dpStat[i] = new QLabel(lines);
        dpStat[i]->setObjectName(QString("dpStat%1").arg(i + 1));
        dpStat[i]->setMinimumWidth(300);
        linesColumn->addWidget(dpStat[i]);
    }
    column->addWidget(lines);
    dpCancel = new QPushButton("Cancel", this);
    dpCancel->setObjectName("dpCancel");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(dpCancel);
    buttons->addStretch(1);
    column->addLayout(buttons);
    // Cancel does not close the window; it only asks the device to cancel. The window hides when
    // the status later turns Visible off.
    connect(dpCancel, &QPushButton::clicked, this, [this] { device_.CancelCall(); });
    // The status calls refresh on each change. The constructor does not refresh, so the labels
    // stay empty until the first change.
    status_.OnChanged = [this] { refresh(); };
}

TTvxStandardTapiDisplay::~TTvxStandardTapiDisplay() {
    // The callback captures this, so it must be cleared before the window goes away.
    status_.OnChanged = nullptr;
}

void TTvxStandardTapiDisplay::refresh() {
    dpHeading->setText(QString::fromStdString(status_.Heading));
    dpDialing->setText(QString::fromStdString(status_.Number));
    dpUsing->setText(QString::fromStdString(status_.Device));
    dpAttempt->setText(QString::number(status_.Attempt));
    dpTotalAttempts->setText(QString::number(status_.TotalAttempts));
    // Status lines beyond kTapiStatusLines are not shown. Labels without a line are cleared, so
    // text from an earlier call does not linger.
    for (int i = 0; i < kTapiStatusLines; ++i)
        dpStat[i]->setText(i < static_cast<int>(status_.Lines.size())
                               ? QString::fromStdString(status_.Lines[static_cast<size_t>(i)])
                               : QString());
    // Show and hide are called only when the visibility actually has to change.
    if (status_.Visible && !isVisible()) show();
    if (!status_.Visible && isVisible()) hide();
}

void TTvxStandardTapiDisplay::reject() {
    // Closing the window is the Cancel button.
    device_.CancelCall();
}

// ---- Line ----

QString lineConfigProblem(const LineConfig& config, const std::vector<LineConfig>& lines,
                          int index) {
    // Checks use the trimmed name, but the duplicate test compares Name exactly as passed.
    // config() already trims, so names from the dialog compare alike.
    const QString name = QString::fromStdString(config.Name).trimmed();
    if (name.isEmpty()) return "A line needs a name.";
    // The phone book tells a direct port from a line by this word.
    if (name.contains("Direct")) return "A line's name may not contain \"Direct\".";
    if (name.contains('\n') || name.contains('\r')) return "A line's name is one line.";
    // This limit counts the bytes of the stored string.
    if (config.Name.size() > 40) return "A line's name has at most 40 characters.";
    // The entry at index is skipped so a line edited in place does not clash with itself. Index
    // -1, a new line, is checked against all lines. The comparison is exact and case-sensitive.
    for (size_t i = 0; i < lines.size(); ++i)
        if (static_cast<int>(i) != index && lines[i].Name == config.Name)
            return QString("There is a line named \"%1\" already.").arg(name);
    // The device must be an absolute path: "/dev/ttyS0" passes, while "ttyS0" or an empty string
    // fails.
    if (config.Device.empty() || config.Device[0] != '/')
        return "Choose the line's serial device (a path under /dev).";
    // An empty string means no problem, which is what accept tests for.
    return QString();
}

TLineConfigDialog::TLineConfigDialog(const LineConfig& config, std::vector<LineConfig> others,
                                     int index, const std::vector<std::string>& devices,
                                     QWidget* parent)
    : QDialog(parent), lines_(std::move(others)), index_(index) {
    setObjectName("LineConfig");
    setWindowTitle("Line");
    auto* form = new QFormLayout;
    NameEdit = new QLineEdit(QString::fromStdString(config.Name), this);
    NameEdit->setObjectName("NameEdit");
    // This matches the 40-character limit in lineConfigProblem.
    NameEdit->setMaxLength(40);
    DeviceCombo = new QComboBox(this);
    DeviceCombo->setObjectName("DeviceCombo");
    // The combo is editable so a device missing from the list can be typed. setEditText shows the
    // current device even if it is not among the items.
    DeviceCombo->setEditable(true);
    for (const std::string& d : devices) DeviceCombo->addItem(QString::fromStdString(d));
    DeviceCombo->setEditText(QString::fromStdString(config.Device));
    InitEdit = new QLineEdit(QString::fromStdString(config.InitCmd), this);
    InitEdit->setObjectName("InitEdit");
    PrefixEdit = new QLineEdit(
        QString::fromStdString(config.DialPrefix.empty() ? "ATDT" : config.DialPrefix), this);
    PrefixEdit->setObjectName("PrefixEdit");
    form->addRow("Name", NameEdit);
    form->addRow("Device", DeviceCombo);
    form->addRow("Initialisation", InitEdit);
    form->addRow("Dial prefix", PrefixEdit);
    ProblemLabel = new QLabel(this);
    ProblemLabel->setObjectName("ProblemLabel");
    ProblemLabel->setWordWrap(true);
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    OkBtn = box->button(QDialogButtonBox::Ok);
    // OK goes through the overridden accept, which validates first, while Cancel closes at once.
    connect(box, &QDialogButtonBox::accepted, this, &TLineConfigDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* column = new QVBoxLayout(this);
    column->addLayout(form);
    column->addWidget(ProblemLabel);
    column->addWidget(box);
}

LineConfig TLineConfigDialog::config() const {
    LineConfig c;
    // Name, device and prefix are trimmed, but the initialisation command is kept exactly as
    // typed.
    c.Name = NameEdit->text().trimmed().toStdString();
    c.Device = DeviceCombo->currentText().trimmed().toStdString();
    c.InitCmd = InitEdit->text().toStdString();
    c.DialPrefix = PrefixEdit->text().trimmed().toStdString();
    return c;
}

void TLineConfigDialog::accept() {
    const QString problem = lineConfigProblem(config(), lines_, index_);
    // On success the label is set to the empty problem text, which clears any earlier message.
    ProblemLabel->setText(problem);
    if (problem.isEmpty()) QDialog::accept();
}

// ---- Lines ----

TLinesDialog::TLinesDialog(std::vector<LineConfig> lines, QWidget* parent)
    : QDialog(parent), lines_(std::move(lines)) {
    // origin_ is index-parallel to lines_. Every insert or erase in lines_ is mirrored in origin_,
    // and edits leave it untouched.
    for (const LineConfig& l : lines_) origin_.push_back(l.Name);
    setObjectName("LinesDialog");
    setWindowTitle("Lines");
    LineList = new QListWidget(this);
    LineList->setObjectName("LineList");
    AddBtn = new QPushButton("Add...", this);
    EditBtn = new QPushButton("Edit...", this);
    RemoveBtn = new QPushButton("Remove", this);
    auto* side = new QVBoxLayout;
    side->addWidget(AddBtn);
    side->addWidget(EditBtn);
    side->addWidget(RemoveBtn);
    side->addStretch(1);
    auto* row = new QHBoxLayout;
    row->addWidget(LineList, 1);
    row->addLayout(side);
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    OkBtn = box->button(QDialogButtonBox::Ok);
    connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* column = new QVBoxLayout(this);
    column->addWidget(new QLabel("Modems that dial and answer as telephony lines:", this));
    column->addLayout(row);
    column->addWidget(box);
    connect(AddBtn, &QPushButton::clicked, this, &TLinesDialog::AddBtnClick);
    connect(EditBtn, &QPushButton::clicked, this, &TLinesDialog::EditBtnClick);
    connect(RemoveBtn, &QPushButton::clicked, this, &TLinesDialog::RemoveBtnClick);
    connect(LineList, &QListWidget::itemDoubleClicked, this, &TLinesDialog::EditBtnClick);
    connect(LineList, &QListWidget::currentRowChanged, this, [this](int row) {
        EditBtn->setEnabled(row >= 0);
        RemoveBtn->setEnabled(row >= 0);
    });
    // These defaults run the Line dialog modally, list the present serial devices, report no
    // phone-book users, and ask yes or no with No as the default. They are public, so they can be
    // replaced before the buttons are used.
    RunLine = [](TLineConfigDialog& d) { return d.exec() == QDialog::Accepted; };
    Devices = [] { return tvx::telephony::presentSerialDevices(); };
    EntriesUsing = [](const std::string&) { return QStringList(); };
    Confirm = [this](const QString& text) {
        return QMessageBox::question(this, "Lines", text, QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No) == QMessageBox::Yes;
    };
    fill();
}

void TLinesDialog::fill() {
    const int row = LineList->currentRow();
    LineList->clear();
    for (const LineConfig& l : lines_)
        LineList->addItem(
            QString("%1  (%2)")
                .arg(QString::fromStdString(l.Name), QString::fromStdString(l.Device)));
    // The old selection is kept but clamped to the last row. Removing row 2 of 3 leaves row 1
    // selected, and an emptied list gives -1, which selects nothing.
    LineList->setCurrentRow(std::min(row, LineList->count() - 1));
    EditBtn->setEnabled(LineList->currentRow() >= 0);
    RemoveBtn->setEnabled(LineList->currentRow() >= 0);
}

void TLinesDialog::AddBtnClick() {
    LineConfig fresh;
    // The default name counts the lines: with two lines it is "Modem 3". If that name is already
    // taken, the Line dialog reports the clash.
    fresh.Name = "Modem " + std::to_string(lines_.size() + 1);
    fresh.DialPrefix = "ATDT";
    TLineConfigDialog d(fresh, lines_, -1, Devices(), this);
    if (!RunLine(d)) return;
    lines_.push_back(d.config());
    // An empty origin marks a line added in this session, which has no stored name to be renamed
    // from.
    origin_.emplace_back();
    fill();
    // fill keeps the old row, so the new last row is selected here.
    LineList->setCurrentRow(static_cast<int>(lines_.size()) - 1);
}

void TLinesDialog::EditBtnClick() {
    const int row = LineList->currentRow();
    if (row < 0 || row >= static_cast<int>(lines_.size())) return;
    TLineConfigDialog d(lines_[static_cast<size_t>(row)], lines_, row, Devices(), this);
    if (!RunLine(d)) return;
    // Only lines_ changes, so renames() can still compare against the name at opening.
    lines_[static_cast<size_t>(row)] = d.config();
    fill();
}

void TLinesDialog::RemoveBtnClick() {
    const int row = LineList->currentRow();
    if (row < 0 || row >= static_cast<int>(lines_.size())) return;
    const size_t at = static_cast<size_t>(row);
    // Entries name the line as it was when the window opened.
    const std::string stored = origin_[at].empty() ? lines_[at].Name : origin_[at];
    const QStringList entries = EntriesUsing(stored);
    if (!entries.isEmpty()) {
        const QString name = QString::fromStdString(lines_[at].Name);
        // At most five entries are named. With eight entries the text lists five, then "and 3
        // more".
        QStringList shown = entries.mid(0, 5);
        if (entries.size() > 5) shown << QString("and %1 more").arg(entries.size() - 5);
        const QString text =
            QString("%1 the device of the phone-book %2 %3.\n\nRemove the line anyway? %4 "
                    "cannot be dialed until %5 another device under Properties.")
                .arg(QString("\"%1\" is").arg(name),
                     entries.size() == 1 ? QString("entry") : QString("entries"),
                     shown.join(", "),
                     entries.size() == 1 ? QString("That entry") : QString("Those entries"),
                     entries.size() == 1 ? QString("it is given") : QString("they are given"));
        // Answering No leaves both lists unchanged.
        if (!Confirm(text)) return;
    }
    // Both vectors are erased at the same row to keep them parallel.
    lines_.erase(lines_.begin() + row);
    origin_.erase(origin_.begin() + row);
    fill();
}

std::map<std::string, std::string> TLinesDialog::renames() const {
    std::map<std::string, std::string> out;
    for (size_t i = 0; i < lines_.size(); ++i)
        if (!origin_[i].empty() && origin_[i] != lines_[i].Name) out[origin_[i]] = lines_[i].Name;
    return out;
}

}  // namespace tvx::app
