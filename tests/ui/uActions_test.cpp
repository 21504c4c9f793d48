// The Actions window against a real FTP server (pyftpdlib on 127.0.0.1):
// login with its retry, the caption, the keep-alive, Prepare and apply of
// both tabs with their lists, check marks, boxes and buttons, and closing,
// also in the middle of a long transfer.
#include <fcntl.h>
#include <unistd.h>

#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <memory>

#include "ErrorBox.h"
#include "Program.h"
#include "RealFtpServer.h"
#include "TestSupport.h"
#include "UiTestSupport.h"
#include "uActions.h"
#include "uGetUserPass.h"
#include "tree/uListTools.h"
#include "uLog.h"

using namespace kelvra::ui;
using kelvra::test::Describe;
using kelvra::test::Exists;
using kelvra::test::ListTree;
using kelvra::test::MakeDirs;
using kelvra::test::ModalDriver;
using kelvra::test::PressOk;
using kelvra::test::ReadFile;
using kelvra::test::RealFtpServer;
using kelvra::test::TempDir;
using kelvra::test::WriteFile;

namespace {

constexpr int kFtpWait = 30000;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A working copy whose FTPDir is /site on a fresh pyftpdlib.
struct Site {
    TempDir server;  // the FTP root
    TempDir local;   // the local root
    std::unique_ptr<RealFtpServer> ftp;

    explicit Site(const std::string& keepAlive = "") {
        MakeDirs(server / "site");
        ftp = std::make_unique<RealFtpServer>(server.path());
        std::string ini = "FTPHost=127.0.0.1\r\nFTPPort=" + std::to_string(ftp->port()) +
                          "\r\nFTPDir=/site\r\n";
        if (!keepAlive.empty()) ini += "KeepAlive=" + keepAlive + "\r\n";
        WriteFile(local / ".kelvra/ftp.ini", ini);
    }
    std::string Meta(const char* name) const { return local / (std::string(".kelvra/") + name); }
    std::string Remote(const std::string& path) const { return server / ("site/" + path); }
    bool ServerSaw(const std::string& command) const {
        for (const std::string& c : ftp->Commands())
            if (c == command) return true;
        return false;
    }
};

// Answers the next login dialog with these texts; records what it showed.
void AnswerLogin(ModalDriver& driver, const QString& user, const QString& pass,
                 QStringList* shown = nullptr) {
    driver.Then([=](QWidget* modal) {
        auto* dialog = qobject_cast<TfmGetUserPass*>(modal);
        QVERIFY(dialog != nullptr);
        if (shown != nullptr) *shown << dialog->edFTPUser->text() + "/" + dialog->edFTPPass->text();
        dialog->edFTPUser->setText(user);
        dialog->edFTPPass->setText(pass);
        QTest::keyClick(dialog->edFTPPass, Qt::Key_Return);
    });
}

// Closes the next message box by OK and records it ("icon|title|text").
void AnswerBox(ModalDriver& driver, QStringList& boxes) {
    driver.Then([&boxes](QWidget* modal) {
        boxes << Describe(qobject_cast<QMessageBox*>(modal));
        PressOk(modal);
    });
}

QStringList Lines(const QListWidget* list) {
    QStringList lines;
    for (int i = 0; i < list->count(); ++i) lines << list->item(i)->text();
    return lines;
}

QString Checks(const QListWidget* list) {
    QString marks;
    for (int i = 0; i < list->count(); ++i)
        marks += list->item(i)->checkState() == Qt::Checked ? 'x' : '-';
    return marks;
}

void Uncheck(QListWidget* list, const QString& line) {
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->text() == line) list->item(i)->setCheckState(Qt::Unchecked);
}

QStringList LogLines() { return fmLog->meLog->toPlainText().split('\n'); }

std::vector<std::string> NonMeta(std::vector<std::string> tree) {
    std::erase_if(tree, [](const std::string& p) { return p.rfind(".kelvra", 0) == 0; });
    return tree;
}

}  // namespace

class ActionsTest : public QObject {
    Q_OBJECT

    // Logs in with the right password and waits for the window.
    static bool LogIn(Program& program, ModalDriver& driver) {
        AnswerLogin(driver, "user", "secret");
        program.Start();
        return QTest::qWaitFor([] { return fmActions->isVisible(); }, kFtpWait);
    }

    static void WaitIdle() {
        QTRY_VERIFY_WITH_TIMEOUT(!fmActions->Busy(), kFtpWait);
    }

