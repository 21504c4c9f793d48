// The Actions window against a real FTP server (pyftpdlib on 127.0.0.1):
// login with its retry, the caption, the keep-alive, Prepare and apply of
// both tabs with their lists, check marks, boxes and buttons, and closing,
// also in the middle of a long transfer.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTcpServer>
#include <QTest>
#include <QRegularExpression>
#include <QCheckBox>
#include <QTimer>
#include <QUrl>

#include <memory>

#include "ChangeTable.h"
#include "ErrorBox.h"
#include "FakeFtpServer.h"
#include "Program.h"
#include "RealFtpServer.h"
#include "TestSupport.h"
#include "UiTestSupport.h"
#include "uActions.h"
#include "uGetUserPass.h"
#include "tree/uListTools.h"
#include "uLog.h"
#include "uSettings.h"
#include "text/Settings.h"

using namespace kelvra::ui;
using kelvra::test::AnswerBox;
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
// A server this slow is still sending a large file when a test acts on it.
constexpr int kSlow = 512 * 1024;

// A file of that size that takes no room on the server's disk.
void MakeSparse(const std::string& path, int64_t size) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    QVERIFY(fd >= 0);
    QCOMPARE(::ftruncate(fd, size), 0);
    ::close(fd);
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A working copy whose FTPDir is /site on a fresh pyftpdlib.
struct Site {
    TempDir server;  // the FTP root
    TempDir local;   // the local root
    std::unique_ptr<RealFtpServer> ftp;

    // sendLimit: bytes per second the server sends at most (0: no limit).
    // moreIni: further lines of ftp.ini, each ended by CR LF.
    explicit Site(const std::string& keepAlive = "", int sendLimit = 0, const std::string& moreIni = "") {
        MakeDirs(server / "site");
        if (sendLimit > 0) qputenv("KELVRA_TEST_FTP_SEND_LIMIT", QByteArray::number(sendLimit));
        ftp = std::make_unique<RealFtpServer>(server.path());
        qunsetenv("KELVRA_TEST_FTP_SEND_LIMIT");
        std::string ini = "FTPHost=127.0.0.1\r\nFTPPort=" + std::to_string(ftp->port()) +
                          "\r\nFTPDir=/site\r\n";
        if (!keepAlive.empty()) ini += "KeepAlive=" + keepAlive + "\r\n";
        ini += moreIni;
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
        if (shown != nullptr)
            *shown << dialog->lblServer->text() + " " + dialog->edFTPUser->text() + "/" +
                          dialog->edFTPPass->text();
        dialog->edFTPUser->setText(user);
        dialog->edFTPPass->setText(pass);
        QTest::keyClick(dialog->edFTPPass, Qt::Key_Return);
    });
}

QStringList Lines(const ChangeTable* list) {
    QStringList lines;
    for (int i = 0; i < list->Count(); ++i) lines << list->Line(i);
    return lines;
}

QString Checks(const ChangeTable* list) {
    QString marks;
    for (int i = 0; i < list->Count(); ++i) marks += list->Checked(i) ? 'x' : '-';
    return marks;
}

void Uncheck(ChangeTable* list, const QString& line) {
    for (int i = 0; i < list->Count(); ++i)
        if (list->Line(i) == line) list->SetChecked(i, false);
}

// Whether any two of the visible widgets overlap, or one leaves its parent.
QString Overlaps(const QWidget* parent, const QList<QWidget*>& widgets) {
    for (int i = 0; i < widgets.size(); ++i) {
        const QRect a = widgets[i]->geometry();
        if (!parent->rect().contains(a))
            return widgets[i]->objectName() + " leaves " + parent->objectName();
        for (int j = i + 1; j < widgets.size(); ++j)
            if (a.intersects(widgets[j]->geometry()))
                return widgets[i]->objectName() + " covers " + widgets[j]->objectName();
    }
    return QString();
}

QStringList LogLines() { return fmLog->meLog->toPlainText().split('\n'); }

std::vector<std::string> NonMeta(std::vector<std::string> tree) {
    std::erase_if(tree, [](const std::string& p) { return p.rfind(".kelvra", 0) == 0; });
    return tree;
}

// Counts the queued calls (QMetaCallEvent) that reach the Actions window
// and the log window: a worker that posts per line or per entry floods the
// event loop with them.
class QueuedCalls : public QObject {
public:
    QueuedCalls() { qApp->installEventFilter(this); }
    ~QueuedCalls() override { qApp->removeEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MetaCall && (watched == fmActions || watched == fmLog)) ++count;
        return false;
    }
};

}  // namespace

