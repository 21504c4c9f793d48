// The tree walkers that turn a local folder tree or a remote FTP tree into a
// snapshot, and the comparison that turns two snapshots into a change list.
// Plain functions over the caller's lists; a call returns only when all its
// work is done; the local walker and the walk over several sessions start
// threads of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/ISODates.h"
#include "text/StrSearch.h"
#include "text/StringList.h"
#include "remote/Reconnect.h"
#include "remote/Remote.h"  // StampPrecision

namespace kelvra {

// The local walker skips what it can't read and reports it; the remote
// walker fails on the first refusal, network or listing error (RemoteRefused,
// NetError, ListingError), leaving the lines appended so far in the list.
// Behind this header: LocalWalker.cpp, RemoteWalker.cpp, RemoteWalkPool.cpp,
// Comparison.cpp; the format's rules are in Snapshot.h.

class CancelToken;
class LocalFs;
class Remote;
class SessionPool;

// Something a walker left out of its snapshot, or could not read, that the
// user must be told about: the relative path and why.
struct WalkIssue {
    std::string path;
    std::string reason;
    friend bool operator==(const WalkIssue&, const WalkIssue&) = default;
};
using WalkIssues = std::vector<WalkIssue>;

// What a walk records, as far as a path's names tell: the one rule of each
// side, for its walker and for everything that reads or writes that side's
// baseline (Prepare's comparison, the put-back of unchecked entries, the
// remote refresh, the mass-delete guard), so that no baseline line is ever
// taken for what the walk found, nor one written from a walk for a path it
// would leave out. What the entry is (a link, a pipe) is the walker's to
// find out. Immutable once made; safe to share between threads.
class WalkRule {
public:
    virtual ~WalkRule() = default;
    // Why the walk leaves out the entry named name at path (its relative
    // path, "/" + the folder's path + name): nullptr when it takes it, also
    // with leaves set when it leaves it out without a word (a name it never
    // shows, a masked path), otherwise the reason it reports.
    virtual const char* Verdict(std::string_view name, std::string_view path, bool& leaves) const = 0;
    // Whether the walk would record the relative path ("/a/b"): each of its
    // names, in the folder above it, is one the walk takes. False for a path
    // the walk can't give (empty names, no leading "/").
    bool Records(std::string_view path) const;

protected:
    explicit WalkRule(std::string_view maskList) : masks_(maskList) {}
    const MaskMatcher masks_;
};

// The local walk's rule. Names that begin with "." are left out, unless
// dotFiles (the DotFiles setting) lets them in; then only "." and "..",
// the metadata folder's name (at any depth: another working copy's
// metadata is no part of this one) and this program's temporary names
// (TemporaryName) stay out. Masked paths are left out without a word, and
// names a snapshot line can't hold with their reason.
class LocalWalkRule final : public WalkRule {
public:
    explicit LocalWalkRule(std::string_view maskList = {}, bool dotFiles = false)
        : WalkRule(maskList), dotFiles_(dotFiles) {}
    const char* Verdict(std::string_view name, std::string_view path, bool& leaves) const override;

private:
    bool dotFiles_;
};

// The remote walk's rule: "." and "..", this program's temporary names and
// masked paths are left out without a word; names a snapshot line can't
// hold (SnapshotNameFault), names longer than 255 bytes, paths longer than
// 4096 bytes and a root entry named as the metadata folder with their
// reason. Dot names are taken. The walker adds the link check: a link to a
// folder, or one whose target can't be found, is left out with a reason.
class RemoteWalkRule final : public WalkRule {
public:
    explicit RemoteWalkRule(std::string_view maskList = {}) : WalkRule(maskList) {}
    const char* Verdict(std::string_view name, std::string_view path, bool& leaves) const override;
};

// How far a walk has come, for a front end to show: called on the walking
// thread with the entries listed so far (the local walker, every 256 and at
// the end) or the folders listed so far (the remote walker, after each).
// It must not throw.
using WalkProgress = std::function<void(int64_t count)>;

// How one walk runs, passed in per call (the front ends choose; nothing here
// is process-wide). The snapshot and the issues are the same whatever is
// chosen.
struct WalkOptions {
    // The local walk's listing threads: 0 takes the machine's hardware
    // threads (at most 8) and starts them only once the walk has met a few
    // hundred entries; 1 walks on the calling thread alone; n > 1 starts n
    // threads (at most 64) as soon as the root is listed. A thread that
    // can't be started is done without.
    int localThreads = 0;
    // What the walk over several sessions may hold ahead of the folder it
    // puts the snapshot together at: sessions start no more listings once
    // the listings done but not yet taken hold this many entries, except
    // for the folder the walk waits for, which is always listed (0 counts
    // as 1).
    size_t remoteAhead = 16384;
    // Once set, the walk ends at its next entry or folder with
    // NetError("Aborted") (ThrowCancelled).
    const CancelToken* cancel = nullptr;
    // The local tree walked; nullptr: the system's (SystemLocalFs).
    LocalFs* fs = nullptr;
    // How the remote walk meets a lost connection: its first session logs
    // in again and lists the folder again, up to reconnects.retries times
    // (none unless asked: Prepare asks for its working copy's Retries).
    Reconnects reconnects{0, {}};
};

// Appends the snapshot of the tree under localRoot (which ends with "/") to
// list: what rule leaves out is skipped (by default names beginning with "."
// and masked paths). Entries the snapshot format can't hold, folders that
// can't be listed and broken links are reported in issues (when given).
// Never throws for a file-system failure; a root that can't be listed gives
// no lines and one issue. Stopped by options.cancel (ThrowCancelled).
void GetLocalFileList(const std::string& localRoot, const LocalWalkRule& rule,
                      LineFile& list, WalkIssues* issues = nullptr,
                      const WalkProgress& progress = {}, const WalkOptions& options = {});
// The same, the lines appended as a string each.
void GetLocalFileList(const std::string& localRoot, const LocalWalkRule& rule,
                      StringList& list, WalkIssues* issues = nullptr,
                      const WalkProgress& progress = {}, const WalkOptions& options = {});
// The same with the rule LocalWalkRule(maskList): dot names left out.
void GetLocalFileList(const std::string& localRoot, const std::string& maskList,
                      StringList& list, WalkIssues* issues = nullptr,
                      const WalkProgress& progress = {});

// Appends the snapshot of the remote tree under remoteRoot (FTPDir, used as
// written) to list, over a connected session: one CWD and one LIST (or
// MLSD) per folder; coarsest (when given) is set to the coarsest stamp
// precision of the lines recorded (Second for none). What
// RemoteWalkRule(maskList) leaves out is skipped or reported in issues; a
// symbolic link is tried with a CWD into it (and one back) and, when that
// is refused, with an MDTM: a link to a folder and one whose target can't
// be found are left out and reported, and so are an entry the backend
// marks unreadable and a folder whose server id (RemoteEntry::unique) is
// that of one it lies in. Throws the session's or
// the listing reader's error, and ListingError for a tree deeper than 1000
// folders.
void GetRemoteFileList(Remote& session, const std::string& remoteRoot,
                       const std::string& maskList, LineFile& list,
                       WalkIssues* issues = nullptr, const WalkProgress& progress = {},
                       const WalkOptions& options = {}, StampPrecision* coarsest = nullptr);
// The same, the lines appended as a string each.
void GetRemoteFileList(Remote& session, const std::string& remoteRoot,
                       const std::string& maskList, StringList& list,
                       WalkIssues* issues = nullptr, const WalkProgress& progress = {},
                       const WalkOptions& options = {}, StampPrecision* coarsest = nullptr);
// The same walk over the sessions of pool, listing folders on whichever is
// free (one thread per session; the first session's alone when the pool has
// one); the lines, issues and error are those of the walk over one session,
// and progress is called on the calling thread. Either walk is stopped by
// options.cancel after a folder (ThrowCancelled).
void GetRemoteFileList(SessionPool& pool, const std::string& remoteRoot,
                       const std::string& maskList, LineFile& list,
                       WalkIssues* issues = nullptr, const WalkProgress& progress = {},
                       const WalkOptions& options = {}, StampPrecision* coarsest = nullptr);
void GetRemoteFileList(SessionPool& pool, const std::string& remoteRoot,
                       const std::string& maskList, StringList& list,
                       WalkIssues* issues = nullptr, const WalkProgress& progress = {},
                       const WalkOptions& options = {}, StampPrecision* coarsest = nullptr);

// Appends the lines of the one remote folder folder (a relative path that
// begins and ends with "/") as GetRemoteFileList records them, leaving out
// what it leaves out by the same verdict (the link check too), without
// entering subfolders: one CWD and one LIST (and the links' probes).
// False, with nothing appended, when the server refuses the CWD (a folder
// that isn't there, or can't be entered); otherwise throws as
// GetRemoteFileList does.
// The paths of this program's temporary files found there are added to
// temporaries when given.
bool ListRemoteFolder(Remote& session, const std::string& remoteRoot, const std::string& folder,
                      const std::string& maskList, StringList& list,
                      std::vector<std::string>* temporaries = nullptr);
// The same for a folder listed already (Remote::ListFolders): listed holds
// its entries, or nothing where the server refused it; the links are still
// tried over session.
bool ListRemoteFolder(Remote& session, const std::string& remoteRoot, const std::string& folder,
                      const std::string& maskList, StringList& list,
                      std::optional<std::vector<RemoteEntry>> listed, std::vector<std::string>* temporaries);

// The snapshot value the local walker would record for file (a full path in
// fs, symbolic links followed): "size@stamp", "-1@stamp" for a folder. False
// when nothing is there (or a broken link); a pipe, socket or device gives
// "?" (it matches no snapshot value). Never throws but for memory.
bool LocalSnapshotValue(LocalFs& fs, const std::string& file, std::string& value);

// out := the change lines from oldList to newList ("path=new|mod|del"),
// sorted by CompareNames; oldList and newList are unchanged. A line is
// paired first with a line whose name is equal byte for byte, then with one
// equal ignoring case.
void CompareFileLists(const StringList& oldList, const StringList& newList, StringList& out);

// The worker of CompareFileLists: consumes both inputs (oldList ends empty,
// newList holds exactly the lines reported "new").
void DiffFileLists(StringList& oldList, StringList& newList, StringList& out);

// How the stamps of a baseline's lines are set against a fresh snapshot's.
// A stamp read from an "ls -l" listing (LIST) holds the minute, or only the
// day where the listing gave a year (a file half a year old); one from a
// machine listing (MLSD) the second. When one side's stamps come from the
// one and the other's from the other, the same unchanged file has two
// stamps: its values agree when the sizes are equal and the exact stamp,
// cut to the coarse one's precision, is the coarse one.
enum class StampsCompared : uint8_t {
    Exactly,              // byte for byte, as the two come from one kind of listing
    AtBaselinePrecision,  // the baseline's stamps may be LIST's, the fresh one's MLSD's
    AtFreshPrecision,     // the reverse: a baseline from MLSD, a walk with LIST
};
struct StampRule {
    StampsCompared how = StampsCompared::Exactly;
    DateTime today;  // the day "half a year old" is counted back from
};

// Whether a baseline's value and a fresh one ("size@stamp") say the entry is
// unchanged under rule. Strict, as an agreement hides a change: the sizes
// must be equal; a coarse stamp whose seconds are not 00 was not LIST's and
// is compared exactly; a coarse stamp at midnight counts for its whole day
// only where the exact one lies at least 150 days before today (where
// "ls -l" gives the year instead of the time), else for its minute.
bool ValuesAgree(std::string_view oldValue, std::string_view newValue, const StampRule& rule);

// The comparison over lines the caller keeps (views into them): out := the
// change lines of DiffFileLists; newPaired (when given) marks the new lines
// that were paired with an old one; values are compared under stamps, and
// the pairs (old line, new line) whose values differ but agree under it are
// put in agreed (when given). For callers that hold whole snapshot files in
// memory and want no copy per line. Throws only when memory runs out.
void DiffLineViews(const std::vector<std::string_view>& oldLines,
                   const std::vector<std::string_view>& newLines, StringList& out,
                   std::vector<bool>* newPaired = nullptr, const StampRule& stamps = {},
                   std::vector<std::pair<uint32_t, uint32_t>>* agreed = nullptr);

// Negative, 0 or positive as the name of line i sorts before, with or after
// the name of line j, letter case ignored (CompareIgnoringCase).
int CompareNames(const StringList& list, int i, int j);

}  // namespace kelvra
