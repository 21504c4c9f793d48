// TfmLog, the "Log Window": shows the lines of one apply, turns green when
// the apply has finished and hides itself five seconds after it was opened.
// UI thread only; lines from the session worker arrive through queued calls.
// Nothing here fails.
#pragma once

#include <QColor>
#include <QWidget>

class QPlainTextEdit;
class QTimer;

namespace kelvra::ui {

// The finished colour: red 192, green 220, blue 192.
inline const QColor clMoneyGreen{192, 220, 192};

class TfmLog : public QWidget {
    Q_OBJECT
public:
    explicit TfmLog(QWidget* parent = nullptr);

    // Clears the memo, gives it the window background colour, shows and
    // raises the window, and arms the 5000 ms timer unless it already runs.
    void BeginLog();
    // Appends one line; the view follows the newest line.
    void AddLine(const QString& text);
    // Gives the memo the finished colour.
    void MarkDone();
    void SetBackground(const QColor& colour);
    // Escape closes (hides) the window; other keys go on to the memo.
    // Returns true when the key was used.
    bool FormKeyDown(int key);
    void Timer1Timer();

    QPlainTextEdit* meLog = nullptr;
    QTimer* Timer1 = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace kelvra::ui
