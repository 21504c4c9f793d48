/*
 * Lets UI tests run unattended: it provides a private X display, answers modal dialogs and checks
 * how windows are laid out. XServer starts Xvfb and, where installed, openbox, and points Qt at
 * the new display through the environment, so it has to be built before the application object.
 * ModalDriver then polls from a timer and hands each modal window that comes up to the next queued
 * step; one without a step is recorded and rejected. The remaining helpers describe and answer
 * message boxes, list layout faults and switch fonts or colours.
 */
#include "UiTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>

namespace kelvra::test {

// A dialog's exec() runs its own event loop, in which this timer goes on firing; that is how a
// step gets to run while the test's own call is blocked.
ModalDriver::ModalDriver() {
    timer_.setInterval(10);
    connect(&timer_, &QTimer::timeout, this, &ModalDriver::Poll);
    timer_.start();
}

void ModalDriver::Then(Step step) { steps_.push_back(std::move(step)); }

bool ModalDriver::eventFilter(QObject* watched, QEvent* event) {
    // Once hidden, the dialog is forgotten, so the same object shown again, or a new one at the
    // same address, counts as new.
    if (watched == handled_ && event->type() == QEvent::Hide) handled_ = nullptr;
    return QObject::eventFilter(watched, event);
}

void ModalDriver::Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible()) {
        handled_ = nullptr;
        return;
    }
    // A dialog stays up over many 10 ms ticks but must use up one step.
    if (modal == handled_) return;
    // Marked before the step runs, since a step may itself run the event loop and let the next
    // tick in.
    handled_ = modal;
    modal->installEventFilter(this);
    // Rejecting the dialog keeps a blocked exec() from hanging the test; its title and text, or
    // object name, are kept for Unexpected().
    if (steps_.empty()) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        unexpected_ << (box ? box->windowTitle() + "|" + box->text() : modal->objectName());
        if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
        return;
    }
    // Taken off the queue before it is called: if the step opens another dialog, the nested tick
    // must find the following step at the front.
    Step step = std::move(steps_.front());
    steps_.pop_front();
    step(modal);
}

namespace {

// Starts program with args in its own process group, to end with this
// process; -1 when it can't.
pid_t Spawn(const char* program, std::initializer_list<const char*> args, int keepFd = -1) {
    // Checked before the fork, so that a missing program shows as -1 to the caller and not as a
    // child that exits at once. A failed fork gives -1 as well.
    if (access(program, X_OK) != 0) return -1;
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Its own group lets Stop() reach the processes this one starts in turn.
    setpgid(0, 0);
    // Ends with the test, also when the test dies without its destructors.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // Inherited descriptors would otherwise stay open in the child; keepFd is the one it is meant
    // to use, such as Xvfb's end of the pipe.
    for (int fd = 3; fd < 256; ++fd)
        if (fd != keepFd) close(fd);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    execv(program, argv.data());
    // Reached when execv fails. _exit skips the exit handlers and buffered output copied from the
    // test process.
    _exit(127);
}

void Stop(int& pid) {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    // The group may not exist yet if the child has not reached setpgid, so the process is
    // signalled by itself too.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    // Makes a second Stop() do nothing, so a recycled process number is not signalled.
    pid = -1;
}

}  // namespace

