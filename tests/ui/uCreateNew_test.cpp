// The "Checkout New" dialog: its controls, the working copy it writes from
// its fields, staying open after an error, and the folder box's browse
// button, completion and drops.
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QAbstractItemView>
#include <QApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include "ErrorBox.h"
#include "TestSupport.h"
#include "UiTestSupport.h"
#include "uCreateNew.h"

using namespace kelvra::ui;
using kelvra::test::AnswerBox;
using kelvra::test::Describe;
using kelvra::test::Exists;
using kelvra::test::ModalDriver;
using kelvra::test::PressOk;
using kelvra::test::ReadFile;
using kelvra::test::TempDir;
using kelvra::test::WriteFile;

namespace {

// Answers the box that follows a written working copy by its "Open" or
// "Close" button and records "icon|title|text|informative text".
void AnswerCreated(ModalDriver& driver, QString& shown, bool open) {
    // The lambda is queued here and runs later, when the dialog opens its box, so this must be
    // called before the click that opens it. shown is held by reference and must live until the
    // box is answered, while open is copied.
    driver.Then([&shown, open](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QVERIFY(box != nullptr);
        // Describe gives "icon|title|text" and the informative text is joined on as a fourth part,
        // so one string comparison covers the whole message.
        shown = Describe(box) + "|" + box->informativeText();
        // The two sides of the comparison are booleans: with open true the button "Open" matches,
        // with open false the first button whose text is anything else. The role check passes over
        // a button that does not belong to the box.
        for (QAbstractButton* b : box->buttons())
            if ((b->text() == "Open") == open && box->buttonRole(b) != QMessageBox::InvalidRole) {
                // The search ends with the first match, so one button at most is pressed even if
                // several carry another text.
                b->click();
                return;
            }
    });
}

// Answers a question box by Yes or No and records it.
void AnswerQuestion(ModalDriver& driver, QString& shown, bool yes) {
    // Works like AnswerCreated and is queued in the same way. Where a click leads to two boxes,
    // the callers queue their answers in the order in which the boxes come up.
    driver.Then([&shown, yes](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QVERIFY(box != nullptr);
        shown = Describe(box);
        box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
    });
}

}  // namespace

// Qt Test runs the private slots one after another as separate tests. They share no fields: each
// builds its own dialog or folder box, and its own temporary folder where it needs files, so they
// can be changed or reordered independently.
class CheckoutNewTest : public QObject {
    Q_OBJECT