    QUrl opened_;

public slots:
    void openUrl(const QUrl& url) { opened_ = url; }

private slots:
    void controlsAtStart() {
        TempDir tmp;
        Program program(Q(tmp.path()));
        TfmActions& w = *fmActions;
        QCOMPARE(w.windowTitle(), QString("Actions"));
        QVERIFY(!(w.windowFlags() & Qt::WindowMaximizeButtonHint));
        QCOMPARE(w.PageControl1->count(), 2);
        QCOMPARE(w.PageControl1->widget(0), w.tsCheckout);
        QCOMPARE(w.PageControl1->tabText(0), QString("CheckOut"));
        QCOMPARE(w.PageControl1->tabText(1), QString("CheckIn"));
        QCOMPARE(w.PageControl1->currentWidget(), w.tsCheckin);
        struct Case {
            const char* name;
            QRect place;
            QString caption;
            bool enabled;
        };
        const Case cases[] = {
            {"btnCheckout", {5, 5, 75, 25}, "Prepare", true},
            {"clbCheckout", {5, 35, 421, 251}, "", false},
            {"btnCOSelectAll", {5, 290, 75, 25}, "SelectAll", true},
            {"btnCOSelectNone", {85, 290, 75, 25}, "Select None", true},
            {"btnCheckoutChecked", {315, 290, 110, 25}, "Checkout Checked", false},
            {"btnCheckin", {5, 5, 75, 25}, "Prepare", true},
            {"clbCheckin", {5, 35, 421, 251}, "", false},
            {"btnCISelectAll", {5, 290, 75, 25}, "SelectAll", true},
            {"btnCISelectNone", {85, 290, 75, 25}, "Select None", true},
            {"btnCheckinChecked", {315, 290, 110, 25}, "Checkin Checked", false},
            {"btnOpenLocal", {395, 10, 75, 25}, "Open Local", true},
        };
        for (const Case& c : cases) {
            auto* widget = w.findChild<QWidget*>(c.name);
            QVERIFY2(widget != nullptr, c.name);
            QVERIFY2(widget->geometry() == c.place, c.name);
            QVERIFY2(widget->isEnabled() == c.enabled, c.name);
            if (auto* b = qobject_cast<QPushButton*>(widget)) QVERIFY2(b->text() == c.caption, c.name);
            if (auto* l = qobject_cast<QListWidget*>(widget)) QVERIFY2(l->count() == 0, c.name);
        }
        QVERIFY(w.Timer1->isActive());
        QCOMPARE(w.Timer1->interval(), 20000);

        // Only the page control and the panel follow the window's size;
        // "Close" keeps its distance to the right edge.
        w.show();
        QCOMPARE(w.Panel1->height(), 41);
        QCOMPARE(w.btnClose->geometry(), QRect(480, 10, 75, 25));
        w.resize(w.width() + 100, w.height() + 50);
        QTRY_COMPARE(w.btnClose->x(), 580);
        QCOMPARE(w.btnOpenLocal->x(), 395);
        QCOMPARE(w.clbCheckin->size(), QSize(421, 251));
        QVERIFY(!w.pbProgress->isVisible());

        // "Open Local" hands the local root to the desktop.
        QDesktopServices::setUrlHandler("file", this, "openUrl");
        w.btnOpenLocal->click();
        QDesktopServices::unsetUrlHandler("file");
        QCOMPARE(opened_, QUrl::fromLocalFile(Q(tmp.path()) + "/"));
    }

    void rejectedPasswordThenTheRightOne() {
        Site site;
        Program program(Q(site.local.path()));
        QSignalSpy finished(&program, &Program::Finished);
        ModalDriver driver;
        QStringList shown, boxes;
        AnswerLogin(driver, "user", "wrong", &shown);
        AnswerBox(driver, boxes);
        AnswerLogin(driver, "user", "secret", &shown);
        program.Start();
        QTRY_VERIFY_WITH_TIMEOUT(fmActions->isVisible(), kFtpWait);
        QCOMPARE(shown, QStringList({"/", "user/wrong"}));  // the texts entered last
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes[0].startsWith("critical|Error|Authentication failed"), qPrintable(boxes[0]));
        QCOMPARE(fmActions->windowTitle(), "Kelvra - [" + Q(site.local.path()) + "/]");
        const std::vector<std::string> login = {"USER user", "PASS ****", "USER user",
                                                "PASS ****", "TYPE A", "SYST"};
        QVERIFY(site.ftp->Commands() == login);
        QVERIFY(driver.Unexpected().isEmpty());

