// The login dialog: what it shows for the caller's texts, and what
// AskUserPass hands back for each way of closing it.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QApplication>
#include <QTest>

#include "UiTestSupport.h"
#include "uGetUserPass.h"

using kelvra::test::ModalDriver;
using kelvra::ui::AskUserPass;
using kelvra::ui::TfmGetUserPass;

class LoginDialogTest : public QObject {
    Q_OBJECT

private slots:
    void outcomes() {
        enum class Close { OkButton, EnterInUser, EnterInPass, CancelButton, Escape, TitleBar };
        struct Case {
            const char* text;
            QString user, pass;        // passed in
            QString typedUser, typedPass;  // typed over them; null: not touched
            Close close;
            bool result;
            QString outUser, outPass;
        };
        const QString untouched;
        const Case cases[] = {
            {"first call, both typed, OK", "", "", "anna", "pw 1 ", Close::OkButton, true, "anna", "pw 1 "},
            {"earlier texts handed back unchanged", "anna", "secret", untouched, untouched, Close::OkButton, true, "anna", "secret"},
            {"Enter in the user field is OK", "", "", "bob", "x", Close::EnterInUser, true, "bob", "x"},
            {"Enter in the password field is OK", "a", "b", untouched, "c", Close::EnterInPass, true, "a", "c"},
            {"edits then Cancel", "anna", "secret", "eve", "guess", Close::CancelButton, false, "anna", "secret"},
            {"edits then Escape", "anna", "secret", "eve", "guess", Close::Escape, false, "anna", "secret"},
            {"edits then the title bar", "anna", "secret", "eve", "guess", Close::TitleBar, false, "anna", "secret"},
        };
        TfmGetUserPass dialog;
        for (const Case& c : cases) {
            ModalDriver driver;
            QString shownUser, shownPass, shownStars;
            driver.Then([&](QWidget* modal) {
                QCOMPARE(modal, &dialog);
                shownUser = dialog.edFTPUser->text();
                shownPass = dialog.edFTPPass->text();
                shownStars = dialog.edFTPPass->displayText();
                if (!c.typedUser.isNull()) {
                    dialog.edFTPUser->clear();
                    QTest::keyClicks(dialog.edFTPUser, c.typedUser);
                }
                if (!c.typedPass.isNull()) {
                    dialog.edFTPPass->clear();
                    QTest::keyClicks(dialog.edFTPPass, c.typedPass);
                }
                switch (c.close) {
                    case Close::OkButton: dialog.Button1->click(); break;
                    case Close::EnterInUser: QTest::keyClick(dialog.edFTPUser, Qt::Key_Return); break;
                    case Close::EnterInPass: QTest::keyClick(dialog.edFTPPass, Qt::Key_Enter); break;
                    case Close::CancelButton: dialog.Button2->click(); break;
                    case Close::Escape: QTest::keyClick(dialog.edFTPPass, Qt::Key_Escape); break;
                    case Close::TitleBar: dialog.close(); break;
                }
            });
            QString user = c.user, pass = c.pass;
            bool result = AskUserPass(&dialog, user, pass);
            QVERIFY2(driver.Pending() == 0, c.text);
            QVERIFY2(result == c.result, c.text);
            QVERIFY2(user == c.outUser, c.text);
            QVERIFY2(pass == c.outPass, c.text);
            QVERIFY2(shownUser == c.user, c.text);
            QVERIFY2(shownPass == c.pass, c.text);
            // One "*" per character of the password.
            QVERIFY2(shownStars == QString(c.pass.size(), '*'), c.text);
            QVERIFY2(!dialog.isVisible(), c.text);
        }
    }

    // OK with a field empty asks for it above the fields, and the dialog
    // stays until both are filled.
    void emptyFieldsAreAskedFor() {
        TfmGetUserPass dialog;
        dialog.SetServer("ftp.example.com", 2121);
        ModalDriver driver;
        QStringList asked;
        driver.Then([&](QWidget*) {
            dialog.Button1->click();
            asked << dialog.lblServer->text();
            QVERIFY(dialog.isVisible());
            QTest::keyClicks(dialog.edFTPUser, "anna");
            QTest::keyClick(dialog.edFTPUser, Qt::Key_Return);
            asked << dialog.lblServer->text();
            QVERIFY(dialog.isVisible());
            QVERIFY(dialog.edFTPPass->hasFocus() || QApplication::focusWidget() == nullptr);
            QTest::keyClicks(dialog.edFTPPass, "pw");
            dialog.Button1->click();
        });
        QString user, pass;
        QVERIFY(AskUserPass(&dialog, user, pass));
        QCOMPARE(asked, QStringList({"Enter the user name for ftp.example.com:2121.",
                                     "Enter the password for ftp.example.com:2121."}));
        QCOMPARE(user + "/" + pass, QString("anna/pw"));
    }

    void layout() {
        TfmGetUserPass dialog;
        QCOMPARE(dialog.windowTitle(), QString("FTP Login"));
        // The Part's dialog with the server's line above the fields.
        QCOMPARE(dialog.size(), QSize(391, 141));
        QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
        QVERIFY(!(dialog.windowFlags() & Qt::WindowMinMaxButtonsHint));
        QCOMPARE(dialog.lblServer->geometry(), QRect(10, 5, 370, 16));
        // The Part's fields, starting later where the desktop's font makes
        // the labels wider; no control covers another.
        const int left = dialog.edFTPUser->x();
        QVERIFY(left >= 86);
        QCOMPARE(dialog.edFTPUser->geometry(), QRect(left, 29, 380 - left, 21));
        QCOMPARE(dialog.edFTPPass->geometry(), QRect(left, 55, 380 - left, 21));
        const QList<QWidget*> all = dialog.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
        for (int i = 0; i < all.size(); ++i) {
            const QRect a = all[i]->objectName().startsWith("Label")
                                ? QRect(all[i]->pos(), all[i]->sizeHint())
                                : all[i]->geometry();
            for (int j = i + 1; j < all.size(); ++j)
                QVERIFY2(!a.intersects(all[j]->geometry()) || all[j]->objectName().startsWith("Label"),
                         qPrintable(all[i]->objectName() + " " + all[j]->objectName()));
        }
        QCOMPARE(dialog.Button1->geometry(), QRect(85, 89, 75, 25));
        QCOMPARE(dialog.Button2->geometry(), QRect(175, 89, 75, 25));
        QCOMPARE(dialog.Button1->text(), QString("OK"));
        QCOMPARE(dialog.Button2->text(), QString("Cancel"));
        QVERIFY(dialog.Button1->isDefault());
        QCOMPARE(dialog.edFTPUser->nextInFocusChain(), dialog.edFTPPass);
        dialog.edFTPPass->setText("abc");
        QCOMPARE(dialog.edFTPPass->displayText(), QString("***"));
    }

    void namesTheServerWithTheUserAsTyped() {
        TfmGetUserPass dialog;
        dialog.SetServer("ftp.example.org", 2121);
        QCOMPARE(dialog.lblServer->text(), QString("ftp.example.org:2121"));
        QTest::keyClicks(dialog.edFTPUser, "anna");
        QCOMPARE(dialog.lblServer->text(), QString("anna@ftp.example.org:2121"));
        dialog.SetServer("other", 21);
        QCOMPARE(dialog.lblServer->text(), QString("anna@other:21"));
        dialog.edFTPUser->clear();
        QCOMPARE(dialog.lblServer->text(), QString("other:21"));
    }
};

QTEST_MAIN(LoginDialogTest)
#include "uGetUserPass_test.moc"
