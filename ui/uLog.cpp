/*
 * Keeps two read-only text edits in step, one for the times and one for the texts, so that a line
 * and its time share a block number. BeginLog empties both, shows the window and arms the closing
 * timer; AddLines appends to both and scrolls to the end; MarkDone recolours the memo alone.
 * TimedText joins the two again by block number, which rests on each text being a single line, and
 * SaveTo writes the result. The timer, Escape and the title bar all end in close(), while
 * "Save..." stops the timer.
 */
#include "uLog.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>

#include "ErrorBox.h"

#include "Fonts.h"
#include "Palette.h"

namespace kelvra::ui {

TfmLog::TfmLog(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("fmLog");
    setWindowTitle("Log Window");
    // 575 x 355 outside, less a classic window frame.
    resize(567, 328);

    meLog = new QPlainTextEdit(this);
    meLog->setObjectName("meLog");
    meLog->setReadOnly(true);
    meLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    meLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    meLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    meLog->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    meLog->setFont(LogFont());
    // Keyboard preview: the window sees every key before the memo does.
    meLog->installEventFilter(this);

    // The times, in a column of their own: the memo keeps the lines' texts.
    meTime = new QPlainTextEdit(this);
    meTime->setObjectName("meTime");
    meTime->setReadOnly(true);
    meTime->setLineWrapMode(QPlainTextEdit::NoWrap);
    meTime->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    meTime->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    meTime->setFocusPolicy(Qt::NoFocus);
    meTime->setFont(LogFont());
    // Wide enough for eight characters of a time, with the document margin and the frame counted
    // on both sides and 2 pixels to spare, because this column has no scroll bar to reach a
    // cut-off digit.
    meTime->setFixedWidth(QFontMetrics(meTime->font()).horizontalAdvance("00:00:00") +
                          2 * static_cast<int>(meTime->document()->documentMargin()) + 2 * meTime->frameWidth() + 2);
    // The two scroll as one.
    connect(meLog->verticalScrollBar(), &QScrollBar::valueChanged, meTime->verticalScrollBar(),
            &QScrollBar::setValue);
    // The two connections don't call each other without end: a scroll bar emits valueChanged only
    // when its value really changes, so the echo stops once both agree.
    connect(meTime->verticalScrollBar(), &QScrollBar::valueChanged, meLog->verticalScrollBar(),
            &QScrollBar::setValue);

    btnSave = new QPushButton("Save...", this);
    btnSave->setObjectName("btnSave");
    btnSave->setAutoDefault(false);
    btnSave->setToolTip("Save the lines with their times to a file");
    connect(btnSave, &QPushButton::clicked, this, &TfmLog::btnSaveClick);

    // The time column ends where the memo's horizontal scroll bar begins,
    // so that both show the same lines.
    auto* times = new QVBoxLayout;
    times->setContentsMargins(0, 0, 0, 0);
    times->setSpacing(0);
    times->addWidget(meTime, 1);
    times->addSpacing(meLog->horizontalScrollBar()->sizeHint().height());
    auto* texts = new QHBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(0);
    texts->addLayout(times);
    texts->addWidget(meLog, 1);
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(4, 4, 4, 4);
    buttons->addStretch(1);
    buttons->addWidget(btnSave);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(texts, 1);
    layout->addLayout(buttons);

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(5000);
    // After it has fired once the timer is inactive, which is what lets the next BeginLog start it
    // again.
    Timer1->setSingleShot(true);
    connect(Timer1, &QTimer::timeout, this, &TfmLog::Timer1Timer);
}

void TfmLog::BeginLog() {
    meLog->clear();
    meTime->clear();
    // MarkDone leaves its text colour and background in the memo's own palette; the application's
    // palette takes both back for the new run.
    meLog->setPalette(QApplication::palette());
    SetBackground(QApplication::palette().color(QPalette::Base));
    // Shown and raised, but the focus stays with the window the user works in.
    setAttribute(Qt::WA_ShowWithoutActivating);
    show();
    raise();
    // An armed timer keeps its running count.
    if (!Timer1->isActive()) Timer1->start();
}

// With no times given, AddLines stamps the line with the current time.
void TfmLog::AddLine(const QString& text) { AddLines({text}, {}); }

// The clock is read once, so the lines without a time of their own share one stamp: with three
// lines and two times, the third gets now.
void TfmLog::AddLines(const QStringList& lines, const std::vector<QTime>& times) {
    // Appending an empty string would still add an empty block, so an empty batch has to stop
    // here.
    if (lines.isEmpty()) return;
    QStringList stamps;
    stamps.reserve(lines.size());
    const QTime now = QTime::currentTime();
    for (qsizetype i = 0; i < lines.size(); ++i)
        stamps << (static_cast<size_t>(i) < times.size() ? times[static_cast<size_t>(i)] : now).toString("HH:mm:ss");
    meLog->appendPlainText(lines.join('\n'));
    meTime->appendPlainText(stamps.join('\n'));
    meLog->moveCursor(QTextCursor::End);
    // The memo doesn't wrap, so leaving the cursor at the end of a long line would scroll the view
    // to the right; going back to the start of the line keeps the beginnings in sight.
    meLog->moveCursor(QTextCursor::StartOfLine);
    meLog->ensureCursorVisible();
    // A value passed on while the time column was still the shorter one is cut to that column's
    // range, so the position is copied again now that both are filled.
    meTime->verticalScrollBar()->setValue(meLog->verticalScrollBar()->value());
}

FinishedColours FinishedColoursFor(const QPalette& palette, bool nothingFailed) {
    const QColor light = nothingFailed ? clMoneyGreen : clAmber;
    // darker(340) divides the brightness by 3.4 and keeps the hue: the green's 220 becomes about
    // 65, the amber's 240 about 71.
    const QColor background = IsDark(palette) ? light.darker(340) : light;
    return {background, Readable(background, palette.color(QPalette::Text))};
}

void TfmLog::MarkDone(bool nothingFailed) {
    // A colour of its own, with a text colour chosen to read on it.
    const FinishedColours colours = FinishedColoursFor(QApplication::palette(), nothingFailed);
    QPalette palette = meLog->palette();
    palette.setColor(QPalette::Text, colours.text);
    meLog->setPalette(palette);
    // SetBackground starts from the memo's current palette, so the text colour set just before
    // survives.
    SetBackground(colours.background);
}

void TfmLog::PlaceBeside(const QWidget* window) {
    if (window == nullptr || !window->isVisible()) return;
    const QScreen* screen = window->screen();
    if (screen == nullptr) return;
    const QRect room = screen->availableGeometry();
    const QRect w = window->frameGeometry();
    const QSize outer = frameGeometry().size();
    // On a screen from 0 to 1919 with a log 575 wide, a window ending at 1200 gives 1200 + 8 + 575
    // = 1783, which fits, and the log goes to 1208. A window from 700 to 1500 leaves no room on
    // the right (2083), so the log goes to 700 - 8 - 575 = 117. Only the width is checked, not the
    // height.
    const int gap = 8;
    if (w.right() + gap + outer.width() <= room.right())
        move(w.right() + gap, w.top());
    else if (w.left() - gap - outer.width() >= room.left())
        move(w.left() - gap - outer.width(), w.top());
}

QString TfmLog::TimedText() const {
    QString text;
    const QTextDocument* lines = meLog->document();
    const QTextDocument* stamps = meTime->document();
    // A cleared document still counts one block, which would otherwise come out as a line of two
    // spaces.
    if (meLog->toPlainText().isEmpty()) return text;
    for (int i = 0; i < lines->blockCount(); ++i) {
        const QTextBlock stamp = stamps->findBlockByNumber(i);
        text += (stamp.isValid() ? stamp.text() : QString()) + "  " + lines->findBlockByNumber(i).text() + '\n';
    }
    return text;
}

QString TfmLog::SaveTo(const QString& path) const {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return "Could not write the log to " + path + ": " + file.errorString() + ". Choose another file.";
    // The result needn't be checked here: QSaveFile remembers a failed write and commit() then
    // returns false. The data goes to a temporary file until the commit, so a failure leaves an
    // existing file at path as it was.
    file.write(TimedText().toUtf8());
    if (!file.commit())
        return "Could not write the log to " + path + ": " + file.errorString() + ". Choose another file.";
    return QString();
}

void TfmLog::btnSaveClick() {
    // This has to come before the file dialog, whose event loop would let the timer close the
    // window meanwhile. A cancelled save leaves the timer stopped too, until the next BeginLog.
    Timer1->stop();  // the user is reading it: it stays
    const QString path = QFileDialog::getSaveFileName(this, "Save the log", "kelvra-log.txt",
                                                      "Text files (*.txt);;All files (*)");
    if (path.isEmpty()) return;
    const QString error = SaveTo(path);
    if (!error.isEmpty()) ShowErrorBox(error, this);
}

void TfmLog::SetBackground(const QColor& colour) {
    QPalette palette = meLog->palette();
    palette.setColor(QPalette::Base, colour);
    meLog->setPalette(palette);
    meLog->update();
}

bool TfmLog::FormKeyDown(int key) {
    if (key != Qt::Key_Escape) return false;
    close();
    return true;
}

void TfmLog::Timer1Timer() {
    Timer1->stop();
    close();
}

// Catches Escape while the memo has the focus; returning true keeps the key from the memo.
// keyPressEvent covers the keys that reach the window itself.
bool TfmLog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == meLog && event->type() == QEvent::KeyPress &&
        FormKeyDown(static_cast<QKeyEvent*>(event)->key()))
        return true;
    return QWidget::eventFilter(watched, event);
}

void TfmLog::keyPressEvent(QKeyEvent* event) {
    if (!FormKeyDown(event->key())) QWidget::keyPressEvent(event);
}

}  // namespace kelvra::ui
