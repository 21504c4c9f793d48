// The program's start-up: --version and --help, argument 1 and the two modes, the windows of a
// run, the application title, the error box and errors escaping a handler.
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>
#include <sstream>
#include <stdexcept>

#include "ErrorBox.h"
#include "Program.h"
#include "TestSupport.h"
#include "UiTestSupport.h"
#include "uActions.h"
#include "uCreateNew.h"
#include "uGetUserPass.h"
#include "uLog.h"

using namespace kelvra::ui;
using kelvra::test::Describe;
using kelvra::test::ModalDriver;
using kelvra::test::PressOk;
using kelvra::test::TempDir;

namespace {
// Throws from a handler, as a failing click would.
class Thrower : public QObject {
public:
    bool event(QEvent* e) override {
        // QEvent::User is the first type free for a program's own use; other events go on to
        // QObject, so Qt's own events to this object keep working.
        if (e->type() == QEvent::User) throw std::runtime_error("Disk on fire");
        return QObject::event(e);
    }
};
}  // namespace

// The tests reach the windows through global pointers such as fmActions, fmCheckoutNew and fmLog,
// which are set once a Program is built and null again once it is gone; modes() checks both ends.
// A test must therefore keep its Program in scope for as long as it touches a window. Tests that
// expect a dialog queue their ModalDriver steps before the code that opens it.
class ProgramTest : public QObject {
    Q_OBJECT

private slots:
    void argumentOneAlone() {
        // Element 0 is the program's own name, so a list of one has no argument 1 and gives an
        // empty string. Blanks inside the argument stay, and later elements are left out.
        QCOMPARE(Argument1({"kelvra"}), QString());
        QCOMPARE(Argument1({"kelvra", "/srv/My Site", "/other"}), QString("/srv/My Site"));
    }

    // --version and --help as argument 1 answer on the terminal and end;
    // anything else is a local root (or nothing), and the program starts.
    void versionAndHelpAnswerOnTheTerminal() {
        struct Case {
            const char* argument;
            const char* begins;  // nullptr: no answer, the program starts
        } cases[] = {
            {"--version", "kelvra " KELVRA_PROJECT_VERSION "\n"},
            {"--help", "Usage: kelvra [LOCALROOT]\n"},
            {"", nullptr},
            {"/srv/site", nullptr},
            {"-v", nullptr},
            {"--Version", nullptr},
        };
        for (const Case& c : cases) {
            std::ostringstream out;
            // The return value says whether an answer was given, and the text has to agree with
            // it: true with the expected beginning, false with nothing written.
            QCOMPARE(AnswerOnTerminal(c.argument, out), c.begins != nullptr);
            // rfind from position 0 can match at the very start alone, which makes it a prefix
            // test; the usage text may go on after its first line.
            if (c.begins)
                QVERIFY2(out.str().rfind(c.begins, 0) == 0, out.str().c_str());
            else
                QCOMPARE(out.str(), std::string());
        }
        // The program itself, where no display could be opened: the answer
        // comes before any window would, further arguments are ignored.
        for (const char* flag : {"--version", "--help"}) {
            QProcess kelvra;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            // Taken out of a copy, so the test's own environment keeps them.
            for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
            kelvra.setProcessEnvironment(env);
            kelvra.start(KELVRA_PROGRAM, {flag, "/srv/site"});
            // The wait ends as soon as the process does; 60000 ms is the upper limit. A program
            // that can't be started fails here too.
            QVERIFY(kelvra.waitForFinished(60000));
            std::ostringstream expected;
            // The expected text comes from the same function called in this process, so the whole
            // output can be compared here, not just its beginning.
            AnswerOnTerminal(flag, expected);
            QCOMPARE(kelvra.exitStatus(), QProcess::NormalExit);
            QCOMPARE(kelvra.exitCode(), 0);
            QCOMPARE(kelvra.readAllStandardOutput().toStdString(), expected.str());
            QCOMPARE(kelvra.readAllStandardError().toStdString(), std::string());
        }
    }

