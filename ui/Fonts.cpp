#include "Fonts.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QWidget>

namespace kelvra::ui {

namespace {
constexpr const char* kDialogFamily = "MS Sans Serif";
constexpr const char* kLogFamily = "Courier New";
}  // namespace

bool FamilyInstalled(const QString& family) {
    QFont font(family);
    return QFontInfo(font).family().compare(family, Qt::CaseInsensitive) == 0;
}

bool HasFixedWidthGlyphs(const QFont& font) {
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(QLatin1Char('M'));
    if (width <= 0) return false;
    for (QChar c : QStringLiteral("il1.:|W@mw_ 0"))
        if (metrics.horizontalAdvance(c) != width) return false;
    return true;
}

QFont DialogFont() {
    if (!FamilyInstalled(kDialogFamily)) return QApplication::font();
    QFont font(kDialogFamily);
    font.setPointSize(8);
    return font;
}

void UseDialogFont(QWidget* window) {
    if (FamilyInstalled(kDialogFamily)) window->setFont(DialogFont());
}

QFont LogFont() {
    if (FamilyInstalled(kLogFamily)) {
        QFont font(kLogFamily);
        font.setPixelSize(12);
        if (HasFixedWidthGlyphs(font)) return font;
    }
    return QFontDatabase::systemFont(QFontDatabase::FixedFont);
}

}  // namespace kelvra::ui
