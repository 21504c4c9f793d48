// The fonts of the windows and the sizes that follow from them: the family a
// window was designed with when the desktop has it, the desktop's own font
// otherwise, so that a missing family never leaves a window in whatever
// fontconfig substitutes for it; a control's designed size grown to what its
// font needs. UI thread only (QApplication must exist). Nothing here fails:
// every function falls back to the desktop's font.
#pragma once

#include <QFont>
#include <QSize>
#include <QString>

class QWidget;

namespace kelvra::ui {

// True when fontconfig gives family itself for it, not a substitute
// (fontconfig maps "Courier New" to Nimbus Mono PS, for instance).
bool FamilyInstalled(const QString& family);

// True when the font's glyphs all have one width. Qt's own fixedPitch() is
// not asked: it says false for metric-compatible monospace faces such as
// Nimbus Mono PS and Noto Sans Mono.
bool HasFixedWidthGlyphs(const QFont& font);

// "MS Sans Serif" at 8 points when installed, otherwise the desktop's font
// at the desktop's size.
QFont DialogFont();
// Gives window DialogFont() when the named family is installed; otherwise
// leaves it with the font it inherits from the desktop.
void UseDialogFont(QWidget* window);

// "Courier New" at 12 pixels when installed with fixed-width glyphs,
// otherwise the desktop's fixed font at the desktop's size.
QFont LogFont();

// Gives control the smallest size designed, grown to its size hint
// wherever its font (or style) needs more, and keeps it so when its font or
// style changes; a layout then never gives it less.
void KeepAtLeast(QWidget* control, QSize designed);
// designed, grown to control's size hint: the size to place it at by hand.
QSize AtLeast(const QWidget* control, QSize designed);

}  // namespace kelvra::ui
