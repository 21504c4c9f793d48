#include "sync/Sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>

#include "text/Errors.h"
#include "text/Files.h"
#include "ftp/Remote.h"
#include "sync/TransferMode.h"
#include "tree/NameIndex.h"
#include "tree/Snapshot.h"

namespace kelvra {

namespace {

bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Loads path into list when the file exists; a missing file leaves the list
// empty. One that exists but can't be read throws FileError.
void LoadIfExists(StringList& list, const std::string& path) {
    if (FileExists(path)) list.LoadFromFile(path);
}

// Strict, since the path comes from files a person can edit and from the
// server: a relative path must begin with "/", name no empty, "." or ".."
// part and hold no NUL, so that joined to either root it stays inside it.
// A local path (local set) in the metadata folder is refused too: no entry
// of the remote tree may replace the working copy's own files. Throws
// FileError naming the local or the remote path. Symbolic links inside the
// local root are the user's own and are followed as the walker follows them.
void CheckRelativePath(const WorkingCopy& wc, const std::string& path, bool local) {
    const std::string shown =
        local ? wc.localRoot + (path.empty() || path[0] != '/' ? path : path.substr(1)) : wc.FtpDir() + path;
    bool ok = path.size() > 1 && path[0] == '/' && path.find('\0') == std::string::npos;
    for (size_t pos = 1; ok && pos <= path.size();) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        const std::string_view name(path.data() + pos, end - pos);
        if (name.empty() || name == "." || name == "..") ok = false;
        pos = end + 1;
    }
    if (!ok)
        throw FileError(shown, local ? "refused: the path leads outside the local root"
                                     : "refused: the path leads outside the remote folder");
    if (local && (path.compare(1, std::string::npos, kMetaDirName) == 0 ||
        path.compare(1, std::string(kMetaDirName).size() + 1, std::string(kMetaDirName) + "/") == 0))
        throw FileError(shown, "refused: the path lies in the metadata folder");
}

// The local file of a checked relative path: the local root (ending with
// "/") followed by the path without its leading "/".
std::string LocalPath(const WorkingCopy& wc, const std::string& path) {
    CheckRelativePath(wc, path, true);
    return wc.localRoot + path.substr(1);
}

std::string RemotePath(const WorkingCopy& wc, const std::string& path) {
    CheckRelativePath(wc, path, false);
    return wc.FtpDir() + path;
}

// Sets the transfer type for path and gives its name as read back.
std::string ChooseTransferType(Remote& session, const std::string& path) {
    session.SetTransferType(IsBinaryFile(path) ? TransferType::Binary : TransferType::Ascii);
    return TransferTypeNames[static_cast<int>(session.GetTransferType())];
}

// Puts an unchecked path back to its baseline state in the pending list:
// the baseline's line b in place of the pending line p, added when the
// pending list has none, and p emptied when the baseline has none.
void PutBack(NameIndex& pending, uint32_t p, const StringList& baseline, uint32_t b) {
    if (b != NameIndex::kNone)
        pending.Set(p != NameIndex::kNone ? p : pending.Count(), baseline[static_cast<int>(b)]);
    else if (p != NameIndex::kNone)
        pending.Set(p, std::string_view());
}

// Prepare's steps around the walk of one side, overlapped where they don't
// depend on each other: the baseline is read while the tree is walked (no
// walk writes the metadata folder), and the pending snapshot is saved while
// the comparison runs (both only read the fresh snapshot). The failures are
// the steps' own: a failed walk or an unreadable baseline throws before
// anything is written, a pending snapshot that can't be saved throws once
// the comparison is done. Where no thread can be started, a step runs on
// this one.
template <class Walk>
PrepareResult Prepare(Walk walk, const std::string& baselineFile, const std::string& pendingFile) {
    StringList baseline;
    auto loading = std::async([&] { LoadIfExists(baseline, baselineFile); });
    PrepareResult result;
    StringList fresh;
    walk(fresh, result.issues);
    loading.get();

    auto saving = std::async([&] { fresh.SaveToFile(pendingFile); });
    CompareFileLists(baseline, fresh, result.changes);
    saving.get();
    return result;
}

enum class Direction { Checkout, Checkin };

// One apply's fixed parts.
struct ApplyRun {
    WorkingCopy& wc;
    Remote& session;
    LogSink& log;
    bool checkout;
};

// Acts on the checked change line of path (entry i of count): word is its
// change word, size the size text of the entry's line in the pending
// snapshot ("new", "mod") or the baseline ("del").
void ActOn(const ApplyRun& run, int i, int count, const std::string& path, std::string_view word,
           std::string_view size) {
    WorkingCopy& wc = run.wc;
    Remote& session = run.session;
    LogSink& log = run.log;
    const bool folder = size == kFolderSize;
    if (word == kChangeDel) {
        if (folder) {
            log.AddLine("[not imp] Removing dir " + path + "/....");
            log.EntryDone(i, ApplyAction::FolderLeft);
            return;
        }
        const std::string target = run.checkout ? LocalPath(wc, path) : RemotePath(wc, path);
        log.Progress(i, count, path, 0, -1);
        log.AddLine("Removing " + path + "....");
        if (run.checkout) RemoveFile(target);
        else session.DeleteFile(target);
        log.EntryDone(i, ApplyAction::Deleted);
        return;
    }
    if (folder) {
        if (run.checkout) {
            // A "mod" folder is created too when it went missing.
            const std::string local = LocalPath(wc, path);
            log.Progress(i, count, path, 0, -1);
            log.AddLine("Creating " + path + "/....");
            MakeFolder(local);
            log.EntryDone(i, ApplyAction::FolderCreated);
        } else if (word == kChangeNew) {
            const std::string remote = RemotePath(wc, path);
            log.Progress(i, count, path, 0, -1);
            log.AddLine("Creating " + path + "/....");
            session.MakeDir(remote);
            log.EntryDone(i, ApplyAction::FolderCreated);
        }
        // A checked "mod" folder of a check-in: its files have their own
        // entries; nothing to send.
        return;
    }
    const std::string local = LocalPath(wc, path);
    const std::string remote = RemotePath(wc, path);
    log.Progress(i, count, path, 0, SizeOf(size));
    auto progress = [&log, i, count, &path](int64_t done, int64_t all) {
        log.Progress(i, count, path, done, all);
    };
    const std::string mode = ChooseTransferType(session, path);
    if (run.checkout) {
        log.AddLine("Getting " + path + " in " + mode + " mode....");
        session.Retrieve(remote, local, progress);
    } else {
        log.AddLine("Uploading " + path + " in " + mode + " mode....");
        session.Store(local, remote, progress);
    }
    log.AddLine("   done");
    log.EntryDone(i, ApplyAction::Transferred);
}

// Saves the pending lines that are left (put-backs that emptied a line
// dropped) as the baseline.
void SaveBaseline(const NameIndex& pendingIndex, const std::string& baselineFile) {
    StringList newBaseline;
    for (uint32_t i = 0; i < pendingIndex.Count(); ++i)
        if (!pendingIndex.Line(i).empty()) newBaseline.Add(std::string(pendingIndex.Line(i)));
    newBaseline.SaveToFile(baselineFile);
}

// An apply the user stopped at entry `first` keeps what it completed: the
// entries from `first` on are put back as if unchecked and the result is
// saved as the baseline; the pending snapshot stays for a rerun. After a
// check-out, the local baseline is refreshed too (a local walk, which the
// aborted session is not needed for), so that what came down is not
// offered back; after a check-in the remote refresh can't run and the
// files sent stay offered for check-out. A failure here is dropped: the
// error that ended the apply is the one the user sees, and a baseline that
// could not be saved is simply the earlier one.
void KeepCompleted(const ApplyRun& run, const std::vector<ChangeItem>& items, size_t first,
                   NameIndex& pendingIndex, const StringList& baseline,
                   const NameIndex& baselineIndex, const std::string& baselineFile) {
    try {
        for (size_t j = first; j < items.size(); ++j) {
            const std::string_view path = StringList::NameOf(items[j].line);
            PutBack(pendingIndex, pendingIndex.Find(path), baseline, baselineIndex.Find(path));
        }
        SaveBaseline(pendingIndex, baselineFile);
        if (run.checkout) RefreshBaseline(run.wc, run.session, true);
    } catch (...) {
    }
}

void Apply(Direction dir, WorkingCopy& wc, Remote& session,
           const std::vector<ChangeItem>& itemsGiven, LogSink& log) {
    const ApplyRun run{wc, session, log, dir == Direction::Checkout};
    const std::string baselineFile = wc.MetaFile(run.checkout ? kFileLastRemote : kFileLastLocal);
    const std::string pendingFile =
        wc.MetaFile(run.checkout ? kFileCurrentCheckout : kFileCurrentCheckin);
    // The items as they stood when the apply started.
    const std::vector<ChangeItem> items = itemsGiven;

    StringList pending, baseline;
    LoadIfExists(baseline, baselineFile);
    LoadIfExists(pending, pendingFile);
    const std::vector<std::string_view> pendingLines = LineViews(pending);
    const std::vector<std::string_view> baselineLines = LineViews(baseline);
    // The pending list is edited through its index (the put-backs).
    NameIndex pendingIndex(pendingLines, NameIndex::Nameless::NeverFound);
    const NameIndex baselineIndex(baselineLines, NameIndex::Nameless::NeverFound);
    log.BeginLog();

    const int count = static_cast<int>(items.size());
    int i = 0;
    try {
        for (; i < count; ++i) {
            const ChangeItem& item = items[static_cast<size_t>(i)];
            const std::string path(StringList::NameOf(item.line));
            const std::string_view word = StringList::ValueOf(item.line);
            const uint32_t p = pendingIndex.Find(path);
            const uint32_t b = baselineIndex.Find(path);
            if (!item.checked) {
                PutBack(pendingIndex, p, baseline, b);
                continue;
            }
            const bool fresh = word == kChangeNew || word == kChangeMod;
            if (!fresh && word != kChangeDel) continue;  // no change word: nothing to do
            const uint32_t entry = fresh ? p : b;
            const NameIndex& from = fresh ? pendingIndex : baselineIndex;
            const std::string_view size =
                entry == NameIndex::kNone ? std::string_view() : SizeText(StringList::ValueOf(from.Line(entry)));
            ActOn(run, i, count, path, word, size);
        }
    } catch (...) {
        if (log.Stopped())
            KeepCompleted(run, items, static_cast<size_t>(i), pendingIndex, baseline, baselineIndex,
                          baselineFile);
        throw;
    }

    log.AddLine("Saving new cache.");
    SaveBaseline(pendingIndex, baselineFile);
    RemoveFile(pendingFile);
    WalkIssues issues;
    RefreshBaseline(wc, session, run.checkout, &issues);
    for (const WalkIssue& issue : issues) log.Warning(issue);
    log.AddLine("Everything done.");
    log.MarkDone();
}

}  // namespace

