// The Actions window's apply: the check-out or check-in of the checked
// entries on the session worker (over a pool of sessions with Connections
// above 1), its progress in the panel, the user's stop, and what it came to.

#include <QDate>
#include <QLabel>
#include <QProgressBar>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "ChangeTable.h"
#include "ErrorBox.h"
#include "Program.h"
#include "SessionWorker.h"
#include "StatusTexts.h"
#include "WindowLogSink.h"
#include "text/Errors.h"
#include "text/Settings.h"
#include "tree/Snapshot.h"
#include "remote/Remote.h"
#include "remote/SessionPool.h"
#include "uActions.h"
#include "uLog.h"

#include <QTimer>

namespace kelvra::ui {

namespace {

// "Keep both": each local copy renamed beside itself, "NAME (conflict
// YYYY-MM-DD).EXT", the first such name that is free. Runs on the worker;
// a rename that fails ends the apply before anything was sent (FileError).
void KeepLocalCopies(LocalFs& fs, const std::string& localRoot, const std::vector<std::string>& paths,
                     const QDate& date) {
    const QString root = QString::fromStdString(localRoot).chopped(localRoot.ends_with('/') ? 1 : 0);
    for (const std::string& path : paths) {
        const QString from = root + QString::fromStdString(path);
        LocalStat st;
        if (fs.Stat(from.toStdString(), false, st) != 0) continue;  // nothing here to keep
        QString to;
        for (int n = 1; to.isEmpty() || fs.Stat(to.toStdString(), false, st) == 0; ++n)
            to = root + ConflictCopyName(QString::fromStdString(path), date, n);
        if (const int err = fs.Rename(from.toStdString(), to.toStdString()))
            throw FileError(from.toStdString(), SystemReason(err) + " (keeping the local copy as " +
                                                    to.toStdString() + "; nothing was applied)");
    }
}

}  // namespace

void TfmActions::btnCheckoutCheckedClick() { Apply(true); }
void TfmActions::btnCheckinCheckedClick() { Apply(false); }

void TfmActions::Apply(bool checkout) {
    if (work_ != Work::None || LockedOut()) return;
    Tab& tab = TabOf(checkout);
    // The apply works on the check marks as they stand now.
    auto items = std::make_shared<std::vector<ChangeItem>>(tab.list->Items());
    // The entries an earlier run since Prepare did stay checked (the
    // baseline takes them), but this run neither counts them nor expects
    // their bytes: the panel, the time left and the end's count are this
    // run's.
    std::vector<ChangeItem> thisRun = *items;
    for (int i = 0; i < tab.list->Count(); ++i)
        if (tab.list->State(i) == ChangeTable::RowState::Done) thisRun[static_cast<size_t>(i)].checked = false;
    auto sink = std::make_shared<WindowLogSink>(thisRun);
    auto applied = std::make_shared<ApplyResult>();
    // The conflicts the user answered: this direction's choice overwrites
    // the other side for that entry; "Keep both" first renames the local
    // copy out of the way (then the check-out brings the server's down).
    ApplyOptions options;
    options.cancel = worker_->Stop();
    using C = ChangeTable::Choice;
    for (const std::string& path : tab.list->PathsWith(checkout ? C::TakeTheirs : C::KeepMine))
        options.overwritePaths.insert(path);
    // Only where the row's check mark still says so (a check-in leaves it
    // unchecked: the check-out brings theirs down).
    std::vector<std::string> keepBoth;
    for (int i = 0; i < tab.list->Count(); ++i)
        if (tab.list->ChoiceOf(i) == C::KeepBoth && tab.list->Checked(i) == checkout)
            keepBoth.emplace_back(StringList::NameOf(tab.list->Line(i).toStdString()));
    // With Connections above 1 the apply runs over a pool of sessions: the
    // extra ones log in with the login held in memory and end with the job.
    const RemoteLogin login{FTPUser.toStdString(), FTPPass.toStdString()};
    bool started = worker_->RunOverPool(
        wc_.settings, login, NotesToLog(),
        [this, checkout, items, sink, applied, options, keepBoth](SessionPool& pool) {
            KeepLocalCopies(wc_.Fs(), wc_.localRoot, keepBoth, QDate::currentDate());
            *applied = checkout ? CheckoutApply(wc_, pool, *items, *sink, options)
                                : CheckinApply(wc_, pool, *items, *sink, options);
        },
        [this, applied](const QString& error) { ApplyEnded(error, *applied); });
    if (!started) return;
    applyCheckout_ = checkout;
    applyItems_ = thisRun;
    applySink_ = sink;
    applyBytes_ = 0;
    applyMarkDone_ = false;
    applyUpdates_ = 0;
    runningRows_.clear();
    for (int i = 0; i < tab.list->Count(); ++i) {
        // The rows of this run wait, those done before stay done; the
        // others show nothing.
        const bool ofThisRun = thisRun[static_cast<size_t>(i)].checked;
        if (tab.list->State(i) != ChangeTable::RowState::Done || !tab.list->Checked(i))
            tab.list->SetState(i, ofThisRun ? ChangeTable::RowState::Waiting : ChangeTable::RowState::None);
        const std::string line = tab.list->Line(i).toStdString();
        const std::string_view word = StringList::ValueOf(line);
        if (ofThisRun && (word == kChangeNew || word == kChangeMod))
            applyBytes_ += std::max<int64_t>(0, SizeOf(SizeText(tab.list->Value(i))));
    }
    applyClock_.start();
    lblProgress->setText(QString());
    pbProgress->setRange(0, 1000);
    pbProgress->setValue(0);
    pbProgress->setFormat(QString());
    SetWork(Work::Apply);
    tmrUpdate->start();
}

void TfmActions::UpdateApply() {
    if (!applySink_) return;
    ApplyBatch batch = applySink_->Take();
    if (batch.Empty()) return;
    ++applyUpdates_;
    if (fmLog != nullptr) {
        if (batch.begin) {
            fmLog->BeginLog();
            fmLog->PlaceBeside(this);
        }
        fmLog->AddLines(batch.lines, batch.times);
    }
    applyMarkDone_ = applyMarkDone_ || batch.markDone;
    ChangeTable* list = TabOf(applyCheckout_).list;
    const int rows = list->Count();
    using S = ChangeTable::RowState;
    for (int index : batch.done)
        if (index >= 0 && index < rows) list->SetState(index, S::Done);
    for (const auto& [index, reason] : batch.failed)
        if (index >= 0 && index < rows) list->SetState(index, S::Failed, reason);
    if (batch.progress) {
        // A row that stopped running without an outcome (nothing to send, or
        // a conflict found at its turn) waits for the apply's end.
        std::vector<int> now;
        for (const ApplyBatch::Running& r : batch.running) {
            if (r.index < 0 || r.index >= rows) continue;
            const S state = list->State(r.index);
            if (state != S::Waiting && state != S::Running) continue;
            const QString percent =
                r.total > 0 ? QString("%1%").arg(std::min<int64_t>(100, r.done * 100 / r.total)) : QString();
            list->SetState(r.index, S::Running, percent);
            now.push_back(r.index);
        }
        for (int index : runningRows_)
            if (std::find(now.begin(), now.end(), index) == now.end() && list->State(index) == S::Running)
                list->SetState(index, S::Waiting);
        runningRows_ = std::move(now);
        if (work_ == Work::Apply && !applySink_->Stopped()) ShowApplyProgress(batch);
    }
}

void TfmActions::ShowApplyProgress(const ApplyBatch& batch) {
    ApplyProgress p;
    p.index = batch.position;
    p.count = batch.count;
    p.path = batch.path;
    p.others = batch.others;
    p.done = batch.bytesDone;
    p.total = applyBytes_ > 0 ? std::max(applyBytes_, p.done) : -1;
    p.elapsedMs = applyClock_.elapsed();
    lblProgress->setText(ProgressEntryText(p));
    lblProgress->setToolTip(p.path);
    pbProgress->setRange(0, 1000);
    if (p.total > 0)
        pbProgress->setValue(static_cast<int>(p.done * 1000 / p.total));
    else
        pbProgress->setValue(p.count > 0 ? p.index * 1000 / p.count : 0);
    pbProgress->setFormat(p.total > 0 ? ProgressBytesText(p) : QString());
}

void TfmActions::SettleRows(const ApplyResult& applied, bool clean, bool stopped) {
    using S = ChangeTable::RowState;
    ChangeTable* list = TabOf(applyCheckout_).list;
    std::map<QString, int> rowOf;
    for (int i = 0; i < list->Count(); ++i)
        if (list->State(i) != S::None) rowOf[QString::fromStdString(std::string(StringList::NameOf(list->Line(i).toStdString())))] = i;
    for (const FailedEntry& f : applied.failed)
        if (auto it = rowOf.find(QString::fromStdString(f.path)); it != rowOf.end())
            list->SetState(it->second, S::Failed, QString::fromStdString(f.reason));
    for (const std::string& path : applied.conflicts)
        if (auto it = rowOf.find(QString::fromStdString(path)); it != rowOf.end())
            list->SetState(it->second, S::Conflict);
    // What the apply passed without an outcome of its own was done when it
    // ran to its end (a folder with nothing to send, an entry an earlier run
    // did); otherwise it did not get to it.
    for (int i = 0; i < list->Count(); ++i)
        if (list->State(i) == S::Waiting || list->State(i) == S::Running)
            list->SetState(i, clean ? S::Done : S::Stopped);
    (void)stopped;
}

void TfmActions::ApplyEnded(const QString& error, const ApplyResult& applied) {
    const bool checkout = applyCheckout_;
    const bool stopped = applySink_ && applySink_->Stopped();
    tmrUpdate->stop();
    UpdateApply();  // what came after the last tick (the sink is done with)
    const int doneByRun = applySink_ ? applySink_->Done() : 0;
    applySink_.reset();
    Tab& tab = TabOf(checkout);
    int total = 0;
    for (const ChangeItem& item : applyItems_) total += item.checked ? 1 : 0;
    // Failed entries and conflicts stay pending: not done.
    const int left = static_cast<int>(applied.failed.size() + applied.conflicts.size());
    const int done = error.isEmpty() ? total - left : doneByRun;
    if (fmLog != nullptr) {
        if (applyMarkDone_) fmLog->MarkDone(error.isEmpty() && applied.Clean());
        if (stopped)
            fmLog->AddLine(QString("Stopped: %1 of %2 %3 left.").arg(total - done).arg(total).arg(total == 1 ? "entry" : "entries"));
    }
    SettleRows(applied, error.isEmpty(), stopped);
    // The choices this direction leaves to the other, and what stays pending.
    QStringList pending;
    for (const FailedEntry& f : applied.failed) pending << QString::fromStdString(f.path);
    for (const std::string& path : applied.conflicts) pending << QString::fromStdString(path);
    using C = ChangeTable::Choice;
    for (int i = 0; i < tab.list->Count(); ++i) {
        const C choice = tab.list->ChoiceOf(i);
        if (choice == C::None || tab.list->ActsOn(choice)) continue;
        const QString path = QString::fromStdString(std::string(StringList::NameOf(tab.list->Line(i).toStdString())));
        // A check-in's "Keep both" moved the local copy: the check-out takes theirs.
        carried_[checkout ? 0 : 1][path] = static_cast<int>(choice == C::KeepBoth ? C::TakeTheirs : choice);
        pending << path + (checkout ? " (for the check-in)" : " (for the check-out)");
    }
    const ApplyEnd end = error.isEmpty() ? ApplyEnd::Done : stopped ? ApplyEnd::Stopped : ApplyEnd::Error;
    QString status = ApplyStatusText(checkout, end, done, total, static_cast<int>(applied.failed.size()),
                                     static_cast<int>(applied.conflicts.size()), applyClock_.elapsed());
    if (!pending.isEmpty()) status += "; pending: " + NameSome(pending, 3);
    tab.status->setText(status);
    tab.status->setToolTip(pending.join('\n'));
    if (error.isEmpty()) tab.applyReady = false;
    SetWork(Work::None);
    if (stopped)
        Reconnect();
    else if (!error.isEmpty())
        ShowErrorBox(InContext(QString(checkout ? "The check-out from " : "The check-in to ") + Server() +
                                   " ended by an error",
                               error, "What was done is kept; press Prepare, then apply again for the rest."),
                     this);
    if (!applied.failed.empty()) {
        // One box for every entry that failed; they stay pending.
        QString text = "These entries could not be applied:\n";
        const size_t shown = std::min<size_t>(applied.failed.size(), 20);
        for (size_t i = 0; i < shown; ++i)
            text += "\n" + QString::fromStdString(applied.failed[i].path) + ": " +
                    QString::fromStdString(applied.failed[i].reason);
        if (applied.failed.size() > shown)
            text += QString("\n... and %1 more").arg(applied.failed.size() - shown);
        ShowErrorBox(text, this);
    }
}

void TfmActions::btnStopClick() {
    if (work_ != Work::Apply || !applySink_) return;
    // As closing does, without closing: the apply keeps what it completed.
    applySink_->Stop();
    worker_->Abort();
    lblProgress->setText("Stopping after the current entry...");
    UpdateControls();
}

}  // namespace kelvra::ui
