// The apply's execution: the other side probed for the entries it would
// write over or delete, the plan made, its actions run over the session (or
// the sessions of a pool) and the local tree, what completed recorded as it
// goes (in the owed-refresh record, and in the side's baseline at every save
// point), the log passed on in the plan's order, and the other side's
// baseline refreshed for exactly the paths the apply wrote.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>

#include "text/Errors.h"
#include "text/Files.h"
#include "text/Settings.h"
#include "remote/SessionPool.h"
#include "tree/Snapshot.h"
#include "sync/Executor.h"
#include "sync/TransferMode.h"

namespace kelvra {

namespace {

// How often a running apply saves what it completed: every 1,000 entries
// (more on a long list: a save writes the whole baseline, so the saves of
// one apply write it at most about 64 times over) or 30 seconds. Between
// them the record, which holds each done entry, is flushed to disk every
// 5 seconds in which entries completed.
constexpr size_t kSaveEveryEntries = 1000;
constexpr size_t kSavesPerList = 64;
constexpr auto kSaveEvery = std::chrono::seconds(30);
constexpr auto kFlushEvery = std::chrono::seconds(5);

// The working copy's RelistAfter, where its ftp.ini has the key, in place
// of the caller's relistAfter.
ApplyOptions WithSettings(ApplyOptions options, const WorkingCopy& wc) {
    if (wc.settings.IndexOfName(kKeyRelistAfter) >= 0)
        options.relistAfter = std::chrono::milliseconds(SettingRelistAfter(wc.settings));
    return options;
}

}  // namespace

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Executor::Executor(bool checkout, WorkingCopy& wc, kelvra::Remote& session, SessionPool* pool,
                   CheckList items, LogSink& log, const ApplyOptions& options)
    : checkout_(checkout),
      wc_(wc),
      session_(session),
      pool_(pool),
      items_(std::move(items)),
      log_(log),
      options_(WithSettings(options, wc)),
      baselineFile_(wc.MetaFile(checkout ? kFileLastRemote : kFileLastLocal)),
      pendingFile_(wc.MetaFile(checkout ? kFileCurrentCheckout : kFileCurrentCheckin)),
      record_(wc.MetaFile(checkout ? kFileOwedLocal : kFileOwedRemote)) {
    first_.session = &session_;
}

ApplyResult Executor::Run() {
    CompleteOwedRefresh(wc_, &session_);
    if (items_.Count() == 0) return RunEmpty();
    baseline_.emplace(baselineFile_, LineFile::Missing::Empty);
    pending_.emplace(pendingFile_, LineFile::Missing::Empty);
    otherBaseline_.emplace(wc_.MetaFile(checkout_ ? kFileLastLocal : kFileLastRemote), LineFile::Missing::Empty);
    log_.BeginLog();
    Probe();
    Plan plan = MakePlan(PlanInput{checkout_, &items_, &pending_->lines, &baseline_->lines,
                                   &otherBaseline_->lines, &otherNowViews_, options_.overwrite, false,
                                   &options_.overwritePaths,
                                   checkout_ ? StampRule{} : RemoteStampRule(wc_, true)});
    // Built once the plan's own indexes are gone: the two are not held at once.
    otherBaseIndex_.emplace(otherBaseline_->lines);
    otherNowIndex_.emplace(otherNowViews_);
    completed_.assign(items_.Count(), false);
    for (size_t i : plan.alreadyDone) completed_[i] = true;
    for (size_t i = 0; i < items_.Count(); ++i)
        if (!items_.Checked(i)) completed_[i] = false;
    result_.conflicts = std::move(plan.conflicts);
    result_.conflictHints = std::move(plan.hints);
    actions_ = std::move(plan.actions);
    refusals_ = std::move(plan.refusals);

    // The metadata folder's are removed by whoever takes the working copy's
    // lock (WorkingCopyLock): only then can none of them be another run's.
    if (checkout_) {
        std::set<std::string> folders = {""};
        for (const PlannedAction& a : actions_)
            if (!a.Refused()) folders.insert(ParentOf(std::string(PathOf(a))));
        for (const std::string& f : folders) RemoveStaleTemporaryFiles(Fs(), wc_.localRoot + (f.empty() ? "" : f.substr(1)));
    }

    lastSave_ = lastFlush_ = Clock::now();
    // A connection lost from here on ends the apply; it does not log in
    // again by itself (what came before, a connection lost since
    // Prepare, did).
    struct NoLoginAgain {
        kelvra::Remote& session;
        explicit NoLoginAgain(kelvra::Remote& s) : session(s) { session.SetLoginAgain(false); }
        ~NoLoginAgain() { session.SetLoginAgain(true); }
    } noLoginAgain(session_);
    const int count = static_cast<int>(items_.Count());
    // One entry needs no second session.
    parallel_ = pool_ && pool_->Count() > 1 && actions_.size() > 1;
    try {
        if (parallel_) {
            RunParallel(count);
        } else {
            for (size_t slot = 0; slot < actions_.size(); ++slot) {
                if (session_.Aborted() || Stopped()) throw NetError("Aborted");
                RunOne(slot, count, first_, false);
                SavePointIfDue();
            }
        }
    } catch (...) {
        // What completed is kept, and what the entries taken up had for the
        // log is passed on in order (an upload whose rename was held has
        // its line, not its end); the error ends the apply.
        {
            std::lock_guard<std::mutex> hold(mutex_);
            try {
                SavePoint();
            } catch (const std::exception&) {
            }
            try {
                Drain(true);
            } catch (const std::exception&) {
            }
        }
        try {
            // An abort cut the running uploads off under their temporary
            // names: when asked, the first session logs in again for them.
            if (first_.held) strays_.push_back(first_.held->temp);
            if (!strays_.empty() && options_.cleanUpAfterAbort && session_.Aborted()) session_.Connect();
            RemoveStrays();
        } catch (const std::exception&) {
        }
        throw;
    }

    log_.AddLine("Saving new cache.");
    {
        std::lock_guard<std::mutex> hold(mutex_);
        SavePoint();
    }
    RemoveFile(pendingFile_);
    RemoveStrays();
    // The refresh reads lists of its own: what the run held goes first.
    Release(actions_);
    Release(refusals_);
    otherBaseIndex_.reset();
    otherNowIndex_.reset();
    Release(remoteNames_);
    Release(otherNowViews_);
    Release(otherNow_.lines());
    pending_.reset();
    baseline_.reset();
    otherBaseline_.reset();
    Release(items_);
    Release(completed_);
    // Without a connection (the server dropped it on a failing entry)
    // the remote refresh stays owed to the next run.
    if (checkout_) {
        CompleteLocal(wc_, true);
    } else if (session_.Connected()) {
        // An upload the server stored under another name fails now, and
        // stays pending.
        bool hiddenSaid = false;
        for (const StoredElsewhere& e : CompleteRemote(wc_, session_, true)) {
            if (e.hidden) {
                if (!std::exchange(hiddenSaid, true))
                    log_.AddLine("   note: the server's listing hides names that begin with \".\" (" + e.path +
                                 "); its changes there can't be seen: have the server list them (vsftpd: "
                                 "force_dot_files=YES)");
                continue;
            }
            std::string reason = "the server stored it under another name";
            if (!e.other.empty()) reason += " (" + e.other + ")";
            log_.AddLine(e.path);
            log_.AddLine("   failed: " + reason);
            result_.failed.push_back(FailedEntry{e.path, reason});
        }
    }
    log_.AddLine("Everything done.");
    if (!result_.failed.empty()) {
        log_.AddLine(std::to_string(result_.failed.size()) +
                     (result_.failed.size() == 1 ? " entry" : " entries") + " failed:");
        for (const FailedEntry& f : result_.failed) log_.AddLine("   " + f.path + ": " + f.reason);
    }
    log_.MarkDone();
    return result_;
}

// An empty change list: Prepare found the side equal to its baseline and
// nothing is written on the other side, so no baseline is written again;
// only the pending snapshot goes. The session is not used.
ApplyResult Executor::RunEmpty() {
    log_.BeginLog();
    log_.AddLine("Saving new cache.");
    RemoveFile(pendingFile_);
    log_.AddLine("Everything done.");
    log_.MarkDone();
    return result_;
}

void Executor::Probe() {
    std::vector<std::string> stale;
    probedAt_ = Clock::now();
    ProbeOtherSide(checkout_, wc_, &session_, PathsToProbe(items_, pending_->lines, baseline_->lines),
                   otherNow_, &stale);
    otherNowViews_ = LineViews(otherNow_);
    // Uploads a killed run left under their temporary names.
    for (const std::string& path : stale) {
        try {
            session_.DeleteFile(Remote(path));
        } catch (const RemoteRefused&) {
        } catch (const InputError&) {  // a path too long to be sent: left where it is
        }
    }
    if (!checkout_) {
        first_.lastCwd.clear();  // the probe's listings moved the current folder
        for (const std::string_view line : otherNowViews_) remoteNames_.push_back(StringList::NameOf(line));
        std::sort(remoteNames_.begin(), remoteNames_.end());
    }
}

// Uploads that an extra session left under their temporary names when it
// failed, deleted over the first session while it stands.
void Executor::RemoveStrays() {
    for (const std::string& temp : strays_) {
        if (!session_.Connected() || session_.Aborted()) return;
        try {
            session_.DeleteFile(temp);
        } catch (const RemoteRefused&) {
        }
    }
    strays_.clear();
}

// Downloads are not flushed one by one (a flush per file would make a
// check-out of many small files as slow as the disk): the file system is
// flushed once here, before the record and the baseline count them done.
void Executor::SavePoint() {
    FlushRecord();
    if (checkout_)
        SaveBaseline(pending_->lines, baseline_->lines, items_, completed_, wc_.RemoteRule(), baselineFile_);
    else
        SaveBaseline(pending_->lines, baseline_->lines, items_, completed_, wc_.LocalRule(), baselineFile_);
    sinceSave_ = 0;
    lastSave_ = Clock::now();
}

void Executor::FlushRecord() {
    if (checkout_ && !record_.Empty()) FlushFileSystem(Fs(), wc_.localRoot);
    record_.Save();
    lastFlush_ = Clock::now();
}

bool Executor::SaveDueAfter(int more) const {
    const size_t every = std::max(kSaveEveryEntries, (pending_->lines.size() + baseline_->lines.size()) / kSavesPerList);
    return static_cast<size_t>(sinceSave_ + more) >= every || Clock::now() - lastSave_ >= kSaveEvery;
}

void Executor::SavePointIfDue() {
    std::lock_guard<std::mutex> hold(mutex_);
    ++sinceSave_;
    if (SaveDueAfter(0))
        SavePoint();
    else if (Clock::now() - lastFlush_ >= kFlushEvery)
        FlushRecord();
}

// The other side's paths the apply changed, with the folder holding each.
void Executor::Owe(const std::string& path, std::string_view value) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (checkout_) {
        std::string now;
        for (const std::string& p : {path, ParentOf(path)}) {
            if (p.empty()) continue;
            record_.Add(p, LocalSnapshotValue(wc_.Fs(), Local(p), now) ? now : std::string());
        }
    } else {
        record_.Add(path, value);
        if (const std::string parent = ParentOf(path); !parent.empty()) record_.Add(parent, kReadAtRefresh);
    }
}

