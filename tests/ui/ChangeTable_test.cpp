// The check list's table (a row for each change word and a conflict, the
// size and stamp columns, locking, copying) and the texts of the progress
// panel and the status line.
#include <QApplication>
#include <QClipboard>
#include <QTest>

#include "ChangeTable.h"
#include "Palette.h"
#include "UiTestSupport.h"
#include "StatusTexts.h"

using namespace kelvra::ui;

// Checks the check list's table, and the free functions that word its columns, the progress panel
// and the status line, by giving fixed input and comparing the exact text that comes out. Each
// slot builds its own table or values, so the slots share no state and don't depend on their
// order. The table tests feed rows through SetRows and read them back through the tree items,
// Items, Line, Checked or the clipboard. Those that click, copy or look at pixels first show the
// table and wait until its window is exposed.
class ChangeTableTest : public QObject {
    Q_OBJECT

private slots:
    // The name "Keep both" gives the local copy, beside it in its folder.
    void conflictCopyNames() {
        // A fixed day keeps the expected names constant. The number n appears only from the second
        // copy on: 1 gives "(conflict 2026-12-30)", 2 gives "(conflict 2026-12-30 2)". The text
        // goes before the last dot of the file name, so "site.tar.gz" keeps only ".gz" behind it.
        const QDate day(2026, 12, 30);
        const struct {
            const char* path;
            int n;
            const char* copy;
        } cases[] = {
            {"/img/index.html", 1, "/img/index (conflict 2026-12-30).html"},
            {"/README", 1, "/README (conflict 2026-12-30)"},
            {"/.htaccess", 1, "/.htaccess (conflict 2026-12-30)"},  // a dot name has no extension
            {"/a.b/c", 1, "/a.b/c (conflict 2026-12-30)"},           // the folder's dot is not it
            {"/site.tar.gz", 2, "/site.tar (conflict 2026-12-30 2).gz"},
        };
        for (const auto& c : cases) QCOMPARE(ConflictCopyName(c.path, day, c.n), QString(c.copy));
    }

