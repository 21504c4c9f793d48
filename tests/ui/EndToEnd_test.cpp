// The desktop program end to end under a real X server (Xvfb with a window
// manager, never the offscreen platform), driven through its widgets as a
// user would: create a working copy in "Checkout New", open it, log in,
// check out (and stop one check-out in the middle of a large file), edit,
// check in. With KELVRA_SCREENSHOTS set to a folder, it saves the windows
// as they are met there (scripts/screenshots.sh; KELVRA_E2E_PLATFORM=
// offscreen takes the same pictures offscreen, =xcb uses the X server of
// DISPLAY). Skips only when Xvfb can't start.
#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QPalette>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QWindow>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "ChangeTable.h"
#include "Program.h"
#include "RealFtpServer.h"
#include "TestSupport.h"
#include "UiTestSupport.h"
#include "uActions.h"
#include "uCreateNew.h"
#include "uGetUserPass.h"
#include "uLog.h"

using namespace kelvra::ui;
using namespace kelvra::test;

namespace {

constexpr int kWait = 60000;
QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

class EndToEndTest : public QObject {
    Q_OBJECT
public:
    EndToEndTest(QString skipReason, QString shots)
        : skipReason_(std::move(skipReason)), shots_(std::move(shots)) {}

private:
    // Saves the window as it is on the screen (with the window manager's
    // frame under X), when screenshots were asked for.
    void Shot(QWidget* window, const char* name) {
        if (shots_.isEmpty()) return;
        // The log window opened by an apply would stand in front.
        if (window == fmActions) fmLog->hide();
        QVERIFY2(QTest::qWaitForWindowExposed(window), name);
        window->repaint();
        QTest::qWait(100);  // lets the X server take in the repaint
        QPixmap picture;
        if (QGuiApplication::platformName() == "xcb") {
            // Once the window manager has framed it, the frame too.
            QTest::qWaitFor([window] { return window->frameGeometry() != window->geometry(); }, 5000);
            const QRect frame = window->frameGeometry();
            picture = window->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
        } else {
            picture = window->grab();
        }
        QVERIFY2(picture.save(shots_ + "/" + name + ".png"), name);
    }

    static void Click(QWidget* w) {
        QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
    }
    static void Type(QLineEdit* edit, const QString& text) {
        Click(edit);
        edit->selectAll();
        QTest::keyClicks(edit, text);
    }
    static QStringList Lines(const ChangeTable* t) {
        QStringList lines;
        for (int i = 0; i < t->Count(); ++i) lines << t->Line(i);
        return lines;
    }
    static bool WaitIdle() { return QTest::qWaitFor([] { return !fmActions->Busy(); }, kWait); }