        // Closing drops the connection without a word to the server.
        fmActions->btnClose->click();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toInt(), 0);
        QTest::qWait(200);  // give a stray QUIT the time to arrive
        QVERIFY(site.ftp->Commands() == login);
    }

    void cancellingTheFirstLoginEndsTheRun() {
        Site site;
        Program program(Q(site.local.path()));
        QSignalSpy finished(&program, &Program::Finished);
        ModalDriver driver;
        driver.Then([](QWidget* modal) { qobject_cast<TfmGetUserPass*>(modal)->Button2->click(); });
        program.Start();
        QTRY_COMPARE(finished.count(), 1);
        QCOMPARE(fmActions->windowTitle(), QString("Actions"));
        QVERIFY(site.ftp->Commands().empty());
    }

    void keepAlive() {
        struct Case {
            const char* text;
            std::string value;
            bool running;
            int interval;
        };
        const Case cases[] = {
            {"no key: 20 seconds", "", true, 20000},
            {"not a number: 20 seconds", "soon", true, 20000},
            {"zero stops it", "0", false, 0},
            {"a small interval", "150", true, 150},
        };
        for (const Case& c : cases) {
            Site site(c.value);
            Program program(Q(site.local.path()));
            ModalDriver driver;
            QVERIFY2(LogIn(program, driver), c.text);
            QVERIFY2(fmActions->Timer1->isActive() == c.running, c.text);
            if (c.running) QVERIFY2(fmActions->Timer1->interval() == c.interval, c.text);
            if (c.interval == 150) {
                QTRY_VERIFY_WITH_TIMEOUT(site.ServerSaw("PWD"), 5000);
                QVERIFY(driver.Unexpected().isEmpty());
            }
        }
    }

    void checkoutPrepareAndApply() {
        Site site;
        WriteFile(site.Remote("index.html"), "<html>home</html>\n");
        WriteFile(site.Remote("img/logo.gif"), std::string("GIF89a\0\x01\x02", 9));
        WriteFile(site.Remote("docs/a.txt"), "text a");
        WriteFile(site.local / "local-only.txt", "mine");
        Program program(Q(site.local.path()));
        ModalDriver driver;
        QVERIFY(LogIn(program, driver));
        TfmActions& w = *fmActions;

        // SelectAll on the still empty list changes nothing.
        w.btnCOSelectAll->click();
        QCOMPARE(w.clbCheckout->count(), 0);

        w.btnCheckout->click();
        WaitIdle();
        const QStringList all = {"/docs=new", "/docs/a.txt=new", "/img=new", "/img/logo.gif=new",
                                 "/index.html=new"};
        QCOMPARE(Lines(w.clbCheckout), all);
        QCOMPARE(Checks(w.clbCheckout), QString("xxxxx"));
        QVERIFY(w.clbCheckout->isEnabled());
        QVERIFY(w.btnCheckoutChecked->isEnabled());
        QVERIFY(Exists(site.Meta("currentcheckout.remote")));

        w.btnCOSelectNone->click();
        QCOMPARE(Checks(w.clbCheckout), QString("-----"));
        w.btnCOSelectAll->click();
        QCOMPARE(Checks(w.clbCheckout), QString("xxxxx"));
        Uncheck(w.clbCheckout, "/docs/a.txt=new");

        w.btnCheckoutChecked->click();
        QVERIFY(w.pbProgress->isVisible());
        QTRY_VERIFY(fmLog->isVisible());
        WaitIdle();
        QVERIFY(driver.Unexpected().isEmpty());
        QCOMPARE(LogLines(), QStringList({"Creating /docs/....", "Creating /img/....",
                                          "Getting /img/logo.gif in BINARY mode....", "   done",
                                          "Getting /index.html in ASCII mode....", "   done",
                                          "Saving new cache.", "Everything done."}));
        QCOMPARE(fmLog->meLog->palette().color(QPalette::Base), clMoneyGreen);
        QVERIFY(!w.btnCheckoutChecked->isEnabled());
        QVERIFY(!w.pbProgress->isVisible());
        QCOMPARE(Lines(w.clbCheckout), all);  // the list stays as the user left it
        QCOMPARE(Checks(w.clbCheckout), QString("x-xxx"));
        QVERIFY(!Exists(site.Meta("currentcheckout.remote")));
        QCOMPARE(ReadFile(site.local / "img/logo.gif"), ReadFile(site.Remote("img/logo.gif")));
        QVERIFY(!Exists(site.local / "docs/a.txt"));
        QVERIFY(ReadFile(site.Meta("last.remote")).find("/docs/a.txt=") == std::string::npos);
        // The local refresh took in what the apply wrote, and only that: the
        // local file not checked in yet is still offered to the check-in.
        QVERIFY(ReadFile(site.Meta("last.local")).find("/img/logo.gif=") != std::string::npos);
        QVERIFY(ReadFile(site.Meta("last.local")).find("/local-only.txt=") == std::string::npos);

        // The unchecked entry is offered again; once applied, nothing is left.
        w.btnCheckout->click();
        WaitIdle();
        QCOMPARE(Lines(w.clbCheckout), QStringList({"/docs/a.txt=new"}));
        w.btnCheckoutChecked->click();
        WaitIdle();
        QCOMPARE(ReadFile(site.local / "docs/a.txt"), std::string("text a"));

        QStringList boxes;
        AnswerBox(driver, boxes);
        w.btnCheckout->click();
        WaitIdle();
        QCOMPARE(boxes, QStringList({"information|Information|Nothing has been changed!"}));
        QCOMPARE(w.clbCheckout->count(), 0);
        QVERIFY(w.clbCheckout->isEnabled());
        QVERIFY(w.btnCheckoutChecked->isEnabled());
        QVERIFY(!site.ServerSaw("QUIT"));
    }

    void checkinPrepareApplyAndARefusedFolder() {
        Site site;
        WriteFile(site.Remote("docs"), "a file");  // where the folder goes: its MKD is refused
        Program program(Q(site.local.path()));
        ModalDriver driver;
        QVERIFY(LogIn(program, driver));
        TfmActions& w = *fmActions;

        // Nothing yet: the box, then an empty, enabled list.
        QStringList boxes;
        AnswerBox(driver, boxes);
        w.btnCheckin->click();
        WaitIdle();
        QCOMPARE(boxes, QStringList({"information|Information|Nothing has been modified!"}));
        QCOMPARE(w.clbCheckin->count(), 0);
        QVERIFY(w.clbCheckin->isEnabled() && w.btnCheckinChecked->isEnabled());

        WriteFile(site.local / "index.html", "<html>new home</html>\n");
        WriteFile(site.local / "docs/a.txt", "text a\n");
        // A name the snapshot can't hold is left out, and the user is told.
        WriteFile(site.local / "odd=name.txt", "x");
        boxes.clear();
        AnswerBox(driver, boxes);
        w.btnCheckin->click();
        WaitIdle();
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes[0].startsWith("warning|") && boxes[0].contains("odd=name.txt"), qPrintable(boxes[0]));
        QFile::remove(Q(site.local / "odd=name.txt"));
        QCOMPARE(Lines(w.clbCheckin), QStringList({"/docs=new", "/docs/a.txt=new", "/index.html=new"}));
        QCOMPARE(Checks(w.clbCheckin), QString("xxx"));

        // The refused folder fails its entry and the one below it; the rest
        // goes up, and one error box lists what failed.
        boxes.clear();
        AnswerBox(driver, boxes);
        w.btnCheckinChecked->click();
        WaitIdle();
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes[0].startsWith("critical|" + ApplicationTitle() + "|") && boxes[0].contains("/docs: ") &&
                     boxes[0].contains("/docs/a.txt: the folder /docs could not be created"),
                 qPrintable(boxes[0]));
        const QStringList log = LogLines();
        QCOMPARE(log.size(), 11);
        QCOMPARE(log[0], QString("Creating /docs/...."));
        QVERIFY(log[1].startsWith("   failed: "));
        QCOMPARE(log.mid(2, 6), QStringList({"Uploading /docs/a.txt in ASCII mode....",
                                             "   failed: the folder /docs could not be created",
                                             "Uploading /index.html in ASCII mode....", "   done",
                                             "Saving new cache.", "Everything done."}));
        QCOMPARE(log[8], QString("2 entries failed:"));
        QCOMPARE(fmLog->meLog->palette().color(QPalette::Base), clMoneyGreen);
        QVERIFY(!Exists(site.Meta("currentcheckin.local")));
        QVERIFY(!site.ServerSaw("RNTO /site/docs/a.txt"));
        QVERIFY(site.ServerSaw("RNTO /site/index.html"));
        QVERIFY(!w.pbProgress->isVisible());

        // With the file out of the way, the failed entries are all that is
        // offered, and they go up.
        QFile::remove(Q(site.Remote("docs")));
        boxes.clear();
        AnswerBox(driver, boxes);
        w.btnCheckin->click();
        WaitIdle();
        QCOMPARE(Lines(w.clbCheckin), QStringList({"/docs=new", "/docs/a.txt=new"}));
        w.btnCheckinChecked->click();
        WaitIdle();
        QVERIFY2(driver.Unexpected().isEmpty(), qPrintable(driver.Unexpected().join(";")));
        QCOMPARE(boxes.size(), 0);
        QVERIFY(NonMeta(ListTree(site.local.path())) == ListTree(site.server / "site"));
        // The remote refresh took in the files just stored.
        QVERIFY(ReadFile(site.Meta("last.remote")).find("/docs/a.txt=") != std::string::npos);
        w.btnCheckin->click();
        WaitIdle();
        QCOMPARE(boxes.size(), 1);  // "Nothing has been modified!"
    }

    // An entry changed on both sides: Prepare leaves it unchecked and says
    // so in one warning box; the apply leaves the local edit alone.
    void conflictAfterPrepareIsUncheckedAndShown() {
        Site site;
        WriteFile(site.Remote("doc.txt"), "v2, theirs");
        WriteFile(site.Remote("other.txt"), "o");
        WriteFile(site.local / "doc.txt", "v2, mine");  // new on both sides
        Program program(Q(site.local.path()));
        ModalDriver driver;
        QVERIFY(LogIn(program, driver));
        TfmActions& w = *fmActions;
        QStringList boxes;
        AnswerBox(driver, boxes);
        w.btnCheckout->click();
        WaitIdle();
        QCOMPARE(Lines(w.clbCheckout), QStringList({"/doc.txt=new", "/other.txt=new"}));
        QCOMPARE(Checks(w.clbCheckout), QString("-x"));
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes[0].startsWith("warning|") && boxes[0].contains("changed on both sides") &&
                     boxes[0].contains("/doc.txt"),
                 qPrintable(boxes[0]));
        w.btnCheckoutChecked->click();
        WaitIdle();
        QCOMPARE(ReadFile(site.local / "doc.txt"), std::string("v2, mine"));
        QCOMPARE(ReadFile(site.local / "other.txt"), std::string("o"));
        QVERIFY(driver.Unexpected().isEmpty());
    }

    void closeDuringALongTransfer() {
        Site site;
        // A large remote file (sparse on the server's disk) replacing an
        // earlier local copy.
        {
            int fd = ::open(site.Remote("big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
            QVERIFY(fd >= 0);
            QCOMPARE(::ftruncate(fd, 2LL << 30), 0);
            ::close(fd);
        }
        WriteFile(site.local / "big.bin", "earlier content");
        const std::string baseline = "/big.bin=3@20000101T000000\r\n";
        WriteFile(site.Meta("last.remote"), baseline);
        std::string localValue;
        QVERIFY(kelvra::LocalSnapshotValue(site.local / "big.bin", localValue));
        WriteFile(site.Meta("last.local"), "/big.bin=" + localValue + "\r\n");
        Program program(Q(site.local.path()));
        QSignalSpy finished(&program, &Program::Finished);
        ModalDriver driver;
        QVERIFY(LogIn(program, driver));
        TfmActions& w = *fmActions;

        w.btnCheckout->click();
        WaitIdle();
        QCOMPARE(Lines(w.clbCheckout), QStringList({"/big.bin=mod"}));
        const std::string pending = ReadFile(site.Meta("currentcheckout.remote"));
        w.btnCheckoutChecked->click();
        QTRY_VERIFY_WITH_TIMEOUT(w.pbProgress->value() > 0, kFtpWait);
        QVERIFY(w.lblProgress->text().contains("/big.bin"));

        // While the transfer runs, a Prepare or a second apply does nothing,
        // and keep-alive ticks are skipped.
        w.btnCheckout->click();
        w.btnCheckoutChecked->click();
        QSignalSpy ticks(w.Timer1, &QTimer::timeout);
        w.Timer1->start(20);
        QTRY_VERIFY(ticks.count() >= 3);
        QVERIFY(w.Busy());
        QCOMPARE(Lines(w.clbCheckout), QStringList({"/big.bin=mod"}));
        QVERIFY(!site.ServerSaw("PWD"));

        w.close();
        QCOMPARE(finished.count(), 1);
        QVERIFY(driver.Unexpected().isEmpty());
        QVERIFY(!w.Busy());
        // Nothing unfinished was saved.
        QCOMPARE(ReadFile(site.local / "big.bin"), std::string("earlier content"));
        QCOMPARE(ReadFile(site.Meta("last.remote")), baseline);
        QCOMPARE(ReadFile(site.Meta("last.local")), "/big.bin=" + localValue + "\r\n");
        QCOMPARE(ReadFile(site.Meta("currentcheckout.remote")), pending);
        QVERIFY(NonMeta(ListTree(site.local.path())) == std::vector<std::string>{"big.bin"});
        QVERIFY(!site.ServerSaw("QUIT"));
        // The late events of the aborted job change nothing.
        QTest::qWait(100);
        QVERIFY(driver.Unexpected().isEmpty());
    }
};

QTEST_MAIN(ActionsTest)
#include "uActions_test.moc"
