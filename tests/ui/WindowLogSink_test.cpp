// The sink between the apply's threads and the windows: what it gathers
// between two takes (lines in order, the newest progress, the entries'
// outcomes), its count of the checked entries of the run, and the bytes.
#include <QTest>

#include <thread>

#include "WindowLogSink.h"

using namespace kelvra;
using namespace kelvra::ui;

class WindowLogSinkTest : public QObject {
    Q_OBJECT

private slots:
    // Positions and the count are those of the checked entries: the panel
    // and the status line count the same entries.
    void countsTheCheckedEntriesOnly() {
        const std::vector<ChangeItem> items = {
            {"/a=new", false}, {"/b=new", true}, {"/c=new", false}, {"/d=new", true}, {"/e=new", true}};
        WindowLogSink sink(items);
        sink.Progress(3, 5, "/d", 0, 10);
        ApplyBatch b = sink.Take();
        QVERIFY(b.progress);
        QCOMPARE(b.position, 1);
        QCOMPARE(b.count, 3);
        QCOMPARE(b.path, QString("/d"));
        // Bytes: an entry that ended counts whole (its size, or what moved).
        sink.Progress(3, 5, "/d", 4, -1);
        sink.Progress(4, 5, "/e", 2, 7);
        b = sink.Take();
        QCOMPARE(b.bytesDone, 10 + 2);
        QCOMPARE(b.position, 2);
        QCOMPARE(b.running.size(), size_t(1));
        QCOMPARE(b.running[0].index, 4);
        // Nothing since: an empty batch that keeps the position.
        b = sink.Take();
        QVERIFY(b.Empty());
        // Over several sessions: the first running one, the others counted;
        // between transfers the last name stays.
        sink.Transfers(5, {{1, "/b", 3, 8}, {4, "/e", 7, 7}});
        b = sink.Take();
        QCOMPARE(b.position, 0);
        QCOMPARE(b.others, 1);
        sink.Transfers(5, {});
        b = sink.Take();
        QCOMPARE(b.path, QString("/b"));
        QCOMPARE(b.others, 0);
        QCOMPARE(b.bytesDone, 10 + 8 + 7);
    }

    // Fed from another thread while the window takes now and then: every
    // line arrives once and in order, every outcome once, whatever the
    // moments of the takes; a BeginLog drops what came before it.
    void nothingIsLostBetweenTakes() {
        constexpr int kEntries = 5000;
        std::vector<ChangeItem> items(kEntries, ChangeItem{"/x=new", true});
        WindowLogSink sink(items);
        sink.AddLine("from an earlier log");
        std::thread feeder([&sink] {
            sink.BeginLog();
            for (int i = 0; i < kEntries; ++i) {
                sink.Progress(i, kEntries, "/x", 0, 1);
                sink.AddLine("Getting " + std::to_string(i));
                if (i % 100 == 7)
                    sink.EntryFailed(i, "refused");
                else
                    sink.EntryDone(i, ApplyAction::Transferred);
            }
            sink.MarkDone();
        });
        QStringList lines;
        std::vector<int> done;
        int failed = 0;
        bool begun = false, marked = false;
        auto take = [&] {
            ApplyBatch b = sink.Take();
            if (b.begin) {  // as the log window does
                lines.clear();
                begun = true;
            }
            QCOMPARE(b.times.size(), size_t(b.lines.size()));
            lines << b.lines;
            done.insert(done.end(), b.done.begin(), b.done.end());
            failed += static_cast<int>(b.failed.size());
            marked = marked || b.markDone;
        };
        while (!marked) {
            take();
            std::this_thread::yield();
        }
        feeder.join();
        take();
        QVERIFY(begun);
        QCOMPARE(lines.size(), kEntries);
        for (int i = 0; i < kEntries; ++i) QCOMPARE(lines[i], QString("Getting %1").arg(i));
        QCOMPARE(failed, kEntries / 100);
        QCOMPARE(static_cast<int>(done.size()) + failed, kEntries);
        for (size_t i = 1; i < done.size(); ++i) QVERIFY(done[i - 1] < done[i]);
        QCOMPARE(sink.Done(), static_cast<int>(done.size()));
    }
};

QTEST_MAIN(WindowLogSinkTest)
#include "WindowLogSink_test.moc"
