/*
 * Builds the protocol choice dialog from a fixed list of ten names, turned into radio buttons in
 * one button group whose ids are the list indices. Because of those ids, ItemIndex reads the
 * choice straight from the group. Next accepts, Cancel rejects and Help emits helpRequested with
 * the transfer-options context. The constructor checks Zmodem, so the dialog opens with a choice
 * made.
 */
#include "app/downform.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace tvx::app {

namespace {
const char* const kProtocolItems[kProtocolChoices] = {
    "Xmodem",   "Xmodem crc", "Xmodem 1K", "Xmodem 1K G", "Ymodem",
    "Ymodem G", "Zmodem",     "Kermit",    "Ascii",       "Compuserve B+"};
// This is the position of "Zmodem" in kProtocolItems and must move with it if the list is
// reordered.
constexpr int kZmodemItem = 6;
// The division rounds up so an odd count puts the extra item in the first column. With ten items
// there are five rows: items 0 to 4 on the left, 5 to 9 on the right.
constexpr int kRowsPerColumn = (kProtocolChoices + 1) / 2;
}  // namespace

TDownForm::TDownForm(QWidget* parent) : QDialog(parent) {
    setObjectName("DownForm");
    setWindowTitle("File Transfer Protocol");
    setModal(true);
    auto* col = new QVBoxLayout(this);
    col->addWidget(new QLabel("Choose the protocol you wish to use.", this));

    Protocol = new QGroupBox("Protocol", this);
    Protocol->setObjectName("Protocol");
    auto* grid = new QGridLayout(Protocol);
    group_ = new QButtonGroup(this);
    for (int i = 0; i < kProtocolChoices; ++i) {
        Items[i] = new QRadioButton(kProtocolItems[i], Protocol);
        Items[i]->setObjectName(QString("Item%1").arg(i));
        // The id equals the item index, which is what checkedId hands back in ItemIndex.
        group_->addButton(Items[i], i);
        // Two columns, filled top to bottom.
        grid->addWidget(Items[i], i % kRowsPerColumn, i / kRowsPerColumn);
    }
    col->addWidget(Protocol);

    NextBtn = new QPushButton("Next   >>", this);
    NextBtn->setObjectName("NextBtn");
    NextBtn->setDefault(true);
    CancelBtn = new QPushButton("Cancel", this);
    CancelBtn->setObjectName("CancelBtn");
    HelpBtn = new QPushButton("&Help", this);
    HelpBtn->setObjectName("HelpBtn");
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(NextBtn);
    row->addWidget(CancelBtn);
    row->addWidget(HelpBtn);
    col->addLayout(row);

    connect(NextBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    connect(HelpBtn, &QPushButton::clicked, this,
            [this] { emit helpRequested(kHelpContextTransferOptions); });
    setItemIndex(kZmodemItem);
}

int TDownForm::ItemIndex() const {
    // checkedId gives -1 only when no button is checked. The constructor checks one, so that
    // happens only if a caller unchecks it.
    return group_->checkedId();
}

void TDownForm::setItemIndex(int item) {
    // An index outside 0 to 9 is ignored and leaves the current choice as it was.
    if (item >= 0 && item < kProtocolChoices) Items[item]->setChecked(true);
}

}  // namespace tvx::app
