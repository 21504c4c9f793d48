#include "sync/Sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>

#include "Errors.h"
#include "TextCase.h"
#include "ftp/FtpSession.h"
#include "sync/TransferMode.h"

namespace kelvra {

namespace {

constexpr std::string_view kNew = "new";
constexpr std::string_view kMod = "mod";
constexpr std::string_view kDel = "del";
constexpr std::string_view kFolderSize = "-1";

bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Loads path into list when the file exists; a missing file leaves the list
// empty. One that exists but can't be read throws FileError.
void LoadIfExists(StringList& list, const std::string& path) {
    if (FileExists(path)) list.LoadFromFile(path);
}

// Deletes a metadata file; one that is gone already counts as deleted.
void DeleteMetaFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw FileError(path, SystemReason(errno));
}

// The kind of an entry: its snapshot value up to the first "@"; empty for a
// value without "@" (and for index -1, whose value is empty).
std::string SizeText(const StringList& list, int index) {
    const std::string value = list.ValueFromIndex(index);
    const size_t at = value.find('@');
    return at == std::string::npos ? std::string() : value.substr(0, at);
}

int64_t SizeOf(const std::string& sizeText) {
    try {
        size_t used = 0;
        const long long v = std::stoll(sizeText, &used);
        return used == sizeText.size() && v >= 0 ? v : -1;
    } catch (const std::exception&) {
        return -1;
    }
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

// Creates one local folder; its parent must exist. An existing folder is
// done; anything else that stops it throws FileError.
void MakeLocalFolder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0777) == 0) return;
    int err = errno;
    if (err == EEXIST) {
        struct stat st;
        if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        err = ENOTDIR;  // a file has that name
    }
    throw FileError(folder, SystemReason(err));
}

// Deletes one local file; one that is gone already is done.
void DeleteLocalFile(const std::string& file) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw FileError(file, SystemReason(errno));
}

// Sets the transfer type for path and gives its name as read back.
std::string ChooseTransferType(FtpSession& session, const std::string& path) {
    session.SetTransferType(IsBinaryFile(path) ? TransferType::Binary : TransferType::Ascii);
    return TransferTypeNames[static_cast<int>(session.GetTransferType())];
}

// Puts an unchecked path back to its baseline state in the pending list.
void PutBack(PathIndex& pending, int p, const StringList& baseline, int b) {
    if (b >= 0 && p >= 0)
        pending.Replace(p, baseline[b]);
    else if (b >= 0)
        pending.Add(baseline[b]);
    else if (p >= 0)
        pending.Replace(p, std::string());
}

// A key under which names equal ignoring case (SameTextIgnoreCase) meet:
// their upper-cased units, as ASCII bytes when every unit is ASCII (the
// common case, taken without decoding), otherwise as "\xff" and the units'
// raw bytes ("\xff" is never part of the ASCII form).
std::string Folded(std::string_view name) {
    std::string key(name);
    bool ascii = true;
    for (char& c : key) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (ascii) return key;
    const std::vector<TextUnit> units = UpperUnits(name);
    if (std::all_of(units.begin(), units.end(), [](TextUnit u) { return u < 0x80; }))
        return std::string(units.begin(), units.end());
    key.assign(1, '\xff');
    key.append(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(TextUnit));
    return key;
}

