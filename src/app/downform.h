// The protocol choice window "File Transfer Protocol": ten protocols in a
// two-column radio group, Zmodem chosen when it opens. Made anew for every
// transfer, so the choice is not remembered.
//
// Threads: main thread only.
#pragma once

#include <QButtonGroup>
#include <QDialog>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>

#include <array>

#include "app/protoptions.h"

namespace tvx::app {

constexpr int kProtocolChoices = 10;

class TDownForm : public QDialog {
    Q_OBJECT
  public:
    explicit TDownForm(QWidget* parent = nullptr);

    // The item chosen, 0 ("Xmodem") to 9 ("Compuserve B+"); the protocol
    // type is the item + 1.
    int ItemIndex() const;
    void setItemIndex(int item);

    QGroupBox* Protocol;
    std::array<QRadioButton*, kProtocolChoices> Items{};
    QPushButton* NextBtn;
    QPushButton* CancelBtn;
    QPushButton* HelpBtn;

  signals:
    void helpRequested(int context);

  private:
    QButtonGroup* group_;
};

}  // namespace tvx::app
