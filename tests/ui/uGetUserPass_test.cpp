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

// Drives the login dialog through AskUserPass and checks its texts, results and layout.
// AskUserPass returns only once the dialog has closed, so a test first gives a ModalDriver the
// step that types and closes, then makes the call and compares what came back. The layout and
// server-line tests never open the dialog and read the widgets directly. Each slot builds its own
// dialog, so no state passes from one slot to another.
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
        // A default-constructed QString is null, while one made from "" is empty but not null. The
        // isNull() checks below rest on that difference: with "" here the step would clear the
        // field instead of leaving the caller's text in it.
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
        // One dialog serves all the cases, so each case also checks that the caller's texts
        // replace what was typed before: after "eve" and "guess" the next case must show "anna"
        // and "secret" again.
        TfmGetUserPass dialog;
        for (const Case& c : cases) {
            ModalDriver driver;
            QString shownUser, shownPass, shownStars;
            // Queued before AskUserPass because that call blocks. The step reads the fields before
            // it types, so the shown texts are the ones the caller passed in.
            driver.Then([&](QWidget* modal) {
                QCOMPARE(modal, &dialog);
                shownUser = dialog.edFTPUser->text();
                shownPass = dialog.edFTPPass->text();
                shownStars = dialog.edFTPPass->displayText();
                if (!c.typedUser.isNull()) {
                    // keyClicks inserts at the cursor, so without the clear the new text would be
                    // mixed with the caller's.
                    dialog.edFTPUser->clear();
                    QTest::keyClicks(dialog.edFTPUser, c.typedUser);
                }
                if (!c.typedPass.isNull()) {
                    dialog.edFTPPass->clear();
                    QTest::keyClicks(dialog.edFTPPass, c.typedPass);
                }
                switch (c.close) {
                    case Close::OkButton: dialog.Button1->click(); break;
                    // Key_Return is the main key and Key_Enter the keypad's; the two Enter cases
                    // cover one each.
                    case Close::EnterInUser: QTest::keyClick(dialog.edFTPUser, Qt::Key_Return); break;
                    case Close::EnterInPass: QTest::keyClick(dialog.edFTPPass, Qt::Key_Enter); break;
                    case Close::CancelButton: dialog.Button2->click(); break;
                    case Close::Escape: QTest::keyClick(dialog.edFTPPass, Qt::Key_Escape); break;
                    case Close::TitleBar: dialog.close(); break;
                }
            });
            // Copies, since AskUserPass writes its answer into them. After Cancel, Escape or the
            // title bar they must still hold the caller's texts: "anna" and "secret", though "eve"
            // and "guess" were typed.
            QString user = c.user, pass = c.pass;
            bool result = AskUserPass(&dialog, user, pass);
            // Checked first: had the step not run, the shown texts would be empty and the later
            // comparisons would say nothing about the dialog.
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
            // Both fields are empty here, and the user name is asked for first.
            dialog.Button1->click();
            asked << dialog.lblServer->text();
            QVERIFY(dialog.isVisible());
            QTest::keyClicks(dialog.edFTPUser, "anna");
            // Return counts as OK even with the password empty, so the line now asks for the
            // password.
            QTest::keyClick(dialog.edFTPUser, Qt::Key_Return);
            asked << dialog.lblServer->text();
            QVERIFY(dialog.isVisible());
            // focusWidget() is null when no window of the application is active, as can happen
            // without a window manager; the focus can only be checked when there is one.
            QVERIFY(dialog.edFTPPass->hasFocus() || QApplication::focusWidget() == nullptr);
            QTest::keyClicks(dialog.edFTPPass, "pw");
            dialog.Button1->click();
        });
        QString user, pass;
        QVERIFY(AskUserPass(&dialog, user, pass));
        // The two requests in the order they appeared, each naming host and port as given to
        // SetServer.
        QCOMPARE(asked, QStringList({"Enter the user name for ftp.example.com:2121.",
                                     "Enter the password for ftp.example.com:2121."}));
        QCOMPARE(user + "/" + pass, QString("anna/pw"));
    }

    void layout() {
        TfmGetUserPass dialog;
        QCOMPARE(dialog.windowTitle(), QString("FTP Login"));
        // The original dialog with the server's line above the fields, at its
        // size or what the font needs when that is more; it can grow.
        QCOMPARE(dialog.size(), QSize(391, 141).expandedTo(dialog.minimumSize()));
        QVERIFY(dialog.maximumSize().width() > dialog.minimumSize().width());
        // The hint combines the minimize and maximize bits, so this holds only when neither is
        // set.
        QVERIFY(!(dialog.windowFlags() & Qt::WindowMinMaxButtonsHint));
        // The server's line, then each label beside its field, the fields
        // in one column, the buttons under them.
        QVERIFY(dialog.lblServer->geometry().bottom() < dialog.edFTPUser->y());
        for (auto [label, field] : {std::pair{dialog.Label4, dialog.edFTPUser}, std::pair{dialog.Label5, dialog.edFTPPass}}) {
            QVERIFY(label->geometry().right() < field->x());
            // Label and field may differ in height, and centres are rounded to whole pixels, hence
            // the tolerance of 2.
            QVERIFY(std::abs(label->geometry().center().y() - field->geometry().center().y()) <= 2);
        }
        QCOMPARE(dialog.edFTPPass->x(), dialog.edFTPUser->x());
        QVERIFY(dialog.edFTPPass->y() > dialog.edFTPUser->geometry().bottom());
        QCOMPARE(dialog.Button1->x(), dialog.edFTPUser->x());
        QVERIFY(dialog.Button1->y() > dialog.edFTPPass->geometry().bottom());
        QCOMPARE(dialog.Button2->y(), dialog.Button1->y());
        QVERIFY(dialog.Button1->width() >= 75 && dialog.Button1->height() >= 25);
        QCOMPARE(kelvra::test::LayoutFaults(&dialog), QStringList());
        QCOMPARE(dialog.Button1->text(), QString("OK"));
        QCOMPARE(dialog.Button2->text(), QString("Cancel"));
        QVERIFY(dialog.Button1->isDefault());
        // Tab must lead from the user name straight to the password.
        QCOMPARE(dialog.edFTPUser->nextInFocusChain(), dialog.edFTPPass);
        dialog.edFTPPass->setText("abc");
        QCOMPARE(dialog.edFTPPass->displayText(), QString("***"));
    }

    // A larger application font gives a larger smallest size; no text is
    // cut and no control covered, at the smallest size and larger.
    void layoutFollowsTheFont() {
        // The smallest size at the unscaled font. It is taken in a block of its own, so that
        // dialog is gone before the application font changes.
        QSize normal;
        {
            TfmGetUserPass dialog;
            normal = dialog.minimumSize();
        }
        for (double factor : {1.0, 1.6, 2.5}) {
            // Set before the dialog is built, so that its constructor already measures with this
            // font; being declared first, it also outlives the dialog.
            kelvra::test::ScaledAppFont font(factor);
            TfmGetUserPass dialog;
            dialog.SetServer("ftp.example.com", 2121);
            const QString at = QString("at %1 times the font: ").arg(factor);
            // At factor 1.0 the sizes would be equal, and the strict comparison would fail.
            if (factor > 1.0)
                QVERIFY2(dialog.minimumSize().width() > normal.width() &&
                             dialog.minimumSize().height() > normal.height(),
                         qPrintable(at));
            for (QSize size : {dialog.minimumSize(), dialog.minimumSize() + QSize(200, 60)}) {
                dialog.resize(size);
                const QStringList faults = kelvra::test::LayoutFaults(&dialog);
                QVERIFY2(faults.isEmpty(), qPrintable(at + faults.join("; ")));
            }
        }
    }

    void namesTheServerWithTheUserAsTyped() {
        TfmGetUserPass dialog;
        dialog.SetServer("ftp.example.org", 2121);
        // With no user name the line has no "@" either.
        QCOMPARE(dialog.lblServer->text(), QString("ftp.example.org:2121"));
        QTest::keyClicks(dialog.edFTPUser, "anna");
        QCOMPARE(dialog.lblServer->text(), QString("anna@ftp.example.org:2121"));
        // A new server keeps the name already typed, and port 21 is written out like any other.
        dialog.SetServer("other", 21);
        QCOMPARE(dialog.lblServer->text(), QString("anna@other:21"));
        dialog.edFTPUser->clear();
        QCOMPARE(dialog.lblServer->text(), QString("other:21"));
    }
};

QTEST_MAIN(LoginDialogTest)
#include "uGetUserPass_test.moc"
