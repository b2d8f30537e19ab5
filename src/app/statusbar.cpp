/*
 * Builds the status bar as a row of four sunken frames, the last one stretching. The eight lights
 * are placed by absolute geometry inside the first frame, with HidePanel raised over them. Labels
 * go into the port and state panels, and BPS is added after the state label. The gauge is sized
 * from resize events of its panel. The text setter and getter ignore out-of-range indices and
 * panels that have no label, which are the lights and the gauge panels.
 */
#include "app/statusbar.h"

#include <QEvent>
#include <QHBoxLayout>

namespace tvx::app {

namespace {
// Both tables follow the order of lights(), so index i names and hints the same light.
constexpr const char* kLightHints[TStatusBar::kLightCount] = {
    "Carrier", "Clear to Send", "Data set ready", "Transmit",
    "Receive", "Ring",          "Compression",    "Error Correction"};
constexpr const char* kLightNames[TStatusBar::kLightCount] = {"DCDL", "CTSL",  "DSRL",   "TXDL",
                                                              "RXDL", "RingL", "Clight", "ELight"};
constexpr int kLightLeft = 4;
constexpr int kLightGap = 3;
constexpr int kGaugeLeft = 4;
constexpr int kGaugeTopBottom = 4;
}  // namespace

TStatusBar::TStatusBar(QWidget* parent) : QWidget(parent) {
    setObjectName("Statusbar1");
    setFixedHeight(kHeight);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 0);
    row->setSpacing(2);
    for (int i = 0; i < kPanelCount; ++i) {
        auto* f = new QFrame(this);
        f->setObjectName(QString("Panel%1").arg(i + 1));
        f->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        f->setLineWidth(1);
        // The fixed widths hold the first three panels; the last gets its width as a minimum and a
        // stretch of 1, so it takes whatever width is left.
        if (i < kPanelCount - 1)
            f->setFixedWidth(kPanelWidths[i]);
        else
            f->setMinimumWidth(kPanelWidths[i]);
        row->addWidget(f, i == kPanelCount - 1 ? 1 : 0);
        panels_[i] = f;
        // Only these two panels get a label; texts_ stays null for the others, which setPanelText
        // and panelText check.
        if (i == kPortPanel || i == kStatePanel) {
            auto* inner = new QHBoxLayout(f);
            inner->setContentsMargins(4, 0, 4, 0);
            texts_[i] = new QLabel(f);
            inner->addWidget(texts_[i], 1);
        }
    }

    // Panel 1: the lights, with HidePanel over them.
    QFrame* lp = panels_[kLightsPanel];
    // (27 - 2 - 10) / 2 = 7, which centres the lights below the row's 2-pixel top margin.
    const int top = (kHeight - 2 - kLightSize) / 2;
    std::array<TStatusLightWidget*, kLightCount> made{};
    for (int i = 0; i < kLightCount; ++i) {
        auto* l = new TStatusLightWidget(lp);
        l->setObjectName(kLightNames[i]);
        l->light()->Name = kLightNames[i];
        // x = 4 + i * 13, so the first light starts at 4 and the eighth spans 95 to 105, inside
        // the 110-pixel panel.
        l->setGeometry(kLightLeft + i * (kLightSize + kLightGap), top, kLightSize, kLightSize);
        made[i] = l;
    }
    DCDL = made[0];
    CTSL = made[1];
    DSRL = made[2];
    TXDL = made[3];
    RXDL = made[4];
    RingL = made[5];
    Clight = made[6];
    ELight = made[7];
    HidePanel = new QFrame(lp);
    HidePanel->setObjectName("HidePanel");
    HidePanel->setFrameStyle(QFrame::NoFrame);
    HidePanel->setAutoFillBackground(true);
    // The cover is 108 by 23 pixels, one pixel inside the frame line; raise keeps it above all
    // eight lights.
    HidePanel->setGeometry(1, 1, kPanelWidths[kLightsPanel] - 2, kHeight - 4);
    HidePanel->raise();

    // Panel 3 carries the rate at its right end.
    BPS = new QLabel("          ", panels_[kStatePanel]);
    BPS->setObjectName("BPS");
    BPS->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The cast relies on the inner QHBoxLayout made for the state panel in the loop above.
    static_cast<QHBoxLayout*>(panels_[kStatePanel]->layout())->addWidget(BPS);

    // Panel 4: the gauge, blue on button face, no border.
    Gauge1 = new TGauge(panels_[kGaugePanel]);
    Gauge1->setObjectName("Gauge1");
    // Without this filter the gauge would never get a size, because the panel has no layout.
    panels_[kGaugePanel]->installEventFilter(this);
}

void TStatusBar::setPanelText(int panel, const QString& text) {
    if (panel >= 0 && panel < kPanelCount && texts_[panel]) texts_[panel]->setText(text);
}

QString TStatusBar::panelText(int panel) const {
    if (panel >= 0 && panel < kPanelCount && texts_[panel]) return texts_[panel]->text();
    return {};
}

void TStatusBar::setLightHints(bool on) {
    auto all = lights();
    for (int i = 0; i < kLightCount; ++i) {
        // The hint is always stored on the light; only the tooltip depends on on.
        all[i]->light()->Hint = kLightHints[i];
        all[i]->setToolTip(on ? kLightHints[i] : QString());
    }
}

bool TStatusBar::eventFilter(QObject* watched, QEvent* e) {
    // The gauge follows the width of its panel, keeping a margin at the right.
    if (watched == panels_[kGaugePanel] && e->type() == QEvent::Resize) {
        QFrame* p = panels_[kGaugePanel];
        int w = p->width() - kGaugeMargin;
        // For example, a 100-pixel panel gives an 85-pixel gauge at x 4, 4 pixels short of the top
        // and bottom; a panel narrower than 15 gives width 0.
        Gauge1->setGeometry(kGaugeLeft, kGaugeTopBottom, w > 0 ? w : 0,
                            p->height() - 2 * kGaugeTopBottom);
    }
    return QWidget::eventFilter(watched, e);
}

}  // namespace tvx::app
