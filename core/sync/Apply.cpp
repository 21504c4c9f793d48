// The apply's execution: the other side probed for the entries it would
// write over or delete, the plan made, its actions run one by one over the
// session and the local tree, what completed recorded as it goes (in the
// owed-refresh record, and in the side's baseline at every save point), and
// the other side's baseline refreshed for exactly the paths the apply wrote.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include "text/Errors.h"
#include "text/Files.h"
#include "ftp/Remote.h"
#include "tree/Snapshot.h"
#include "sync/Sync.h"
#include "sync/TransferMode.h"

namespace kelvra {

namespace {

using Clock = std::chrono::steady_clock;

// How often a running apply saves what it completed.
constexpr int kSaveEveryEntries = 1000;
constexpr auto kSaveEvery = std::chrono::seconds(30);

// The value of an owed path that the refresh reads from the server.
constexpr std::string_view kReadAtRefresh = "?";

// The folder holding path ("/a/b" gives "/a"); empty for an entry of the root.
std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The owed-refresh record: "path=value" lines, each ended by LF. A value is
// the path's fresh snapshot value, empty for a path that is gone, or "?"
// for one to be read as it stands when the refresh runs (stat, or the
// server's listing). Before an entry's action its path is recorded with
// "?": the plan found the other side as its baseline says, so whether a
// killed run did the action or not, what stands there then is right. A
// local value recorded after an action is taken only while the file still
// has it: a file edited since (or left short by a power cut before the next
// flush) keeps its old baseline line, so that it comes out as changed on
// both sides instead of being taken in or overwritten. Each line is
// appended to the file at once (so that a killed process leaves it behind)
// and not held in memory; a save point flushes the file to disk. A last
// line without its LF (cut off by a crash) is not read.
class OwedRecord {
public:
    explicit OwedRecord(std::string file) : file_(std::move(file)) {}
    ~OwedRecord() {
        if (fd_ >= 0) ::close(fd_);
    }
    OwedRecord(const OwedRecord&) = delete;
    OwedRecord& operator=(const OwedRecord&) = delete;

    // Appends one path at once, so that a killed run leaves it behind. A
    // line that can't be appended whole is cut off again and kept, with the
    // lines after it, for the next save.
    void Add(std::string_view path, std::string_view value) {
        std::string line(path);
        line += '=';
        line.append(value);
        line += '\n';
        if (line == last_) return;  // a path recorded before and after its action
        // A folder recorded again as a folder, with no other value for it
        // in between, changes nothing: a refresh takes a folder as it
        // stands (the folder holding each file a check-out writes).
        const bool folder = SizeText(value) == kFolderSize;
        if (path == lastFolder_) {
            if (folder) return;
            lastFolder_.clear();
        }
        if (folder) lastFolder_ = path;
        last_ = line;
        added_ = true;
        if (!unsent_.empty() || !Append(line)) unsent_ += line;
    }
    bool Empty() const { return !added_; }
    // Writes what could not be appended and flushes the file to disk.
    // Throws FileError when either fails; the lines stay for the next save.
    void Save() {
        if (!added_) return;
        if ((!unsent_.empty() && !Append(unsent_)) || (fd_ >= 0 && ::fdatasync(fd_) != 0))
            throw FileError(file_, SystemReason(errno));
        unsent_.clear();
    }

private:
    // Appends text whole, or leaves the file as it was (errno tells why).
    bool Append(std::string_view text) {
        if (broken_) {
            errno = EIO;
            return false;
        }
        if (fd_ < 0) {
            fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
            struct stat st;
            if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
            length_ = st.st_size;
        }
        const ssize_t n = ::write(fd_, text.data(), text.size());
        if (n == static_cast<ssize_t>(text.size())) {
            length_ += n;
            return true;
        }
        const int err = n < 0 ? errno : ENOSPC;
        // Strict: a piece left behind would join the next line into one
        // with a wrong value, so a file that can't be cut back takes no more.
        if (n > 0 && ::ftruncate(fd_, length_) != 0) broken_ = true;
        errno = err;
        return false;
    }

