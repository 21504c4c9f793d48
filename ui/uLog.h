// TfmLog, the "Log Window": shows the lines of one apply, each with the time
// it came in a column of its own beside the memo, turns green when the apply
// has finished with nothing failed (amber otherwise) and hides itself five
// seconds after it was opened; "Save..." writes the lines with their times
// to a file. UI thread only; lines from the session worker come in batches
// taken by the Actions window. A save that fails says why in a box.
#pragma once

#include <QColor>
#include <QPalette>
#include <QStringList>
#include <QTime>
#include <QWidget>

#include <vector>

class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace kelvra::ui {

// The finished colour: red 192, green 220, blue 192.
inline const QColor clMoneyGreen{192, 220, 192};
// The finished colour of an apply that left entries failed or pending.
inline const QColor clAmber{240, 200, 120};

// The memo's background and text once an apply has ended: clMoneyGreen
// when nothing failed, clAmber otherwise; under a dark palette a dark shade
// of each, so that the window keeps its theme; the text readable on it
// (the palette's text where it is).
struct FinishedColours {
    QColor background;
    QColor text;
};
FinishedColours FinishedColoursFor(const QPalette& palette, bool nothingFailed);

class TfmLog : public QWidget {
    Q_OBJECT
public:
    explicit TfmLog(QWidget* parent = nullptr);

    // Clears the memo, gives it the window background colour, shows and
    // raises the window (without taking the focus), and arms the 5000 ms
    // timer unless it already runs.
    void BeginLog();
    // Appends one line, with the time now; the view follows the newest line.
    void AddLine(const QString& text);
    // Appends lines with the times they came (times[i] for lines[i]; the
    // time now where times is short), as one edit.
    void AddLines(const QStringList& lines, const std::vector<QTime>& times);
    // Gives the memo the finished colour: green when nothing failed, amber
    // otherwise. The memo's text stays black on either.
    void MarkDone(bool nothingFailed = true);
    // Puts the window beside window (right of it, or left where the screen
    // has no room), at window's top; it stays where it is when neither fits.
    void PlaceBeside(const QWidget* window);
    // The lines as "hh:mm:ss  TEXT", each ended by a line break.
    QString TimedText() const;
    // Writes TimedText to path; the error's text when that fails, else empty.
    QString SaveTo(const QString& path) const;
    // "Save...": asks for a file and saves there, or shows why it failed.
    void btnSaveClick();
    void SetBackground(const QColor& colour);
    // Escape closes (hides) the window; other keys go on to the memo.
    // Returns true when the key was used.
    bool FormKeyDown(int key);
    void Timer1Timer();

    QPlainTextEdit* meLog = nullptr;
    QPlainTextEdit* meTime = nullptr;  // the time of each line, beside it
    QPushButton* btnSave = nullptr;
    QTimer* Timer1 = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace kelvra::ui