    static QString Q(const std::string& s) { return QString::fromStdString(s); }

private slots:
    void controls() {
        TfmCheckoutNew dialog;
        QCOMPARE(dialog.windowTitle(), QString("Checkout New"));
        // The original size, or what the font needs when that is more; it can
        // be made larger.
        QCOMPARE(dialog.size(), QSize(518, 195).expandedTo(dialog.minimumSize()));
        // The initial size alone would also hold for a window of fixed size. Room between the
        // smallest and largest width shows that it can be widened.
        QVERIFY(dialog.maximumSize().width() > dialog.minimumSize().width());
        const std::pair<const char*, QString> texts[] = {
            {"Label1", "Local Root-Path:"}, {"deLocalDir", QDir::currentPath()},
            {"Label2", "FTP-Host:"},        {"edFTPHost", ""},
            {"Label4", "Port:"},            {"edFTPPort", "21"},
            {"Label3", "FTP-Path:"},        {"edFTPDir", ""},
            {"Label5", "Exclusion Mask:"},  {"edExclusionMask", ""},
            {"Label6", "Protocol:"},        {"cbProtocol", "FTP"},
            {"cbPassive", "Passive mode"},  {"cbDotFiles", "Include dot files"},
            {"cbCreateShortcut", "Create Shortcut"},
            {"btnCreateCheckout", "Create Checkout"},
        };
        // Controls are found by object name, so renaming one in the dialog breaks this test even
        // if its caption stays the same.
        for (const auto& [name, expected] : texts) {
            auto* w = dialog.findChild<QWidget*>(name);
            QVERIFY2(w != nullptr, name);
            QString text;
            // QLabel, QLineEdit, QAbstractButton and QComboBox do not derive from one another, so
            // at most one of these casts succeeds and sets the text. deLocalDir is read through
            // the QLineEdit branch.
            if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
            if (auto* e = qobject_cast<QLineEdit*>(w)) text = e->text();
            if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
            if (auto* c = qobject_cast<QComboBox*>(w)) text = c->currentText();
            QVERIFY2(text == expected, name);
        }
        // The position in this list is the index the other tests pass to setCurrentIndex: 0 is
        // FTP, 1 is FTPS and 2 is SFTP. A new entry anywhere but at the end would shift their
        // meaning.
        const QStringList protocols = {"FTP", "FTPS (FTP over TLS)", "SFTP (SSH)"};
        for (int i = 0; i < protocols.size(); ++i) QCOMPARE(dialog.cbProtocol->itemText(i), protocols[i]);
        // The original arrangement: each label beside its field, the rows in
        // order, the fields in one column; no text cut, nothing covered.
        const std::pair<QWidget*, QWidget*> rows[] = {{dialog.Label1, dialog.deLocalDir},
                                                       {dialog.Label6, dialog.cbProtocol},
                                                       {dialog.Label2, dialog.edFTPHost},
                                                       {dialog.Label3, dialog.edFTPDir},
                                                       {dialog.Label5, dialog.edExclusionMask}};
        // Starts below zero so that the first row passes even at y = 0. After that each field must
        // lie lower than the one before it.
        int lastTop = -1;
        for (const auto& [label, field] : rows) {
            QVERIFY2(label->geometry().right() < field->x(), qPrintable(label->objectName()));
            // Centres are compared, not tops, because a label and its field may differ in height.
            // Two pixels are allowed for rounding.
            QVERIFY2(std::abs(label->geometry().center().y() - field->geometry().center().y()) <= 2,
                     qPrintable(label->objectName()));
            QVERIFY2(field->y() > lastTop, qPrintable(field->objectName()));
            QCOMPARE(field->x(), dialog.deLocalDir->x());
            lastTop = field->y();
        }
        QVERIFY(dialog.edFTPHost->geometry().right() < dialog.Label4->x());
        QVERIFY(dialog.Label4->geometry().right() < dialog.edFTPPort->x());
        QCOMPARE(dialog.edFTPPort->geometry().right(), dialog.deLocalDir->geometry().right());
        QVERIFY(dialog.edFTPPort->width() >= 46);
        QVERIFY(dialog.cbPassive->y() > dialog.edExclusionMask->y());
        QVERIFY(dialog.cbCreateShortcut->y() > dialog.cbPassive->y());
        QVERIFY(dialog.btnCreateCheckout->y() > dialog.cbCreateShortcut->y());
        QCOMPARE(dialog.btnCreateCheckout->x(), dialog.deLocalDir->x());
        QVERIFY(dialog.btnCreateCheckout->width() >= 101 && dialog.btnCreateCheckout->height() >= 25);
        // LayoutFaults returns its findings as texts, so a failing comparison prints what is wrong
        // instead of a bare false.
        QCOMPARE(kelvra::test::LayoutFaults(&dialog), QStringList());
        QVERIFY(dialog.cbCreateShortcut->isChecked());
        // Right to left puts the box at the right end and the caption to its left.
        QCOMPARE(dialog.cbCreateShortcut->layoutDirection(), Qt::RightToLeft);
        QVERIFY(!dialog.cbPassive->isChecked());
        QVERIFY(!dialog.cbDotFiles->isChecked());
        // Enter is nevertheless expected to create the working copy, as enterCreatesEscapeCloses
        // checks, so that must not depend on this button being the default one.
        QVERIFY(!dialog.btnCreateCheckout->isDefault());

        // The tab sequence, for each protocol over the fields it shows.
        const std::pair<int, QStringList> orders[] = {
            {0, {"deLocalDir", "btnBrowse", "cbProtocol", "edFTPHost", "edFTPPort", "edFTPDir", "edExclusionMask",
                 "cbPassive", "cbDotFiles", "cbCreateShortcut", "btnCreateCheckout"}},
            {1, {"deLocalDir", "btnBrowse", "cbProtocol", "edFTPHost", "edFTPPort", "edFTPDir", "edExclusionMask",
                 "edTLSFingerprint", "cbPassive", "cbDotFiles", "cbCreateShortcut", "btnCreateCheckout"}},
            {2, {"deLocalDir", "btnBrowse", "cbProtocol", "edFTPHost", "edFTPPort", "edFTPDir", "edExclusionMask",
                 "edHostKeyFingerprint", "edKeyFile", "cbDotFiles", "cbCreateShortcut", "btnCreateCheckout"}},
        };
        // The protocol is chosen before the walk because it decides which fields are hidden, and
        // hidden fields are passed over below.
        for (const auto& [protocol, order] : orders) {
            dialog.cbProtocol->setCurrentIndex(protocol);
            // The walk starts with deLocalDir already counted and goes on until it has as many
            // names as expected. The focus chain is a ring, so if a field is missing the walk
            // comes round to names already seen and the comparison fails, instead of running off
            // the end.
            QStringList got{"deLocalDir"};
            QWidget* w = dialog.deLocalDir;
            while (got.size() < order.size()) {
                // Steps over whatever Tab would not stop at, and over inner parts of other
                // controls; children of deLocalDir are let through because the browse button is
                // one. isHidden is used and not isVisible, since this dialog is never shown and
                // isVisible would be false for all its controls.
                do w = w->nextInFocusChain();
                while (w->focusPolicy() == Qt::NoFocus || !w->isWidgetType() || w->isHidden() ||
                       (w->parentWidget() != &dialog && w->parentWidget() != dialog.deLocalDir));
                got << w->objectName();
            }
            QCOMPARE(got, order);
        }
    }

