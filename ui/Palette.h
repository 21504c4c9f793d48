// The colours the windows choose themselves, taken from the palette or
// picked for contrast against it, so that a dark desktop theme neither hides
// a text nor a check box: contrast ratios, readable text colours, and a
// style that outlines check boxes that the base style would draw without
// contrast. UI thread only (QApplication must exist); nothing here fails.
#pragma once

#include <QColor>
#include <QPalette>
#include <QProxyStyle>

class QWidget;

namespace kelvra::ui {

// The contrast ratio of two colours by their relative luminance, from 1
// (the same) to 21 (black on white). Text reads well from 4.5, a line or
// a box's edge shows from 3.
double ContrastRatio(const QColor& a, const QColor& b);
// Whether the palette's fields are darker than their text.
bool IsDark(const QPalette& palette);
// preferred when it stands out from background by at least minimum, else
// black or white, whichever stands out more.
QColor Readable(const QColor& background, const QColor& preferred, double minimum = 4.5);

// The edge of a check box drawn on base: the palette's text colour mixed
// toward base as far as a contrast of 3 allows.
QColor CheckBoxEdge(const QPalette& palette);

// The window's style with check boxes (in lists too) outlined in
// CheckBoxEdge under a dark palette, where the base style may draw their
// edge in nearly the field's colour. UseContrastStyle gives it to a window
// and its controls.
class ContrastStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
};
void UseContrastStyle(QWidget* window);

}  // namespace kelvra::ui
