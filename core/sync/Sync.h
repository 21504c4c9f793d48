// Check-out and check-in: Prepare (snapshot one side, compare it with that
// side's baseline, save the pending snapshot) and apply (act on the checked
// entries, save the new baselines, refresh the other side's baseline). One
// thread drives a call; the caller owns the working copy, the session and the
// log sink. Errors propagate (FtpError, NetError, FileError, ListingError);
// the first one ends an apply, and an apply that fails before its refresh
// leaves the baselines and the pending snapshot as they were (unless
// the user stopped it: LogSink::Stopped).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/StringList.h"
#include "tree/uListTools.h"
#include "sync/WorkingCopy.h"

namespace kelvra {

class Remote;

// What a checked entry of an apply came to: a file downloaded or uploaded,
// a folder created, a file deleted, or a deleted folder left in place.
enum class ApplyAction { Transferred, FolderCreated, Deleted, FolderLeft };

// Receives the progress of an apply, in order.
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
    // Something the baseline refresh at the end of an apply left out of the
    // new baseline (a name the snapshot can't hold, an unreadable folder).
    // The front end shows it to the user; it is not a log line.
    virtual void Warning(const WalkIssue& /*issue*/) {}
    // Entry index (0-based) is done, after its log lines. Optional.
    virtual void EntryDone(int /*index*/, ApplyAction /*action*/) {}
    // True once the user has stopped the apply (the front end aborts the
    // session at the same time); asked from the apply's thread, so it must
    // be safe to call from any thread. An apply that ends by an error while
    // this is true keeps what it completed (the entries before the one
    // running are saved in the baseline, the rest stay pending); otherwise
    // an error leaves the baselines as they were.
    virtual bool Stopped() const { return false; }
};

// One entry of a check list: a change line and its check mark.
struct ChangeItem {
    std::string line;
    bool checked = true;
};

struct PrepareResult {
    StringList changes;  // the sorted change list
    WalkIssues issues;   // what the walker left out and why
    bool Empty() const { return changes.Empty(); }
};

inline constexpr const char* kNothingChanged = "Nothing has been changed!";
inline constexpr const char* kNothingModified = "Nothing has been modified!";

// Check-out Prepare: remote walk, compare with last.remote, save
// currentcheckout.remote.
// progress (optional) sees the remote walk's folders as it goes.
PrepareResult CheckoutPrepare(WorkingCopy& wc, Remote& session,
                              const WalkProgress& progress = {});
// "Checkout Checked" over items as they stood when the apply started. A
// local folder that can't be created or file that can't be deleted ends it
// with FileError (an existing folder, a file gone already are done); a
// path that would leave the local root or enter the metadata folder is
// refused with FileError before anything is done with it. A failed refresh
// of last.local comes after last.remote was saved and the pending deleted.
void CheckoutApply(WorkingCopy& wc, Remote& session, const std::vector<ChangeItem>& items,
                   LogSink& log);

// Check-in Prepare: local walk, compare with last.local, save
// currentcheckin.local.
// progress (optional) sees the local walk's entries as it goes.
PrepareResult CheckinPrepare(WorkingCopy& wc, const WalkProgress& progress = {});
// "Checkin Checked": refusals of STOR, MKD, DELE end it with FtpError;
// paths are checked as for CheckoutApply, on both sides.
void CheckinApply(WorkingCopy& wc, Remote& session, const std::vector<ChangeItem>& items,
                  LogSink& log);

// Re-snapshots one side and saves it as its baseline: afterCheckout the
// local tree into last.local, otherwise the remote tree into last.remote.
void RefreshBaseline(WorkingCopy& wc, Remote& session, bool afterCheckout,
                     WalkIssues* issues = nullptr);

// Items of a change list, every one checked (what Prepare's "SelectAll" gives).
std::vector<ChangeItem> AllChecked(const StringList& changes);

// What a guard against wiping a site needs before an apply: the checked
// "del" items and the entries of the side's baseline (last.remote for a
// check-out, last.local for a check-in; non-empty lines). Throws FileError
// when the baseline exists but can't be read.
struct MassDeleteCheck {
    int checkedDeletes = 0;
    int baselineEntries = 0;
    // More than half of a baseline of at least 10 entries.
    bool Exceeds() const { return baselineEntries >= 10 && checkedDeletes * 2 > baselineEntries; }
};
MassDeleteCheck CheckMassDelete(const WorkingCopy& wc, bool checkout,
                                const std::vector<ChangeItem>& items);

}  // namespace kelvra
