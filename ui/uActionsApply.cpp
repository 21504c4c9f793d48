// The Actions window's apply: the check-out or check-in of the checked
// entries on the session worker (over a pool of sessions with Connections
// above 1), its progress in the panel, the user's stop, and what it came to.
#include <QLabel>
#include <QProgressBar>

#include <algorithm>
#include <map>
#include <memory>

#include "ChangeTable.h"
#include "ErrorBox.h"
#include "Program.h"
#include "SessionWorker.h"
#include "StatusTexts.h"
#include "WindowLogSink.h"
#include "text/Settings.h"
#include "tree/Snapshot.h"
#include "ftp/Remote.h"
#include "ftp/SessionPool.h"
#include "uActions.h"

namespace kelvra::ui {

void TfmActions::btnCheckoutCheckedClick() { Apply(true); }
void TfmActions::btnCheckinCheckedClick() { Apply(false); }

void TfmActions::Apply(bool checkout) {
    if (work_ != Work::None || LockedOut()) return;
    Tab& tab = TabOf(checkout);
    // The apply works on the check marks as they stand now.
    auto items = std::make_shared<std::vector<ChangeItem>>(tab.list->Items());
    auto sink = std::make_shared<WindowLogSink>(fmLog, this);
    auto applied = std::make_shared<ApplyResult>();
    // With Connections above 1 the apply runs over a pool of sessions: the
    // extra ones log in with the login held in memory and end with the job.
    const RemoteLogin login{FTPUser.toStdString(), FTPPass.toStdString()};
    bool started = worker_->Run(
        [this, checkout, items, sink, applied, login, notes = NotesToLog()](Remote& session) {
            SessionPool pool(session, wc_.settings, login, SettingConnections(wc_.settings), notes);
            *applied = checkout ? CheckoutApply(wc_, pool, *items, *sink)
                                : CheckinApply(wc_, pool, *items, *sink);
        },
        [this, applied](const QString& error) { ApplyEnded(error, *applied); });
    if (!started) return;
    applyCheckout_ = checkout;
    applyItems_ = *items;
    applySink_ = sink;
    applyDone_ = 0;
    applyBytes_ = 0;
    for (int i = 0; i < tab.list->Count(); ++i) {
        const std::string line = tab.list->Line(i).toStdString();
        const std::string_view word = StringList::ValueOf(line);
        if (tab.list->Checked(i) && (word == kChangeNew || word == kChangeMod))
            applyBytes_ += std::max<int64_t>(0, SizeOf(SizeText(tab.list->Value(i))));
    }
    progressIndex_ = -1;
    progressEntryTotal_ = -1;
    progressEntryDone_ = 0;
    bytesBefore_ = 0;
    runningBytes_.clear();
    applyClock_.start();
    lblProgress->setText(QString());
    pbProgress->setRange(0, 1000);
    pbProgress->setValue(0);
    pbProgress->setFormat(QString());
    SetWork(Work::Apply);
}

void TfmActions::ApplyEnded(const QString& error, const ApplyResult& applied) {
    const bool checkout = applyCheckout_;
    const bool stopped = applySink_ && applySink_->Stopped();
    applySink_.reset();
    Tab& tab = TabOf(checkout);
    int total = 0;
    for (const ChangeItem& item : applyItems_) total += item.checked ? 1 : 0;
    // What the entries came to arrived before this completion (queued in order).
    // Failed entries and conflicts stay pending: not done.
    const int done = error.isEmpty() ? total - static_cast<int>(applied.failed.size() + applied.conflicts.size())
                                     : applyDone_;
    const ApplyEnd end = error.isEmpty() ? ApplyEnd::Done : stopped ? ApplyEnd::Stopped : ApplyEnd::Error;
    tab.status->setText(ApplyStatusText(checkout, end, done, total, static_cast<int>(applied.failed.size()),
                                        static_cast<int>(applied.conflicts.size()), applyClock_.elapsed()));
    if (error.isEmpty()) tab.applyReady = false;
    SetWork(Work::None);
    if (stopped)
        Reconnect();
    else if (!error.isEmpty())
        ShowErrorBox(error, this);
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

void TfmActions::ShowProgress(int index, int count, const QString& path, int64_t done,
                              int64_t total) {
    if (work_ != Work::Apply) return;
    // A download seldom learns its size from the server; the snapshot's
    // size, given at the entry's start, stands in for it.
    if (index != progressIndex_) {
        if (progressIndex_ >= 0) bytesBefore_ += std::max(progressEntryTotal_, progressEntryDone_);
        progressIndex_ = index;
        progressEntryTotal_ = -1;
        progressEntryDone_ = 0;
    }
    if (total >= 0) progressEntryTotal_ = total;
    progressEntryDone_ = done;
    ApplyProgress p;
    p.index = index;
    p.count = count;
    p.path = path;
    p.done = bytesBefore_ + done;
    p.total = applyBytes_ > 0 ? std::max(applyBytes_, p.done) : -1;
    ShowApplyProgress(p);
}

void TfmActions::ShowTransfers(int count, const std::vector<RunningTransfer>& running) {
    if (work_ != Work::Apply) return;
    // A transfer gone from the list has ended: its bytes are done.
    std::map<int, std::pair<int64_t, int64_t>> now;  // index: size (-1 unknown), bytes moved
    int64_t moving = 0;
    for (const RunningTransfer& t : running) {
        now[t.index] = {t.total, t.done};
        moving += t.done;
    }
    for (const auto& [index, bytes] : runningBytes_)
        if (!now.count(index)) bytesBefore_ += std::max(bytes.first, bytes.second);
    runningBytes_ = std::move(now);
    ApplyProgress p;
    p.count = count;
    if (!running.empty()) {
        p.index = running.front().index;
        p.path = QString::fromStdString(running.front().path);
        p.others = static_cast<int>(running.size()) - 1;
    } else {
        // Between transfers the last one's name stays.
        p.index = std::max(progressIndex_, 0);
        p.path = lblProgress->toolTip();
    }
    progressIndex_ = p.index;
    p.done = bytesBefore_ + moving;
    p.total = applyBytes_ > 0 ? std::max(applyBytes_, p.done) : -1;
    ShowApplyProgress(p);
}

void TfmActions::ShowApplyProgress(ApplyProgress& p) {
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

void TfmActions::btnStopClick() {
    if (work_ != Work::Apply || !applySink_) return;
    // As closing does, without closing: the apply keeps what it completed.
    applySink_->Stop();
    worker_->Abort();
    UpdateControls();
}

}  // namespace kelvra::ui