    QString skipReason_, shots_;

private slots:
    void createLogInCheckOutEditCheckIn() {
        if (!skipReason_.isEmpty()) QSKIP(qPrintable(skipReason_));
        if (!shots_.isEmpty()) QDir().mkpath(shots_);

        // The site; the server sends slowly enough that the large file is
        // still coming when "Stop" is pressed.
        TempDir server, home;
        WriteFile(server / "site/index.html", "<html><body>Welcome</body></html>\n");
        WriteFile(server / "site/about.html", "<html><body>About us</body></html>\n");
        WriteFile(server / "site/css/site.css", "body { margin: 0 }\n");
        WriteFile(server / "site/img/logo.gif", "GIF89a");
        WriteFile(server / "site/img/photo.jpg", std::string(200000, 'j'));
        WriteFile(server / "site/docs/manual.pdf", std::string(50000, 'p'));
        MakeDirs(server / "site/media");
        {
            int fd = ::open((server / "site/media/intro.mp4").c_str(), O_CREAT | O_WRONLY, 0644);
            QVERIFY(fd >= 0);
            QCOMPARE(::ftruncate(fd, 512LL << 20), 0);
            ::close(fd);
        }
        qputenv("KELVRA_TEST_FTP_SEND_LIMIT", QByteArray::number(2 << 20));
        RealFtpServer ftp(server.path());
        qunsetenv("KELVRA_TEST_FTP_SEND_LIMIT");
        const std::string root = home / "www";

        // "Checkout New", filled in through its fields.
        Program program(QString{});
        QCOMPARE(program.Mode(), StartMode::CheckoutNew);
        ModalDriver driver;
        program.Start();
        TfmCheckoutNew& dialog = *fmCheckoutNew;
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.deLocalDir->setText(Q(root));
        Type(dialog.edFTPHost, "127.0.0.1");
        QTest::keyClick(dialog.edFTPHost, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), dialog.edFTPPort);
        QTest::keyClicks(dialog.edFTPPort, QString::number(ftp.port()));
        QTest::keyClick(dialog.edFTPPort, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), dialog.edFTPDir);
        QTest::keyClicks(dialog.edFTPDir, "/site");
        Type(dialog.edExclusionMask, "*.bak;*.tmp");
        Shot(&dialog, "checkout-new");  // its smallest size, at this font
        QCOMPARE(dialog.size(), dialog.minimumSize().expandedTo(QSize(518, 195)));
        dialog.showMaximized();
        QVERIFY(QTest::qWaitFor([&] { return dialog.width() > 600; }, kWait));
        QCOMPARE(kelvra::test::LayoutFaults(&dialog), QStringList());
        Shot(&dialog, "checkout-new-maximised");
        dialog.showNormal();
        QVERIFY(QTest::qWaitFor([&] { return dialog.width() < 600; }, kWait));
        QString created;
        driver.Then([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box != nullptr);
            created = box->text();
            Shot(box, "created");
            for (QAbstractButton* b : box->buttons())
                if (b->text() == "Open") b->click();
        });
        QTest::keyClick(dialog.edExclusionMask, Qt::Key_Return);  // Enter creates
        QVERIFY2(created.startsWith("The working copy is in " + Q(root) + "."), qPrintable(created));
        QVERIFY(Exists(root + "/.kelvra/ftp.ini"));
        QVERIFY(Exists(root + "/.kelvra/Kelvra.desktop"));

        // "Open": the login for this server, then the Actions window.
        QString server1;
        driver.Then([&](QWidget* modal) {
            auto* login = qobject_cast<TfmGetUserPass*>(modal);
            QVERIFY(login != nullptr);
            QTest::keyClicks(login->edFTPUser, "user");
            server1 = login->lblServer->text();
            QTest::keyClicks(login->edFTPPass, "secret");
            Shot(login, "login");
            QTest::keyClick(login->edFTPPass, Qt::Key_Return);
        });
        QVERIFY(QTest::qWaitFor([] { return fmActions != nullptr && fmActions->isVisible(); }, kWait));
        QCOMPARE(server1, "user@127.0.0.1:" + QString::number(ftp.port()));
        TfmActions& w = *fmActions;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.windowTitle(), "Kelvra - [" + Q(root) + "/]");

        // Check-out, the media left for later.
        w.PageControl1->setCurrentWidget(w.tsCheckout);
        Click(w.btnCheckout);
        QVERIFY(WaitIdle());
        QCOMPARE(Lines(w.clbCheckout),
                 QStringList({"/about.html=new", "/css=new", "/css/site.css=new", "/docs=new",
                              "/docs/manual.pdf=new", "/img=new", "/img/logo.gif=new",
                              "/img/photo.jpg=new", "/index.html=new", "/media=new",
                              "/media/intro.mp4=new"}));
        w.clbCheckout->SetChecked(9, false);
        w.clbCheckout->SetChecked(10, false);
        Shot(&w, "actions");
        Click(w.btnCheckoutChecked);
        QVERIFY(WaitIdle());
        QVERIFY(driver.Unexpected().isEmpty());
        QVERIFY2(w.lblCheckoutStatus->text().startsWith("Check-out done: 9 entries in "),
                 qPrintable(w.lblCheckoutStatus->text()));
        QCOMPARE(ReadFile(root + "/img/photo.jpg"), ReadFile(server / "site/img/photo.jpg"));
        Shot(&w, "actions-done");
        Click(w.btnShowLog);
        QVERIFY(QTest::qWaitForWindowExposed(fmLog));
        QCOMPARE(fmLog->meLog->toPlainText().split('\n').last(), QString("Everything done."));
        Shot(fmLog, "log");
        fmLog->hide();

        // The media now; stopped while the large file comes.
        Click(w.btnCheckout);
        QVERIFY(WaitIdle());
        QCOMPARE(Lines(w.clbCheckout), QStringList({"/media=new", "/media/intro.mp4=new"}));
        Click(w.btnCheckoutChecked);
        QVERIFY(QTest::qWaitFor([&] { return w.pbProgress->format().contains(" of 512.0 MiB,"); }, kWait));
        fmLog->hide();
        w.activateWindow();
        Shot(&w, "actions-during");
        Click(w.btnStop);
        QVERIFY(QTest::qWaitFor([&] { return w.lblCheckoutStatus->text().startsWith("Check-out stopped"); }, kWait));
        QCOMPARE(w.lblCheckoutStatus->text(), QString("Check-out stopped: 1 of 2 entries done"));
        QVERIFY(WaitIdle());
        QVERIFY2(driver.Unexpected().isEmpty(), qPrintable(driver.Unexpected().join(";")));
        QVERIFY(!Exists(root + "/media/intro.mp4"));
        Shot(&w, "actions-stopped");

        // Edit, then check in over the session logged in again after the stop.
        WriteFile(root + "/index.html", "<html><body>Welcome back</body></html>\n");
        WriteFile(root + "/news.html", "<html><body>News</body></html>\n");
        w.PageControl1->setCurrentWidget(w.tsCheckin);
        Click(w.btnCheckin);
        QVERIFY(WaitIdle());
        QCOMPARE(Lines(w.clbCheckin), QStringList({"/index.html=mod", "/news.html=new"}));
        Shot(&w, "actions-checkin");
        Click(w.btnCheckinChecked);
        QVERIFY(WaitIdle());
        QVERIFY2(driver.Unexpected().isEmpty(), qPrintable(driver.Unexpected().join(";")));
        QVERIFY2(w.lblCheckinStatus->text().startsWith("Check-in done: 2 entries in "),
                 qPrintable(w.lblCheckinStatus->text()));
        QCOMPARE(ReadFile(server / "site/news.html"), ReadFile(root + "/news.html"));
        QVERIFY(ReadFile(server / "site/index.html").find("Welcome back") != std::string::npos);
        Shot(&w, "actions-checkin-done");

        // At its smallest size and maximised: nothing cut, nothing covered.
        const QSize normal = w.size();
        w.resize(w.minimumSize());
        QVERIFY(QTest::qWaitFor([&] { return w.size() == w.minimumSize(); }, kWait));
        QCOMPARE(kelvra::test::LayoutFaults(&w), QStringList());
        Shot(&w, "actions-minimum");
        w.showMaximized();
        QVERIFY(QTest::qWaitFor([&] { return w.width() > normal.width() && w.height() > normal.height(); }, kWait));
        QCOMPARE(kelvra::test::LayoutFaults(&w), QStringList());
        Shot(&w, "actions-maximised");
        w.showNormal();

        QSignalSpy finished(&program, &Program::Finished);
        Click(w.btnClose);
        QCOMPARE(finished.count(), 1);
    }
};

int main(int argc, char** argv) {
    // The X server must be there before the application connects to it.
    std::unique_ptr<XServer> x;
    QString skip;
    const QString platform = qEnvironmentVariable("KELVRA_E2E_PLATFORM");
    if (platform == "offscreen" || platform == "xcb") {
        // Offscreen, or the X server that DISPLAY names.
        qputenv("QT_QPA_PLATFORM", platform.toUtf8());
    } else {
        x = std::make_unique<XServer>();
        if (!x->Started()) {
            skip = x->Reason();
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
    }
    int result;
    {
        KelvraApplication app(argc, argv);
        // KELVRA_E2E_DARK=1: the windows under a dark palette (Fusion's
        // colours for it), for the pictures of scripts/screenshots.sh.
        if (qEnvironmentVariable("KELVRA_E2E_DARK") == "1") {
            QApplication::setStyle("Fusion");
            QApplication::setPalette(kelvra::test::DarkPalette());
        }
        EndToEndTest test(skip, qEnvironmentVariable("KELVRA_SCREENSHOTS"));
        result = QTest::qExec(&test, argc, argv);
    }
    return result;
}

#include "EndToEnd_test.moc"
