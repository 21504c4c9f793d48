// Takes screenshots of the four windows for the documentation: a working
// copy against a private pyftpdlib, logged in, prepared and applied as a
// user would, each window grabbed as it then looks. Run by
// scripts/screenshots.sh with the output folder as its argument.
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include "ChangeTable.h"
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <cstdio>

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

// Renders the widget itself, so the window manager's frame is not in the picture. Each file
// written is named on standard output; a failure goes to standard error.
bool Save(QWidget* window, const QString& file) {
    if (!window->grab().save(file)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        return false;
    }
    std::printf("%s\n", qPrintable(file));
    return true;
}

// Runs the event loop while waiting, so the work can go on; false after 30 s. fmActions must be
// set.
bool WaitIdle() {
    return QTest::qWaitFor([] { return !fmActions->Busy(); }, 30000);
}

}  // namespace

int main(int argc, char** argv) {
    KelvraApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", argv[0]);
        return 2;
    }
    const QString out = QDir(argv[1]).absolutePath();
    QDir().mkpath(out);
    bool ok = true;

    TempDir server, local;
    WriteFile(server / "site/index.html", "<html><body>Welcome</body></html>\n");
    WriteFile(server / "site/about.html", "<html><body>About us</body></html>\n");
    WriteFile(server / "site/css/site.css", "body { margin: 0 }\n");
    WriteFile(server / "site/img/logo.gif", "GIF89a");
    WriteFile(server / "site/img/photo.jpg", std::string(200000, 'j'));
    WriteFile(server / "site/docs/manual.pdf", std::string(50000, 'p'));
    // The server's root is the temporary folder, so FTPDir=/site means its site folder. The port
    // is known once the server stands, which is why ftp.ini is written after it, and before
    // Start() needs it.
    RealFtpServer ftp(server.path());
    WriteFile(local / ".kelvra/ftp.ini", "FTPHost=127.0.0.1\r\nFTPPort=" +
                                             std::to_string(ftp.port()) + "\r\nFTPDir=/site\r\n");

    Program program(QString::fromStdString(local.path()));
    ModalDriver driver;
    // Queued before Start(), which leads to the login.
    driver.Then([&](QWidget* modal) {
        auto* dialog = qobject_cast<TfmGetUserPass*>(modal);
        dialog->edFTPUser->setText("user");
        dialog->edFTPPass->setText("secret");
        // Save stands before ok, so an earlier failure doesn't keep later pictures from being
        // taken, yet stays recorded.
        ok = Save(dialog, out + "/login.png") && ok;
        dialog->Button1->click();
    });
    program.Start();
    if (!QTest::qWaitFor([] { return fmActions->isVisible(); }, 30000)) {
        std::fprintf(stderr, "the Actions window did not come up\n");
        return 1;
    }

    TfmActions& w = *fmActions;
    w.PageControl1->setCurrentWidget(w.tsCheckout);
    w.btnCheckout->click();
    if (!WaitIdle()) return 1;
    // Unchecked lines are left out when the checked ones are applied below, so /docs is not
    // fetched.
    for (int i = 0; i < w.clbCheckout->Count(); ++i)
        if (w.clbCheckout->Line(i).startsWith("/docs"))
            w.clbCheckout->SetChecked(i, false);
    // Lets pending layout and paint events run before the grab.
    QTest::qWait(50);
    ok = Save(&w, out + "/actions.png") && ok;

    w.btnCheckoutChecked->click();
    if (!WaitIdle()) return 1;
    fmLog->show();
    QTest::qWait(50);
    ok = Save(fmLog, out + "/log.png") && ok;
    fmLog->hide();

    // These values are for the picture; the dialog is hidden again without its create button being
    // pressed, so nothing is written or contacted.
    fmCheckoutNew->deLocalDir->setText("/home/anna/www");
    fmCheckoutNew->edFTPHost->setText("ftp.example.org");
    fmCheckoutNew->edFTPDir->setText("/htdocs");
    fmCheckoutNew->edExclusionMask->setText("*.bak;*.tmp");
    fmCheckoutNew->show();
    QTest::qWait(50);
    ok = Save(fmCheckoutNew, out + "/checkout-new.png") && ok;
    fmCheckoutNew->hide();

    w.close();
    // Exit code 0 needs every picture saved and no dialog beyond the login; 2 stands for a missing
    // argument.
    return ok && driver.Unexpected().isEmpty() ? 0 : 1;
}