void Executor::OweDownload(size_t slot, const std::string& path, int64_t written) {
    std::string now;
    const bool there = LocalSnapshotValue(wc_.Fs(), Local(path), now);
    std::lock_guard<std::mutex> hold(mutex_);
    WrittenFile w = writing_[slot];
    w.size = written;
    w.end = NowSeconds() + 1;
    // Changed in the moment since its rename: not what this apply wrote.
    if (!there || !LocalWritten(w, now)) now = std::string(OtherBaselineValue(path));
    record_.Add(path, now);
    if (const std::string parent = ParentOf(path); !parent.empty())
        record_.Add(parent, LocalSnapshotValue(wc_.Fs(), Local(parent), now) ? now : std::string());
}

std::string_view Executor::OtherBaselineValue(const std::string& path) const {
    const int b = otherBaseIndex_->Find(path);
    const std::string_view line = b >= 0 ? otherBaseIndex_->Line(b) : std::string_view();
    return StringList::NameOf(line) == path ? StringList::ValueOf(line) : std::string_view();
}

void Executor::NoteTemporary(const std::string& temp, bool there) {
    std::lock_guard<std::mutex> hold(mutex_);
    record_.Add(std::string(1, kTemporaryMark) + temp.substr(wc_.FtpDir().size()),
                there ? kReadAtRefresh : std::string_view());
}

