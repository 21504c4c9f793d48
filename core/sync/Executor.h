// The apply's executor: runs a plan's actions over one session, or over the
// sessions of a pool at once, and records what completed. One Executor runs
// once, driven by the caller's thread (and, over a pool, a thread per
// session it starts and joins before Run returns). An entry's own failure is
// logged and returned; anything else ends the apply by its exception after
// what completed has been saved.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "remote/Reconnect.h"
#include "remote/Remote.h"
#include "sync/OrderedLog.h"
#include "sync/OwedRefresh.h"
#include "sync/Relistings.h"
#include "sync/SaveCadence.h"
#include "sync/Sync.h"

namespace kelvra {

// Removes the temporary files of this program (TemporaryName) that a killed
// run left in folder; only regular files of exactly that pattern are
// touched. A folder that can't be listed is passed over.
void RemoveStaleTemporaryFiles(LocalFs& fs, const std::string& folder);

// Flushes the file system that holds folder to the disk (syncfs). Throws
// FileError when it can't: nothing may then be counted as written.
void FlushFileSystem(LocalFs& fs, const std::string& folder);

// This machine's clock, in whole seconds since 1970 (what the record's
// written files give).
int64_t NowSeconds();

// One failure of one entry: its reason is logged and it stays pending.
struct EntryFailure {
    std::string reason;
};

// An entry left pending as a conflict when its turn came: the other side
// changed under it while the apply ran (no hint), or a kind change whose
// folder of the other side is neither empty nor as last applied (with what
// to do about it). Nothing is written.
struct EntryConflict {
    std::string hint;
};

class Executor {
public:
    // pool, when given, holds session as its first and may run the entries
    // over its other sessions too.
    Executor(bool checkout, WorkingCopy& wc, kelvra::Remote& session, SessionPool* pool,
             CheckList items, LogSink& log, const ApplyOptions& options);
    ApplyResult Run();

private:
    using Clock = std::chrono::steady_clock;

    ApplyResult RunEmpty();

    // An upload stored under its temporary name whose rename over its
    // target goes out with the lane's next upload; the entry completes once
    // that rename was answered.
    struct HeldRename {
        size_t slot;
        std::string temp;
    };

    // A session the entries run over, with what the executor knows of it.
    struct Lane {
        kelvra::Remote* session = nullptr;
        int number = 0;       // 0 for the first session
        std::string lastCwd;  // the folder a check made current, empty: the root's
        std::optional<HeldRename> held;
        // Over several sessions: the action taken for this lane when its
        // rename was held, to run next.
        std::optional<size_t> next;
    };

    std::string Local(const std::string& path) const { return wc_.localRoot + path.substr(1); }
    LocalFs& Fs() const { return wc_.Fs(); }
    // The user's stop: the sink's, or the options' token.
    bool Stopped() const { return log_.Stopped() || Cancelled(options_.cancel); }
    std::string Remote(const std::string& path) const { return wc_.FtpDir() + path; }

    // Where an action's run stands, over several sessions.
    enum State : uint8_t { kWaiting, kRunning, kFinished };

    void Probe();
    void RemoveStrays();
    void SavePoint();  // with the lock held
    // Flushes the record (and, for a check-out, the files written) to disk:
    // a rerun then skips the entries it holds done. With the lock held.
    void FlushRecord();
    void SavePointIfDue();
    // Records what an action left on the other side at path: a check-out's
    // local value, a check-in's value (a folder's "?", a file gone: ""),
    // with the folder holding it.
    void Owe(const std::string& path, std::string_view value = kReadAtRefresh);
    // A download's local value, when it is what the download wrote (received
    // bytes); the path's value before the apply otherwise.
    void OweDownload(size_t slot, const std::string& path, int64_t written);
    // The other side's baseline value of path ("" for none). With the lock held.
    std::string_view OtherBaselineValue(const std::string& path) const;
    // Records the temporary upload temp (a full remote path) as possibly
    // there, or as gone.
    void NoteTemporary(const std::string& temp, bool there);
    // Records that the upload in slot has sent all its bytes (sent of them),
    // under its temporary name or, where the server can't rename, its own:
    // a refresh after a kill takes it once no temporary file is left.
    void NoteStored(size_t slot, int64_t sent);

    // The ordered log (OrderedLog) under the lock; Report also counts the
    // action finished for the run over several sessions.
    void Say(size_t slot, std::string line);
    void Report(size_t slot, std::optional<ApplyAction> done, std::optional<FailedEntry> failed,
                bool conflict = false);
    void ShowProgress(int index, int count, const std::string& path, int64_t done, int64_t total);
    void EndTransfer(int index, int count);

