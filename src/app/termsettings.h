// TTermForm, "Terminal Settings": the terminal's font and background colour,
// the screen and keyboard emulations, the two key options and "Add LF to CR".
// Every choice acts on the main window's terminal, emulator and keyboard
// emulator at once; there is no cancel. The main window persists them.
//
// Also here: the shipped key map and what the main window does with the
// keyboard emulator at start.
//
// Threads: main thread only (a dialog).
#pragma once

#include <QDialog>

#include <exception>
#include <functional>

#include "app/termfont.h"
#include "terminal/emucommand.h"

class QButtonGroup;
class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;

namespace tvx::terminal {
class TTvxCustomKeyboardEmulator;
}

namespace tvx::app {

class TMainform;

// The screen emulations the window offers, in the order it lists them.
struct ScreenEmulationChoice {
    const char* caption;
    tvx::terminal::TEmulatorType type;
};
inline constexpr ScreenEmulationChoice kScreenEmulations[] = {
    {"ANSI", tvx::terminal::etANSI},   {"VT52", tvx::terminal::etVT52},
    {"VT100", tvx::terminal::etVT100}, {"ANSI BBS", tvx::terminal::etANSIBBS},
    {"xterm", tvx::terminal::etXterm},
};
// The keyboard emulations: records of the key map.
inline constexpr const char* kKeyboardEmulations[] = {"ANSI", "VT52", "VT100"};

// Where the shipped key map sits among the installed defaults.
constexpr const char* kShippedKeyMap = ":/defaults/TVKEYBRD.INI";

// Copies the shipped key map into the program folder as fileName when no
// file of that name is there; a user's map is never replaced. False (with
// the reason in error) when it cannot be written.
bool installKeyMap(const QString& fileName, QString* error = nullptr);

// What the user reads when the key map fails: the file, the emulation and
// the cause, and that keys go out as typed meanwhile.
QString keyMapErrorText(const tvx::terminal::TTvxCustomKeyboardEmulator& k,
                        const QString& emulation, const std::exception& e);

class TTermForm : public QDialog {
    Q_OBJECT
  public:
    explicit TTermForm(TMainform& form, QWidget* parent = nullptr);

    QLabel* Label3;
    QFrame* Sample;
    QLabel* Label2;
    QGroupBox* TermEm;
    QButtonGroup* TermEmButtons;
    QGroupBox* Keyem;
    QButtonGroup* KeyemButtons;
    QCheckBox* PExtended;
    QCheckBox* Pall;
    QCheckBox* Alf;
    QCheckBox* Doorway1;
    QLabel* Label1;
    QPushButton* BitBtn1;

    // The font and colour choosers (a fixed-pitch font dialog and a colour
    // dialog; tests replace them). False is a cancel.
    std::function<bool(TermFont& font)> ChooseFont;
    std::function<bool(ColorRef& color)> ChooseColor;

    // The actions, as the controls run them.
    void SampleTextClick();
    void SampleBackgroundClick();
    void TermEmClick(int index);
    void KeyemClick(int index);
    void PExtendedClick(bool on);
    void PallClick(bool on);
    void AlfClick(bool on);
    void Doorway1Click(bool on);

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    void showSample();

    TMainform& form_;
};

}  // namespace tvx::app