void RemoveEmptyLines(StringList& list) {
    auto& lines = list.lines();
    std::erase_if(lines, [](const std::string& line) { return line.empty(); });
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

// An apply the user stopped at entry `first` keeps what it completed: the
// entries from `first` on are put back as if unchecked and the result is
// saved as the baseline; the pending snapshot stays for a rerun. After a
// check-out, the local baseline is refreshed too (a local walk, which the
// aborted session is not needed for), so that what came down is not
// offered back; after a check-in the remote refresh can't run and the
// files sent stay offered for check-out. A failure here is dropped: the
// error that ended the apply is the one the user sees, and a baseline that
// could not be saved is simply the earlier one.
void KeepCompleted(WorkingCopy& wc, FtpSession& session, bool checkout,
                   const std::vector<ChangeItem>& items, int first, PathIndex& pendingIndex,
                   StringList& pending, const StringList& baseline, const PathIndex& baselineIndex,
                   const std::string& baselineFile) {
    try {
        for (size_t j = static_cast<size_t>(first); j < items.size(); ++j) {
            const std::string path(StringList::NameOf(items[j].line));
            PutBack(pendingIndex, pendingIndex.Find(path), baseline, baselineIndex.Find(path));
        }
        RemoveEmptyLines(pending);
        pending.SaveToFile(baselineFile);
        if (checkout) RefreshBaseline(wc, session, true);
    } catch (...) {
    }
}

void Apply(Direction dir, WorkingCopy& wc, FtpSession& session,
           const std::vector<ChangeItem>& itemsGiven, LogSink& log) {
    const bool checkout = dir == Direction::Checkout;
    const std::string baselineFile = wc.MetaFile(checkout ? kFileLastRemote : kFileLastLocal);
    const std::string pendingFile = wc.MetaFile(checkout ? kFileCurrentCheckout : kFileCurrentCheckin);
    // The items as they stood when the apply started.
    const std::vector<ChangeItem> items = itemsGiven;

    StringList pending, baseline;
    LoadIfExists(baseline, baselineFile);
    LoadIfExists(pending, pendingFile);
    PathIndex pendingIndex(pending);
    const PathIndex baselineIndex(baseline);
    log.BeginLog();

    const int count = static_cast<int>(items.size());
    int i = 0;
    try {
        for (; i < count; ++i) {
            const std::string& line = items[static_cast<size_t>(i)].line;
            const std::string path(StringList::NameOf(line));
            const std::string_view word = StringList::ValueOf(line);
            const int p = pendingIndex.Find(path);
            const int b = baselineIndex.Find(path);
            if (!items[static_cast<size_t>(i)].checked) {
                PutBack(pendingIndex, p, baseline, b);
                continue;
            }
            const bool fresh = word == kNew || word == kMod;
            if (!fresh && word != kDel) continue;  // no change word: nothing to do
            const std::string size = fresh ? SizeText(pending, p) : SizeText(baseline, b);
            const bool folder = size == kFolderSize;
            const int64_t total = folder ? -1 : SizeOf(size);
            auto progress = [&log, i, count, &path](int64_t done, int64_t all) {
                log.Progress(i, count, path, done, all);
            };

            if (word == kDel) {
                if (folder) {
                    log.AddLine("[not imp] Removing dir " + path + "/....");
                    continue;
                }
                if (checkout) {
                    const std::string local = LocalPath(wc, path);
                    log.Progress(i, count, path, 0, -1);
                    log.AddLine("Removing " + path + "....");
                    DeleteLocalFile(local);
                } else {
                    const std::string remote = RemotePath(wc, path);
                    log.Progress(i, count, path, 0, -1);
                    log.AddLine("Removing " + path + "....");
                    session.DeleteFile(remote);
                }
                continue;
            }

            if (folder) {
                if (checkout) {
                    // A "mod" folder is created too when it went missing.
                    const std::string local = LocalPath(wc, path);
                    log.Progress(i, count, path, 0, -1);
                    log.AddLine("Creating " + path + "/....");
                    MakeLocalFolder(local);
                } else if (word == kNew) {
                    const std::string remote = RemotePath(wc, path);
                    log.Progress(i, count, path, 0, -1);
                    log.AddLine("Creating " + path + "/....");
                    session.MakeDir(remote);
                }
                // A checked "mod" folder of a check-in: its files have their own
                // entries; nothing to send.
                continue;
            }

            const std::string local = LocalPath(wc, path);
            RemotePath(wc, path);  // checked once here, taken anew below
            log.Progress(i, count, path, 0, total);
            const std::string mode = ChooseTransferType(session, path);
            if (checkout) {
                log.AddLine("Getting " + path + " in " + mode + " mode....");
                session.Retrieve(wc.FtpDir() + path, local, progress);
            } else {
                log.AddLine("Uploading " + path + " in " + mode + " mode....");
                session.Store(local, wc.FtpDir() + path, progress);
            }
            log.AddLine("   done");
        }
    } catch (...) {
        if (log.Stopped()) KeepCompleted(wc, session, checkout, items, i, pendingIndex, pending,
                                         baseline, baselineIndex, baselineFile);
        throw;
    }

    log.AddLine("Saving new cache.");
    RemoveEmptyLines(pending);
    pending.SaveToFile(baselineFile);
    DeleteMetaFile(pendingFile);
    WalkIssues issues;
    RefreshBaseline(wc, session, checkout, &issues);
    for (const WalkIssue& issue : issues) log.Warning(issue);
    log.AddLine("Everything done.");
    log.MarkDone();
}

}  // namespace