    std::string file_;
    std::string last_, lastFolder_, unsent_;
    bool added_ = false, broken_ = false;
    int fd_ = -1;
    off_t length_ = 0;
};

// A record file as read back: for each path its last complete line, in the
// order of the paths' bytes (a folder before what it holds); none when the
// file is missing. The views point into the text held here, so it is
// neither copied nor moved.
class OwedLines {
public:
    struct Line {
        std::string_view path, value;
    };
    explicit OwedLines(const std::string& file) {
        if (!FileExists(file)) return;
        text_ = ReadFileBytes(file);
        if (text_.size() >= UINT32_MAX) throw FileError(file, "the record is too large");
        for (size_t pos = 0, end; (end = text_.find('\n', pos)) != std::string::npos; pos = end + 1) {
            const size_t eq = text_.find('=', pos);
            if (eq >= end || eq == pos) continue;
            lines_.push_back({static_cast<uint32_t>(pos), static_cast<uint32_t>(eq - pos),
                              static_cast<uint32_t>(end - eq - 1)});
        }
        // The last value recorded for a path counts: among the lines of one
        // path (kept in file order by their offsets) the last is kept.
        std::sort(lines_.begin(), lines_.end(), [this](const Span& a, const Span& b) {
            const std::string_view pa = Path(a), pb = Path(b);
            return pa != pb ? pa < pb : a.start < b.start;
        });
        size_t kept = 0;
        for (size_t i = 0; i < lines_.size(); ++i) {
            if (i + 1 < lines_.size() && Path(lines_[i + 1]) == Path(lines_[i])) continue;
            lines_[kept++] = lines_[i];
        }
        lines_.resize(kept);
        lines_.shrink_to_fit();
    }
    OwedLines(const OwedLines&) = delete;
    OwedLines& operator=(const OwedLines&) = delete;
    bool Empty() const { return lines_.empty(); }
    size_t Count() const { return lines_.size(); }
    Line operator[](size_t i) const {
        const Span& l = lines_[i];
        return {Path(l), std::string_view(text_).substr(l.start + l.pathLength + 1, l.valueLength)};
    }

private:
    // A line of the text: where it starts, and its path's and value's lengths.
    struct Span {
        uint32_t start, pathLength, valueLength;
    };
    std::string_view Path(const Span& l) const { return std::string_view(text_).substr(l.start, l.pathLength); }

