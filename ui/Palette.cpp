/*
 * Measures contrast between colours and uses it to choose readable ones and to outline check boxes
 * on dark palettes. The luminance of two colours gives their ratio, on which Readable and
 * CheckBoxEdge base their choice. ContrastStyle draws that edge over the base style's own check
 * box, and UseContrastStyle shares one such style among the windows.
 */
#include "Palette.h"

#include <QApplication>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>

#include <cmath>

namespace kelvra::ui {

namespace {

double Luminance(const QColor& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

QColor Mix(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * t),
                            static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * t),
                            static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * t));
}

}  // namespace

double ContrastRatio(const QColor& a, const QColor& b) {
    const double la = Luminance(a), lb = Luminance(b);
    // The larger value goes on top, so argument order does not matter; 0.05 keeps the divisor
    // above zero. White on black gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

bool IsDark(const QPalette& palette) {
    return Luminance(palette.color(QPalette::Base)) < Luminance(palette.color(QPalette::Text));
}

QColor Readable(const QColor& background, const QColor& preferred, double minimum) {
    if (ContrastRatio(background, preferred) >= minimum) return preferred;
    const QColor black(Qt::black), white(Qt::white);
    // The better of the two reaches at least about 4.58 on any opaque background, so the default
    // minimum is met; a higher one may not be.
    return ContrastRatio(background, black) >= ContrastRatio(background, white) ? black : white;
}

QColor CheckBoxEdge(const QPalette& palette) {
    const QColor base = palette.color(QPalette::Base), text = palette.color(QPalette::Text);
    // From the text colour toward the field's, as far as the edge still
    // shows.
    QColor edge = text;
    // White text on a black base: t = 0.6 leaves a 40% grey at about 3.7, t = 0.7 gives about 2.5
    // and stops the loop, so the 40% grey is kept.
    for (double t = 0.1; t < 0.95; t += 0.1) {
        const QColor next = Mix(text, base, t);
        if (ContrastRatio(next, base) < 3.0) break;
        edge = next;
    }
    // Matters when the text colour itself stays below 3 against base: edge is then still that
    // colour, and black or white replaces it.
    return Readable(base, edge, 3.0);
}

void ContrastStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                  const QWidget* widget) const {
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    if ((element != PE_IndicatorCheckBox && element != PE_IndicatorItemViewItemCheck) ||
        !IsDark(option->palette))
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(CheckBoxEdge(option->palette), 1));
    // A one-pixel pen draws one pixel beyond the rectangle's width and height, so both shrink by
    // one to stay inside the box.
    painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
    painter->restore();
}

void UseContrastStyle(QWidget* window) {
    // One style for all windows, over the one the application runs with.
    static ContrastStyle* style = [] {
        // QProxyStyle takes ownership of its base, so it gets a fresh instance by name, not the
        // application's own style object.
        auto* s = new ContrastStyle(QStyleFactory::create(QApplication::style()->name()));
        // setStyle leaves ownership with the caller; the application as parent deletes the style.
        s->setParent(qApp);
        return s;
    }();
    window->setStyle(style);
}

}  // namespace kelvra::ui
