// The desktop program's start-up: reading argument 1, answering --version
// and --help on the terminal, choosing the mode,
// creating the four windows once in their order, the global references to
// them, and the application object that shows errors escaping an event
// handler in the error box. UI thread only.
#pragma once

#include <QApplication>
#include <QObject>
#include <QString>
#include <QStringList>

#include <iosfwd>

class QWidget;

namespace kelvra::ui {

class TfmActions;
class TfmCheckoutNew;
class TfmGetUserPass;
class TfmLog;

// The windows of the run; fmActions stays null when the Actions window is
// not created.
extern TfmActions* fmActions;
extern TfmCheckoutNew* fmCheckoutNew;
extern TfmGetUserPass* fmGetUserPass;
extern TfmLog* fmLog;

// Shows an exception that escapes an event handler in the error box, and
// goes on.
class KelvraApplication : public QApplication {
public:
    KelvraApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// The first argument after the program's own name; empty when there is
// none. Further arguments are ignored.
QString Argument1(const QStringList& arguments);

// "--version" and "--help" as argument 1 answer on out, as QCommandLineParser
// answers them, before any window or display is opened: true for those two
// (the program then ends with exit code 0). Any other argument 1 is a
// local root, or nothing: false, nothing printed. Further arguments are
// never looked at.
bool AnswerOnTerminal(const QString& argument1, std::ostream& out);

enum class StartMode { WorkingCopy, CheckoutNew };
// WorkingCopy when argument1 names an existing folder (a relative one counts
// from the current folder), CheckoutNew otherwise.
StartMode ModeForArgument(const QString& argument1);

// Creates the windows of the run in their order (the Actions window only in
// the working-copy mode, then "Checkout New", the login dialog and the log
// window), sets the global references, and owns the windows until it is
// destroyed.
class Program : public QObject {
    Q_OBJECT
public:
    explicit Program(const QString& argument1);
    ~Program() override;

    StartMode Mode() const { return mode_; }
    // The first window created; its closing ends the run.
    QWidget* MainWindow() const;
    // Shows the main window (the Actions window through its first-show step).
    void Start();
    // Opens the Actions window on a working copy that "Checkout New" has
    // just written: it becomes the main window, and the run ends when it
    // closes.
    void OpenWorkingCopy(const QString& localRoot);

signals:
    // The main window has closed; the program ends with this exit code.
    void Finished(int exitCode);

private:
    StartMode mode_;
    bool handedOver_ = false;  // "Checkout New" gave the run to the Actions window
};

}  // namespace kelvra::ui