void Executor::NoteStored(size_t slot, int64_t sent) {
    std::lock_guard<std::mutex> hold(mutex_);
    WrittenFile& w = writing_[slot];
    // Line ends counted in a file that changed since are not those sent.
    if (sent != w.size) w.loneLineFeeds = w.crLfPairs = -1;
    w.size = sent;
    w.end = NowSeconds() + 1;
    record_.Add(PathOf(actions_[slot]), WrittenValue(w));
}

void Executor::Say(size_t slot, std::string line) {
    std::lock_guard<std::mutex> hold(mutex_);
    Output& o = outputs_[slot];
    o.said = true;
    if (slot == head_)
        log_.AddLine(line);
    else
        o.lines.push_back(std::move(line));
}

void Executor::Report(size_t slot, std::optional<ApplyAction> done, std::optional<FailedEntry> failed,
                      bool conflict) {
    std::lock_guard<std::mutex> hold(mutex_);
    Output& o = outputs_[slot];
    o.finished = true;
    o.done = done;
    o.failed = std::move(failed);
    o.conflict = conflict;
    if (parallel_) {
        state_[slot] = kFinished;
        ++finished_;
        changed_.notify_all();
    }
    Drain(false);
}

void Executor::Drain(bool all) {
    for (auto it = outputs_.begin(); it != outputs_.end() && (all || it->first == head_);) {
        Output& o = it->second;
        for (const std::string& line : o.lines) log_.AddLine(line);
        o.lines.clear();
        if (!o.finished && !all) return;
        const int item = static_cast<int>(actions_[it->first].item);
        if (!o.finished) log_.EntryStopped(item);
        if (o.failed) {
            log_.EntryFailed(item, o.failed->reason);
            result_.failed.push_back(std::move(*o.failed));
        }
        if (o.finished && o.conflict) result_.conflicts.emplace_back(PathOf(actions_[it->first]));
        if (o.finished && o.done) log_.EntryDone(item, *o.done);
        it = outputs_.erase(it);
        ++head_;
    }
}

