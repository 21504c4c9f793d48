// Helpers for the widget tests: a driver that answers modal dialogs as they
// come up (the login dialog, message boxes, the folder chooser), so that a
// test can run the real dialogs of a handler without a hook in the window.
#pragma once

#include <QFont>
#include <QPalette>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>

class QMessageBox;

namespace kelvra::test {

class ModalDriver : public QObject {
public:
    using Step = std::function<void(QWidget* modal)>;
    ModalDriver();

    // The next modal widget that comes up is handed to step, which must
    // close it.
    void Then(Step step);
    // Steps not yet used.
    size_t Pending() const { return steps_.size(); }
    // Modal widgets that came up with no step left: "title|text" of a
    // message box (or the object name of another widget); each was closed.
    const QStringList& Unexpected() const { return unexpected_; }

protected:
    // A handled widget that hides is done with: shown again (the login
    // dialog comes back), it is the next modal widget.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Poll();
    std::deque<Step> steps_;
    QStringList unexpected_;
    QPointer<QWidget> handled_;
    QTimer timer_;
};

// A private X server (Xvfb) with a window manager (openbox) for the tests
// that run under a real X server: started before the QApplication, it sets
// DISPLAY and QT_QPA_PLATFORM=xcb; stopped (and waited for) by the
// destructor. Started() is false, with Reason() saying why, when Xvfb is
// missing or does not come up; the window manager is optional.
class XServer {
public:
    XServer();
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    bool Started() const { return xvfb_ > 0; }
    bool WindowManager() const { return wm_ > 0; }
    const QString& Reason() const { return reason_; }

private:
    int xvfb_ = -1;
    int wm_ = -1;
    QString reason_;
};

// "icon|title|text" of a message box: the icon as "critical", "information",
// "warning" or "question".
QString Describe(const QMessageBox* box);
// Closes the next message box by OK and records it ("icon|title|text").
void AnswerBox(ModalDriver& driver, QStringList& boxes);
// Closes a message box by its OK button.
void PressOk(QWidget* modal);

// What is wrong with how window lays out its visible controls (its layout
// activated first): a label, button or check box whose size hint does not
// fit its geometry ("cut: NAME"), a control reaching outside its parent
// ("outside: NAME"), or two controls of one parent that overlap
// ("overlap: A B"). Empty when nothing is.
QStringList LayoutFaults(QWidget* window);

// A dark palette as a dark desktop theme gives Qt's own style: light text
// on dark fields and windows.
QPalette DarkPalette();

// Sets the application font to size times the default's point size while
// it lives, and the default again after.
class ScaledAppFont {
public:
    explicit ScaledAppFont(double factor);
    ~ScaledAppFont();
    ScaledAppFont(const ScaledAppFont&) = delete;
    ScaledAppFont& operator=(const ScaledAppFont&) = delete;

private:
    QFont was_;
};

}  // namespace kelvra::test