// One tab's controls, for checks that hold for both.
struct Tab {
    QWidget* page;
    QPushButton* prepare;
    ChangeTable* list;
    QPushButton* selectAll;
    QPushButton* selectNone;
    QPushButton* apply;
};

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
            QString caption;
            bool enabled;
        };
        const Case cases[] = {
            {"btnCheckout", "Prepare", true},
            {"clbCheckout", "", false},
            {"btnCOSelectAll", "SelectAll", true},
            {"btnCOSelectNone", "Select None", true},
            {"btnCheckoutChecked", "Checkout Checked", false},
            {"btnCheckin", "Prepare", true},
            {"clbCheckin", "", false},
            {"btnCISelectAll", "SelectAll", true},
            {"btnCISelectNone", "Select None", true},
            {"btnCheckinChecked", "Checkin Checked", false},
            {"btnOpenLocal", "Open Local", true},
        };
        for (const Case& c : cases) {
            auto* widget = w.findChild<QWidget*>(c.name);
            QVERIFY2(widget != nullptr, c.name);
            QVERIFY2(widget->isEnabled() == c.enabled, c.name);
            if (auto* b = qobject_cast<QPushButton*>(widget)) QVERIFY2(b->text() == c.caption, c.name);
            if (auto* l = qobject_cast<ChangeTable*>(widget)) QVERIFY2(l->Count() == 0, c.name);
        }
        // The original places, each button as large as its font needs: Prepare
        // at the top left, the list under it reaching the page's right edge,
        // the buttons under the list with the apply button at the right.
        for (const Tab& t : {Tab{w.tsCheckout, w.btnCheckout, w.clbCheckout, w.btnCOSelectAll, w.btnCOSelectNone,
                                  w.btnCheckoutChecked},
                              Tab{w.tsCheckin, w.btnCheckin, w.clbCheckin, w.btnCISelectAll, w.btnCISelectNone,
                                  w.btnCheckinChecked}}) {
            const int pw = t.page->width();
            QVERIFY(pw > 500);
            QCOMPARE(t.prepare->pos(), QPoint(5, 5));
            QCOMPARE(t.list->x(), 5);
            QCOMPARE(t.list->y(), t.prepare->geometry().bottom() + 6);
            QCOMPARE(t.list->geometry().right(), pw - 6);
            QCOMPARE(t.selectAll->pos(), QPoint(5, t.list->geometry().bottom() + 5));
            QCOMPARE(t.selectNone->pos(), QPoint(t.selectAll->geometry().right() + 6, t.selectAll->y()));
            QCOMPARE(t.apply->geometry().topRight(), QPoint(pw - 7, t.selectAll->y()));
            QVERIFY(t.apply->width() >= 110);
        }
        QVERIFY(w.Timer1->isActive());
        QCOMPARE(w.Timer1->interval(), 20000);

        w.show();
        QCOMPARE(w.size(), TfmActions::kInitialSize.expandedTo(w.minimumSize()));
        QCOMPARE(w.Panel1->height(), std::max(41, w.btnClose->height() + 16));
        QCOMPARE(w.btnClose->geometry().topRight(), QPoint(w.width() - 7, w.Panel1->height() - 6 - w.btnClose->height()));
        QCOMPARE(w.btnOpenLocal->geometry().right(), w.btnClose->x() - 11);
        QCOMPARE(kelvra::test::LayoutFaults(&w), QStringList());
        QVERIFY(!w.pnlProgress->isVisible());
        QVERIFY(w.btnShowLog->isVisible() && w.btnShowLog->isEnabled());

        // "Open Local" hands the local root to the desktop.
        QDesktopServices::setUrlHandler("file", this, "openUrl");
        w.btnOpenLocal->click();
        QDesktopServices::unsetUrlHandler("file");
        QCOMPARE(opened_, QUrl::fromLocalFile(Q(tmp.path()) + "/"));
    }

    void layoutFollowsTheWindow() {
        TempDir tmp;
        Program program(Q(tmp.path()));
        TfmActions& w = *fmActions;
        w.show();
        QCOMPARE(w.minimumSize(), TfmActions::kMinimumSize.expandedTo(w.minimumSize()));
        const QSize large(1200, 900);
        // Without and with the progress row (and its "Stop") of an apply.
        for (bool progress : {false, true}) {
            w.pnlProgress->setVisible(progress);
            w.btnStop->setVisible(progress);
            QSize lastList;
            for (QSize size : {w.minimumSize(), TfmActions::kInitialSize, large}) {
                w.resize(size);
                QTRY_COMPARE(w.size(), size);
                QTRY_COMPARE(w.Panel1->width(), size.width());
                const QString at = QString("at %1x%2%3: ").arg(size.width()).arg(size.height())
                                       .arg(progress ? " with progress" : "");
                for (QWidget* page : {w.tsCheckout, w.tsCheckin}) {
                    w.PageControl1->setCurrentWidget(page);
                    QTRY_VERIFY(page->isVisible());
                    const QList<QWidget*> controls =
                        page->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
                    QCOMPARE(controls.size(), 8);
                    const QString overlap = Overlaps(page, controls);
                    QVERIFY2(overlap.isEmpty(), qPrintable(at + overlap));
                }
                for (QWidget* panel : {w.pnlProgress, w.Panel1}) {
                    if (!panel->isVisible()) continue;
                    const QString overlap =
                        Overlaps(panel, panel->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
                    QVERIFY2(overlap.isEmpty(), qPrintable(at + overlap));
                }
                QVERIFY2(!w.pnlProgress->isVisible() ||
                             !w.pnlProgress->geometry().intersects(w.PageControl1->geometry()),
                         qPrintable(at));
                const QStringList faults = kelvra::test::LayoutFaults(&w);
                QVERIFY2(faults.isEmpty(), qPrintable(at + faults.join("; ")));
                // "Close" keeps its distance to the right edge, the lists grow.
                QCOMPARE(w.btnClose->geometry().right(), size.width() - 7);
                QCOMPARE(w.clbCheckout->size(), w.clbCheckin->size());
                if (lastList.isValid())
                    QVERIFY2(w.clbCheckin->width() > lastList.width() &&
                                 w.clbCheckin->height() > lastList.height(),
                             qPrintable(at));
                lastList = w.clbCheckin->size();
            }
            w.pnlProgress->hide();
            w.btnStop->hide();
        }
        w.resize(large);
        QTRY_COMPARE(w.size(), large);
        // At the large size the buttons below the list keep their distance
        // to the bottom edge, "Checkin Checked" to the right edge too.
        const int page = w.tsCheckin->height();
        QCOMPARE(w.btnCISelectAll->pos(), QPoint(5, page - 18 - w.lblCheckinStatus->height() - w.btnCISelectAll->height()));
        QCOMPARE(w.btnCISelectNone->y(), w.btnCISelectAll->y());
        QCOMPARE(w.btnCheckinChecked->geometry().topRight(), QPoint(w.tsCheckin->width() - 7, w.btnCISelectAll->y()));
        QCOMPARE(w.btnCheckin->pos(), QPoint(5, 5));
    }

    // A larger application font gives a larger smallest window, and at it
    // and larger (with and without the progress row) no text is cut and no
    // control covers another.
    void layoutFollowsTheFont() {
        TempDir tmp;
        QSize normal;
        {
            Program program(Q(tmp.path()));
            normal = fmActions->minimumSize();
        }
        for (double factor : {1.6, 2.5}) {
            kelvra::test::ScaledAppFont font(factor);
            Program program(Q(tmp.path()));
            TfmActions& w = *fmActions;
            const QString at = QString("at %1 times the font").arg(factor);
            QVERIFY2(w.minimumSize().width() > normal.width() && w.minimumSize().height() > normal.height(),
                     qPrintable(at));
            w.show();
            for (bool progress : {false, true}) {
                w.pnlProgress->setVisible(progress);
                w.btnStop->setVisible(progress);
                for (QSize size : {w.minimumSize(), w.minimumSize() + QSize(400, 300)}) {
                    w.resize(size);
                    QTRY_COMPARE(w.size(), size);
                    for (QWidget* page : {w.tsCheckout, w.tsCheckin}) {
                        w.PageControl1->setCurrentWidget(page);
                        QTRY_VERIFY(page->isVisible());
                        const QStringList faults = kelvra::test::LayoutFaults(&w);
                        QVERIFY2(faults.isEmpty(), qPrintable(at + QString(" %1x%2: ").arg(size.width()).arg(size.height()) + faults.join("; ")));
                    }
                }
            }
        }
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
        // The server named above the fields; the texts entered last.
        const QString server = "127.0.0.1:" + QString::number(site.ftp->port());
        QCOMPARE(shown, QStringList({server + " /", "user@" + server + " user/wrong"}));
        QCOMPARE(boxes.size(), 1);
        // What was being done, the server, its text, and what to do next.
        QCOMPARE(boxes[0], "critical|" + ApplicationTitle() + "|Logging in to " + server +
                               " as user failed: Authentication failed.\n\nCheck the user name and password, "
                               "then try again; a wrong host or port is mended by Edit Settings... (they are those of " +
                               Q(site.local.path()) + "/.kelvra/ftp.ini).");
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

    // A port where no server listens: the error box offers the settings,
    // which refuse a port that is no port and write the one typed; the
    // login then goes to it.
    void aWrongPortIsMendedInTheSettings() {
        Site site;
        quint16 nobody = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            nobody = probe.serverPort();
        }
        const std::string ini = "FTPHost=127.0.0.1\r\nFTPPort=" + std::to_string(nobody) +
                                "\r\nFTPDir=/site\r\nUnknownKey=kept\r\n";
        WriteFile(site.Meta("ftp.ini"), ini);
        Program program(Q(site.local.path()));
        ModalDriver driver;
        QStringList shown;
        QString box, refusal;
        AnswerLogin(driver, "user", "secret", &shown);
        driver.Then([&](QWidget* modal) {
            auto* b = qobject_cast<QMessageBox*>(modal);
            QVERIFY(b != nullptr);
            box = b->text();
            auto* edit = b->findChild<QPushButton*>("btnEditSettings");
            QVERIFY(edit != nullptr);
            QCOMPARE(edit->text(), QString("Edit Settings..."));
            edit->click();
        });
        driver.Then([&](QWidget* modal) {
            auto* settings = qobject_cast<TfmSettings*>(modal);
            QVERIFY(settings != nullptr);
            QLineEdit* port = settings->Field("FTPPort");
            QCOMPARE(port->text(), QString::number(nobody));
            QCOMPARE(settings->Field("FTPHost")->text(), QString("127.0.0.1"));
            port->setText("abc");
            refusal = settings->Refusal();
            port->setText(QString::number(site.ftp->port()));
            QCOMPARE(settings->Refusal(), QString());
            settings->btnOK->click();
        });
        AnswerLogin(driver, "user", "secret", &shown);
        program.Start();
        QTRY_VERIFY_WITH_TIMEOUT(fmActions->isVisible(), kFtpWait);
        const QString before = "127.0.0.1:" + QString::number(nobody);
        QVERIFY2(box.startsWith("Logging in to " + before + " as user failed: "), qPrintable(box));
        QCOMPARE(refusal, QString("\"abc\" is not a value FTPPort can take: enter %1.")
                              .arg(kelvra::SettingTakes(*kelvra::FindSettingKey("FTPPort"))));
        // The second login was for the port written; ftp.ini keeps its
        // other lines.
        QCOMPARE(shown.size(), 2);
        QVERIFY2(shown[1].startsWith("user@127.0.0.1:" + QString::number(site.ftp->port()) + " "), qPrintable(shown[1]));
        const std::string written = ReadFile(site.Meta("ftp.ini"));
        QVERIFY2(written.find("FTPPort=" + std::to_string(site.ftp->port()) + "\r\n") != std::string::npos &&
                     written.find("UnknownKey=kept") != std::string::npos &&
                     written.find("FTPDir=/site") != std::string::npos,
                 written.c_str());
        QVERIFY(site.ServerSaw("USER user"));
        QVERIFY2(driver.Unexpected().isEmpty(), qPrintable(driver.Unexpected().join(";")));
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

    // While another process holds the working copy, the window says who in
    // both status lines and keeps Prepare and apply off; once it is free,
    // the next try takes it and the window is the holder.
    void aWorkingCopyInUseKeepsPrepareAndApplyOff() {
        Site site;
        const kelvra::WorkingCopy wc = kelvra::WorkingCopy::Open(site.local.path());
        kelvra::WorkingCopyLock other = kelvra::WorkingCopyLock::Take(wc, "kelvra-cli");
        Program program(Q(site.local.path()));
        ModalDriver driver;
        QVERIFY(LogIn(program, driver));
        WaitIdle();
        TfmActions& w = *fmActions;
        const QString inUse = "The working copy " + Q(site.local.path()) + " is in use by process " +
                              QString::number(::getpid()) + " (kelvra-cli); wait for it to end.";
        QCOMPARE(w.lblCheckoutStatus->text(), inUse);
        QCOMPARE(w.lblCheckinStatus->text(), inUse);
        for (QPushButton* b : {w.btnCheckout, w.btnCheckoutChecked, w.btnCheckin, w.btnCheckinChecked})
            QVERIFY2(!b->isEnabled(), qPrintable(b->objectName()));
        QVERIFY(w.tmrLock->isActive());
        w.btnCheckoutClick();
        QVERIFY(!w.Busy());
        QVERIFY(!site.ServerSaw("LIST"));

        other.Release();
        w.TakeLock();  // what tmrLock does
        QVERIFY(!w.tmrLock->isActive());
        QCOMPARE(w.lblCheckoutStatus->text(), QString());
        QVERIFY(w.btnCheckout->isEnabled() && w.btnCheckin->isEnabled());
        std::string why;
        QVERIFY(!kelvra::WorkingCopyLock::TryTake(wc, "kelvra-cli", why).Held());
        QVERIFY2(why.find("(kelvra);") != std::string::npos, why.c_str());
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

        // A working copy that never checked out opens on the check-out.
        QCOMPARE(w.PageControl1->currentWidget(), w.tsCheckout);
        // SelectAll on the still empty list changes nothing.
        w.btnCOSelectAll->click();
        QCOMPARE(w.clbCheckout->Count(), 0);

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
        QVERIFY2(w.lblCheckoutStatus->text().startsWith("Check-out done: 4 entries in "),
                 qPrintable(w.lblCheckoutStatus->text()));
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
        QCOMPARE(boxes, QStringList({"information|" + ApplicationTitle() + "|Nothing has been changed!"}));
        QCOMPARE(w.clbCheckout->Count(), 0);
        QVERIFY(w.clbCheckout->isEnabled());
        QVERIFY(w.btnCheckoutChecked->isEnabled());
        QVERIFY(!site.ServerSaw("QUIT"));
    }


    // An apply of many small files reaches the windows a few times a second,
    // not once per line or entry: no queued call floods the event loop, and
    // what the windows show at the end is the whole of it.
    void manyEntriesReachTheWindowsInBatches() {
        // Passive: the server's ends of the 1,500 data connections, which
        // stay in TIME_WAIT for a minute, then lie on its passive ports,
        // out of the range that connect() and bind() to port 0 take from.
        Site site("", 0, "Passive=1\r\n");
        constexpr int kFiles = 1500;
        for (int i = 0; i < kFiles; ++i)
            WriteFile(site.Remote(QString("f/%1.txt").arg(i, 4, 10, QChar('0')).toStdString()), "x");
        Program program(Q(site.local.path()));
        ModalDriver driver;
        QVERIFY(LogIn(program, driver));
        TfmActions& w = *fmActions;
        w.btnCheckout->click();
        WaitIdle();
        QCOMPARE(w.clbCheckout->Count(), kFiles + 1);

        QueuedCalls calls;
        w.btnCheckoutChecked->click();
        WaitIdle();
        QVERIFY2(driver.Unexpected().isEmpty(), qPrintable(driver.Unexpected().join(";")));
        // Before, each line and each entry was a queued call: thousands.
        QVERIFY2(calls.count <= 2, qPrintable(QString::number(calls.count)));
        const QStringList log = LogLines();
        QCOMPARE(log.size(), 1 + 2 * kFiles + 2);
        QCOMPARE(log.first(), QString("Creating /f/...."));
        QCOMPARE(log.last(), QString("Everything done."));
        QCOMPARE(fmLog->meLog->palette().color(QPalette::Base), clMoneyGreen);
        QVERIFY2(w.lblCheckoutStatus->text().startsWith(QString("Check-out done: %1 entries in ").arg(kFiles + 1)),
                 qPrintable(w.lblCheckoutStatus->text()));
        QCOMPARE(NonMeta(ListTree(site.local.path())).size(), size_t(kFiles + 1));
        for (int i = 0; i < w.clbCheckout->Count(); ++i)
            QVERIFY2(w.clbCheckout->State(i) == ChangeTable::RowState::Done, qPrintable(w.clbCheckout->Line(i)));
        QVERIFY(w.ApplyUpdates() >= 1);
    }


    // Each row shows what the apply made of it, and the rows stay so until
    // the next Prepare: done, failed (the reason in its tool tip) and a
    // checked conflict left pending; the filter shows only the last two;
    // the log turns amber.
    void rowStatesAfterAnApplyAndTheProblemsFilter() {
        Site site;
        WriteFile(site.Remote("a.txt"), "theirs a\n");
        WriteFile(site.Remote("both.txt"), "theirs\n");
        WriteFile(site.Remote("gone.txt"), "soon gone\n");
        WriteFile(site.local / "both.txt", "mine\n");
        Program program(Q(site.local.path()));
        ModalDriver driver;
        QVERIFY(LogIn(program, driver));
        TfmActions& w = *fmActions;
        QStringList boxes;
        AnswerBox(driver, boxes);  // the conflict box
        w.btnCheckout->click();
        WaitIdle();
        QCOMPARE(Lines(w.clbCheckout), QStringList({"/a.txt=new", "/both.txt=new", "/gone.txt=new"}));
        QCOMPARE(Checks(w.clbCheckout), QString("x-x"));
        using S = ChangeTable::RowState;
        for (int i = 0; i < 3; ++i) QCOMPARE(w.clbCheckout->State(i), S::None);
        w.clbCheckout->SetChecked(1, true);
        QFile::remove(Q(site.Remote("gone.txt")));
        AnswerBox(driver, boxes);  // the failed entries
        w.btnCheckoutChecked->click();
        WaitIdle();
        QCOMPARE(w.clbCheckout->State(0), S::Done);
        QCOMPARE(w.clbCheckout->State(1), S::Conflict);
        QCOMPARE(w.clbCheckout->State(2), S::Failed);
        QTreeWidgetItem* gone = w.clbCheckout->topLevelItem(2);
        QCOMPARE(gone->text(ChangeTable::ColState), QString("failed"));
        QCOMPARE(gone->toolTip(ChangeTable::ColState), QString("No such file or directory."));
        QCOMPARE(w.lblCheckoutStatus->text().section(';', 1),
                 QString(" 1 entry failed; 1 conflict left; pending: /gone.txt, /both.txt"));
        QCOMPARE(fmLog->meLog->palette().color(QPalette::Base), kelvra::ui::clAmber);
        QCOMPARE(ReadFile(site.local / "both.txt"), std::string("mine\n"));

        w.cbCOProblems->setChecked(true);
        QCOMPARE(gone->isHidden(), false);
        QCOMPARE(w.clbCheckout->topLevelItem(1)->isHidden(), false);
        QCOMPARE(w.clbCheckout->topLevelItem(0)->isHidden(), true);
        w.cbCOProblems->setChecked(false);
        QCOMPARE(w.clbCheckout->topLevelItem(0)->isHidden(), false);
        QVERIFY2(driver.Unexpected().isEmpty(), qPrintable(driver.Unexpected().join(";")));

        // The next Prepare's rows start afresh.
        AnswerBox(driver, boxes);
        w.btnCheckout->click();
        WaitIdle();
        for (int i = 0; i < w.clbCheckout->Count(); ++i) QCOMPARE(w.clbCheckout->State(i), S::None);
    }


    // The three answers to a conflict, each on both trees: "Take theirs"
    // brings the server's down over mine, "Keep mine" leaves it to the
    // check-in (named in the summary, checked there), "Keep both" keeps
    // mine beside it as NAME (conflict YYYY-MM-DD).EXT and brings theirs.
    void conflictChoices() {
        Site site;
        for (const char* f : {"a.txt", "b.txt", "c.txt"}) {
            WriteFile(site.Remote(f), std::string("theirs ") + f);
            WriteFile(site.local / f, std::string("mine ") + f);
        }
        Program program(Q(site.local.path()));
        ModalDriver driver;
        QVERIFY(LogIn(program, driver));
        TfmActions& w = *fmActions;
        QStringList boxes;
        AnswerBox(driver, boxes);
        w.btnCheckout->click();
        WaitIdle();
        QCOMPARE(Checks(w.clbCheckout), QString("---"));
        using C = ChangeTable::Choice;
        QVERIFY(!w.btnCOResolve->isEnabled());  // nothing selected
        w.clbCheckout->topLevelItem(0)->setSelected(true);
        QVERIFY(w.btnCOResolve->isEnabled());
        w.clbCheckout->ChooseForSelection(C::TakeTheirs);
        w.clbCheckout->SetChoice(1, C::KeepMine);
        w.clbCheckout->SetChoice(2, C::KeepBoth);
        QCOMPARE(Checks(w.clbCheckout), QString("x-x"));
        QCOMPARE(w.clbCheckout->topLevelItem(1)->text(ChangeTable::ColChange), QString("conflict: keep mine"));
        w.btnCheckoutChecked->click();
        WaitIdle();
        QVERIFY2(driver.Unexpected().isEmpty(), qPrintable(driver.Unexpected().join(";")));
        QCOMPARE(ReadFile(site.local / "a.txt"), std::string("theirs a.txt"));
        QCOMPARE(ReadFile(site.local / "b.txt"), std::string("mine b.txt"));
        QCOMPARE(ReadFile(site.Remote("b.txt")), std::string("theirs b.txt"));
        QCOMPARE(ReadFile(site.local / "c.txt"), std::string("theirs c.txt"));
        std::string copy;
        for (const std::string& p : NonMeta(ListTree(site.local.path())))
            if (QRegularExpression(R"(^c \(conflict \d{4}-\d\d-\d\d\)\.txt$)").match(Q(p)).hasMatch()) copy = p;
        QVERIFY2(!copy.empty(), qPrintable(Q(ReadFile(site.Meta("last.local")))));
        QCOMPARE(ReadFile(site.local / copy), std::string("mine c.txt"));
        QVERIFY2(w.lblCheckoutStatus->text().endsWith("; pending: /b.txt (for the check-in)"),
                 qPrintable(w.lblCheckoutStatus->text()));
        QCOMPARE(w.clbCheckout->State(1), ChangeTable::RowState::None);  // not part of this run

        // The check-in: mine goes up over theirs, the kept copy goes up too.
        AnswerBox(driver, boxes);
        w.btnCheckin->click();
        WaitIdle();
        QCOMPARE(Lines(w.clbCheckin), QStringList({"/b.txt=new", "/" + Q(copy) + "=new"}));
        QCOMPARE(Checks(w.clbCheckin), QString("xx"));
        QCOMPARE(w.clbCheckin->ChoiceOf(0), C::KeepMine);
        w.btnCheckinChecked->click();
        WaitIdle();
        QVERIFY2(driver.Unexpected().isEmpty(), qPrintable(driver.Unexpected().join(";")));
        QCOMPARE(ReadFile(site.Remote("b.txt")), std::string("mine b.txt"));
        QCOMPARE(ReadFile(site.Remote(copy)), std::string("mine c.txt"));
        QVERIFY(NonMeta(ListTree(site.local.path())) == ListTree(site.server / "site"));
        QVERIFY2(w.lblCheckinStatus->text().startsWith("Check-in done: 2 entries in "),
                 qPrintable(w.lblCheckinStatus->text()));
    }

    // On the check-in tab the answers go the other way: "Keep mine" sends
    // it; "Take theirs" leaves it to the check-out, which then brings it.
    void conflictChoicesOfTheCheckin() {
        Site site;
        WriteFile(site.Remote("a.txt"), "theirs a");
        WriteFile(site.Remote("b.txt"), "theirs b");
        WriteFile(site.local / "a.txt", "mine a");
        WriteFile(site.local / "b.txt", "mine b");
        Program program(Q(site.local.path()));
        ModalDriver driver;
        QVERIFY(LogIn(program, driver));
        TfmActions& w = *fmActions;
        QStringList boxes;
        AnswerBox(driver, boxes);
        w.btnCheckin->click();
        WaitIdle();
        using C = ChangeTable::Choice;
        w.clbCheckin->SetChoice(0, C::KeepMine);
        w.clbCheckin->SetChoice(1, C::TakeTheirs);
        QCOMPARE(Checks(w.clbCheckin), QString("x-"));
        w.btnCheckinChecked->click();
        WaitIdle();
        QCOMPARE(ReadFile(site.Remote("a.txt")), std::string("mine a"));
        QCOMPARE(ReadFile(site.Remote("b.txt")), std::string("theirs b"));
        QVERIFY2(w.lblCheckinStatus->text().endsWith("; pending: /b.txt (for the check-out)"),
                 qPrintable(w.lblCheckinStatus->text()));
        AnswerBox(driver, boxes);
        w.btnCheckout->click();
        WaitIdle();
        QCOMPARE(Lines(w.clbCheckout), QStringList({"/b.txt=new"}));
        QCOMPARE(Checks(w.clbCheckout), QString("x"));
        w.btnCheckoutChecked->click();
        WaitIdle();
        QVERIFY2(driver.Unexpected().isEmpty(), qPrintable(driver.Unexpected().join(";")));
        QCOMPARE(ReadFile(site.local / "b.txt"), std::string("theirs b"));
        QCOMPARE(ReadFile(site.local / "a.txt"), std::string("mine a"));
    }


    // A second window on a working copy that this user's first window holds
    // says so and offers to bring the first to the front: Yes raises it and
    // closes the second without a login; No leaves the second locked out.
    void aSecondWindowOffersTheFirst() {
        Site site;
        Program program(Q(site.local.path()));
        ModalDriver driver;
        QVERIFY(LogIn(program, driver));
        TfmActions& first = *fmActions;
        for (bool yes : {false, true}) {
            TfmActions second(Q(site.local.path()));
            QSignalSpy closed(&second, &TfmActions::Closed);
            QString asked;
            driver.Then([&asked, yes](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                QVERIFY(box != nullptr);
                asked = Describe(box);
                box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
            });
            if (!yes) driver.Then([](QWidget* modal) {  // then the login dialog, cancelled
                QVERIFY(qobject_cast<TfmGetUserPass*>(modal) != nullptr);
                static_cast<QDialog*>(modal)->reject();
            });
            second.Start();
            QVERIFY2(asked.startsWith("question|" + ApplicationTitle() + "|The working copy " +
                                      Q(site.local.path()) + " is in use by process "),
                     qPrintable(asked));
            QVERIFY2(asked.endsWith("\n\nIt is another window of yours. Bring that window to the front?"),
                     qPrintable(asked));
            QVERIFY(second.LockedOut());
            QTRY_COMPARE(closed.count(), 1);
            QTRY_COMPARE(first.FrontRequests(), yes ? 1 : 0);
            QVERIFY2(driver.Unexpected().isEmpty(), qPrintable(driver.Unexpected().join(";")));
        }
        QVERIFY(!first.LockedOut());
    }

    // With Connections=4 the check-out's Prepare walks over the pool as its
    // apply does: extra sessions log in beside the window's own (logged in
    // before), and the list is that of one session's walk.
    void checkoutPrepareOverFourSessions() {
        Site site("", 0, "Passive=1\r\nConnections=4\r\n");
        for (int i = 0; i < 40; ++i) WriteFile(site.Remote("d" + std::to_string(i) + "/f.txt"), "x");
        Program program(Q(site.local.path()));
        ModalDriver driver;
        QVERIFY(LogIn(program, driver));
        TfmActions& w = *fmActions;
        site.ftp->ClearCommands();
        w.btnCheckout->click();
        WaitIdle();
        QVERIFY(driver.Unexpected().isEmpty());
        QCOMPARE(w.clbCheckout->Count(), 80);
        QCOMPARE(w.clbCheckout->Line(0), QString("/d0=new"));
        QCOMPARE(w.clbCheckout->Line(79), QString("/d9/f.txt=new"));
        const std::vector<std::string> commands = site.ftp->Commands();
        const auto logins = std::count_if(commands.begin(), commands.end(),
                                          [](const std::string& c) { return c.rfind("USER ", 0) == 0; });
        QVERIFY2(logins >= 1, qPrintable(QString("%1 extra logins during Prepare").arg(logins)));
    }

    // With Connections=4 the apply runs over four sessions: the log keeps the
    // order of one session and the whole tree arrives.
    void checkoutOverFourSessions() {
        Site site("", 0, "Passive=1\r\nConnections=4\r\n");
        QStringList expected;
        for (const char* folder : {"a", "b"}) {
            expected << QString("Creating /%1/....").arg(folder);
            for (int i = 0; i < 5; ++i) {
                const std::string name = std::string(folder) + "/f" + std::to_string(i) + ".bin";
                WriteFile(site.Remote(name), std::string(1000 + i, 'x'));
                expected << QString("Getting /%1 in BINARY mode....").arg(Q(name)) << "   done";
            }
        }
        expected << "Saving new cache." << "Everything done.";
        Program program(Q(site.local.path()));
        ModalDriver driver;
        QVERIFY(LogIn(program, driver));
        TfmActions& w = *fmActions;
        w.btnCheckout->click();
        WaitIdle();
        QCOMPARE(w.clbCheckout->Count(), 12);
        w.btnCheckoutChecked->click();
        WaitIdle();
        QVERIFY(driver.Unexpected().isEmpty());
        QCOMPARE(LogLines(), expected);
        QVERIFY2(w.lblCheckoutStatus->text().startsWith("Check-out done: 12 entries in "),
                 qPrintable(w.lblCheckoutStatus->text()));
        for (const char* name : {"a/f0.bin", "b/f4.bin"})
            QCOMPARE(ReadFile(site.local / name), ReadFile(site.Remote(name)));
    }

    void checkinPrepareApplyAndAFolderInTheWay() {
        Site site;
        WriteFile(site.Remote("docs"), "a file");  // a colleague's, where the folder goes
        Program program(Q(site.local.path()));
        ModalDriver driver;
        QVERIFY(LogIn(program, driver));
        TfmActions& w = *fmActions;

        // Nothing yet: the box, then an empty, enabled list.
        QStringList boxes;
        AnswerBox(driver, boxes);
        w.btnCheckin->click();
        WaitIdle();
        QCOMPARE(boxes, QStringList({"information|" + ApplicationTitle() + "|Nothing has been modified!"}));
        QCOMPARE(w.clbCheckin->Count(), 0);
        QVERIFY(w.clbCheckin->isEnabled() && w.btnCheckinChecked->isEnabled());

        WriteFile(site.local / "index.html", "<html>new home</html>\n");
        // While the local tree is read, the row says so.
        w.btnCheckin->click();
        QCOMPARE(w.lblProgress->text(), QString("Reading the local tree: 0 entries"));
        QVERIFY(!w.btnCheckin->isEnabled() && !w.btnCheckinChecked->isEnabled());
        WaitIdle();
        WriteFile(site.local / "docs/a.txt", "text a\n");
        // A name the snapshot can't hold is left out, and the user is told;
        // so is the folder where the server has a file, left unchecked.
        WriteFile(site.local / "odd=name.txt", "x");
        boxes.clear();
        AnswerBox(driver, boxes);
        AnswerBox(driver, boxes);
        w.btnCheckin->click();
        WaitIdle();
        QCOMPARE(boxes.size(), 2);
        QVERIFY2(boxes[0].startsWith("warning|") && boxes[0].contains("odd=name.txt"), qPrintable(boxes[0]));
        QCOMPARE(boxes[1], "warning|" + ApplicationTitle() +
                               "|These entries were changed on both sides and are left unchecked:\n\n/docs (a folder here and a "
                               "file on the server: check it in with --overwrite to replace it, or remove /docs "
                               "locally to take the server's file)");
        QFile::remove(Q(site.local / "odd=name.txt"));
        QCOMPARE(Lines(w.clbCheckin), QStringList({"/docs=new", "/docs/a.txt=new", "/index.html=new"}));
        QCOMPARE(Checks(w.clbCheckin), QString("-xx"));
        QVERIFY(w.clbCheckin->isEnabled() && w.btnCheckinChecked->isEnabled());

        // The file in the folder waits with it; the rest goes up.
        boxes.clear();
        AnswerBox(driver, boxes);
        w.btnCheckinChecked->click();
        WaitIdle();
        QCOMPARE(boxes.size(), 0);
        QCOMPARE(LogLines(), QStringList({"Uploading /index.html in ASCII mode....", "   done",
                                          "Saving new cache.", "Everything done."}));
        QCOMPARE(fmLog->meLog->palette().color(QPalette::Base), clMoneyGreen);
        QVERIFY(!Exists(site.Meta("currentcheckin.local")));
        QVERIFY(!site.ServerSaw("MKD /site/docs"));
        QVERIFY(site.ServerSaw("RNTO /site/index.html"));
        QVERIFY(!w.pbProgress->isVisible());

        // With the file out of the way, the entries left are all that is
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
    }

    void closeDuringALongTransfer() {
        // A large remote file (sparse on the server's disk) replacing an
        // earlier local copy; the server sends slowly, so the transfer is
        // surely running when the window closes.
        Site site(std::string(), kSlow);
        MakeSparse(site.Remote("big.bin"), 2LL << 30);
        WriteFile(site.local / "big.bin", "earlier content");
        const std::string baseline = "/big.bin=3@20000101T000000\r\n";
        WriteFile(site.Meta("last.remote"), baseline);
        // The local file as the last check-out left it: no conflict.
        std::string localValue;
        QVERIFY(kelvra::LocalSnapshotValue(kelvra::SystemLocalFs(), site.local / "big.bin", localValue));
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

        // While the transfer runs, keep-alive ticks are skipped.
        QSignalSpy ticks(w.Timer1, &QTimer::timeout);
        w.Timer1->start(20);
        QTRY_VERIFY(ticks.count() >= 3);
        QVERIFY(w.Busy());
        QVERIFY(!site.ServerSaw("PWD"));

        w.close();
        QCOMPARE(finished.count(), 1);
        QVERIFY(driver.Unexpected().isEmpty());
        QVERIFY(!w.Busy());
        // The unfinished entry stays pending: the earlier file, the earlier
        // remote baseline; the local baseline was refreshed.
        QCOMPARE(ReadFile(site.local / "big.bin"), std::string("earlier content"));
        QCOMPARE(ReadFile(site.Meta("last.remote")), baseline);
        QVERIFY(ReadFile(site.Meta("last.local")).starts_with("/big.bin=15@"));
        QCOMPARE(ReadFile(site.Meta("currentcheckout.remote")), pending);
        QVERIFY(NonMeta(ListTree(site.local.path())) == std::vector<std::string>{"big.bin"});
        QVERIFY(!site.ServerSaw("QUIT"));
        // The late events of the aborted job change nothing.
        QTest::qWait(100);
        QVERIFY(driver.Unexpected().isEmpty());
    }

    void connectingShowsTheHostAndCancelAbortsTheAttempt() {
        // A server that takes the connection and never greets.
        using kelvra::test::FakeScript;
        kelvra::test::FakeFtpServer server(FakeScript().Pause(20000));
        TempDir local;
        WriteFile(local / ".kelvra/ftp.ini", "FTPHost=127.0.0.1\r\nFTPPort=" +
                                                 std::to_string(server.port()) +
                                                 "\r\nTimeout=60\r\n");
        Program program(Q(local.path()));
        QSignalSpy finished(&program, &Program::Finished);
        ModalDriver driver;
        QStringList shown;
        AnswerLogin(driver, "user", "secret", &shown);
        // The login dialog that comes back is cancelled.
        driver.Then([&shown](QWidget* modal) {
            auto* dialog = qobject_cast<TfmGetUserPass*>(modal);
            QVERIFY(dialog != nullptr);
            shown << dialog->edFTPUser->text() + "/" + dialog->edFTPPass->text();
            dialog->Button2->click();
        });
        program.Start();
        TfmActions& w = *fmActions;
        QTRY_VERIFY_WITH_TIMEOUT(w.dlgConnecting->isVisible(), kFtpWait);
        QCOMPARE(w.lblConnecting->text(), QString("Connecting to 127.0.0.1 ..."));
        QVERIFY(w.Busy());
        w.btnCancelConnect->click();
        // The login dialog comes back at once, without an error box.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kFtpWait);
        QVERIFY(!w.dlgConnecting->isVisible());
        const QString where = "127.0.0.1:" + QString::number(server.port());
        QCOMPARE(shown, QStringList({where + " /", "user/secret"}));
        QVERIFY2(driver.Unexpected().isEmpty(), qPrintable(driver.Unexpected().join(";")));
    }

    // Where FTPDir leaves the folder to the login, the caption names the
    // folder it resolved to; a written absolute one keeps the caption.
    void captionShowsTheResolvedRemoteFolder() {
        struct Case {
            const char* text;
            std::string ftpDir, shown;
        } cases[] = {{"no FTPDir", "", " - /home"}, {"relative", "pages", " - /home/pages"}, {"absolute", "/home", ""}};
        for (const Case& c : cases) {
            TempDir server, local;
            MakeDirs(server / "home/pages");
            kelvra::test::RealFtpOptions options;
            options.loginFolder = "/home";
            RealFtpServer ftp(server.path(), "user", "secret", options);
            WriteFile(local / ".kelvra/ftp.ini", "FTPHost=127.0.0.1\r\nFTPPort=" + std::to_string(ftp.port()) +
                                                     (c.ftpDir.empty() ? "" : "\r\nFTPDir=" + c.ftpDir) + "\r\n");
            Program program(Q(local.path()));
            ModalDriver driver;
            QVERIFY2(LogIn(program, driver), c.text);
            WaitIdle();
            QCOMPARE(fmActions->windowTitle(), "Kelvra - [" + Q(local.path()) + "/]" + Q(c.shown));
            fmActions->close();
            QVERIFY2(driver.Unexpected().isEmpty(), qPrintable(driver.Unexpected().join(";")));
        }
    }

    void lostConnectionIsLoggedInAgainAndNotedInTheLog() {
        using kelvra::test::FakeScript;
        kelvra::test::FakeFtpServer server(
            FakeScript().Login().Expect("PWD", "257 \"/\"").Reconnect().Login().Expect("PWD", "257 \"/\""));
        TempDir local;
        // MLSD=0: the login of the script, without FEAT. The first PWD asks
        // the login folder (no FTPDir), the second is the keep-alive's.
        WriteFile(local / ".kelvra/ftp.ini",
                  "FTPHost=127.0.0.1\r\nFTPPort=" + std::to_string(server.port()) + "\r\nMLSD=0\r\n");
        Program program(Q(local.path()));
        ModalDriver driver;
        QVERIFY(LogIn(program, driver));
        QVERIFY(server.WaitClosedForReconnect(1));
        fmActions->Timer1Timer();  // the keep-alive finds the connection gone
        WaitIdle();
        const QString note = "Connection lost; logging in again to 127.0.0.1:" +
                             QString::number(server.port());
        QTRY_VERIFY_WITH_TIMEOUT(LogLines().contains(note), kFtpWait);
        QVERIFY(fmLog->isVisible());
        fmActions->close();
        const std::vector<std::string> login = {"USER user", "PASS secret", "TYPE A", "SYST"};
        std::vector<std::string> expected = login;
        expected.push_back("PWD");
        expected.insert(expected.end(), login.begin(), login.end());
        expected.push_back("PWD");
        QVERIFY(server.Commands() == expected);
        QVERIFY(server.Failures().empty());
        QVERIFY2(driver.Unexpected().isEmpty(), qPrintable(driver.Unexpected().join(";")));
    }

    void stopDuringA2GiBDownload() {
        Site site(std::string(), kSlow);
        WriteFile(site.Remote("a.txt"), "first\n");
        WriteFile(site.Remote("b.txt"), "second\n");
        MakeSparse(site.Remote("big.bin"), 2LL << 30);
        WriteFile(site.Remote("z.txt"), "last\n");
        Program program(Q(site.local.path()));
        ModalDriver driver;
        QVERIFY(LogIn(program, driver));
        TfmActions& w = *fmActions;
        w.PageControl1->setCurrentWidget(w.tsCheckout);

        // Prepare: a busy panel and no control that starts an exchange.
        w.btnCheckout->click();
        QVERIFY(w.lblProgress->isVisible());
        QCOMPARE(w.lblProgress->text(), QString("Reading the remote tree: 0 folders"));
        for (QPushButton* b : {w.btnCheckout, w.btnCheckin, w.btnCheckoutChecked, w.btnCheckinChecked})
            QVERIFY2(!b->isEnabled(), qPrintable(b->objectName()));
        QVERIFY(!w.btnStop->isVisible());
        WaitIdle();
        QVERIFY(!w.lblProgress->isVisible());
        for (QPushButton* b : {w.btnCheckout, w.btnCheckin, w.btnCheckoutChecked})
            QVERIFY2(b->isEnabled(), qPrintable(b->objectName()));
        QVERIFY(!w.btnCheckinChecked->isEnabled());  // no check-in Prepare yet
        QCOMPARE(Lines(w.clbCheckout),
                 QStringList({"/a.txt=new", "/b.txt=new", "/big.bin=new", "/z.txt=new"}));
        QCOMPARE(w.clbCheckout->topLevelItem(2)->text(ChangeTable::ColSize), QString("2.00 GiB"));

        w.btnCheckoutChecked->click();
        // During the apply: the check boxes locked, the progress shown.
        for (QPushButton* b : {w.btnCheckout, w.btnCheckin, w.btnCheckoutChecked,
                               w.btnCheckinChecked, w.btnCOSelectAll, w.btnCOSelectNone})
            QVERIFY2(!b->isEnabled(), qPrintable(b->objectName()));
        QVERIFY(w.clbCheckout->Locked());
        QVERIFY(!(w.clbCheckout->topLevelItem(0)->flags() & Qt::ItemIsUserCheckable));
        QVERIFY(w.btnStop->isVisible() && w.btnStop->isEnabled());
        QVERIFY(w.btnShowLog->isEnabled() && w.btnClose->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(w.lblProgress->text() == "Entry 3 of 4: /big.bin" &&
                                     w.pbProgress->format().contains(" of 2.00 GiB"),
                                 kFtpWait);

        QCOMPARE(w.clbCheckout->State(2), ChangeTable::RowState::Running);
        QVERIFY2(w.clbCheckout->topLevelItem(2)->text(ChangeTable::ColState).startsWith("running "),
                 qPrintable(w.clbCheckout->topLevelItem(2)->text(ChangeTable::ColState)));
        QCOMPARE(w.clbCheckout->State(3), ChangeTable::RowState::Waiting);
        site.ftp->ClearCommands();
        w.btnStop->click();
        QVERIFY(!w.btnStop->isEnabled());
        QCOMPARE(w.lblProgress->text(), QString("Stopping after the current entry..."));
        QTRY_COMPARE_WITH_TIMEOUT(w.lblCheckoutStatus->text(),
                                  QString("Check-out stopped: 2 of 4 entries done"), kFtpWait);
        WaitIdle();  // and logged in again
        QCOMPARE(LogLines().last(), QString("Stopped: 2 of 4 entries left."));
        QCOMPARE(w.clbCheckout->State(1), ChangeTable::RowState::Done);
        QCOMPARE(w.clbCheckout->State(2), ChangeTable::RowState::Stopped);
        QCOMPARE(w.clbCheckout->State(3), ChangeTable::RowState::Stopped);
        QVERIFY2(driver.Unexpected().isEmpty(), qPrintable(driver.Unexpected().join(";")));
        QVERIFY(site.ServerSaw("USER user"));
        QVERIFY(!w.btnStop->isVisible() && !w.pbProgress->isVisible());
        for (QPushButton* b : {w.btnCheckout, w.btnCheckin, w.btnCheckoutChecked,
                               w.btnCOSelectAll, w.btnCOSelectNone})
            QVERIFY2(b->isEnabled(), qPrintable(b->objectName()));
        QVERIFY(!w.clbCheckout->Locked());

        // The two entries before it are in the baseline and on disk; the
        // stopped one and the one after stay pending; no temporary file.
        QVERIFY(NonMeta(ListTree(site.local.path())) == (std::vector<std::string>{"a.txt", "b.txt"}));
        const std::string lastRemote = ReadFile(site.Meta("last.remote"));
        QVERIFY2(lastRemote.find("/a.txt=6@") != std::string::npos &&
                     lastRemote.find("/b.txt=7@") != std::string::npos &&
                     lastRemote.find("/big.bin") == std::string::npos &&
                     lastRemote.find("/z.txt") == std::string::npos,
                 lastRemote.c_str());
        // The local refresh of what came down is owed to the next run.
        QVERIFY(ReadFile(site.Meta("owed.local")).find("/a.txt=") != std::string::npos);
        QVERIFY(Exists(site.Meta("currentcheckout.remote")));

        // Applied again without a Prepare, with the large file left out:
        // the panel and the status line count this run's entries only (the
        // two done before are neither counted nor their bytes expected).
        w.clbCheckout->SetChecked(2, false);
        w.btnCheckoutChecked->click();
        QTRY_VERIFY_WITH_TIMEOUT(w.lblCheckoutStatus->text().startsWith("Check-out done"), kFtpWait);
        QCOMPARE(w.lblCheckoutStatus->text().section(" in ", 0, 0), QString("Check-out done: 1 entry"));
        QCOMPARE(w.lblProgress->text(), QString("Entry 1 of 1: /z.txt"));
        // 5 B, and its line end sent as CR LF in ASCII mode.
        QVERIFY2(w.pbProgress->format().startsWith("6 B of 6 B"), qPrintable(w.pbProgress->format()));
        QCOMPARE(w.clbCheckout->State(0), ChangeTable::RowState::Done);
        QCOMPARE(w.clbCheckout->State(3), ChangeTable::RowState::Done);
        WaitIdle();

        // The next Prepare offers what was left.
        w.btnCheckout->click();
        WaitIdle();
        QCOMPARE(Lines(w.clbCheckout), QStringList({"/big.bin=new"}));
        // The status line sums up what Prepare found.
        QCOMPARE(w.lblCheckoutStatus->text(), QString("CheckOut: 1 entry, 2.00 GiB to download"));
        QVERIFY(ReadFile(site.Meta("last.local")).find("/a.txt=") != std::string::npos);
    }
};

QTEST_MAIN(ActionsTest)
#include "uActions_test.moc"