void Executor::ShowProgress(int index, int count, const std::string& path, int64_t done, int64_t total) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!parallel_) {
        log_.Progress(index, count, path, done, total);
        return;
    }
    auto it = running_.find(index);
    if (it == running_.end()) {
        if (done == 0 && total < 0) return;  // no bytes to count: a folder or a removal
        it = running_.emplace(index, RunningTransfer{index, path, 0, -1}).first;
    }
    it->second.done = done;
    if (total >= 0) it->second.total = total;  // the snapshot's size stands until the session knows
    ShowTransfers(count);
}

void Executor::EndTransfer(int index, int count) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (parallel_ && running_.erase(index)) ShowTransfers(count);
}

void Executor::ShowTransfers(int count) {
    std::vector<RunningTransfer> now;
    now.reserve(running_.size());
    for (const auto& [index, t] : running_) now.push_back(t);
    log_.Transfers(count, now);
}

void Executor::RunOne(size_t slot, int count, Lane& lane, bool retry) {
    const PlannedAction& a = actions_[slot];
    const std::string path(PathOf(a));
    kelvra::Remote& session = *lane.session;
    const int index = static_cast<int>(a.item);
    ShowProgress(index, count, path, 0, a.kind == ActionKind::Transfer ? a.size : -1);
    // An entry below a folder that could not be made fails unsent.
    std::string underFailed;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (std::string up = ParentOf(path); !up.empty() && underFailed.empty(); up = ParentOf(up))
            if (failedFolders_.count(up)) underFailed = up;
    }
    // A rename held for an action that can't take it goes out alone first.
    if (lane.held) {
        bool takes;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            takes = TakesHeldRename(slot, lane);
        }
        if (!takes) FinishHeld(lane, nullptr);
    }

    std::string mode;
    if (a.kind == ActionKind::Transfer && underFailed.empty() && !a.Refused()) {
        // A refused TYPE belongs to no one entry: it ends the apply.
        session.SetTransferType(IsBinaryFile(path) ? TransferType::Binary : TransferType::Ascii);
        mode = TransferTypeNames[static_cast<int>(session.GetTransferType())];
    }
    if (!retry) {
        switch (a.kind) {
            case ActionKind::MakeFolder: Say(slot, "Creating " + path + "/...."); break;
            case ActionKind::Transfer:
                if (mode.empty()) mode = TransferTypeNames[static_cast<int>(session.GetTransferType())];
                Say(slot, (checkout_ ? "Getting " : "Uploading ") + path + " in " + mode + " mode....");
                break;
            case ActionKind::DeleteFile: Say(slot, "Removing " + path + "...."); break;
            case ActionKind::KeepFolder: Say(slot, "[not imp] Removing dir " + path + "/...."); break;
            case ActionKind::Nothing: break;
        }
    }
    bool intent = false;
    try {
        if (a.Refused()) throw EntryFailure{refusals_[a.refusal]};
        if (!underFailed.empty())
            throw EntryFailure{"the folder " + underFailed + " could not be created"};
        intent = a.kind == ActionKind::Transfer || a.kind == ActionKind::DeleteFile ||
                 (a.kind == ActionKind::MakeFolder && a.otherIsFile);
        // What the action will write, recorded before it: a refresh after
        // a kill takes only that. A deletion: locally its absence (taken
        // only while the file is gone; also a file a new folder replaces), remotely the value before (taken as
        // it is: whatever the server holds then is offered).
        if (a.kind == ActionKind::Transfer) {
            WrittenFile w{a.size, NowSeconds() - 1, -1};
            LocalStat st;
            if (!checkout_ && Fs().Stat(Local(path), true, st) == 0) w.size = st.size;
            // In ASCII type the server may store the line ends its own way:
            // their count gives the sizes it can list for this upload.
            if (!checkout_ && !IsBinaryFile(path)) CountLineEnds(Fs(), Local(path), w);
            std::lock_guard<std::mutex> hold(mutex_);
            writing_[slot] = w;
            record_.Add(path, WrittenValue(w));
        } else if (intent) {
            std::lock_guard<std::mutex> hold(mutex_);
            record_.Add(path, checkout_ ? std::string_view() : OtherBaselineValue(path));
        }
        try {
            if (Act(slot, index, count, lane)) return;  // completes with its held rename
        } catch (const RemoteRefused& e) {
            throw EntryFailure{e.what()};
        } catch (const FileError& e) {
            throw EntryFailure{e.what()};
        } catch (const UsageError& e) {
            throw EntryFailure{e.what()};
        } catch (const InputError& e) {  // a name the session refuses to send
            throw EntryFailure{e.what()};
        }
    } catch (const EntryFailure& f) {
        Fail(slot, f.reason, intent);
        return;
    } catch (const EntryConflict& c) {
        Conflict(slot, c, intent);
        return;
    } catch (...) {
        EndTransfer(index, count);
        throw;
    }
    Succeed(slot);
}

