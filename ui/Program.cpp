/*
 * Starts the desktop program: it answers the terminal options, chooses a mode from argument 1, and
 * creates and destroys the windows. Program's constructor creates them and wires the main window's
 * Closed to Finished; Start then shows the main window. In the checkout mode OpenWorkingCopy can
 * later hand the run to a new Actions window, whose closing then ends it. The windows are reached
 * through global pointers, which hold null before Program is constructed and after it is
 * destroyed.
 */
#include "Program.h"

#include <QFileInfo>

#include <exception>
#include <ostream>

#include "ErrorBox.h"
#include "uActions.h"
#include "uCreateNew.h"
#include "uGetUserPass.h"
#include "uLog.h"

namespace kelvra::ui {

// Program sets and deletes these, so only one Program may exist at a time: a second would
// overwrite the pointers of the first.
TfmActions* fmActions = nullptr;
TfmCheckoutNew* fmCheckoutNew = nullptr;
TfmGetUserPass* fmGetUserPass = nullptr;
TfmLog* fmLog = nullptr;

KelvraApplication::KelvraApplication(int& argc, char** argv) : QApplication(argc, argv) {
    // Only the main window's closing ends the run; the others merely hide.
    setQuitOnLastWindowClosed(false);
}

bool KelvraApplication::notify(QObject* receiver, QEvent* event) {
    try {
        // Catching here keeps an exception from unwinding through Qt's event loop; after the box
        // is closed, the event counts as not handled.
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        ShowErrorBox(QString::fromStdString(e.what()));
    } catch (...) {
        ShowErrorBox("Unknown error");
    }
    return false;
}

QString Argument1(const QStringList& arguments) {
    return arguments.size() > 1 ? arguments.at(1) : QString();
}

bool AnswerOnTerminal(const QString& argument1, std::ostream& out) {
    // The match is exact: "-h" or "--Version" returns false and is then treated as a possible
    // local root.
    if (argument1 == "--version") {
        out << "kelvra " << KELVRA_VERSION << "\n";
    } else if (argument1 == "--help") {
        out << "Usage: kelvra [LOCALROOT]\n"
               "Keeps a local folder tree (a working copy) in step with a folder tree on\n"
               "an FTP server.\n"
               "\n"
               "Options:\n"
               "  --help     Displays this help.\n"
               "  --version  Displays version information.\n"
               "\n"
               "Arguments:\n"
               "  LOCALROOT  The local root of a working copy (what its Kelvra.desktop\n"
               "             launcher runs): asks for the FTP login and opens \"Actions\".\n"
               "             Without it, or when it names no folder: \"Checkout New\".\n"
               "             Further arguments are ignored.\n"
               "\n"
               "The same work from a terminal or a script: kelvra-cli --help.\n";
    } else {
        return false;
    }
    out.flush();
    return true;
}

StartMode ModeForArgument(const QString& argument1) {
    // A path to a plain file, or to nothing, leads to CheckoutNew just as a missing argument does.
    if (!argument1.isEmpty() && QFileInfo(argument1).isDir()) return StartMode::WorkingCopy;
    return StartMode::CheckoutNew;
}

Program::Program(const QString& argument1) : mode_(ModeForArgument(argument1)) {
    if (mode_ == StartMode::WorkingCopy) {
        fmActions = new TfmActions(argument1);
        connect(fmActions, &TfmActions::Closed, this, [this] { emit Finished(0); });
    }
    fmCheckoutNew = new TfmCheckoutNew;
    if (mode_ == StartMode::CheckoutNew) {
        connect(fmCheckoutNew, &TfmCheckoutNew::Closed, this, [this] {
            // After a hand-over the closing of "Checkout New" must not end the run, since the
            // Actions window carries it on.
            if (!handedOver_) emit Finished(0);
        });
        // Connected only in this mode: in the working-copy mode, neither closing "Checkout New"
        // nor a request from it reaches Program.
        connect(fmCheckoutNew, &TfmCheckoutNew::OpenRequested, this, &Program::OpenWorkingCopy);
    }
    fmGetUserPass = new TfmGetUserPass;
    fmLog = new TfmLog;
}

Program::~Program() {
    // The Actions window goes first: its session worker may still be
    // sending lines to the log window.
    delete fmActions;
    fmActions = nullptr;
    delete fmLog;
    fmLog = nullptr;
    delete fmGetUserPass;
    fmGetUserPass = nullptr;
    delete fmCheckoutNew;
    fmCheckoutNew = nullptr;
}

QWidget* Program::MainWindow() const {
    // The answer changes during a run: after OpenWorkingCopy it is the Actions window, no longer
    // "Checkout New".
    if (fmActions != nullptr) return fmActions;
    return fmCheckoutNew;
}

void Program::OpenWorkingCopy(const QString& localRoot) {
    // A repeated request is ignored, as a second window would replace the pointer to the first and
    // leave that one undeleted.
    if (fmActions != nullptr) return;
    // Has to be set before "Checkout New" reports Closed, or that handler would emit Finished.
    handedOver_ = true;
    fmActions = new TfmActions(localRoot);
    connect(fmActions, &TfmActions::Closed, this, [this] { emit Finished(0); });
    // Once the dialog has closed.
    QMetaObject::invokeMethod(fmActions, &TfmActions::Start, Qt::QueuedConnection);
}

void Program::Start() {
    if (fmActions != nullptr)
        fmActions->Start();
    else
        fmCheckoutNew->show();
}

}  // namespace kelvra::ui