    void rowsForEachChangeWordAndAConflict() {
        ChangeTable table;
        // Long enough (212 characters) that the column would have to shorten it, while the item's
        // text and tooltip must still hold all of it.
        const std::string longPath = "/" + std::string(200, 'd') + "/index.html";
        // Each row is a change line "path=word", a value "size@stamp" and the conflict flag. A
        // size of -1 marks a folder, and a deletion has an empty value.
        table.SetRows({
            {"/css=mod", "-1@20240301T080910", false},
            {"/img=new", "-1@20240301T080910", false},
            {"/img/logo.gif=new", "2048@20240301T080910", false},
            {"/index.html=mod", "512@20231231T235959", false},
            {"/js=mod", "-1@20240301T080910", false},
            {"/js/lib=mod", "-1@20240301T080910", false},
            {"/js/lib/app.js=mod", "70@20240301T080910", false},
            {"/old.txt=del", "", false},
            {"/shared.doc=mod", "3145728@20240102T030405", true},
            {longPath + "=mod", "1@20240101T000000", false},
        });
        struct Row {
            QString path, change, size, stamp;
            bool checked;
        };
        // Same order as the input, since the loop compares by index. "/css" has no other row below
        // it, so its "mod" reads "time"; "/js" and "/js/lib" have "/js/lib/app.js" below them and
        // read "contents". The conflict row is the one that starts unchecked.
        const Row expected[] = {
            // A folder's "mod": only its time, or entries inside it too.
            {"/css", "time", "folder", "2024-03-01 08:09:10", true},
            {"/img", "new", "folder", "2024-03-01 08:09:10", true},
            {"/img/logo.gif", "new", "2.0 KiB", "2024-03-01 08:09:10", true},
            {"/index.html", "mod", "512 B", "2023-12-31 23:59:59", true},
            {"/js", "contents", "folder", "2024-03-01 08:09:10", true},
            {"/js/lib", "contents", "folder", "2024-03-01 08:09:10", true},
            {"/js/lib/app.js", "mod", "70 B", "2024-03-01 08:09:10", true},
            {"/old.txt", "del", "", "", true},
            {"/shared.doc", "conflict", "3.0 MiB", "2024-01-02 03:04:05", false},
            {QString::fromStdString(longPath), "mod", "1 B", "2024-01-01 00:00:00", true},
        };
        // Must come before the loop: QCOMPARE leaves the function on a mismatch, so expected[i] is
        // never read past its end.
        QCOMPARE(table.Count(), int(std::size(expected)));
        for (int i = 0; i < table.Count(); ++i) {
            const QTreeWidgetItem* item = table.topLevelItem(i);
            const Row& r = expected[i];
            QCOMPARE(item->text(ChangeTable::ColPath), r.path);
            QCOMPARE(item->toolTip(ChangeTable::ColPath), r.path);  // the full text
            QCOMPARE(item->text(ChangeTable::ColChange), r.change);
            QCOMPARE(item->text(ChangeTable::ColSize), r.size);
            QCOMPARE(item->text(ChangeTable::ColStamp), r.stamp);
            QCOMPARE(table.Checked(i), r.checked);
        }
        // Eliding in the middle keeps both the start of a long path and its file name in view.
        QCOMPARE(table.textElideMode(), Qt::ElideMiddle);
        // The apply gets the engine's lines, a conflict under its own word.
        const std::vector<kelvra::ChangeItem> items = table.Items();
        QCOMPARE(items[8].line, std::string("/shared.doc=mod"));
        QVERIFY(!items[8].checked);
        QCOMPARE(items[7].line, std::string("/old.txt=del"));
        QVERIFY(items[7].checked);
        QCOMPARE(items[0].line, std::string("/css=mod"));  // a folder's word stays the engine's

        // A new Prepare replaces every row.
        table.SetRows({{"/a=new", "1@20240101T000000", false}});
        // One row, not eleven: SetRows replaces the ten earlier rows and doesn't append.
        QCOMPARE(table.Count(), 1);
        QCOMPARE(table.Line(0), QString("/a=new"));
    }

    void lockingAndCopying() {
        ChangeTable table;
        table.SetRows({{"/a.txt=new", "1@20240101T000000", false},
                       {"/b.txt=mod", "2@20240101T000000", false},
                       {"/c.txt=del", "", false}});
        table.show();
        QVERIFY(QTest::qWaitForWindowExposed(&table));

        // Locked, a click on a check box changes nothing; unlocked, it does.
        auto clickBox = [&table](int row) {
            // The rectangle is in viewport coordinates, so the click has to go to the viewport and
            // not to the table itself. Ten pixels from the row's left edge has to land on the
            // check box.
            const QRect r = table.visualItemRect(table.topLevelItem(row));
            QTest::mouseClick(table.viewport(), Qt::LeftButton, Qt::NoModifier,
                              QPoint(r.left() + 10, r.center().y()));
        };
        table.SetLocked(true);
        // Row 1 starts checked, so a click that got through would uncheck it.
        clickBox(1);
        QVERIFY(table.Checked(1));
        table.SetLocked(false);
        QVERIFY(table.topLevelItem(1)->flags() & Qt::ItemIsUserCheckable);
        clickBox(1);
        QVERIFY(!table.Checked(1));

        // Copying the selected rows gives their change lines in the table's order.
        table.clearSelection();
        QCOMPARE(table.SelectedLines(), QString());
        // Selected in reverse, row 2 before row 0, so that the copied text shows the table's order
        // and not the order of selection.
        table.topLevelItem(2)->setSelected(true);
        table.topLevelItem(0)->setSelected(true);
        table.setFocus();
        // Emptied first, so that text left from an earlier copy can't satisfy the comparison.
        QApplication::clipboard()->clear();
        QTest::keySequence(&table, QKeySequence::Copy);
        QCOMPARE(QApplication::clipboard()->text(), QString("/a.txt=new\n/c.txt=del\n"));
    }

