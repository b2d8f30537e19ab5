// The help window: the help pages (HTML, built into the program) in a
// browser with Contents, Back and Forward. Help context numbers map to pages;
// context 1 is the contents and index.
#pragma once

#include <QTextBrowser>
#include <QWidget>

namespace tvx::app {

constexpr const char* kHelpRoot = "qrc:/help/";

// The page of a help context; the contents for an unknown one.
QString helpPageForContext(int context);

class THelpWindow : public QWidget {
    Q_OBJECT
  public:
    explicit THelpWindow(QWidget* parent = nullptr);
    void showContext(int context);
    QTextBrowser* browser() const { return browser_; }

  private:
    QTextBrowser* browser_;
};

}  // namespace tvx::app
