// The status bar (Statusbar1): four panels, 110, 100 and 250 pixels wide and
// the last taking the rest, 27 pixels high.
//   1: the eight status lights, covered by HidePanel while it is visible;
//   2: the port ("Com" + number, or "Offline");
//   3: the connection or activity state, with the transfer rate BPS at its
//      right end;
//   4: the transfer gauge Gauge1, 15 pixels narrower than the panel.
#pragma once

#include <QFrame>
#include <QLabel>

#include <array>

#include "app/gauge.h"
#include "app/statuslight.h"

namespace tvx::app {

class TStatusBar : public QWidget {
    Q_OBJECT
  public:
    explicit TStatusBar(QWidget* parent = nullptr);

    static constexpr int kHeight = 27;
    static constexpr int kPanelCount = 4;
    static constexpr std::array<int, kPanelCount> kPanelWidths = {110, 100, 250, 100};
    static constexpr int kLightCount = 8;
    static constexpr int kLightSize = 10;
    static constexpr int kGaugeMargin = 15;

    enum Panel { kLightsPanel = 0, kPortPanel = 1, kStatePanel = 2, kGaugePanel = 3 };

    void setPanelText(int panel, const QString& text);
    QString panelText(int panel) const;
    QFrame* panel(int i) const { return panels_[i]; }

    // The lights, left to right.
    TStatusLightWidget* DCDL;
    TStatusLightWidget* CTSL;
    TStatusLightWidget* DSRL;
    TStatusLightWidget* TXDL;
    TStatusLightWidget* RXDL;
    TStatusLightWidget* RingL;
    TStatusLightWidget* Clight;
    TStatusLightWidget* ELight;
    std::array<TStatusLightWidget*, kLightCount> lights() const {
        return {DCDL, CTSL, DSRL, TXDL, RXDL, RingL, Clight, ELight};
    }
    void setLightHints(bool on);

    QFrame* HidePanel;
    TGauge* Gauge1;
    QLabel* BPS;

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    std::array<QFrame*, kPanelCount> panels_{};
    std::array<QLabel*, kPanelCount> texts_{};
};

}  // namespace tvx::app