    void createWritesTheWorkingCopyAndCloses() {
        // Well-formed pins: 64 hexadecimal digits for the certificate, and 42 + 1 = 43 base64
        // characters for the host key. 43 characters carry 258 bits for a 256-bit digest, so the
        // last has two spare bits, which are zero in Q (16, binary 010000) but not in x (49,
        // binary 110001).
        const QString tlsPin = "SHA256:" + QString(64, 'A');
        const QString hostPin = "SHA256:" + QString(42, 'x') + "Q";
        // The members with defaults come last so that the plain rows can leave them out. The rows
        // are filled by position, so a new member belongs at the end.
        struct Case {
            const char* text;
            QString port, mask;
            bool shortcut;
            std::string ini;
            bool passive = false;
            int protocol = 0;  // FTP, FTPS, SFTP
            bool dotFiles = false;
            // Typed into every pin and key field: each protocol writes only its own.
            bool pins = false;
        };
        // The expected text fixes the order of the keys and the CR LF line ends. A setting that is
        // empty or off has no line at all: the cleared port in the second row leaves out FTPPort
        // instead of writing an empty value.
        const Case cases[] = {
            {"host, port 21, path, no mask, shortcut", "21", "", true,
             "FTPHost=ftp.example.org\r\nFTPPort=21\r\nFTPDir=/htdocs\r\n"},
            {"port cleared, mask, no shortcut", "", "*.bak;tmp", false,
             "FTPHost=ftp.example.org\r\nFTPDir=/htdocs\r\nExMask=*.bak;tmp\r\n"},
            {"passive mode", "21", "", false,
             "FTPHost=ftp.example.org\r\nFTPPort=21\r\nFTPDir=/htdocs\r\nPassive=1\r\n", true},
            {"passive mode and TLS", "21", "*.bak", false,
             "FTPHost=ftp.example.org\r\nFTPPort=21\r\nFTPDir=/htdocs\r\nExMask=*.bak\r\n"
             "Passive=1\r\nTLS=1\r\n",
             true, 1},
            {"TLS alone", "21", "", false,
             "FTPHost=ftp.example.org\r\nFTPPort=21\r\nFTPDir=/htdocs\r\nTLS=1\r\n", false, 1},
            {"dot files", "21", "", false,
             "FTPHost=ftp.example.org\r\nFTPPort=21\r\nFTPDir=/htdocs\r\nTLS=1\r\nDotFiles=1\r\n", false,
             1, true},
            {"FTP with every pin typed: none written", "21", "", false,
             "FTPHost=ftp.example.org\r\nFTPPort=21\r\nFTPDir=/htdocs\r\nPassive=1\r\n", true, 0, false, true},
            {"FTPS with its certificate pinned", "990", "", false,
             "FTPHost=ftp.example.org\r\nFTPPort=990\r\nFTPDir=/htdocs\r\nTLS=1\r\nTLSFingerprint=" +
                 tlsPin.toStdString() + "\r\n",
             false, 1, false, true},
            {"SFTP with host key and key file; passive checked but not written", "22", "", false,
             "FTPHost=ftp.example.org\r\nFTPPort=22\r\nFTPDir=/htdocs\r\nProtocol=SFTP\r\nHostKeyFingerprint=" +
                 hostPin.toStdString() + "\r\nKeyFile=~/.ssh/id ed25519\r\n",
             true, 2, false, true},
        };
        // Each row gets a new folder and a new dialog. In a folder already written to, the dialog
        // would first ask whether to replace the settings, and no answer is queued for that.
        for (const Case& c : cases) {
            TempDir tmp;
            // The blank in the name is deliberate cover for paths with spaces, both in the files
            // written and in the message shown.
            const std::string root = tmp / "My Site";
            kelvra::test::MakeDirs(root);
            TfmCheckoutNew dialog;
            QSignalSpy closed(&dialog, &TfmCheckoutNew::Closed);
            dialog.show();
            dialog.deLocalDir->setText(Q(root));
            QTest::keyClicks(dialog.edFTPHost, "ftp.example.org");
            dialog.cbProtocol->setCurrentIndex(c.protocol);  // before the port, whose default it sets
            dialog.edFTPPort->setText(c.port);
            QTest::keyClicks(dialog.edFTPDir, "/htdocs");
            dialog.edExclusionMask->setText(c.mask);
            dialog.cbCreateShortcut->setChecked(c.shortcut);
            // Also set in the SFTP row, where the check box is hidden. The expected file there has
            // no Passive line, so a hidden setting must not be written.
            dialog.cbPassive->setChecked(c.passive);
            dialog.cbDotFiles->setChecked(c.dotFiles);
            if (c.pins) {
                // Blanks around a pasted fingerprint don't count.
                dialog.edTLSFingerprint->setText(" " + tlsPin + " ");
                dialog.edHostKeyFingerprint->setText(hostPin + " ");
                dialog.edKeyFile->setText("~/.ssh/id ed25519");
            }
            ModalDriver driver;
            QString told;
            // The answer declines to open the working copy, which is why OpenRequested must not
            // have been emitted once the click is done.
            AnswerCreated(driver, told, false);
            QSignalSpy open(&dialog, &TfmCheckoutNew::OpenRequested);
            // By the time click returns, the box has been answered and the files are written, so
            // everything below can be checked without waiting.
            dialog.btnCreateCheckout->click();
            // Looked at first: a box that no queued answer was meant for explains the failure
            // better than the missing file or text it would lead to.
            QVERIFY2(driver.Unexpected().isEmpty(), qPrintable(driver.Unexpected().join(";")));
            // Where the working copy and its launcher are, and the offer.
            const QString where = "information|" + ApplicationTitle() + "|The working copy is in " +
                                  Q(root) + ".\n" +
                                  (c.shortcut ? "Its launcher is " + Q(root) + "/.kelvra/Kelvra.desktop."
                                              : QString("No launcher was written for it.")) +
                                  "|Open it now?";
            QVERIFY2(told == where, qPrintable(told));
            QCOMPARE(open.count(), 0);
            // The whole file is compared, so an additional key fails the row just as a missing or
            // misplaced one does.
            QVERIFY2(ReadFile(root + "/.kelvra/ftp.ini") == c.ini, c.text);
            // Checked both ways: with the shortcut off, the link must be absent.
            QVERIFY2(Exists(root + "/.kelvra/Kelvra.lnk") == c.shortcut, c.text);
            QVERIFY2(closed.count() == 1 && !dialog.isVisible(), c.text);
        }
    }