// A conflict found at the entry's turn is logged and returned as one, not
// as a failure; the entry stays pending either way.
void Executor::Fail(size_t slot, const std::string& reason, bool intent) {
    const PlannedAction& a = actions_[slot];
    const std::string path(PathOf(a));
    EndTransfer(static_cast<int>(a.item), static_cast<int>(items_.Count()));
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (intent) Withdraw(path);
        writing_.erase(slot);
        if (a.kind == ActionKind::MakeFolder) failedFolders_.insert(path);
    }
    Say(slot, "   failed: " + reason);
    Report(slot, std::nullopt, FailedEntry{path, reason});
}

void Executor::Withdraw(const std::string& path) { record_.Add(path, OtherBaselineValue(path)); }

// Left pending, as the plan leaves a conflict it found: the entry is not
// done and not failed.
void Executor::Conflict(size_t slot, const EntryConflict& c, bool intent) {
    const PlannedAction& a = actions_[slot];
    EndTransfer(static_cast<int>(a.item), static_cast<int>(items_.Count()));
    {
        std::lock_guard<std::mutex> hold(mutex_);
        const std::string path(PathOf(a));
        if (intent) Withdraw(path);
        writing_.erase(slot);
        if (!c.hint.empty()) result_.conflictHints[path] = c.hint;
    }
    Say(slot, "   conflict: " + (c.hint.empty() ? std::string("changed on both sides") : c.hint));
    Report(slot, std::nullopt, std::nullopt, true);
}