    void columnTextsOfOddValues() {
        struct Case {
            std::string value;
            QString size, stamp;
        };
        // The value is split at "@". 1023 stays in bytes and 1024 is the first to become KiB. A
        // part that can't be read as a size or stamp, such as "12a" or "x", is shown as it stands,
        // while "-1" without a stamp gives two empty columns.
        const Case cases[] = {
            {"", "", ""},
            {"0@20240101T000000", "0 B", "2024-01-01 00:00:00"},
            {"1023@x", "1023 B", "x"},
            {"1024@20240101T000000", "1.0 KiB", "2024-01-01 00:00:00"},
            {"2147483648@20240101T000000", "2.00 GiB", "2024-01-01 00:00:00"},
            {"12a@20240101T000000", "12a", "2024-01-01 00:00:00"},
            {"-1@20240101T000000", "folder", "2024-01-01 00:00:00"},
            {"-1", "", ""},
        };
        for (const Case& c : cases) {
            QCOMPARE(SizeColumnText(c.value), c.size);
            QCOMPARE(StampColumnText(c.value), c.stamp);
        }
    }

    void progressAndStatusTexts() {
        // The flag picks the remote tree, counted in folders, or the local one, counted in
        // entries; only a count of 1 takes the singular.
        QCOMPARE(ReadingText(true, 0), QString("Reading the remote tree: 0 folders"));
        QCOMPARE(ReadingText(true, 1), QString("Reading the remote tree: 1 folder"));
        QCOMPARE(ReadingText(false, 340), QString("Reading the local tree: 340 entries"));

        // Below one second there is no figure; above it, seconds are rounded, so 2600 ms gives 3
        // s. 3840000 ms is 3840 s, or 64 minutes, hence "1 h 4 min".
        const struct {
            int64_t ms;
            QString text;
        } durations[] = {{0, "under 1 s"}, {999, "under 1 s"}, {2600, "3 s"},
                         {125000, "2 min 5 s"}, {3840000, "1 h 4 min"}};
        for (const auto& d : durations) QCOMPARE(FormatDuration(d.ms), d.text);

        ApplyProgress p;
        // The index counts from 0, so 1 is shown as "Entry 2".
        p.index = 1;
        p.count = 9;
        p.path = "/img/photo.jpg";
        p.done = 0;
        p.total = 4 * 1024 * 1024;
        // With no time elapsed there is no speed to work out, so the text stops after the byte
        // counts.
        p.elapsedMs = 0;
        QCOMPARE(ProgressEntryText(p), QString("Entry 2 of 9: /img/photo.jpg"));
        p.others = 2;  // over several sessions
        QCOMPARE(ProgressEntryText(p), QString("Entry 2 of 9: /img/photo.jpg and 2 more"));
        p.others = 0;
        QCOMPARE(ProgressBytesText(p), QString("0 B of 4.0 MiB"));
        // 1 MiB in 500 ms is 2.0 MiB/s; the remaining 3 MiB would take 1.5 s, shown as "2 s left".
        p.done = 1024 * 1024;
        p.elapsedMs = 500;
        QCOMPARE(ProgressBytesText(p), QString("1.0 MiB of 4.0 MiB, 2.0 MiB/s, 2 s left"));
        p.total = -1;  // unknown: no time left
        QCOMPARE(ProgressBytesText(p), QString("1.0 MiB, 2.0 MiB/s"));

        // The time appears only for an apply that ended as Done with at least one entry done. "x
        // of y" appears when some entries are not done, and the noun follows the total: "0 of 1
        // entry". When Done comes with nothing done, only the failures and conflicts are named.
        const struct {
            bool checkout;
            ApplyEnd end;
            int done, total, failed, conflicts;
            QString text;
        } statuses[] = {
            {true, ApplyEnd::Done, 14, 14, 0, 0, "Check-out done: 14 entries in 3 s"},
            {false, ApplyEnd::Done, 1, 1, 0, 0, "Check-in done: 1 entry in 3 s"},
            {false, ApplyEnd::Stopped, 3, 9, 0, 0, "Check-in stopped: 3 of 9 entries done"},
            {true, ApplyEnd::Error, 0, 1, 0, 0, "Check-out ended by an error: 0 of 1 entry done"},
            {true, ApplyEnd::Done, 12, 14, 2, 0, "Check-out done: 12 of 14 entries in 3 s; 2 entries failed"},
            {true, ApplyEnd::Done, 0, 2, 2, 0, "2 entries failed"},
            {false, ApplyEnd::Stopped, 3, 9, 1, 0, "Check-in stopped: 3 of 9 entries done; 1 entry failed"},
            // A conflict left pending is no entry done.
            {true, ApplyEnd::Done, 13, 14, 0, 1, "Check-out done: 13 of 14 entries in 3 s; 1 conflict left"},
            {false, ApplyEnd::Done, 0, 3, 1, 2, "1 entry failed; 2 conflicts left"},
            {true, ApplyEnd::Error, 2, 5, 0, 1, "Check-out ended by an error: 2 of 5 entries done; 1 conflict left"},
        };
        for (const auto& s : statuses)
            QCOMPARE(ApplyStatusText(s.checkout, s.end, s.done, s.total, s.failed, s.conflicts, 3000), s.text);

        // 12897485 / 1048576 is about 12.3 MiB. A byte count of 0 drops the size part, and a
        // conflict count of 0 drops that part, as the next two lines show.
        QCOMPARE(PrepareSummaryText(true, 348, 12897485, 2), QString("CheckOut: 348 entries, 12.3 MiB to download, 2 conflicts"));
        QCOMPARE(PrepareSummaryText(false, 1, 0, 1), QString("CheckIn: 1 entry, 1 conflict"));
        QCOMPARE(PrepareSummaryText(false, 3, 512, 0), QString("CheckIn: 3 entries, 512 B to upload"));
        QCOMPARE(NameSome({"/a", "/b", "/c", "/d"}, 3), QString("/a, /b, /c and 1 more"));
    }