    std::string text_;
    std::vector<Span> lines_;
};

// Sets path's line in the baseline to value, or removes it for an empty
// value. A removal takes the line of exactly that name only: a name equal
// ignoring case is another file on a side that tells case apart.
void SetLine(PathIndex& index, std::string_view path, std::string_view value) {
    int i = index.Find(path);
    if (value.empty()) {
        if (i >= 0 && StringList::NameOf(index.Line(i)) == path) index.Replace(i, std::string_view());
        return;
    }
    std::string line(path);
    line += '=';
    line += value;
    if (i >= 0)
        index.Replace(i, line);
    else
        index.Add(line);
}

// The lines of the remote folders given (relative paths without the
// closing "/", "" for the root), one listing each. A folder whose listed
// parent has no such folder is not asked for; one the server won't enter
// counts as absent (lenient: servers refuse CWD into a missing folder in
// many words). Lines are appended to now.
void ListRemoteFolders(Remote& session, const WorkingCopy& wc, std::set<std::string> folders,
                       StringList& now, std::vector<std::string>* temporaries = nullptr) {
    std::set<std::string> listed, absent;
    const std::string root = wc.FtpDir(), masks = wc.ExMask();
    // std::set orders a folder before every folder below it.
    for (const std::string& folder : folders) {
        bool skip = false;
        for (std::string up = folder; !up.empty() && !skip;) {
            if (absent.count(up)) skip = true;
            const std::string parent = ParentOf(up);
            if (listed.count(parent) && now.IndexOfPath(up) < 0) skip = true;
            up = parent;
        }
        if (skip) {
            absent.insert(folder);
            continue;
        }
        if (ListRemoteFolder(session, root, folder + "/", masks, now, temporaries))
            listed.insert(folder);
        else
            absent.insert(folder);
    }
}

void CompleteLocal(WorkingCopy& wc) {
    const std::string record = wc.MetaFile(kFileOwedLocal);
    const OwedLines owed(record);
    if (owed.Empty()) {
        RemoveFile(record);
        return;
    }
    const LineFile baseline(wc.MetaFile(kFileLastLocal), LineFile::Missing::Empty);
    PathIndex index(baseline.lines);
    std::string now;
    for (size_t i = 0; i < owed.Count(); ++i) {
        const auto [path, value] = owed[i];
        const bool there = LocalSnapshotValue(wc.localRoot + std::string(path.substr(1)), now);
        // A folder's stamp moves with what goes in and out of it (the
        // apply's own temporary files too): a folder is taken as it is.
        const bool folder = SizeText(value) == kFolderSize && there && SizeText(now) == kFolderSize;
        if (value == kReadAtRefresh || folder)
            SetLine(index, path, there ? std::string_view(now) : std::string_view());
        else if (value.empty() ? !there : there && now == value)
            SetLine(index, path, value);
    }
    index.SaveToFile(wc.MetaFile(kFileLastLocal));
    RemoveFile(record);
}

void CompleteRemote(WorkingCopy& wc, Remote& session) {
    const std::string record = wc.MetaFile(kFileOwedRemote);
    const OwedLines owed(record);
    if (owed.Empty()) {
        RemoveFile(record);
        return;
    }
    // The last value recorded for each path counts: "?" is listed, any
    // other value (a withdrawn intent) taken as it is.
    std::set<std::string> folders;
    for (size_t i = 0; i < owed.Count(); ++i)
        if (owed[i].value == kReadAtRefresh) folders.insert(ParentOf(std::string(owed[i].path)));
    StringList now;
    ListRemoteFolders(session, wc, std::move(folders), now);
    // The listed lines by exact name, for a binary search (the first of a
    // name listed twice is found).
    std::vector<std::string_view> found = LineViews(now);
    std::stable_sort(found.begin(), found.end(), [](std::string_view a, std::string_view b) {
        return StringList::NameOf(a) < StringList::NameOf(b);
    });
    const LineFile baseline(wc.MetaFile(kFileLastRemote), LineFile::Missing::Empty);
    PathIndex index(baseline.lines);
    for (size_t i = 0; i < owed.Count(); ++i) {
        const auto [path, value] = owed[i];
        if (value != kReadAtRefresh) {
            SetLine(index, path, value);
            continue;
        }
        const auto it = std::lower_bound(found.begin(), found.end(), path, [](std::string_view line, std::string_view p) {
            return StringList::NameOf(line) < p;
        });
        SetLine(index, path,
                it != found.end() && StringList::NameOf(*it) == path ? StringList::ValueOf(*it) : std::string_view());
    }
    index.SaveToFile(wc.MetaFile(kFileLastRemote));
    RemoveFile(record);
}

// What the other side holds now at paths (lines appended to now): the local
// files' values for a check-out, the listings of the remote folders holding
// them for a check-in (none without a session).
void ProbeOtherSide(bool checkout, const WorkingCopy& wc, Remote* session,
                    const std::vector<std::string_view>& paths, StringList& now,
                    std::vector<std::string>* temporaries = nullptr) {
    if (paths.empty()) return;
    if (checkout) {
        std::string value;
        for (const std::string_view path : paths)
            if (InvalidPathReason(path).empty() && LocalSnapshotValue(wc.localRoot + std::string(path.substr(1)), value))
                now.Add(std::string(path) + "=" + value);
        return;
    }
    if (!session) return;
    std::set<std::string> folders;
    for (const std::string_view path : paths)
        if (InvalidPathReason(path).empty()) folders.insert(ParentOf(std::string(path)));
    ListRemoteFolders(*session, wc, folders, now, temporaries);
}

// Removes the temporary files of this program (TemporaryName) that a killed
// run left in folder; only regular files of exactly that pattern are
// touched. A folder that can't be listed is passed over.
void RemoveStaleTemporaryFiles(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (struct dirent* e = ::readdir(dir)) {
        if (!IsTemporaryName(e->d_name)) continue;
        struct stat st;
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::unlinkat(::dirfd(dir), e->d_name, 0);
    }
    ::closedir(dir);
}

// Flushes the file system that holds folder to the disk (syncfs). Throws
// FileError when it can't: nothing may then be counted as written.
void FlushFileSystem(const std::string& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::syncfs(fd.get()) != 0) throw FileError(folder, SystemReason(errno));
}

// One failure of one entry: its reason is logged and it stays pending.
struct EntryFailure {
    std::string reason;
};

class Executor {
public:
    Executor(bool checkout, WorkingCopy& wc, kelvra::Remote& session, std::vector<ChangeItem> items,
             LogSink& log, const ApplyOptions& options)
        : checkout_(checkout),
          wc_(wc),
          session_(session),
          items_(std::move(items)),
          log_(log),
          options_(options),
          baselineFile_(wc.MetaFile(checkout ? kFileLastRemote : kFileLastLocal)),
          pendingFile_(wc.MetaFile(checkout ? kFileCurrentCheckout : kFileCurrentCheckin)),
          record_(wc.MetaFile(checkout ? kFileOwedLocal : kFileOwedRemote)),
          lastCwd_() {}

