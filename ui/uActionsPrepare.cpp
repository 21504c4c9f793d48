// The Actions window's Prepare: the walk of both sides on the session
// worker, its progress and issues, the rows it fills the check-list with.
#include "uActions.h"
#include "remote/SessionPool.h"

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>

#include "ChangeTable.h"
#include "ErrorBox.h"
#include "SessionWorker.h"

namespace kelvra::ui {

namespace {

// The rows of a Prepare: each change line with the value that the pending
// snapshot (just saved by Prepare) holds for its path. Runs on the worker.
std::vector<ChangeRow> RowsOf(const PrepareResult& result, const std::string& pendingFile) {
    StringList snapshot;
    try {
        snapshot.LoadFromFile(pendingFile);
    } catch (const std::exception&) {
        // Only the size and stamp columns stay empty.
    }
    const std::vector<std::string_view> lines = LineViews(snapshot);
    const NameIndex index(lines, NameIndex::Nameless::NeverFound);
    const std::set<std::string> conflicts(result.conflicts.begin(), result.conflicts.end());
    std::vector<ChangeRow> rows;
    rows.reserve(static_cast<size_t>(result.changes.Count()));
    for (const std::string& line : result.changes.lines()) {
        ChangeRow row{line, {}, conflicts.count(std::string(StringList::NameOf(line))) > 0};
        if (StringList::ValueOf(line) != kChangeDel) {
            const uint32_t i = index.Find(StringList::NameOf(line));
            if (i != NameIndex::kNone) row.value = std::string(StringList::ValueOf(index.Line(i)));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

void TfmActions::btnCheckoutClick() { Prepare(true); }
void TfmActions::btnCheckinClick() { Prepare(false); }

void TfmActions::Prepare(bool checkout) {
    if ((work_ != Work::None && work_ != Work::KeepAlive) || LockedOut()) return;
    auto rows = std::make_shared<std::vector<ChangeRow>>();
    auto result = std::make_shared<PrepareResult>();
    // The walk's count reaches the progress row at most every 100 ms.
    auto progress = [this, checkout, last = std::chrono::steady_clock::time_point{}](
                        int64_t count) mutable {
        auto now = std::chrono::steady_clock::now();
        if (now - last < std::chrono::milliseconds(100)) return;
        last = now;
        QMetaObject::invokeMethod(this, [this, checkout, count] { ShowReading(checkout, count); },
                                  Qt::QueuedConnection);
    };
    // The check-out's walk runs over as many sessions as its apply will.
    bool started = worker_->RunOverPool(
        wc_.settings, RemoteLogin{FTPUser.toStdString(), FTPPass.toStdString()}, NotesToLog(),
        [this, checkout, rows, result, progress](SessionPool& pool) {
            WalkOptions walk;
            walk.cancel = worker_->Stop();
            *result = checkout ? CheckoutPrepare(wc_, pool, progress, walk)
                               : CheckinPrepare(wc_, &pool.First(), progress, walk);
            *rows = RowsOf(*result, wc_.MetaFile(checkout ? kFileCurrentCheckout
                                                          : kFileCurrentCheckin));
        },
        [this, checkout, rows, result](const QString& error) {
            SetWork(Work::None);
            if (!error.isEmpty()) {
                ShowErrorBox(InContext(QString(checkout ? "Prepare of the check-out" : "Prepare of the check-in") +
                                           " from " + Server() + " failed",
                                       error, "Press Prepare to try again; nothing was changed."),
                             this);
                return;
            }
            Tab& tab = TabOf(checkout);
            if (result->Empty())
                QMessageBox::information(this, ApplicationTitle(),
                                         checkout ? kNothingChanged : kNothingModified);
            tab.list->SetRows(*rows);
            tab.list->setEnabled(true);
            // What the other tab chose for this direction to do.
            std::map<QString, int>& carried = carried_[checkout ? 1 : 0];
            for (int i = 0; i < tab.list->Count() && !carried.empty(); ++i) {
                if (!tab.list->IsConflict(i)) continue;
                const QString path = QString::fromStdString(std::string(StringList::NameOf(tab.list->Line(i).toStdString())));
                if (auto it = carried.find(path); it != carried.end()) {
                    tab.list->SetChoice(i, static_cast<ChangeTable::Choice>(it->second));
                    carried.erase(it);
                }
            }
            int64_t bytes = 0;
            for (int i = 0; i < tab.list->Count(); ++i) {
                const std::string line = tab.list->Line(i).toStdString();
                const std::string_view word = StringList::ValueOf(line);
                if (word == kChangeNew || word == kChangeMod)
                    bytes += std::max<int64_t>(0, SizeOf(SizeText(tab.list->Value(i))));
            }
            tab.status->setText(result->Empty() ? QString()
                                                : PrepareSummaryText(checkout, tab.list->Count(), bytes,
                                                                     static_cast<int>(result->conflicts.size())));
            tab.status->setToolTip(QString());
            ShowIssues(result->issues);
            if (!result->conflicts.empty()) {
                // Changed on both sides: left unchecked (SetRows), and said so.
                QString text = "These entries were changed on both sides and are left unchecked:\n";
                const size_t shown = std::min<size_t>(result->conflicts.size(), 20);
                for (size_t i = 0; i < shown; ++i) {
                    // A kind change says what to do about it.
                    const auto hint = result->conflictHints.find(result->conflicts[i]);
                    text += "\n" + QString::fromStdString(result->conflicts[i]);
                    if (hint != result->conflictHints.end()) text += " (" + QString::fromStdString(hint->second) + ")";
                }
                if (result->conflicts.size() > shown)
                    text += QString("\n... and %1 more").arg(result->conflicts.size() - shown);
                QMessageBox::warning(this, ApplicationTitle(), text);
            }
            tab.applyReady = true;
            UpdateControls();
        });
    if (!started) return;
    SetWork(Work::Prepare);
    ShowReading(checkout, 0);
}

void TfmActions::ShowReading(bool remote, int64_t count) {
    if (work_ != Work::Prepare) return;
    lblProgress->setText(ReadingText(remote, count));
    pbProgress->setRange(0, 0);  // a busy bar
    pbProgress->setFormat(QString());
}

void TfmActions::ShowIssues(const WalkIssues& issues) {
    // What a walker had to leave out, and a baseline line that names no
    // entry, is never silently dropped.
    if (issues.empty()) return;
    QString text = "These entries were left out:\n";
    const size_t shown = std::min<size_t>(issues.size(), 20);
    for (size_t i = 0; i < shown; ++i)
        text += "\n" + QString::fromStdString(issues[i].path) + ": " +
                QString::fromStdString(issues[i].reason);
    if (issues.size() > shown) text += QString("\n... and %1 more").arg(issues.size() - shown);
    QMessageBox::warning(this, ApplicationTitle(), text);
}

}  // namespace kelvra::ui