PathIndex::PathIndex(StringList& list) : list_(list) {
    for (int i = 0; i < list_.Count(); ++i) Insert(i);
}

int PathIndex::Find(std::string_view path) const {
    const auto e = exact_.find(std::string(path));
    if (e != exact_.end() && !e->second.empty()) return e->second.front();
    const auto f = folded_.find(Folded(path));
    if (f != folded_.end() && !f->second.empty()) return f->second.front();
    return -1;
}

void PathIndex::Replace(int index, std::string line) {
    Erase(index);
    list_[index] = std::move(line);
    Insert(index);
}

void PathIndex::Add(std::string line) {
    list_.Add(std::move(line));
    Insert(list_.Count() - 1);
}

// Index lists stay ascending, so that front() is the first line of a name.
void PathIndex::Insert(int index) {
    const std::string& line = list_[index];
    if (line.find('=') == std::string::npos) return;  // no name, never found
    const std::string_view name = StringList::NameOf(line);
    for (std::vector<int>* v : {&exact_[std::string(name)], &folded_[Folded(name)]})
        v->insert(std::lower_bound(v->begin(), v->end(), index), index);
}

void PathIndex::Erase(int index) {
    const std::string& line = list_[index];
    if (line.find('=') == std::string::npos) return;
    const std::string_view name = StringList::NameOf(line);
    for (std::vector<int>* v : {&exact_[std::string(name)], &folded_[Folded(name)]}) {
        const auto it = std::lower_bound(v->begin(), v->end(), index);
        if (it != v->end() && *it == index) v->erase(it);
    }
}

PrepareResult CheckoutPrepare(WorkingCopy& wc, FtpSession& session) {
    return Prepare(
        [&](StringList& fresh, WalkIssues& issues) {
            GetRemoteFileList(session, wc.FtpDir(), wc.ExMask(), fresh, &issues);
        },
        wc.MetaFile(kFileLastRemote), wc.MetaFile(kFileCurrentCheckout));
}

void CheckoutApply(WorkingCopy& wc, FtpSession& session, const std::vector<ChangeItem>& items,
                   LogSink& log) {
    Apply(Direction::Checkout, wc, session, items, log);
}

PrepareResult CheckinPrepare(WorkingCopy& wc) {
    return Prepare(
        [&](StringList& fresh, WalkIssues& issues) {
            GetLocalFileList(wc.localRoot, wc.ExMask(), fresh, &issues);
        },
        wc.MetaFile(kFileLastLocal), wc.MetaFile(kFileCurrentCheckin));
}

void CheckinApply(WorkingCopy& wc, FtpSession& session, const std::vector<ChangeItem>& items,
                  LogSink& log) {
    Apply(Direction::Checkin, wc, session, items, log);
}

void RefreshBaseline(WorkingCopy& wc, FtpSession& session, bool afterCheckout, WalkIssues* issues) {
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
        if (item.checked && StringList::ValueOf(item.line) == kDel) ++check.checkedDeletes;
    StringList baseline;
    LoadIfExists(baseline, wc.MetaFile(checkout ? kFileLastRemote : kFileLastLocal));
    for (const std::string& line : baseline.lines())
        if (!line.empty()) ++check.baselineEntries;
    return check;
}

}  // namespace kelvra