    // The protocol sets the port's default until a port is typed (an
    // emptied field follows it again) and shows only the fields that apply.
    void protocolSetsThePortsDefaultAndTheFieldsShown() {
        TfmCheckoutNew dialog;
        dialog.show();
        struct Case {
            int protocol;
            QString port;
            QList<QWidget*> shown, hidden;
        };
        // The rows run 2, 1, 0 because a new dialog starts on FTP. In this order every row really
        // changes the index; setting a combo box to the index it already has emits no change
        // signal.
        const Case cases[] = {
            {2, "22", {dialog.Label8, dialog.edHostKeyFingerprint, dialog.Label9, dialog.edKeyFile},
             {dialog.cbPassive, dialog.Label7, dialog.edTLSFingerprint}},
            {1, "21", {dialog.cbPassive, dialog.Label7, dialog.edTLSFingerprint},
             {dialog.Label8, dialog.edHostKeyFingerprint, dialog.Label9, dialog.edKeyFile}},
            {0, "21", {dialog.cbPassive},
             {dialog.Label7, dialog.edTLSFingerprint, dialog.Label8, dialog.edHostKeyFingerprint, dialog.Label9,
              dialog.edKeyFile}},
        };
        for (const Case& c : cases) {
            dialog.cbProtocol->setCurrentIndex(c.protocol);
            const QString at = "protocol " + QString::number(c.protocol);
            QVERIFY2(dialog.edFTPPort->text() == c.port, qPrintable(at));
            // The tooltip names the default in force, so it has to change along with the port: 22
            // for SFTP and 21 for the other two.
            QVERIFY2(dialog.edFTPPort->toolTip() == "1 to 65535; empty: " + c.port, qPrintable(at));
            QVERIFY2(!dialog.Typed(), qPrintable(at));  // the default port is nothing typed
            // isVisible is true only if the window itself is shown too, hence the call to show at
            // the start.
            for (QWidget* w : c.shown) QVERIFY2(w->isVisible(), qPrintable(at + " " + w->objectName()));
            for (QWidget* w : c.hidden) QVERIFY2(!w->isVisible(), qPrintable(at + " " + w->objectName()));
        }
        // A port typed stays; emptied, the field follows the protocol again.
        dialog.edFTPPort->selectAll();
        // The selection makes the typed digits replace the default 21 instead of joining it. From
        // here on the port counts as typed, and the change to SFTP below must leave 2222 alone.
        QTest::keyClicks(dialog.edFTPPort, "2222");
        dialog.cbProtocol->setCurrentIndex(2);
        QCOMPARE(dialog.edFTPPort->text(), QString("2222"));
        QVERIFY(dialog.Typed());
        dialog.edFTPPort->selectAll();
        QTest::keyClick(dialog.edFTPPort, Qt::Key_Delete);
        // Emptying the field does not bring the default back at once. It stays empty until the
        // next change of protocol, which then fills in 21 and, after another change, 22.
        QCOMPARE(dialog.edFTPPort->text(), QString());
        dialog.cbProtocol->setCurrentIndex(0);
        QCOMPARE(dialog.edFTPPort->text(), QString("21"));
        dialog.cbProtocol->setCurrentIndex(2);
        QCOMPARE(dialog.edFTPPort->text(), QString("22"));
        // From the keyboard: the arrow keys on the focused choice.
        dialog.cbProtocol->setFocus();
        // Goes from index 2 to 1, and the port follows from 22 to 21 just as it does when the
        // index is set by the program.
        QTest::keyClick(dialog.cbProtocol, Qt::Key_Up);
        QCOMPARE(dialog.cbProtocol->currentIndex(), 1);
        QCOMPARE(dialog.edFTPPort->text(), QString("21"));
    }

    void rewritingAWorkingCopyAsksFirstAndKeepsItsBaselines() {
        TempDir tmp;
        // Three files of an existing working copy: the settings, which may be replaced after a
        // Yes, and the baselines and link, which must come through unchanged.
        WriteFile(tmp / ".kelvra/ftp.ini", "FTPHost=old\r\n");
        WriteFile(tmp / ".kelvra/last.remote", "/a.txt=1@20240101T000000\r\n");
        WriteFile(tmp / ".kelvra/Kelvra.lnk", "earlier link");
        TfmCheckoutNew dialog;
        QSignalSpy closed(&dialog, &TfmCheckoutNew::Closed);
        dialog.show();
        // The slash at the end is on purpose. The expected question names the folder without it,
        // so the dialog has to drop it before using the path.
        dialog.deLocalDir->setText(Q(tmp.path()) + "/");
        dialog.edFTPHost->setText("new");
        // Unchecked means that no link is written, not that an existing one is removed. The
        // content "earlier link" is looked for again at the end.
        dialog.cbCreateShortcut->setChecked(false);
        const QString question = "question|" + ApplicationTitle() +
                                 "|Replace the settings of the working copy in " + Q(tmp.path()) + "?";

        // No: nothing written, the dialog stays.
        ModalDriver driver;
        QString asked, told;
        AnswerQuestion(driver, asked, false);
        dialog.btnCreateCheckout->click();
        QCOMPARE(asked, question);
        // The old content is still there byte for byte, so the question is asked before the
        // settings file is touched.
        QCOMPARE(ReadFile(tmp / ".kelvra/ftp.ini"), std::string("FTPHost=old\r\n"));
        QVERIFY(dialog.isVisible());
        QCOMPARE(closed.count(), 0);

        // Yes: rewritten, the baselines and the earlier link kept.
        asked.clear();
        // Two boxes follow this one click, and their answers are queued in the order they appear:
        // first the question, then the report of the written working copy.
        AnswerQuestion(driver, asked, true);
        AnswerCreated(driver, told, false);
        dialog.btnCreateCheckout->click();
        QCOMPARE(asked, question);
        QVERIFY(driver.Unexpected().isEmpty());
        // The settings are written anew, not merged: FTPPort=21 comes from the default the dialog
        // filled in, and nothing of the old host is left.
        QCOMPARE(ReadFile(tmp / ".kelvra/ftp.ini"), std::string("FTPHost=new\r\nFTPPort=21\r\n"));
        QCOMPARE(ReadFile(tmp / ".kelvra/last.remote"), std::string("/a.txt=1@20240101T000000\r\n"));
        QCOMPARE(ReadFile(tmp / ".kelvra/Kelvra.lnk"), std::string("earlier link"));
        // Exactly one: the earlier No did not close the dialog, the Yes did.
        QCOMPARE(closed.count(), 1);
    }

