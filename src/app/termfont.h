// The terminal's font as the window keeps and persists it.
//
// The name is the logical one ("Terminal", "Courier New", or a face picked in
// the font chooser); the terminal maps it to an installed face when it draws,
// and "Terminal" also selects the PC character set there. Size and height
// follow the classic font rules: the height is in pixels, negative for the
// character height without leading, and the size in points is derived from it
// at 96 pixels to the inch, so setting one changes the other.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <cstdint>

namespace tvx::app {

// Colours are persisted as 0x00BBGGRR numbers.
using ColorRef = int32_t;
constexpr ColorRef kClBlack = 0x000000;
constexpr ColorRef kClSilver = 0xC0C0C0;

QColor colorFromRef(ColorRef c);
ColorRef refFromColor(const QColor& c);

constexpr int kScreenPixelsPerInch = 96;

struct TermFont {
    QString name = "Terminal";
    int height = -12;  // pixels; negative: character height
    ColorRef color = kClSilver;
    bool bold = false;
    bool italic = false;

    int size() const;  // points
    void setSize(int points);
};

// The installed face that stands in for a logical font name.
QString faceForFontName(const QString& name);
// The Qt font that draws a TermFont (fixed pitch for the terminal).
QFont qtFont(const TermFont& f);

}  // namespace tvx::app