    ApplyResult Run() {
        CompleteOwedRefresh(wc_, &session_);
        baseline_.emplace(baselineFile_, LineFile::Missing::Empty);
        pending_.emplace(pendingFile_, LineFile::Missing::Empty);
        otherBaseline_.emplace(wc_.MetaFile(checkout_ ? kFileLastLocal : kFileLastRemote), LineFile::Missing::Empty);
        otherBaseIndex_.emplace(otherBaseline_->lines);
        log_.BeginLog();
        Probe();
        plan_ = MakePlan(PlanInput{checkout_, &items_, &pending_->lines, &baseline_->lines,
                                   &otherBaseline_->lines, &otherNowViews_, options_.overwrite});
        const Plan& plan = plan_;
        completed_.assign(items_.size(), false);
        for (size_t i : plan.alreadyDone) completed_[i] = true;
        for (size_t i = 0; i < items_.size(); ++i)
            if (!items_[i].checked) completed_[i] = false;
        result_.conflicts = plan.conflicts;

        RemoveStaleTemporaryFiles(wc_.metaDir);
        if (checkout_) {
            std::set<std::string> folders = {""};
            for (const PlannedAction& a : plan.actions)
                if (a.refusal.empty()) folders.insert(ParentOf(std::string(a.path)));
            for (const std::string& f : folders) RemoveStaleTemporaryFiles(wc_.localRoot + (f.empty() ? "" : f.substr(1)));
        }

        lastSave_ = Clock::now();
        // A connection lost from here on ends the apply; it does not log in
        // again by itself (what came before, a connection lost since
        // Prepare, did).
        struct NoLoginAgain {
            kelvra::Remote& session;
            explicit NoLoginAgain(kelvra::Remote& s) : session(s) { session.SetLoginAgain(false); }
            ~NoLoginAgain() { session.SetLoginAgain(true); }
        } noLoginAgain(session_);
        try {
            const int count = static_cast<int>(items_.size());
            for (const PlannedAction& a : plan.actions) {
                if (session_.Aborted() || log_.Stopped()) throw NetError("Aborted");
                RunOne(a, count);
                if (++sinceSave_ >= kSaveEveryEntries || Clock::now() - lastSave_ >= kSaveEvery)
                    SavePoint();
            }
        } catch (...) {
            // What completed is kept; the error ends the apply.
            try {
                SavePoint();
            } catch (const std::exception&) {
            }
            throw;
        }

        log_.AddLine("Saving new cache.");
        SavePoint();
        RemoveFile(pendingFile_);
        // The refresh reads lists of its own: what the run held goes first.
        plan_ = {};
        otherBaseIndex_.reset();
        remoteNames_ = {};
        otherNowViews_ = {};
        otherNow_.lines() = {};
        pending_.reset();
        baseline_.reset();
        otherBaseline_.reset();
        items_ = {};
        completed_ = {};
        // Without a connection (the server dropped it on a failing entry)
        // the remote refresh stays owed to the next run.
        if (checkout_)
            CompleteLocal(wc_);
        else if (session_.Connected())
            CompleteRemote(wc_, session_);
        log_.AddLine("Everything done.");
        if (!result_.failed.empty()) {
            log_.AddLine(std::to_string(result_.failed.size()) +
                         (result_.failed.size() == 1 ? " entry" : " entries") + " failed:");
            for (const FailedEntry& f : result_.failed) log_.AddLine("   " + f.path + ": " + f.reason);
        }
        log_.MarkDone();
        return result_;
    }

private:
    std::string Local(const std::string& path) const { return wc_.localRoot + path.substr(1); }
    std::string Remote(const std::string& path) const { return wc_.FtpDir() + path; }