    void emptyHostIsRefused() {
        TempDir tmp;
        TfmCheckoutNew dialog;
        dialog.show();
        dialog.deLocalDir->setText(Q(tmp.path()));
        // Blanks alone count as no host, so the dialog must trim the text before it tests for
        // empty.
        dialog.edFTPHost->setText("  ");
        ModalDriver driver;
        QStringList boxes;
        AnswerBox(driver, boxes);
        dialog.btnCreateCheckout->click();
        QCOMPARE(boxes, QStringList{"critical|" + ApplicationTitle() + "|Please enter the FTP host."});
        // Not even the metadata folder may exist, so the host is checked before anything is
        // created.
        QVERIFY(!Exists(tmp / ".kelvra"));
        QVERIFY(dialog.isVisible());
    }

    // A port that is no port number is refused before anything is written;
    // a folder that holds files is warned of (its differing files become
    // conflicts), and No writes nothing.
    void badPortAndAFolderNotEmpty() {
        TempDir tmp;
        // This file makes the folder non-empty, yet the port and pin rounds below expect just
        // their own error box. The entries are therefore checked before the question about the
        // folder is asked.
        WriteFile(tmp / "index.html", "mine");
        TfmCheckoutNew dialog;
        dialog.show();
        dialog.deLocalDir->setText(Q(tmp.path()));
        dialog.edFTPHost->setText("host");
        // Both protocols are tried because the message names the default of the one chosen, 22 or
        // 21. Of the ports, 0 and 65536 lie just outside the range, and " 21" and "+21" are forms
        // that a lenient number parser would take for 21.
        for (int protocol : {0, 2})
            for (const char* port : {"abc", "0", "65536", " 21", "+21"}) {
                dialog.cbProtocol->setCurrentIndex(protocol);
                dialog.edFTPPort->setText(port);
                ModalDriver driver;
                QStringList boxes;
                AnswerBox(driver, boxes);
                dialog.btnCreateCheckout->click();
                QVERIFY2(boxes == QStringList{"critical|" + ApplicationTitle() +
                                              "|The port must be a number from 1 to 65535; empty means " +
                                              (protocol == 2 ? "22." : "21.")},
                         port);
                QVERIFY2(!Exists(tmp / ".kelvra"), port);
            }
        // A pin the key can't take would refuse every connect: refused here,
        // with the field focused; the pin of a protocol not chosen is not read.
        struct Pin {
            int protocol;
            QLineEdit* field;
            const char* text;
            QString box;
        };
        const QString tlsBox = "The certificate's fingerprint must be SHA256: and 64 hexadecimal digits (as openssl "
                               "x509 -fingerprint -sha256 prints it); empty means the system's trust store.";
        const QString hostBox = "The host key's fingerprint must be SHA256: and 43 base64 characters (as ssh-keygen "
                                "-l prints it); empty means ~/.ssh/known_hosts.";
        // One text is too short in hexadecimal, 4 digits instead of 64, one is too short in
        // base64, 8 characters instead of 43, and one has the wrong prefix.
        const Pin pins[] = {
            {1, dialog.edTLSFingerprint, "SHA256:12ab", tlsBox},
            {2, dialog.edHostKeyFingerprint, "SHA256:tooShort", hostBox},
            {2, dialog.edHostKeyFingerprint, "MD5:aa:bb:cc", hostBox},
        };
        // A valid port, so that the pin is the one thing left to refuse.
        dialog.edFTPPort->setText("2121");
        // The texts are not cleared between rounds. The bad certificate pin is still in its field
        // while the SFTP rows run, and only the host key's message is expected, which shows that
        // the other protocol's pin is not read.
        for (const Pin& pin : pins) {
            dialog.cbProtocol->setCurrentIndex(pin.protocol);
            pin.field->setText(pin.text);
            ModalDriver driver;
            QStringList boxes;
            AnswerBox(driver, boxes);
            dialog.btnCreateCheckout->click();
            QVERIFY2(boxes == QStringList{"critical|" + ApplicationTitle() + "|" + pin.box}, pin.text);
            // The focus can be checked only while the window is active. On a platform that does
            // not activate it, this condition lets the row pass.
            QVERIFY2(QApplication::focusWidget() == pin.field || !dialog.isActiveWindow(), pin.text);
            QVERIFY2(!Exists(tmp / ".kelvra"), pin.text);
        }
        // With plain FTP neither of the bad pins left in the fields matters. The working copy is
        // created below, and its file holds no fingerprint.
        dialog.cbProtocol->setCurrentIndex(0);
        dialog.edFTPPort->setText("2121");
        ModalDriver driver;
        QString asked, told;
        AnswerQuestion(driver, asked, false);
        dialog.btnCreateCheckout->click();
        QCOMPARE(asked, "question|" + ApplicationTitle() + "|" + Q(tmp.path()) +
                            " is not empty: its files that differ from the server's will be conflicts at the "
                            "first check-out (none is overwritten unasked). Create the working copy there?");
        QVERIFY(!Exists(tmp / ".kelvra"));
        // The same dialog is used again after the No: first Yes to the folder question, then the
        // closing report.
        AnswerQuestion(driver, asked, true);
        AnswerCreated(driver, told, false);
        dialog.btnCreateCheckout->click();
        QVERIFY(driver.Unexpected().isEmpty());
        QCOMPARE(ReadFile(tmp / ".kelvra/ftp.ini"), std::string("FTPHost=host\r\nFTPPort=2121\r\n"));
    }

