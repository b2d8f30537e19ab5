/*
 * Maps help context numbers to HTML pages and shows them in a top-level browser window with
 * Contents, Back and Forward buttons. showContext is the way in: it loads the page under
 * kHelpRoot, then shows, raises and activates the window. Back and Forward enable themselves from
 * the browser's history signals.
 */
#include "app/helpwindow.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace tvx::app {

namespace {
constexpr const char* kHelpTitle = "TARVEX 6.0 Help";
struct ContextPage {
    int context;
    const char* page;
};
// Context 1 must stay first, because unknown contexts fall back to kPages[0].
constexpr ContextPage kPages[] = {
    {1, "index.html"},     {2, "connecting.html"}, {3, "terminal.html"},
    {4, "transfers.html"}, {5, "scripts.html"},    {6, "files.html"},
};
}  // namespace

QString helpPageForContext(int context) {
    for (const ContextPage& p : kPages)
        if (p.context == context) return p.page;
    return kPages[0].page;
}

// Qt::Window makes this a separate top-level window even though it has a parent.
THelpWindow::THelpWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("HelpWindow");
    setWindowTitle(kHelpTitle);
    auto* col = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    auto* contents = new QPushButton("Contents", this);
    auto* back = new QPushButton("Back", this);
    auto* forward = new QPushButton("Forward", this);
    row->addWidget(contents);
    row->addWidget(back);
    row->addWidget(forward);
    row->addStretch(1);
    col->addLayout(row);
    browser_ = new QTextBrowser(this);
    browser_->setObjectName("HelpBrowser");
    // The search path lets relative links inside a page resolve against the built-in help
    // resources.
    browser_->setSearchPaths({":/help"});
    // Links are followed inside the browser instead of being handed to the desktop.
    browser_->setOpenExternalLinks(false);
    col->addWidget(browser_);
    connect(contents, &QPushButton::clicked, this, [this] { showContext(1); });
    connect(back, &QPushButton::clicked, browser_, &QTextBrowser::backward);
    connect(forward, &QPushButton::clicked, browser_, &QTextBrowser::forward);
    connect(browser_, &QTextBrowser::backwardAvailable, back, &QPushButton::setEnabled);
    connect(browser_, &QTextBrowser::forwardAvailable, forward, &QPushButton::setEnabled);
    // Both buttons start disabled because the history is empty. The availability signals switch
    // them on once there is somewhere to go.
    back->setEnabled(false);
    forward->setEnabled(false);
    resize(640, 520);
}

void THelpWindow::showContext(int context) {
    browser_->setSource(QUrl(QString(kHelpRoot) + helpPageForContext(context)));
    show();
    raise();
    activateWindow();
}

}  // namespace tvx::app
