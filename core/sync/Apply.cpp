// The apply's execution: the other side probed for the entries it would
// write over or delete, the plan made, its actions run over the session (or
// the sessions of a pool) and the local tree, what completed recorded as it
// goes (in the owed-refresh record, and in the side's baseline at every save
// point), the log passed on in the plan's order, and the other side's
// baseline refreshed for exactly the paths the apply wrote.
#include <algorithm>
#include <set>
#include <utility>

#include "text/Errors.h"
#include "text/Files.h"
#include "text/Settings.h"
#include "remote/SessionPool.h"
#include "sync/Executor.h"

namespace kelvra {

namespace {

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
      reconnects_(wc.Reconnect()),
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

    saves_.Start(pending_->lines.size() + baseline_->lines.size());
    // A connection lost from here on does not log in again by itself
    // (what came before, a connection lost since Prepare, did): the first
    // session's entry logs in again as Retries allow (RunReconnecting), an
    // extra session is done without.
    struct NoLoginAgain {
        kelvra::Remote& session;
        explicit NoLoginAgain(kelvra::Remote& s) : session(s) { session.SetLoginAgain(false); }
        ~NoLoginAgain() { session.SetLoginAgain(true); }
    } noLoginAgain(session_);
    const int count = static_cast<int>(items_.Count());
    // One entry needs no second session.
    parallel_ = pool_ && pool_->Count() > 1 && actions_.size() > 1;
    ordered_.SetParallel(parallel_);
    try {
        if (parallel_) {
            RunParallel(count);
        } else {
            for (size_t slot = 0; slot < actions_.size(); ++slot) {
                if (session_.Aborted() || Stopped()) throw NetError("Aborted");
                RunReconnecting(slot, count, first_);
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
                ordered_.Drain(true);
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
    relistings_.Probed(Clock::now());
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
