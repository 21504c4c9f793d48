#include "uLog.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "Fonts.h"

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

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(meLog);

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(5000);
    Timer1->setSingleShot(true);
    connect(Timer1, &QTimer::timeout, this, &TfmLog::Timer1Timer);
}

void TfmLog::BeginLog() {
    meLog->clear();
    SetBackground(QApplication::palette().color(QPalette::Base));
    show();
    raise();
    activateWindow();
    // An armed timer keeps its running count.
    if (!Timer1->isActive()) Timer1->start();
}

void TfmLog::AddLine(const QString& text) {
    meLog->appendPlainText(text);
    meLog->moveCursor(QTextCursor::End);
    meLog->moveCursor(QTextCursor::StartOfLine);
    meLog->ensureCursorVisible();
}

void TfmLog::MarkDone() { SetBackground(clMoneyGreen); }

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