void Executor::Succeed(size_t slot) {
    const PlannedAction& a = actions_[slot];
    EndTransfer(static_cast<int>(a.item), static_cast<int>(items_.Count()));
    if (a.kind == ActionKind::Transfer) Say(slot, "   done");
    if (a.overwrites) Say(slot, "   overwrote: changed on both sides");
    {
        std::lock_guard<std::mutex> hold(mutex_);
        const std::string path(PathOf(a));
        writing_.erase(slot);  // an upload's value was recorded once its bytes were sent
        // Done: the side's own line, so that a rerun skips it.
        const std::string done(1, kDoneMark);
        record_.Add(done + path, a.pendingLine != PlannedAction::kNoLine
                                     ? StringList::ValueOf(pending_->lines[a.pendingLine])
                                     : std::string_view());
        // A renamed entry's old name is gone from this side.
        if (a.renamed) record_.Add(done + std::string(StringList::NameOf(items_.Line(a.item))), std::string_view());
        completed_[a.item] = true;
    }
    std::optional<ApplyAction> done;
    switch (a.kind) {
        case ActionKind::Transfer: done = ApplyAction::Transferred; break;
        case ActionKind::MakeFolder: done = ApplyAction::FolderCreated; break;
        case ActionKind::DeleteFile: done = ApplyAction::Deleted; break;
        case ActionKind::KeepFolder: done = ApplyAction::FolderLeft; break;
        case ActionKind::Nothing: break;
    }
    Report(slot, done, std::nullopt);
}

// The remote root is resolved where the apply may ask the server anything:
// an empty list on a session not logged in asks nothing.
static bool AsksServer(Remote& session, const CheckList& items) { return items.Count() > 0 || session.Connected(); }

ApplyResult CheckoutApply(WorkingCopy& wc, Remote& session, CheckList items,
                          LogSink& log, const ApplyOptions& options) {
    if (AsksServer(session, items)) UseRemoteRoot(wc, session);
    return Executor(true, wc, session, nullptr, std::move(items), log, options).Run();
}

ApplyResult CheckinApply(WorkingCopy& wc, Remote& session, CheckList items,
                         LogSink& log, const ApplyOptions& options) {
    if (AsksServer(session, items)) UseRemoteRoot(wc, session);
    return Executor(false, wc, session, nullptr, std::move(items), log, options).Run();
}

ApplyResult CheckoutApply(WorkingCopy& wc, SessionPool& pool, CheckList items,
                          LogSink& log, const ApplyOptions& options) {
    if (AsksServer(pool.First(), items)) UseRemoteRoot(wc, pool);
    return Executor(true, wc, pool.First(), &pool, std::move(items), log, options).Run();
}

ApplyResult CheckinApply(WorkingCopy& wc, SessionPool& pool, CheckList items,
                         LogSink& log, const ApplyOptions& options) {
    if (AsksServer(pool.First(), items)) UseRemoteRoot(wc, pool);
    return Executor(false, wc, pool.First(), &pool, std::move(items), log, options).Run();
}

}  // namespace kelvra