    void Probe() {
        std::vector<std::string> stale;
        ProbeOtherSide(checkout_, wc_, &session_, PathsToProbe(items_, pending_->lines, baseline_->lines),
                       otherNow_, &stale);
        otherNowViews_ = LineViews(otherNow_);
        // Uploads a killed run left under their temporary names.
        for (const std::string& path : stale) {
            try {
                session_.DeleteFile(Remote(path));
            } catch (const FtpError&) {
            }
        }
        if (!checkout_) {
            lastCwd_.clear();  // the probe's listings moved the current folder
            for (const std::string_view line : otherNowViews_) remoteNames_.push_back(StringList::NameOf(line));
            std::sort(remoteNames_.begin(), remoteNames_.end());
        }
    }

    // Downloads are not flushed one by one (a flush per file would make a
    // check-out of many small files as slow as the disk): the file system is
    // flushed once here, before the record and the baseline count them done.
    void SavePoint() {
        if (checkout_ && !record_.Empty()) FlushFileSystem(wc_.localRoot);
        record_.Save();
        SaveBaseline(pending_->lines, baseline_->lines, items_, completed_, wc_.ExMask(), baselineFile_);
        sinceSave_ = 0;
        lastSave_ = Clock::now();
    }

    // The other side's paths the apply changed, with the folder holding each.
    void Owe(const std::string& path) {
        if (checkout_) {
            std::string value;
            for (const std::string& p : {path, ParentOf(path)}) {
                if (p.empty()) continue;
                record_.Add(p, LocalSnapshotValue(Local(p), value) ? value : std::string());
            }
        } else {
            record_.Add(path, kReadAtRefresh);
            if (const std::string parent = ParentOf(path); !parent.empty()) record_.Add(parent, kReadAtRefresh);
        }
    }

    void RunOne(const PlannedAction& a, int count) {
        const std::string path(a.path);
        const int index = static_cast<int>(a.item);
        log_.Progress(index, count, path, 0, a.kind == ActionKind::Transfer ? a.size : -1);
        // An entry below a folder that could not be made fails unsent.
        std::string underFailed;
        for (std::string up = ParentOf(path); !up.empty() && underFailed.empty(); up = ParentOf(up))
            if (failedFolders_.count(up)) underFailed = up;

        std::string mode;
        if (a.kind == ActionKind::Transfer && underFailed.empty() && a.refusal.empty()) {
            // A refused TYPE belongs to no one entry: it ends the apply.
            session_.SetTransferType(IsBinaryFile(path) ? TransferType::Binary : TransferType::Ascii);
            mode = TransferTypeNames[static_cast<int>(session_.GetTransferType())];
        }
        switch (a.kind) {
            case ActionKind::MakeFolder: log_.AddLine("Creating " + path + "/...."); break;
            case ActionKind::Transfer:
                if (mode.empty()) mode = TransferTypeNames[static_cast<int>(session_.GetTransferType())];
                log_.AddLine((checkout_ ? "Getting " : "Uploading ") + path + " in " + mode + " mode....");
                break;
            case ActionKind::DeleteFile: log_.AddLine("Removing " + path + "...."); break;
            case ActionKind::KeepFolder: log_.AddLine("[not imp] Removing dir " + path + "/...."); break;
            case ActionKind::Nothing: break;
        }
        bool intent = false;
        try {
            if (!a.refusal.empty()) throw EntryFailure{a.refusal};
            if (!underFailed.empty())
                throw EntryFailure{"the folder " + underFailed + " could not be created"};
            intent = a.kind == ActionKind::Transfer || a.kind == ActionKind::DeleteFile;
            if (intent) record_.Add(path, kReadAtRefresh);
            try {
                Act(a, index, count);
            } catch (const FtpError& e) {
                throw EntryFailure{e.what()};
            } catch (const FileError& e) {
                throw EntryFailure{e.what()};
            } catch (const UsageError& e) {
                throw EntryFailure{e.what()};
            }
        } catch (const EntryFailure& f) {
            // The intent is withdrawn: the other side's line stays as it was.
            if (intent) {
                const int b = otherBaseIndex_->Find(path);
                const std::string_view line = b >= 0 ? otherBaseIndex_->Line(b) : std::string_view();
                record_.Add(path, StringList::NameOf(line) == path ? StringList::ValueOf(line) : std::string_view());
            }
            log_.AddLine("   failed: " + f.reason);
            result_.failed.push_back({path, f.reason});
            if (a.kind == ActionKind::MakeFolder) failedFolders_.insert(path);
            return;
        }
        if (a.kind == ActionKind::Transfer) log_.AddLine("   done");
        completed_[a.item] = true;
        switch (a.kind) {
            case ActionKind::Transfer: log_.EntryDone(index, ApplyAction::Transferred); break;
            case ActionKind::MakeFolder: log_.EntryDone(index, ApplyAction::FolderCreated); break;
            case ActionKind::DeleteFile: log_.EntryDone(index, ApplyAction::Deleted); break;
            case ActionKind::KeepFolder: log_.EntryDone(index, ApplyAction::FolderLeft); break;
            case ActionKind::Nothing: break;
        }
    }

