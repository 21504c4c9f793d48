/*
 * Picks the dialog and log fonts and keeps controls large enough for whatever font they end up
 * with. Both font choices first ask whether the named family is really there and otherwise take
 * the desktop's. Sizes follow separately: KeepAtLeast attaches a filter that recomputes a
 * control's minimum on each font or style change.
 */
#include "Fonts.h"

#include <QApplication>
#include <QEvent>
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
    // QFontInfo describes the font that was matched, so a substitute shows up here under its own
    // name.
    return QFontInfo(font).family().compare(family, Qt::CaseInsensitive) == 0;
}

bool HasFixedWidthGlyphs(const QFont& font) {
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(QLatin1Char('M'));
    // Without this, a font that reports no widths would pass, since zero equals zero for each
    // sample below.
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
        // An installed family whose sampled glyphs differ in width falls through to the desktop's
        // fixed font.
        if (HasFixedWidthGlyphs(font)) return font;
    }
    return QFontDatabase::systemFont(QFontDatabase::FixedFont);
}

namespace {

// Follows the control's font and style changes for KeepAtLeast.
class AtLeastFilter : public QObject {
public:
    AtLeastFilter(QWidget* control, QSize designed) : QObject(control), designed_(designed) { Apply(control); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
            Apply(static_cast<QWidget*>(watched));
        return false;
    }

private:
    void Apply(QWidget* control) {
        control->setMinimumSize(0, 0);  // the hint without the old minimum
        control->setMinimumSize(AtLeast(control, designed_));
    }
    QSize designed_;
};

}  // namespace

// Width and height grow separately: designed 75x25 with a hint of 80x22 gives 80x25.
QSize AtLeast(const QWidget* control, QSize designed) { return designed.expandedTo(control->sizeHint()); }

void KeepAtLeast(QWidget* control, QSize designed) {
    // The filter is a child of control and is deleted with it; its constructor already sets the
    // first minimum.
    control->installEventFilter(new AtLeastFilter(control, designed));
}

}  // namespace kelvra::ui