    // Runs plan action slot on lane; retry when an earlier attempt said its line.
    void RunOne(size_t slot, int count, Lane& lane, bool retry);
    // RunOne over the first session: a lost connection logs it in again and
    // runs the entry again (and an upload whose rename was held on the lane
    // unanswered), as the working copy's Retries allow; each login again is
    // a line of the entry's.
    void RunReconnecting(size_t slot, int count, Lane& lane);
    // The entry's outcome: logged, recorded and passed on.
    void Succeed(size_t slot);
    void Fail(size_t slot, const std::string& reason, bool intent);
    void Conflict(size_t slot, const EntryConflict& c, bool intent);
    // The intent recorded for slot's path withdrawn: the other side's line
    // stays as it was (with the lock held).
    void Withdraw(const std::string& path);
    // Whether the other side at path still is what the probe saw: the local
    // file now (check-out), or the remote folder's latest listing, made
    // again over lane when older than the options say (check-in).
    bool LocalAsProbed(const std::string& path) const;
    bool RemoteAsProbed(const std::string& path, Lane& lane);
    // The probe's value of exactly path; nothing when it saw none.
    std::optional<std::string_view> ProbedValue(std::string_view path) const;
    // True when the action's upload holds its rename on the lane.
    bool Act(size_t slot, int index, int count, Lane& lane);
    void TakeOtherName(const PlannedAction& a, Lane& lane);
    std::string_view PathOf(const PlannedAction& a) const { return kelvra::PathOf(a, items_, pending_->lines); }
    std::string_view OtherName(const PlannedAction& a) const { return kelvra::OtherName(a, items_, otherNowViews_); }
    // sent: the bytes progress has seen sent, read once the store ended.
    bool Upload(size_t slot, const ProgressFn& progress, const int64_t& sent, Lane& lane);
    // Returns the bytes the local file was given.
    int64_t Download(const std::string& path, bool overFolder, const ProgressFn& progress, Lane& lane);
    // Whether action slot may take a rename held on lane: an upload that is
    // sent, in the type the session has now.
    bool TakesHeldRename(size_t slot, const Lane& lane) const;  // with the lock held
    // Whether the upload of slot, stored, holds its rename for the lane's
    // next action (taken for the lane over several sessions).
    bool HoldRename(size_t slot, Lane& lane);
    void StoreBehindHeld(const std::string& local, const std::string& temp,
                         const ProgressFn& progress, Lane& lane);
    // Completes the held entry: its rename's outcome (renamed; when not
    // answered, or nullptr, it is renamed now), the fallbacks, the record.
    // A NetError leaves it held.
    void FinishHeld(Lane& lane, const RenameOutcome* renamed);
    // The temporary file of slot's upload renamed over path, after the
    // first attempt's outcome (nullptr: it is made now); on failure the
    // temporary file is deleted. Over a session that can't rename
    // (Remote::CantRename, or found so before) the temporary file is deleted and
    // the file stored under path itself.
    void PlaceUpload(size_t slot, const std::string& path, const std::string& temp, Lane& lane,
                     const RenameOutcome* renamed);
    void DropTemporary(const std::string& temp, Lane& lane);
    // The other side's folder at path given way to a file: removed when
    // empty, or with --overwrite when all it holds is as last applied;
    // otherwise KindConflict.
    void ReplaceLocalFolder(const std::string& path);
    void ReplaceRemoteFolder(const std::string& path, Lane& lane);
    // Whether value, listed or walked at path, is what the other
    // side's baseline holds there (a folder: a folder).
    bool AsLastApplied(const std::string& path, std::string_view value);
    void MakeLocalFolder(const std::string& path);
    void DeleteLocalFile(const std::string& path);
    void MakeRemoteFolder(const std::string& path, Lane& lane);
    void DeleteRemoteFile(const std::string& path, bool goneAlready, Lane& lane);

    // Over several sessions (ApplySchedule.cpp).
    void RunParallel(int count);
    void Work(int number, int count);
    // The first waiting action within reach that no unfinished action
    // before it shares a path with; nothing when there is none.
    std::optional<size_t> Pick() const;  // with the lock held
    void StopAll(std::exception_ptr error);  // with the lock held

    const bool checkout_;
    WorkingCopy& wc_;
    kelvra::Remote& session_;
    SessionPool* const pool_;
    CheckList items_;  // as they stood when the apply started
    LogSink& log_;
    const ApplyOptions options_;
    const Reconnects reconnects_;  // the working copy's Retries
    const std::string baselineFile_, pendingFile_;
    // The lists as files held whole (their lines views into the text), and
    // the plan's actions views into them: one copy of each.
    std::optional<LineFile> baseline_, pending_, otherBaseline_;
    StringList otherNow_;
    LineViewList otherNowViews_;
    std::optional<const PathIndex> otherBaseIndex_, otherNowIndex_;
    Relistings relistings_;  // under mutex_ once the run is under way
    // The exact names the probe listed on the server, sorted (views into otherNow_).
    std::vector<std::string_view> remoteNames_;
    bool RemoteListed(std::string_view path) const {
        return std::binary_search(remoteNames_.begin(), remoteNames_.end(), path);
    }
    std::vector<PlannedAction> actions_;
    std::vector<std::string> refusals_;  // the plan's, that actions_ name
    bool parallel_ = false;

    // Shared by the sessions' threads, under mutex_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> completed_;
    std::set<std::string> failedFolders_;
    OwedRecord record_;
    ApplyResult result_;
    SaveCadence saves_;
    // The transfers running, by action: what each writes (and wrote).
    std::map<size_t, WrittenFile> writing_;
    OrderedLog ordered_{log_, result_};
    std::vector<State> state_;          // per action, over several sessions
    size_t waiting_ = 0, finished_ = 0;  // actions in those states
    size_t ended_ = 0;                   // sessions' threads that ended
    std::vector<kelvra::Remote*> opened_;     // the sessions the threads drive
    std::vector<std::string> strays_;  // temporary uploads a failed session left
    std::exception_ptr error_;         // what ends the apply over several sessions
    bool stop_ = false;
    Lane first_;
};

}  // namespace kelvra