    void modes() {
        TempDir tmp;
        kelvra::test::WriteFile(tmp / "file.txt", "x");
        kelvra::test::MakeDirs(tmp / "My Site");
        struct Case {
            const char* text;
            QString argument;
            StartMode mode;
        };
        // What lies on disk decides: a folder gives WorkingCopy even with no .kelvra in it, while
        // a file, a missing path and an empty argument lead to CheckoutNew.
        const Case cases[] = {
            {"an existing folder", QString::fromStdString(tmp.path()), StartMode::WorkingCopy},
            {"a folder with blanks, closing slash", QString::fromStdString(tmp / "My Site/"), StartMode::WorkingCopy},
            {"no argument", "", StartMode::CheckoutNew},
            {"a file", QString::fromStdString(tmp / "file.txt"), StartMode::CheckoutNew},
            {"a missing path", QString::fromStdString(tmp / "missing"), StartMode::CheckoutNew},
        };
        for (const Case& c : cases) {
            QVERIFY2(ModeForArgument(c.argument) == c.mode, c.text);
            // Built but not started, so the windows exist and stay hidden, as the last check of
            // the loop expects. Each pass destroys its Program before the next one sets the global
            // pointers again.
            Program program(c.argument);
            QVERIFY2(program.Mode() == c.mode, c.text);
            QVERIFY2(fmCheckoutNew && fmGetUserPass && fmLog, c.text);
            if (c.mode == StartMode::WorkingCopy) {
                QVERIFY2(fmActions != nullptr, c.text);
                QVERIFY2(program.MainWindow() == fmActions, c.text);
            } else {
                // In this mode the Actions window comes into being later, when a new working copy
                // is opened from the dialog.
                QVERIFY2(fmActions == nullptr, c.text);
                QVERIFY2(program.MainWindow() == fmCheckoutNew, c.text);
            }
            QVERIFY2(fmActions == nullptr || fmActions->windowTitle() == "Actions", c.text);
            QVERIFY2(!fmCheckoutNew->isVisible() && !fmGetUserPass->isVisible() && !fmLog->isVisible(), c.text);
        }
        // The last Program is gone here; a pointer still set would dangle.
        QVERIFY(fmActions == nullptr && fmCheckoutNew == nullptr && fmLog == nullptr);
    }

    void closingTheCheckoutNewDialogEndsTheRunWithZero() {
        Program program("");
        // The spy has to exist before Start(), or a signal sent during it would go uncounted.
        QSignalSpy finished(&program, &Program::Finished);
        program.Start();
        QVERIFY(fmCheckoutNew->isVisible());
        QCOMPARE(fmCheckoutNew->deLocalDir->text(), QDir::currentPath());
        // Hiding the log window ends nothing.
        fmLog->show();
        fmLog->close();
        QCOMPARE(finished.count(), 0);
        fmCheckoutNew->close();
        QCOMPARE(finished.count(), 1);
        // The first signal's first argument is the exit code.
        QCOMPARE(finished.at(0).at(0).toInt(), 0);
    }