    void enterCreatesEscapeCloses() {
        TempDir tmp;
        TfmCheckoutNew dialog;
        QSignalSpy closed(&dialog, &TfmCheckoutNew::Closed);
        dialog.show();
        dialog.activateWindow();
        // Keyboard focus needs an active window, so the test waits for it before it relies on
        // setFocus.
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        dialog.deLocalDir->setText(Q(tmp.path()));
        dialog.edFTPHost->setText("host");
        // Enter in a field and on the focused check box is "Create Checkout".
        for (QWidget* w : std::initializer_list<QWidget*>{dialog.edFTPDir, dialog.cbCreateShortcut}) {
            ModalDriver driver;
            QString told;
            if (Exists(tmp / ".kelvra/ftp.ini")) {
                QString asked;
                AnswerQuestion(driver, asked, true);
            }
            AnswerCreated(driver, told, false);
            // The first pass ends with the dialog closed, so it must be shown again before the
            // second control can take the focus.
            dialog.show();
            w->setFocus();
            QTest::keyClick(w, Qt::Key_Return);
            QVERIFY2(told.startsWith("information|"), qPrintable(w->objectName()));
            QVERIFY(Exists(tmp / ".kelvra/ftp.ini"));
            QVERIFY(!dialog.isVisible());
        }
        // One close for each of the two passes, both through the same dialog object.
        QCOMPARE(closed.count(), 2);
        // Escape closes without writing.
        TempDir other;
        TfmCheckoutNew second;
        QSignalSpy secondClosed(&second, &TfmCheckoutNew::Closed);
        second.show();
        second.deLocalDir->setText(Q(other.path()));
        // Text in the fields is what makes Escape ask first. The No must keep the dialog open and
        // the Yes close it, without writing in either case.
        second.edFTPHost->setText("host");
        second.edFTPHost->setFocus();
        // What was typed is not lost without a word: No keeps the dialog.
        ModalDriver driver;
        QString asked;
        AnswerQuestion(driver, asked, false);
        QTest::keyClick(second.edFTPHost, Qt::Key_Escape);
        QCOMPARE(asked, "question|" + ApplicationTitle() +
                            "|Close without creating the working copy? What was typed is lost.");
        QVERIFY(second.isVisible());
        AnswerQuestion(driver, asked, true);
        QTest::keyClick(second.edFTPHost, Qt::Key_Escape);
        QVERIFY(driver.Unexpected().isEmpty());
        // Counted after both Escapes, so the first one, answered with No, emitted nothing.
        QCOMPARE(secondClosed.count(), 1);
        QVERIFY(!second.isVisible());
        QVERIFY(!Exists(other / ".kelvra"));
    }

    void errorKeepsTheDialogOpenWithItsFields() {
        TempDir tmp;
        // A file of this name makes it impossible to create the folder, so the entries pass their
        // checks and the failure comes while writing. The file does not bring up the question
        // about a non-empty folder, as a single box is expected.
        WriteFile(tmp / ".kelvra", "a file where the metadata folder belongs");
        TfmCheckoutNew dialog;
        QSignalSpy closed(&dialog, &TfmCheckoutNew::Closed);
        dialog.show();
        dialog.deLocalDir->setText(Q(tmp.path()));
        dialog.edFTPHost->setText("host");
        dialog.edFTPPort->setText("2121");
        dialog.edFTPDir->setText("/www");
        dialog.edExclusionMask->setText("*.tmp");
        ModalDriver driver;
        QStringList boxes;
        AnswerBox(driver, boxes);
        dialog.btnCreateCheckout->click();
        QCOMPARE(boxes.size(), 1);
        const QString box = boxes[0];
        // Only the start, with the path concerned, and the final full stop are checked. What lies
        // between is left open.
        QVERIFY2(box.startsWith("critical|" + ApplicationTitle() + "|" + Q(tmp.path()) + "/.kelvra"),
                 qPrintable(box));
        QVERIFY(box.endsWith('.'));
        QCOMPARE(closed.count(), 0);
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.deLocalDir->text(), Q(tmp.path()));
        QCOMPARE(dialog.edFTPHost->text(), QString("host"));
        QCOMPARE(dialog.edFTPPort->text(), QString("2121"));
        QCOMPARE(dialog.edFTPDir->text(), QString("/www"));
        QCOMPARE(dialog.edExclusionMask->text(), QString("*.tmp"));
        QVERIFY(dialog.cbCreateShortcut->isChecked());

