// The log window: lines and colours of one apply, Escape, the closing timer
// and its rule for a timer that already runs, the memo's settings.
#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include "Fonts.h"
#include "TestSupport.h"
#include "Palette.h"
#include "UiTestSupport.h"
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
        // The memo fills the window but for the time column to its left and
        // the row of "Save..." below, and follows its size.
        for (QSize size : {QSize(567, 328), QSize(900, 700)}) {
            log.resize(size);
            QTRY_COMPARE(log.size(), size);
            QCOMPARE(log.meTime->geometry().left(), 0);
            QCOMPARE(log.meLog->geometry().left(), log.meTime->geometry().right() + 1);
            QCOMPARE(log.meLog->geometry().right(), log.rect().right());
            QCOMPARE(log.meLog->geometry().top(), 0);
            QVERIFY(log.btnSave->geometry().top() > log.meLog->geometry().bottom());
            QVERIFY(log.rect().contains(log.btnSave->geometry()));
        }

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

    // Each line has its time in the column beside it, not in its text;
    // "Save..." writes both; the finished colour is amber when something
    // failed, with dark text on it whatever the palette.
    void timesSaveAndTheFinishedColours() {
        TfmLog log;
        log.BeginLog();
        log.AddLines({"Getting /a.txt in ASCII mode....", "   failed: 550 No such file."},
                     {QTime(9, 5, 7), QTime(9, 5, 8)});
        log.AddLine("1 entry failed:");
        QCOMPARE(log.meLog->toPlainText(),
                 QString("Getting /a.txt in ASCII mode....\n   failed: 550 No such file.\n1 entry failed:"));
        const QStringList times = log.meTime->toPlainText().split('\n');
        QCOMPARE(times.size(), 3);
        QCOMPARE(times.mid(0, 2), QStringList({"09:05:07", "09:05:08"}));
        QVERIFY(QTime::fromString(times[2], "HH:mm:ss").isValid());

        kelvra::test::TempDir tmp;
        const QString file = QString::fromStdString(tmp / "log.txt");
        QCOMPARE(log.SaveTo(file), QString());
        QFile saved(file);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(saved.readAll()).split('\n');
        QCOMPARE(lines.mid(0, 2), QStringList({"09:05:07  Getting /a.txt in ASCII mode....",
                                               "09:05:08     failed: 550 No such file."}));
        QCOMPARE(lines.size(), 4);  // three lines, each ended
        const QString error = log.SaveTo(QString::fromStdString(tmp / "missing/log.txt"));
        QVERIFY2(error.startsWith("Could not write the log to ") && error.endsWith("Choose another file."),
                 qPrintable(error));

        log.MarkDone(false);
        QCOMPARE(Background(log), kelvra::ui::clAmber);
        QCOMPARE(log.meLog->palette().color(QPalette::Text), QColor(Qt::black));
        log.BeginLog();
        QCOMPARE(log.meTime->toPlainText(), QString());
        log.MarkDone(true);
        QCOMPARE(Background(log), clMoneyGreen);
    }

    // The log's colours read under a light and a dark palette: while it
    // runs the palette's own, once finished green or amber (a dark shade of
    // each under a dark palette) with a text chosen to read on it.
    void coloursReadUnderEveryPalette() {
        const QPalette was = QApplication::palette();
        for (bool dark : {false, true}) {
            if (dark) QApplication::setPalette(kelvra::test::DarkPalette());
            TfmLog log;
            log.BeginLog();
            log.AddLine("Everything done.");
            const QPalette palette = QApplication::palette();
            QCOMPARE(Background(log), palette.color(QPalette::Base));
            QCOMPARE(log.meLog->palette().color(QPalette::Text), palette.color(QPalette::Text));
            QColor seen[2];
            for (bool nothingFailed : {true, false}) {
                log.MarkDone(nothingFailed);
                const QColor back = Background(log), text = log.meLog->palette().color(QPalette::Text);
                const QString at = QString(dark ? "dark" : "light") + (nothingFailed ? " done" : " failed") +
                                   QString(": %1 on %2").arg(text.name(), back.name());
                QVERIFY2(kelvra::ui::ContrastRatio(back, text) >= 4.5, qPrintable(at));
                // Under a dark palette the finished colour stays dark, and
                // the palette's light text stays.
                QVERIFY2(kelvra::ui::IsDark(log.meLog->palette()) == dark, qPrintable(at));
                QVERIFY2(back != palette.color(QPalette::Base), qPrintable(at));
                seen[nothingFailed ? 0 : 1] = back;
                log.BeginLog();
            }
            QVERIFY(seen[0] != seen[1]);
            QVERIFY(seen[0].green() > seen[0].red() && seen[1].red() > seen[1].blue());
        }
        QApplication::setPalette(was);
    }
};

QTEST_MAIN(LogWindowTest)
#include "uLog_test.moc"
