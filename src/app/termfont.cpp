#include "app/termfont.h"

#include <QFontDatabase>

namespace tvx::app {

namespace {
// Rounded a * b / c, as the classic MulDiv does.
int mulDiv(int a, int b, int c) {
    long long p = static_cast<long long>(a) * b;
    long long half = c / 2;
    return static_cast<int>(p >= 0 ? (p + half) / c : (p - half) / c);
}
}  // namespace

QColor colorFromRef(ColorRef c) {
    // The high byte marks system colours; only the RGB part is meaningful here.
    return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

ColorRef refFromColor(const QColor& c) {
    return static_cast<ColorRef>(c.red() | (c.green() << 8) | (c.blue() << 16));
}

int TermFont::size() const {
    return -mulDiv(height, 72, kScreenPixelsPerInch);
}

void TermFont::setSize(int points) {
    height = -mulDiv(points, kScreenPixelsPerInch, 72);
}

QString faceForFontName(const QString& name) {
    if (name.compare("Terminal", Qt::CaseInsensitive) == 0 ||
        name.compare("Courier New", Qt::CaseInsensitive) == 0 ||
        name.compare("Courier", Qt::CaseInsensitive) == 0)
        return "DejaVu Sans Mono";
    if (name.compare("MS Sans Serif", Qt::CaseInsensitive) == 0)
        return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    return name;
}

QFont qtFont(const TermFont& f) {
    QFont q(faceForFontName(f.name));
    q.setStyleHint(QFont::Monospace);
    q.setFixedPitch(true);
    // A zero height would make an invisible font; fall back to the default 12.
    int px = f.height < 0 ? -f.height : f.height;
    q.setPixelSize(px > 0 ? px : 12);
    q.setBold(f.bold);
    q.setItalic(f.italic);
    return q;
}

}  // namespace tvx::app
