// The Actions window's geometry: the original places grown to what the font
// needs (LayOut), the smallest size (FitToFont), again on a font or style
// change.
#include "uActions.h"

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "ChangeTable.h"
#include "Fonts.h"
#include "Program.h"

namespace kelvra::ui {

// The original places, with every button as large as the original design made it or as
// its font needs (so that a larger font or another style never cuts a
// text), and the rows as tall as their tallest control: the lists and the
// status lines grow with the window (and give the progress row its height
// while it shows), the buttons below a list keep their distance to the
// bottom edge ("Checkout Checked" to the right edge too), and the buttons
// of the panels keep theirs to the right edge. At the original font these
// are the original places.
void TfmActions::LayOut() {
    const int bh = ButtonHeight();
    for (Tab* tab : {&checkout_, &checkin_}) {
        // The list, its status line and the apply button reach the page's
        // right edge: the path column takes the width there is.
        QWidget* page = tab == &checkout_ ? tsCheckout : tsCheckin;
        const int pw = page->width() > 100 ? page->width() : 431 + width() - kInitialSize.width();
        const int ph = page->height() > 100 ? page->height() : 350 + height() - kInitialSize.height();
        const int sh = std::max(17, tab->status->sizeHint().height());
        const int statusTop = ph - 13 - sh;
        const int rowTop = statusTop - 5 - bh;
        const QSize prepare = AtLeast(tab->prepare, {75, bh});
        tab->prepare->setGeometry(QRect({5, 5}, prepare));
        tab->problems->setGeometry(5 + prepare.width() + 10, 5, std::max(tab->problems->sizeHint().width(), 100), bh);
        tab->list->setGeometry(5, 5 + bh + 5, pw - 10, std::max(0, rowTop - 4 - (5 + bh + 5)));
        int x = 5;
        for (auto [button, designed] : {std::pair{tab->selectAll, 75}, {tab->selectNone, 75}, {tab->resolve, 65}}) {
            const QSize size = AtLeast(button, {designed, bh});
            button->setGeometry(QRect({x, rowTop}, size));
            x += size.width() + 5;
        }
        const QSize apply = AtLeast(tab->apply, {110, bh});
        tab->apply->setGeometry(QRect({pw - 6 - apply.width(), rowTop}, apply));
        tab->status->setGeometry(5, statusTop, pw - 10, sh);
    }
    const int w = width();
    const int panel = std::max(41, bh + 16);
    if (Panel1->height() != panel) Panel1->setFixedHeight(panel);
    int right = w - 6;
    for (QPushButton* b : {btnClose, btnOpenLocal, btnShowLog}) {
        const QSize size = AtLeast(b, {75, bh});
        b->setGeometry(QRect({right - size.width(), panel - 6 - bh}, size));
        right -= size.width() + 10;
    }
    const int lh = std::max(16, lblProgress->sizeHint().height());
    const int barH = std::max(16, pbProgress->fontMetrics().height() + 2);
    const int progress = std::max({41, 3 + lh + 1 + barH + 5, bh + 16});
    if (pnlProgress->height() != progress) pnlProgress->setFixedHeight(progress);
    const QSize stop = AtLeast(btnStop, {75, bh});
    btnStop->setGeometry(QRect({w - 6 - stop.width(), (progress - bh) / 2}, stop));
    lblProgress->setGeometry(5, 3, w - 20 - stop.width(), lh);
    pbProgress->setGeometry(5, 3 + lh + 1, w - 20 - stop.width(), barH);
}

int TfmActions::ButtonHeight() const {
    int bh = 25;
    for (const QWidget* b : findChildren<QPushButton*>()) bh = std::max(bh, b->sizeHint().height());
    return bh;
}

// The smallest size at which no control covers another and no text is cut:
// the original one, or what the font needs when that is more (the rows of
// buttons side by side, a list of a few lines, and the progress row).
void TfmActions::FitToFont() {
    const int bh = ButtonHeight();
    int wide = 0;
    for (const Tab* tab : {&checkout_, &checkin_}) {
        const int top = 5 + AtLeast(tab->prepare, {75, bh}).width() + 10 + tab->problems->sizeHint().width() + 5;
        const int bottom = 5 + AtLeast(tab->selectAll, {75, bh}).width() + 5 + AtLeast(tab->selectNone, {75, bh}).width() +
                           5 + AtLeast(tab->resolve, {65, bh}).width() + 10 + AtLeast(tab->apply, {110, bh}).width() + 6;
        wide = std::max({wide, top, bottom});
    }
    int panel = 6;
    for (QPushButton* b : {btnClose, btnOpenLocal, btnShowLog}) panel += AtLeast(b, {75, bh}).width() + 10;
    // The tab frame around a page, and the tab bar above it.
    const int frame = 8;
    const int tabs = PageControl1->tabBar()->sizeHint().height() + frame;
    const int sh = std::max(17, lblCheckinStatus->sizeHint().height());
    const int page = 5 + bh + 5 + 4 * fontMetrics().height() + 4 + bh + 5 + sh + 13;
    const int progress = std::max({41, 3 + std::max(16, lblProgress->sizeHint().height()) + 1 +
                                           std::max(16, pbProgress->fontMetrics().height() + 2) + 5, bh + 16});
    const QSize needed(std::max(wide + frame, panel + 5), tabs + page + progress + std::max(41, bh + 16));
    setMinimumSize(kMinimumSize.expandedTo(needed));
}

void TfmActions::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        FitToFont();
        LayOut();
    }
}

void TfmActions::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    LayOut();
}

bool TfmActions::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == pnlProgress && (event->type() == QEvent::ShowToParent ||
                                    event->type() == QEvent::HideToParent)) ||
        ((watched == tsCheckout || watched == tsCheckin) && event->type() == QEvent::Resize))
        LayOut();
    return QWidget::eventFilter(watched, event);
}

}  // namespace kelvra::ui
