// Check-out and check-in: Prepare (snapshot one side, compare it with that
// side's baseline, mark conflicts, save the pending snapshot) and apply (a
// plan of the checked entries, run entry by entry over one session or over
// a pool of them, the new baselines built from what completed). One thread
// calls; an apply over a pool runs a thread per session and ends them
// before it returns. The caller owns the working copy, the sessions and the
// log sink. A failure of one entry is
// logged and returned; a lost connection, an abort or a failed save ends the
// apply by its exception (RemoteRefused, NetError, FileError, ListingError) after
// what completed has been saved.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "text/StringList.h"
#include "tree/uListTools.h"
#include "sync/Plan.h"
#include "sync/WorkingCopy.h"

namespace kelvra {

class Remote;
class SessionPool;

// What a checked entry of an apply came to: a file downloaded or uploaded,
// a folder created, a file deleted, or a deleted folder left in place.
enum class ApplyAction { Transferred, FolderCreated, Deleted, FolderLeft };

// A transfer running in an apply over several sessions.
struct RunningTransfer {
    int index = 0;  // entry index (0-based)
    std::string path;
    int64_t done = 0;
    int64_t total = -1;  // -1 when unknown
};

// Receives the progress of an apply, in order. Over several sessions the
// calls come from the sessions' threads, one at a time, never two at once;
// the log lines and EntryDone keep the order of one session.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void BeginLog() = 0;
    virtual void AddLine(const std::string& text) = 0;
    virtual void MarkDone() = 0;
    // Entry index (0-based) of count, and bytes of the running transfer
    // (total -1 when unknown). Optional.
    virtual void Progress(int /*index*/, int /*count*/, const std::string& /*path*/,
                          int64_t /*done*/, int64_t /*total*/) {}
    // Over several sessions, in place of Progress: every transfer running
    // now, in entry order, each time one starts, moves or ends (count as for
    // Progress; an empty list once none runs). Optional.
    virtual void Transfers(int /*count*/, const std::vector<RunningTransfer>& /*running*/) {}
    // Entry index (0-based) is done, after its log lines; not called for a
    // failed entry, a conflict or a check-in's "mod" folder. Optional.
    virtual void EntryDone(int /*index*/, ApplyAction /*action*/) {}
    // Entry index (0-based) failed for reason, after its log lines; it
    // stays pending (the entry of ApplyResult::failed). Optional.
    virtual void EntryFailed(int /*index*/, const std::string& /*reason*/) {}
    // Entry index (0-based) was under way when the apply ended by its
    // exception (an abort, a lost connection): neither done nor failed, it
    // stays pending. Optional.
    virtual void EntryStopped(int /*index*/) {}
    // True once the user has stopped the apply (the front end aborts the
    // session at the same time); asked from the apply's thread, so it must
    // be safe to call from any thread. A stopped apply ends before its next
    // entry; like every apply that ends early it keeps what it completed.
    virtual bool Stopped() const { return false; }
};

struct PrepareResult {
    StringList changes;  // the sorted change list
    WalkIssues issues;   // what the walker left out and why
    // Paths of the change list changed on both sides since the last apply
    // (the entries an apply leaves pending unless told to overwrite).
    std::vector<std::string> conflicts;
    // The conflicts that are a kind change (a file on one side, a folder on
    // the other): path -> what to do.
    std::map<std::string, std::string> conflictHints;
    bool Empty() const { return changes.Empty(); }
};

// An entry that an apply could not carry out: it stays pending.
struct FailedEntry {
    std::string path;
    std::string reason;
    friend bool operator==(const FailedEntry&, const FailedEntry&) = default;
};

struct ApplyResult {
    std::vector<FailedEntry> failed;     // in the order they failed
    std::vector<std::string> conflicts;  // left pending: changed on both sides
    std::map<std::string, std::string> conflictHints;  // as PrepareResult's
    bool Clean() const { return failed.empty() && conflicts.empty(); }
};

struct ApplyOptions {
    bool overwrite = false;  // act on conflicts too, replacing the other side
    // The paths (as the change lines name them) whose conflicts are acted
    // on, as overwrite does for all (the desktop's per-entry choice).
    std::set<std::string, std::less<>> overwritePaths;
    bool Overwrites(std::string_view path) const {
        return overwrite || overwritePaths.find(path) != overwritePaths.end();
    }
    // The other side may change while an apply runs: right before an entry
    // writes over or deletes a file there, a check-out compares the local
    // file with what the probe saw, and a check-in lists the remote folder
    // again when its latest listing is older than this. A change found then
    // is a conflict (unless overwrite): nothing is written, the entry stays
    // pending. Zero lists before every write. A working copy whose ftp.ini
    // has RelistAfter (milliseconds) gets that instead.
    std::chrono::steady_clock::duration relistAfter = std::chrono::seconds(5);
    // After an abort (SIGINT or SIGTERM in kelvra-cli), the first session
    // logs in again to delete the temporary uploads the abort cut off;
    // otherwise they are left to the next run.
    bool cleanUpAfterAbort = false;
};