PrepareResult CheckoutPrepare(WorkingCopy& wc, Remote& session, const WalkProgress& progress) {
    return Prepare(
        [&](StringList& fresh, WalkIssues& issues) {
            GetRemoteFileList(session, wc.FtpDir(), wc.ExMask(), fresh, &issues, progress);
        },
        wc.MetaFile(kFileLastRemote), wc.MetaFile(kFileCurrentCheckout));
}

void CheckoutApply(WorkingCopy& wc, Remote& session, const std::vector<ChangeItem>& items,
                   LogSink& log) {
    Apply(Direction::Checkout, wc, session, items, log);
}

PrepareResult CheckinPrepare(WorkingCopy& wc, const WalkProgress& progress) {
    return Prepare(
        [&](StringList& fresh, WalkIssues& issues) {
            GetLocalFileList(wc.localRoot, wc.ExMask(), fresh, &issues, progress);
        },
        wc.MetaFile(kFileLastLocal), wc.MetaFile(kFileCurrentCheckin));
}

void CheckinApply(WorkingCopy& wc, Remote& session, const std::vector<ChangeItem>& items,
                  LogSink& log) {
    Apply(Direction::Checkin, wc, session, items, log);
}

void RefreshBaseline(WorkingCopy& wc, Remote& session, bool afterCheckout, WalkIssues* issues) {
    StringList list;
    if (afterCheckout) {
        GetLocalFileList(wc.localRoot, wc.ExMask(), list, issues);
        list.SaveToFile(wc.MetaFile(kFileLastLocal));
    } else {
        GetRemoteFileList(session, wc.FtpDir(), wc.ExMask(), list, issues);
        list.SaveToFile(wc.MetaFile(kFileLastRemote));
    }
}

std::vector<ChangeItem> AllChecked(const StringList& changes) {
    std::vector<ChangeItem> items;
    items.reserve(changes.lines().size());
    for (const std::string& line : changes.lines()) items.push_back({line, true});
    return items;
}

MassDeleteCheck CheckMassDelete(const WorkingCopy& wc, bool checkout,
                                const std::vector<ChangeItem>& items) {
    MassDeleteCheck check;
    for (const ChangeItem& item : items)
        if (item.checked && StringList::ValueOf(item.line) == kChangeDel) ++check.checkedDeletes;
    StringList baseline;
    LoadIfExists(baseline, wc.MetaFile(checkout ? kFileLastRemote : kFileLastLocal));
    for (const std::string& line : baseline.lines())
        if (!line.empty()) ++check.baselineEntries;
    return check;
}

}  // namespace kelvra