    void Act(const PlannedAction& a, int index, int count) {
        const std::string path(a.path);
        auto progress = [this, index, count, &path](int64_t done, int64_t all) {
            log_.Progress(index, count, path, done, all);
        };
        switch (a.kind) {
            case ActionKind::KeepFolder:
            case ActionKind::Nothing: return;
            case ActionKind::MakeFolder:
                checkout_ ? MakeLocalFolder(path) : MakeRemoteFolder(path);
                Owe(path);
                return;
            case ActionKind::DeleteFile:
                checkout_ ? DeleteLocalFile(path) : DeleteRemoteFile(path, a.otherGone);
                Owe(path);
                return;
            case ActionKind::Transfer:
                if (checkout_) {
                    const std::string local = Local(path);
                    struct stat st;
                    if (::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::rmdir(local.c_str()) != 0)
                        throw EntryFailure{path + " is a folder here and a file on the server"};
                    session_.Retrieve(Remote(path), local, progress);
                } else {
                    Upload(path, progress);
                }
                Owe(path);
                TakeOtherName(a);
                return;
        }
    }

    bool RemoteListed(std::string_view path) const {
        return std::binary_search(remoteNames_.begin(), remoteNames_.end(), path);
    }

    // A "mod" entry renamed in letter case: the other side's file under the
    // old name gives way to the one just written under the new name.
    void TakeOtherName(const PlannedAction& a) {
        if (a.otherName.empty()) return;
        const std::string other(a.otherName), path(a.path);
        if (checkout_) {
            struct stat oldSt, newSt;
            const std::string oldFile = Local(other), newFile = Local(path);
            if (::lstat(oldFile.c_str(), &oldSt) == 0 && ::lstat(newFile.c_str(), &newSt) == 0 &&
                (oldSt.st_ino != newSt.st_ino || oldSt.st_dev != newSt.st_dev) && S_ISREG(oldSt.st_mode))
                ::unlink(oldFile.c_str());
        } else if (RemoteListed(other)) {
            session_.DeleteFile(Remote(other));
        }
        Owe(other);
    }

    // STOR under a temporary name beside the target, renamed over it only
    // once the server confirmed the transfer, so that a broken upload never
    // cuts the remote file short. On failure the temporary file is deleted
    // (while the connection stands) and the target is untouched. A server
    // that refuses RNTO over an existing file gets the target deleted and
    // the rename again.
    void Upload(const std::string& path, const ProgressFn& progress) {
        const std::string parent = ParentOf(path);
        const std::string temp = Remote(parent) + "/" + TemporaryName(path.substr(parent.size() + 1));
        try {
            session_.Store(Local(path), temp, progress);
            try {
                session_.Rename(temp, Remote(path));
            } catch (const FtpError&) {
                if (!RemoteListed(path)) throw;
                session_.TraceNote("RNTO refused over the existing " + Remote(path) +
                                   ": deleting it, then renaming again");
                session_.DeleteFile(Remote(path));
                session_.Rename(temp, Remote(path));
            }
        } catch (const KelvraError&) {
            if (session_.Connected() && !session_.Aborted()) {
                try {
                    session_.DeleteFile(temp);
                } catch (const FtpError&) {
                }
            }
            throw;
        }
    }

    void MakeLocalFolder(const std::string& path) {
        const std::string folder = Local(path);
        if (::mkdir(folder.c_str(), 0777) == 0) return;
        const int err = errno;
        if (err == EEXIST) {
            struct stat st;
            if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;  // there already
            throw EntryFailure{path + " is a file here and a folder on the server"};
        }
        throw FileError(folder, SystemReason(err));
    }