inline constexpr const char* kNothingChanged = "Nothing has been changed!";
inline constexpr const char* kNothingModified = "Nothing has been modified!";

// Check-out Prepare: remote walk, compare with last.remote (lines the walk's
// rule now leaves out, such as masked paths, left out too), conflicts
// against the local files, save currentcheckout.remote. An owed baseline refresh is completed first.
// progress (optional) sees the remote walk's folders as it goes.
PrepareResult CheckoutPrepare(WorkingCopy& wc, Remote& session,
                              const WalkProgress& progress = {});
// The same, the remote walk over the sessions of pool; the rest on its
// first session.
PrepareResult CheckoutPrepare(WorkingCopy& wc, SessionPool& pool,
                              const WalkProgress& progress = {});
// "Checkout Checked" over items as they stood when the apply started. An
// entry that fails (a refused RETR, a local file error, a path that is not
// valid) is logged under its line and returned (a kind change that can't
// give way is a conflict instead); the
// apply goes on. Throws, after saving what completed, on a lost connection,
// an abort, a refused TYPE or a failed save. The apply owns its check list
// (items convert to one; pass it with std::move to hold one copy).
ApplyResult CheckoutApply(WorkingCopy& wc, Remote& session, CheckList items,
                          LogSink& log, const ApplyOptions& options = {});

// The same over the sessions of pool (its first one as session above):
// entries whose paths don't depend on each other run at once, a folder made
// before what goes in it and a path's actions in the plan's order; the log,
// the failed list, the records and the baselines are those of one session.
// An extra session that fails on the network is done without and its entry
// run again on another; the first session's failure ends the apply. An
// abort of the first session or a stopped sink stops them all. With one
// session in the pool this is CheckoutApply over it.
ApplyResult CheckoutApply(WorkingCopy& wc, SessionPool& pool, CheckList items,
                          LogSink& log, const ApplyOptions& options = {});

// Check-in Prepare: local walk (dot names only with DotFiles=1), compare
// with last.local (lines the walk's rule now leaves out left out), save
// currentcheckin.local. With a session, conflicts are marked against the
// remote files (one listing per folder of a changed file) and an owed
// refresh of last.remote is completed first; without one, no conflicts.
// progress (optional) sees the local walk's entries as it goes.
PrepareResult CheckinPrepare(WorkingCopy& wc, Remote* session = nullptr,
                             const WalkProgress& progress = {});
// "Checkin Checked": as CheckoutApply, the other way.
ApplyResult CheckinApply(WorkingCopy& wc, Remote& session, CheckList items,
                         LogSink& log, const ApplyOptions& options = {});
ApplyResult CheckinApply(WorkingCopy& wc, SessionPool& pool, CheckList items,
                         LogSink& log, const ApplyOptions& options = {});

// The paths of items that are changed on both sides: for a check-out the
// local files against last.local, for a check-in the remote files against
// last.remote (one listing per folder of such a file, over session).
// pending and baseline are the side's, as Prepare compared them; hints,
// when given, gets the kind changes' hints. Throws the listing's error.
std::vector<std::string> FindConflicts(bool checkout, WorkingCopy& wc, Remote* session,
                                       const CheckList& items, const LineViewList& pending,
                                       const LineViewList& baseline,
                                       std::map<std::string, std::string>* hints = nullptr);

// Whether something is at path (a stat that succeeds); and path loaded into
// list when it exists (a missing file leaves the list empty; one that exists
// but can't be read throws FileError).
bool FileExists(const std::string& path);
void LoadIfExists(StringList& list, const std::string& path);

// Completes the baseline refresh an earlier apply owes (the record in the
// metadata folder that an apply writes as it goes): last.local from the
// recorded values, last.remote by listing the folders of the recorded paths
// (only when session is given and connected), each taking only what that
// apply wrote, and the apply's own side's baseline the entries it recorded
// done (CompleteLocal, CompleteRemote). Nothing owed, nothing done. Throws
// the listing's or the save's error; the record then stays for the next run.
void CompleteOwedRefresh(WorkingCopy& wc, Remote* session);

// Items of a change list, every one checked (what Prepare's "SelectAll" gives).
// The lines are moved out of changes (pass a copy to keep them).
std::vector<ChangeItem> AllChecked(StringList changes);

// What a guard against wiping a site needs before an apply: the checked
// "del" items and the entries of the side's baseline (last.remote for a
// check-out, last.local for a check-in) that Prepare compares: the lines of
// paths the side's walk records. Throws FileError when the baseline exists
// but can't be read.
struct MassDeleteCheck {
    int checkedDeletes = 0;
    int baselineEntries = 0;
    // More than half of a baseline of at least 10 entries.
    bool Exceeds() const { return baselineEntries >= 10 && checkedDeletes * 2 > baselineEntries; }
};
MassDeleteCheck CheckMassDelete(const WorkingCopy& wc, bool checkout, const CheckList& items);

}  // namespace kelvra