    void openingTheNewWorkingCopyHandsTheRunToTheActionsWindow() {
        TempDir tmp;
        Program program("");
        QSignalSpy finished(&program, &Program::Finished);
        program.Start();
        fmCheckoutNew->deLocalDir->setText(QString::fromStdString(tmp.path()));
        fmCheckoutNew->edFTPHost->setText("127.0.0.1");
        // The click on btnCreateCheckout blocks while its message box is open, so both answers are
        // queued beforehand and given from the driver's timer, in this order.
        ModalDriver driver;
        driver.Then([](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box != nullptr);
            // The button is picked by its exact label; a text with a mnemonic ampersand would not
            // match.
            for (QAbstractButton* b : box->buttons())
                if (b->text() == "Open") b->click();
        });
        // The login of the working copy just written; cancelled, it ends the run.
        QString server;
        driver.Then([&server](QWidget* modal) {
            auto* login = qobject_cast<TfmGetUserPass*>(modal);
            QVERIFY(login != nullptr);
            // Read before the click that ends the dialog, and kept in a variable outside the step
            // for the check at the end.
            server = login->lblServer->text();
            login->Button2->click();
        });
        fmCheckoutNew->btnCreateCheckout->click();
        QVERIFY(!fmCheckoutNew->isVisible());
        QCOMPARE(finished.count(), 0);  // the dialog's closing no longer ends the run
        QVERIFY(fmActions != nullptr);
        // The temporary path has no closing slash and LocalRoot adds one: /tmp/x becomes /tmp/x/.
        QCOMPARE(fmActions->LocalRoot, QString::fromStdString(tmp.path()) + "/");
        QCOMPARE(program.MainWindow(), fmActions);
        // The event loop has to run for the driver to answer the login; this wait runs it until
        // the cancelled login has ended the run.
        QTRY_COMPARE(finished.count(), 1);
        // The test types in a host but no port, so the 21 is the default one.
        QCOMPARE(server, QString("127.0.0.1:21"));
        QVERIFY(driver.Unexpected().isEmpty());
    }

    void folderWithoutWorkingCopyShowsTheErrorThenTheWindow() {
        TempDir tmp;
        Program program(QString::fromStdString(tmp.path()));
        QSignalSpy finished(&program, &Program::Finished);
        ModalDriver driver;
        QString box;
        driver.Then([&](QWidget* modal) {
            box = Describe(qobject_cast<QMessageBox*>(modal));
            QVERIFY(!fmActions->isVisible());  // before the window comes up
            PressOk(modal);
        });
        program.Start();
        // Start() may return before the box has been answered, so the window is waited for.
        QTRY_VERIFY(fmActions->isVisible());
        // The message is compared up to the path of the missing file; the reason after it is left
        // open.
        QVERIFY2(box.startsWith("critical|" + ApplicationTitle() + "|" +
                                QString::fromStdString(tmp.path()) + "/.kelvra/ftp.ini"),
                 qPrintable(box));
        QVERIFY(driver.Unexpected().isEmpty());  // no login dialog
        QCOMPARE(fmActions->windowTitle(), QString("Actions"));
        QVERIFY(fmActions->btnCheckout->isEnabled());
        // No connection stands, so keep-alive ticks send nothing and report
        // nothing.
        QSignalSpy ticks(fmActions->Timer1, &QTimer::timeout);
        // At 10 ms, three ticks pass quickly. The spy counts the timer's own signal, so the checks
        // below follow ticks that really happened.
        fmActions->Timer1->start(10);
        QTRY_VERIFY(ticks.count() >= 3);
        QVERIFY(!fmActions->Busy());
        QVERIFY(driver.Unexpected().isEmpty());
        fmActions->btnClose->click();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toInt(), 0);
    }

    void titleFromTheExecutable() {
        struct Case {
            const char* text;
            QString path, title;
        };
        // The folder is dropped first, then the name is cut at its first dot and all but the first
        // letter lowered. For /opt/v1.2/APP that leaves APP, then App; cutting at the dot first
        // would have given v1. The first letter is not raised: kelvra stays as it is.
        const Case cases[] = {
            {"upper case with extension", "C:/Tools/SYNC.EXE", "Sync"},
            {"plain name", "/usr/bin/kelvra", "kelvra"},
            {"first letter kept, rest lowered", "/opt/KelVRA", "Kelvra"},
            {"cut at the first dot", "/opt/My.Sync.Tool", "My"},
            {"one letter", "/x/K", "K"},
            {"folder dots do not count", "/opt/v1.2/APP", "App"},
        };
        for (const Case& c : cases) QVERIFY2(TitleFromExecutable(c.path) == c.title, c.text);
        QCOMPARE(ApplicationTitle(), TitleFromExecutable(QCoreApplication::applicationFilePath()));
    }

    void errorBoxText() {
        struct Case {
            const char* text;
            QString message, shown;
        };
        // The last character decides: a dot is added when its code is above that of the dot, 0x2E.
        // The 5 (0x35), slash (0x2F) and colon (0x3A) get one; the exclamation mark (0x21), blank
        // (0x20) and closing parenthesis (0x29) don't. An empty message has no last character and
        // stays empty.
        const Case cases[] = {
            {"letter gets a dot", "Permission denied", "Permission denied."},
            {"digit gets a dot", "550 code 5", "550 code 5."},
            {"dot stays", "Done.", "Done."},
            {"exclamation sorts before the dot", "Nothing!", "Nothing!"},
            {"blank sorts before the dot", "trailing ", "trailing "},
            {"closing parenthesis sorts before", "(x)", "(x)"},
            {"slash sorts after", "/a/b/", "/a/b/."},
            {"colon sorts after", "reason:", "reason:."},
            {"empty stays empty", "", ""},
            {"non-ASCII letter sorts after", QString::fromUtf8("Datei gelöscht: Größe"), QString::fromUtf8("Datei gelöscht: Größe.")},
        };
        for (const Case& c : cases) QVERIFY2(ErrorBoxText(c.message) == c.shown, c.text);

        // The caller owns the box. It is inspected without being shown, so no driver is needed.
        std::unique_ptr<QMessageBox> box(MakeErrorBox("Connection refused"));
        QCOMPARE(Describe(box.get()), "critical|" + ApplicationTitle() + "|Connection refused.");
        QCOMPARE(box->buttons().size(), 1);
    }

    void errorEscapingAHandlerIsShownAndTheProgramGoesOn() {
        // With a plain QApplication the cast gives null and the test stops here, before anything
        // is thrown.
        auto* app = dynamic_cast<KelvraApplication*>(QCoreApplication::instance());
        QVERIFY(app != nullptr);
        Thrower thrower;
        ModalDriver driver;
        QString box;
        driver.Then([&](QWidget* modal) {
            box = Describe(qobject_cast<QMessageBox*>(modal));
            PressOk(modal);
        });
        // Posted, not called directly, so that the exception leaves a handler run by the
        // application's event dispatch. A direct call would throw into the test itself. Qt takes
        // over the event and deletes it.
        QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
        // The box text also shows the closing dot that ErrorBoxText adds.
        QTRY_COMPARE(box, "critical|" + ApplicationTitle() + "|Disk on fire.");
        // Still running: the next event is handled as usual.
        bool handled = false;
        QTimer::singleShot(0, [&] { handled = true; });
        QTRY_VERIFY(handled);
    }
};

// The application object of the program, so that its error handling is the
// one under test.
int main(int argc, char** argv) {
    // Widgets need the application object, so it is made before any test runs and outlives them
    // all.
    KelvraApplication app(argc, argv);
    ProgramTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "Program_test.moc"