XServer::XServer() {
    int fds[2];
    if (pipe(fds) != 0) {
        reason_ = "no pipe for Xvfb";
        return;
    }
    // Xvfb writes the display number it took to the descriptor it is given.
    const std::string fd = std::to_string(fds[1]);
    xvfb_ = Spawn("/usr/bin/Xvfb", {"-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                                    "-nolisten", "tcp", "-noreset"},
                  fds[1]);
    // With this copy open, read() would not see the end of the pipe if Xvfb died.
    close(fds[1]);
    if (xvfb_ <= 0) {
        close(fds[0]);
        reason_ = "Xvfb is not installed (Debian package xvfb)";
        return;
    }
    std::string display;
    pollfd p{fds[0], POLLIN, 0};
    // Waiting for the server to be ready, not for a time: the limit only
    // ends a wait for a server that never comes up.
    while (poll(&p, 1, 60000) > 0) {
        char c;
        // Read byte by byte up to the line end: "99" and a newline give display 99, set below as
        // ":99". End of file or an error ends the loop too.
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        display += c;
    }
    close(fds[0]);
    if (display.empty()) {
        Stop(xvfb_);
        reason_ = "Xvfb did not start";
        return;
    }
    // The 1 overwrites a display already set, so the windows don't open on the user's screen.
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // The window manager runs its start-up command once it manages the
    // screen; windows shown before that would not be framed.
    char ready[] = "/tmp/kelvra-wm-XXXXXX";
    // mkstemp serves to get an unused name; the file is removed again, and its return tells that
    // openbox is ready.
    int readyFd = mkstemp(ready);
    if (readyFd < 0) return;
    close(readyFd);
    unlink(ready);
    const std::string startup = std::string("touch ") + ready;
    wm_ = Spawn("/usr/bin/openbox", {"--sm-disable", "--startup", startup.c_str()});
    // At most 3000 waits of 20 ms, so 60 s. Without openbox wm_ is -1, the loop doesn't run and
    // the display is used without a window manager.
    for (int i = 0; wm_ > 0 && i < 3000 && access(ready, F_OK) != 0; ++i) usleep(20000);
    unlink(ready);
}

XServer::~XServer() {
    // The window manager is a client of the X server, so it goes first.
    Stop(wm_);
    Stop(xvfb_);
}

// Gives icon, title and text joined by bars. Null is allowed, so a failed qobject_cast can be
// passed straight in.
QString Describe(const QMessageBox* box) {
    if (box == nullptr) return "(not a message box)";
    QString icon;
    switch (box->icon()) {
        case QMessageBox::Critical: icon = "critical"; break;
        case QMessageBox::Information: icon = "information"; break;
        case QMessageBox::Warning: icon = "warning"; break;
        case QMessageBox::Question: icon = "question"; break;
        default: icon = "none"; break;
    }
    return icon + "|" + box->windowTitle() + "|" + box->text();
}

// boxes is held by reference and must live until the step has run.
void AnswerBox(ModalDriver& driver, QStringList& boxes) {
    driver.Then([&boxes](QWidget* modal) {
        boxes << Describe(qobject_cast<QMessageBox*>(modal));
        PressOk(modal);
    });
}

// A dialog without an OK button is accepted instead; anything else is left alone.
void PressOk(QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (box != nullptr && box->button(QMessageBox::Ok) != nullptr)
        box->button(QMessageBox::Ok)->click();
    else if (auto* dialog = qobject_cast<QDialog*>(modal))
        dialog->accept();
}


namespace {

// The widgets laid out side by side: the window's own children and those of
// plain containers (tab pages, panels), not the parts of a compound widget.
bool IsContainer(const QWidget* w) { return std::string(w->metaObject()->className()) == "QWidget"; }

}  // namespace

QStringList LayoutFaults(QWidget* window) {
    if (window->layout() != nullptr) {
        // Forces sizes to be worked out anew, for instance after a font change.
        window->layout()->invalidate();
        window->layout()->activate();
    }
    QStringList faults;
    QList<QWidget*> parents{window};
    // isVisibleTo asks whether a widget would show if the window did, so hidden tab pages drop out
    // and the window itself need not be visible.
    for (QWidget* w : window->findChildren<QWidget*>())
        if (IsContainer(w) && !w->isWindow() && w->isVisibleTo(window)) parents << w;
    for (QWidget* parent : parents) {
        QList<QWidget*> controls;
        for (QWidget* w : parent->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (!w->isWindow() && w->isVisibleTo(window)) controls << w;
        for (int i = 0; i < controls.size(); ++i) {
            QWidget* w = controls[i];
            // Labels, push buttons and check boxes are held to their size hint, as their text
            // would be cut below it.
            const bool text = qobject_cast<QLabel*>(w) || qobject_cast<QPushButton*>(w) || qobject_cast<QCheckBox*>(w);
            const QSize hint = w->sizeHint();
            if (text && (w->width() < hint.width() || w->height() < hint.height()))
                faults << QString("cut: %1 (%2x%3 in %4x%5)")
                              .arg(w->objectName())
                              .arg(hint.width())
                              .arg(hint.height())
                              .arg(w->width())
                              .arg(w->height());
            if (!parent->rect().contains(w->geometry())) faults << "outside: " + w->objectName();
            // Starting at i + 1 reports each pair once. Neighbours that merely touch, such as
            // columns 0-9 and 10-19, don't intersect.
            for (int j = i + 1; j < controls.size(); ++j)
                if (w->geometry().intersects(controls[j]->geometry()))
                    faults << "overlap: " + w->objectName() + " " + controls[j]->objectName();
        }
    }
    return faults;
}

// The old font is kept for the destructor; a factor of 1.5 turns 10 points into 15.
ScaledAppFont::ScaledAppFont(double factor) : was_(QApplication::font()) {
    QFont font = was_;
    font.setPointSizeF(was_.pointSizeF() * factor);
    QApplication::setFont(font);
}

ScaledAppFont::~ScaledAppFont() { QApplication::setFont(was_); }

QPalette DarkPalette() {
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(45, 45, 48));
    dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
    dark.setColor(QPalette::Base, QColor(30, 30, 32));
    dark.setColor(QPalette::AlternateBase, QColor(45, 45, 48));
    dark.setColor(QPalette::Text, QColor(230, 230, 230));
    dark.setColor(QPalette::Button, QColor(60, 60, 64));
    dark.setColor(QPalette::ButtonText, QColor(230, 230, 230));
    dark.setColor(QPalette::Highlight, QColor(42, 130, 218));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    dark.setColor(QPalette::ToolTipBase, QColor(60, 60, 64));
    dark.setColor(QPalette::ToolTipText, QColor(230, 230, 230));
    dark.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
    // Set last: setColor without a group fills all groups and would overwrite these disabled
    // colours.
    dark.setColor(QPalette::Disabled, QPalette::Text, QColor(130, 130, 130));
    dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(130, 130, 130));
    dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(130, 130, 130));
    return dark;
}

}  // namespace kelvra::test