    void DeleteLocalFile(const std::string& path) {
        const std::string file = Local(path);
        if (::unlink(file.c_str()) == 0 || errno == ENOENT) return;  // gone already counts as done
        if (errno == EISDIR) throw EntryFailure{path + " is a folder here and a file on the server"};
        throw FileError(file, SystemReason(errno));
    }

    // MKD; refused for a folder that exists already (an earlier run made
    // it), the folder counts as made: checked by entering it and going back.
    void MakeRemoteFolder(const std::string& path) {
        try {
            session_.MakeDir(Remote(path));
        } catch (const FtpError&) {
            try {
                session_.ChangeDir(Remote(path) + "/");
            } catch (const FtpError&) {
                throw;
            }
            session_.ChangeDir(lastCwd_.empty() ? wc_.FtpDir() + "/" : lastCwd_);
        }
    }

    // DELE; refused for a file that is gone already, it counts as deleted:
    // checked in its folder's listing.
    void DeleteRemoteFile(const std::string& path, bool goneAlready) {
        if (goneAlready) return;
        try {
            session_.DeleteFile(Remote(path));
        } catch (const FtpError&) {
            StringList now;
            ListRemoteFolders(session_, wc_, {ParentOf(path)}, now);
            lastCwd_ = Remote(ParentOf(path)) + "/";
            if (now.IndexOfPath(path) >= 0 && StringList::NameOf(now[now.IndexOfPath(path)]) == path) throw;
        }
    }

    const bool checkout_;
    WorkingCopy& wc_;
    kelvra::Remote& session_;
    std::vector<ChangeItem> items_;  // as they stood when the apply started
    LogSink& log_;
    const ApplyOptions options_;
    const std::string baselineFile_, pendingFile_;
    // The lists as files held whole (their lines views into the text), and
    // the plan's actions views into them: one copy of each.
    std::optional<LineFile> baseline_, pending_, otherBaseline_;
    StringList otherNow_;
    LineViewList otherNowViews_;
    std::optional<const PathIndex> otherBaseIndex_;
    Plan plan_;
    // The exact names the probe listed on the server, sorted (views into otherNow_).
    std::vector<std::string_view> remoteNames_;
    std::vector<bool> completed_;
    std::set<std::string> failedFolders_;
    OwedRecord record_;
    std::string lastCwd_;
    ApplyResult result_;
    int sinceSave_ = 0;
    Clock::time_point lastSave_;
};

}  // namespace

std::vector<std::string> FindConflicts(bool checkout, WorkingCopy& wc, Remote* session,
                                       const std::vector<ChangeItem>& items, const LineViewList& pending,
                                       const LineViewList& baseline) {
    const LineFile otherBaseline(wc.MetaFile(checkout ? kFileLastLocal : kFileLastRemote), LineFile::Missing::Empty);
    StringList otherNow;
    ProbeOtherSide(checkout, wc, session, PathsToProbe(items, pending, baseline), otherNow);
    const LineViewList otherNowLines = LineViews(otherNow);
    return MakePlan(PlanInput{checkout, &items, &pending, &baseline, &otherBaseline.lines,
                              &otherNowLines, false, true})
        .conflicts;
}

bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void LoadIfExists(StringList& list, const std::string& path) {
    if (FileExists(path)) list.LoadFromFile(path);
}

void CompleteOwedRefresh(WorkingCopy& wc, Remote* session) {
    if (FileExists(wc.MetaFile(kFileOwedLocal))) CompleteLocal(wc);
    if (session && session->Connected() && FileExists(wc.MetaFile(kFileOwedRemote)))
        CompleteRemote(wc, *session);
}

ApplyResult CheckoutApply(WorkingCopy& wc, Remote& session, std::vector<ChangeItem> items,
                          LogSink& log, const ApplyOptions& options) {
    return Executor(true, wc, session, std::move(items), log, options).Run();
}

ApplyResult CheckinApply(WorkingCopy& wc, Remote& session, std::vector<ChangeItem> items,
                         LogSink& log, const ApplyOptions& options) {
    return Executor(false, wc, session, std::move(items), log, options).Run();
}

}  // namespace kelvra
