// The log window: lines and colours of one apply, Escape, the closing timer
// and its rule for a timer that already runs, the memo's settings.
#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include "Fonts.h"
#include "uLog.h"

using kelvra::ui::clMoneyGreen;
using kelvra::ui::TfmLog;

class LogWindowTest : public QObject {
    Q_OBJECT

    static QColor Background(const TfmLog& log) {
        return log.meLog->palette().color(QPalette::Base);
    }

private slots:
    void linesAndColoursOfTwoApplies() {
        TfmLog log;
        QVERIFY(!log.isVisible());
        const QColor window = QApplication::palette().color(QPalette::Base);
        QVERIFY(window != clMoneyGreen);

        log.BeginLog();
        QVERIFY(log.isVisible());
        QCOMPARE(Background(log), window);
        log.AddLine("Getting /index.html in ASCII mode....");
        log.AddLine("   done");
        log.MarkDone();
        QCOMPARE(Background(log), QColor(192, 220, 192));
        QCOMPARE(log.meLog->toPlainText(), QString("Getting /index.html in ASCII mode....\n   done"));

        // The next apply starts cleared and white again; an apply that ends by
        // an error never turns green.
        log.BeginLog();
        QCOMPARE(log.meLog->toPlainText(), QString());
        QCOMPARE(Background(log), window);
        log.AddLine("Uploading /a.txt in ASCII mode....");
        QCOMPARE(Background(log), window);
    }

    void timerHidesAfterItsCountAndIsNotRestarted() {
        TfmLog log;
        QCOMPARE(log.Timer1->interval(), 5000);
        QVERIFY(!log.Timer1->isActive());
        log.Timer1->setInterval(400);  // the same rule, quicker

        log.BeginLog();
        QVERIFY(log.Timer1->isActive());
        QTRY_VERIFY(log.Timer1->remainingTime() < 250);
        // A second BeginLog while the count runs clears and shows the window
        // but keeps the running count.
        log.AddLine("first");
        log.BeginLog();
        QVERIFY(log.Timer1->remainingTime() < 250);
        QCOMPARE(log.meLog->toPlainText(), QString());
        QTRY_VERIFY(!log.isVisible());
        QVERIFY(!log.Timer1->isActive());

        // Lines still go into the hidden window.
        log.AddLine("later");
        QCOMPARE(log.meLog->toPlainText(), QString("later"));
        QVERIFY(!log.isVisible());
    }

    void escapeHidesWhileTheCountGoesOn() {
        TfmLog log;
        log.Timer1->setInterval(300);
        log.BeginLog();
        log.meLog->setFocus();
        QTest::keyClick(log.meLog, Qt::Key_A);
        QVERIFY(log.isVisible());
        QCOMPARE(log.meLog->toPlainText(), QString());  // read-only
        QTest::keyClick(log.meLog, Qt::Key_Escape);
        QVERIFY(!log.isVisible());
        QVERIFY(log.Timer1->isActive());
        QTRY_VERIFY(!log.Timer1->isActive());
        QVERIFY(!log.isVisible());

        // Closing by the title bar only hides too.
        log.BeginLog();
        QVERIFY(log.close());
        QVERIFY(!log.isVisible());
        QCOMPARE(log.Timer1->isActive(), true);
    }

    void memoIsFixedPitchAndDoesNotWrap() {
        TfmLog log;
        log.BeginLog();
        QVERIFY(log.meLog->isReadOnly());
        // Fixed pitch by the glyphs, whatever family fontconfig gave.
        const QFont font = log.meLog->font();
        QVERIFY2(kelvra::ui::HasFixedWidthGlyphs(font), qPrintable(QFontInfo(font).family()));
        if (!kelvra::ui::FamilyInstalled("Courier New") ||
            !kelvra::ui::HasFixedWidthGlyphs(QFont("Courier New")))
            QCOMPARE(font, QFontDatabase::systemFont(QFontDatabase::FixedFont));
        QCOMPARE(log.meLog->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(log.meLog->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(log.meLog->geometry(), log.rect());  // fills the window

        log.AddLine(QString(400, 'x'));
        log.AddLine("short");
        QCOMPARE(log.meLog->document()->lineCount(), 2);  // no wrap
        QScrollBar* bar = log.meLog->horizontalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);
        bar->setValue(bar->maximum());
        QCOMPARE(bar->value(), bar->maximum());
        // The view follows the newest line.
        QCOMPARE(log.meLog->textCursor().blockNumber(), 1);
    }
};

QTEST_MAIN(LogWindowTest)
#include "uLog_test.moc"