        // Corrected, the same dialog writes the working copy.
        QFile::remove(Q(tmp / ".kelvra"));
        QString told;
        // The obstacle is removed and nothing is typed again, so the file written below also
        // proves that the fields kept their values through the error.
        AnswerCreated(driver, told, false);
        dialog.btnCreateCheckout->click();
        QCOMPARE(closed.count(), 1);
        QCOMPARE(ReadFile(tmp / ".kelvra/ftp.ini"),
                 std::string("FTPHost=host\r\nFTPPort=2121\r\nFTPDir=/www\r\nExMask=*.tmp\r\n"));
    }

    void browseStartsAtTheNamedFolderOrTheRoot() {
        TempDir tmp;
        kelvra::test::MakeDirs(tmp / "site/sub");
        struct Case {
            const char* text;
            QString box, start;
        };
        // Without an existing folder to start from, whether the text names a missing one or is
        // empty, browsing begins at "/" and not at the nearest existing parent.
        const Case cases[] = {
            {"existing folder", Q(tmp / "site"), Q(tmp / "site")},
            {"missing folder", Q(tmp / "nothing"), "/"},
            {"empty", "", "/"},
        };
        DirectoryEdit edit;
        for (const Case& c : cases) {
            edit.setText(c.box);
            QVERIFY2(edit.BrowseStartFolder() == c.start, c.text);
        }

        // The real chooser: it opens there, and its choice lands in the box.
        edit.setText(Q(tmp / "site"));
        ModalDriver driver;
        QString opened;
        // Runs inside the key click further down, while the chooser is open. The captured locals
        // are therefore still alive.
        driver.Then([&](QWidget* modal) {
            auto* chooser = qobject_cast<QFileDialog*>(modal);
            QVERIFY(chooser != nullptr);
            // Read before the directory is changed on the next line; afterwards the chooser would
            // report the new folder and not the one it opened with.
            opened = chooser->directory().absolutePath();
            chooser->setDirectory(Q(tmp / "site/sub"));
            // accept is protected in QFileDialog but public in QDialog, so the call goes through
            // the base class. It is virtual, so QFileDialog's own version still runs.
            static_cast<QDialog*>(chooser)->accept();
        });
        // From the keyboard: Space on the browse button, reached by Tab.
        QWidget* browse = edit.BrowseButton();
        QVERIFY(browse != nullptr && browse->focusPolicy() & Qt::TabFocus);
        // Space presses a focused button, and the call returns once the chooser has closed. Both
        // results can then be compared directly.
        QTest::keyClick(browse, Qt::Key_Space);
        QCOMPARE(opened, Q(tmp / "site"));
        QCOMPARE(edit.text(), Q(tmp / "site/sub"));
    }

    // Laid out from the font: a larger application font gives a larger
    // smallest size, and neither cuts a text nor covers a control, also
    // at the smallest size and when the window is made larger.
    void layoutFollowsTheFont() {
        QSize normal;
        {
            TfmCheckoutNew dialog;
            // Measured in a block of its own, so that this dialog is gone before a font is scaled.
            normal = dialog.minimumSize();
        }
        for (double factor : {1.0, 1.6, 2.5}) {
            // Declared before the dialog, so that the dialog is built under the scaled font and
            // destroyed before the font object.
            kelvra::test::ScaledAppFont font(factor);
            TfmCheckoutNew dialog;
            const QString at = QString("at %1 times the font: ").arg(factor);
            // At factor 1.0 the size would equal the normal one, so larger is demanded only above
            // that.
            if (factor > 1.0)
                QVERIFY2(dialog.minimumSize().width() > normal.width() &&
                             dialog.minimumSize().height() > normal.height(),
                         qPrintable(at + QString("%1x%2").arg(dialog.minimumSize().width()).arg(dialog.minimumSize().height())));
            // Each protocol's rows (SFTP shows the most).
            for (int protocol : {0, 1, 2}) {
                dialog.cbProtocol->setCurrentIndex(protocol);
                // Showing or hiding rows only marks the layout as out of date. Activating it here
                // brings the smallest size up to date for this protocol before it is read on the
                // next line.
                dialog.layout()->activate();
                for (QSize size : {dialog.minimumSize(), dialog.minimumSize() + QSize(300, 120)}) {
                    dialog.resize(size);
                    // resize does not go below the minimum size, so getting the exact size back
                    // shows that the layout allows it.
                    QCOMPARE(dialog.size(), size);
                    const QStringList faults = kelvra::test::LayoutFaults(&dialog);
                    QVERIFY2(faults.isEmpty(),
                             qPrintable(at + "protocol " + QString::number(protocol) + ": " + faults.join("; ")));
                }
            }
            // The fields take the width there is.
            QCOMPARE(dialog.deLocalDir->geometry().right(), dialog.width() - 13);
        }
    }

    void dropsAndCompletion() {
        TempDir tmp;
        kelvra::test::MakeDirs(tmp / "My Site");
        WriteFile(tmp / "My Site/index.html", "x");
        struct Case {
            const char* text;
            std::string dropped;
            QString box;
        };
        const Case cases[] = {
            {"a folder gives itself", tmp / "My Site", Q(tmp / "My Site")},
            {"a file gives its folder", tmp / "My Site/index.html", Q(tmp / "My Site")},
        };
        for (const Case& c : cases) {
            DirectoryEdit edit;
            // A start value that differs from both expected ones, so a drop that is ignored cannot
            // pass.
            edit.setText("before");
            QMimeData mime;
            // The events built below keep just a pointer to this object, so it has to outlive
            // them.
            mime.setUrls({QUrl::fromLocalFile(Q(c.dropped))});
            QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(&edit, &enter);
            // In a real drag Qt delivers no drop unless the drag was accepted, so acceptance is
            // checked apart from the result of the drop, which is sent here regardless.
            QVERIFY2(enter.isAccepted(), c.text);
            QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(&edit, &drop);
            QVERIFY2(edit.text() == c.box, c.text);
        }

        // Typing offers folders, and only folders.
        DirectoryEdit edit;
        edit.show();
        edit.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&edit));
        edit.setFocus();
        QCompleter* completer = edit.completer();
        QVERIFY(completer != nullptr);
        // setText leaves the cursor at the end, so the keys that follow extend this path.
        edit.setText(Q(tmp.path()));
        QTest::keyClicks(&edit, "/M");
        // QFileSystemModel reads folders in a background thread, so the count is polled until the
        // listing has arrived.
        QTRY_COMPARE(completer->completionCount(), 1);
        QCOMPARE(completer->currentCompletion(), Q(tmp / "My Site"));
        QTest::keyClicks(&edit, "y Site/i");
        // Waits for the completer to take up the new prefix. Otherwise the next check might look
        // at the matches for the earlier one. index.html begins with "i" too, so a count of 0
        // shows that files are left out.
        QTRY_COMPARE(completer->completionPrefix(), Q(tmp / "My Site/i"));
        QCOMPARE(completer->completionCount(), 0);
    }

    void completionListOpensOnlyWhileTyping() {
        TempDir tmp;
        // Both names begin with "M", so the first key has matches to offer. After the "i" typed
        // later, "Mine" still matches and the list can open again.
        kelvra::test::MakeDirs(tmp / "My Site");
        kelvra::test::MakeDirs(tmp / "Mine");
        TfmCheckoutNew dialog;
        dialog.show();
        dialog.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        DirectoryEdit& edit = *dialog.deLocalDir;
        QWidget* list = edit.completer()->popup();
        // The model is needed to emit directoryLoaded by hand, which stands for a listing that
        // arrives late without having to wait for one.
        auto* model = qobject_cast<QFileSystemModel*>(edit.completer()->model());
        QVERIFY(model != nullptr);
        const QString folder = Q(tmp.path());
        edit.setFocus();

        // Set by the program, not typed: nothing opens, also when the
        // folder's listing comes in later or the folder changes on disk.
        edit.setText(folder + "/");
        emit model->directoryLoaded(folder);
        QVERIFY(!list->isVisible());

        // Typed: the list opens; Escape closes it for good.
        QTest::keyClicks(&edit, "M");
        QTRY_VERIFY(list->isVisible());
        QCOMPARE(QApplication::focusWidget(), &edit);  // the field keeps the focus
        // The key goes to the list and not to the field because an open popup receives the
        // keyboard input.
        QTest::keyClick(list, Qt::Key_Escape);
        QVERIFY(!list->isVisible());
        // Escape must also end the typing state. The listing reported on the next line would
        // otherwise be a reason to open the list again.
        QVERIFY(!edit.Typing());
        emit model->directoryLoaded(folder);
        QVERIFY(!list->isVisible());
        QVERIFY(dialog.isVisible());  // Escape in the list does not close the dialog

        // Open again, then a click beside it (the list covers the fields
        // below the root; the check box's caption is beside it): the list
        // closes, the click reaches the check box, which has the focus.
        QTest::keyClicks(&edit, "i");
        QTRY_VERIFY(list->isVisible());
        // Kept in order to show later that closing the list by a click outside puts no suggestion
        // into the field.
        const QString typed = edit.text();
        const QPoint beside = dialog.cbCreateShortcut->mapToGlobal(QPoint(20, 8));
        // Guards the set-up: if the list covered this point, the click would choose an entry
        // instead of landing outside.
        QVERIFY(!list->geometry().contains(beside));
        // While the list is open it is the active popup, and the window
        // system hands it every click, also one beside it.
        QCOMPARE(QApplication::activePopupWidget(), list);
        // The position is given in the list's own coordinates and lies outside its rectangle, as
        // it would for a click the window system hands to a popup.
        QTest::mouseClick(list, Qt::LeftButton, Qt::NoModifier, list->mapFromGlobal(beside));
        QVERIFY(!list->isVisible());
        QCOMPARE(QApplication::focusWidget(), dialog.cbCreateShortcut);
        // Polled because the click passed on may arrive after the list has closed. The box starts
        // out checked, so a single click leaves it unchecked, and a second one would check it
        // again.
        QTRY_VERIFY(!dialog.cbCreateShortcut->isChecked());
        QCOMPARE(edit.text(), typed);
        emit model->directoryLoaded(folder);
        QVERIFY(!list->isVisible());
    }
};

// Supplies main with a QApplication and runs the slots of the class. The include after it is
// needed because the class with Q_OBJECT is defined in a source file, so its generated code has to
// be compiled in here.
QTEST_MAIN(CheckoutNewTest)
#include "uCreateNew_test.moc"