    // Under a dark palette an unchecked box still shows on the list's
    // field: some of its pixels stand out from the field's colour by a
    // contrast of 3 or more (Qt's own style draws its edge in nearly that
    // colour).
    void uncheckedBoxesShowUnderADarkPalette() {
        // The palette belongs to the whole application, so it is kept here and put back for the
        // slots that run later.
        const QPalette was = QApplication::palette();
        QApplication::setPalette(kelvra::test::DarkPalette());
        ChangeTable table;
        table.resize(400, 200);
        table.SetRows({{"/a.txt=new", "5@20261230T101112", false}});
        // Rows without a conflict start checked, so the box has to be cleared to test its empty
        // look.
        table.SetChecked(0, false);
        table.show();
        QVERIFY(QTest::qWaitForWindowExposed(&table));
        const QImage image = table.viewport()->grab().toImage();
        const QRect row = table.visualItemRect(table.topLevelItem(0));
        // Row rectangles are in logical pixels but the image is in device pixels: at a ratio of 2,
        // a row 20 high covers 40 image lines.
        const qreal scale = image.devicePixelRatio();
        const QColor base = table.palette().color(QPalette::Base);
        // 1.0 is the contrast of a colour with itself, the lowest there is; the scan keeps the
        // highest ratio it meets.
        double best = 1.0;
        // The box stands before the path's text, within the row's height.
        for (int y = static_cast<int>(row.top() * scale); y < static_cast<int>((row.bottom() + 1) * scale); ++y)
            for (int x = 0; x < static_cast<int>((row.left() + row.height() + 8) * scale); ++x)
                best = std::max(best, kelvra::ui::ContrastRatio(image.pixelColor(x, y), base));
        // Restored before the last check, because QVERIFY2 returns from the function when it
        // fails.
        QApplication::setPalette(was);
        QVERIFY2(best >= 3.0, qPrintable(QString("contrast %1").arg(best)));
    }
};

// Supplies main with a QApplication, which the widgets and the clipboard need, and runs the
// private slots. The .moc include after it is needed because the Q_OBJECT class is defined in a
// source file.
QTEST_MAIN(ChangeTableTest)
#include "ChangeTable_test.moc"
