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
#include <memory>
#include <set>

#include "text/Errors.h"
#include "text/Files.h"
#include "ftp/Remote.h"
#include "tree/Snapshot.h"
#include "sync/OwedRefresh.h"
#include "sync/Sync.h"
#include "sync/TransferMode.h"

namespace kelvra {

namespace {

using Clock = std::chrono::steady_clock;

// How often a running apply saves what it completed.
constexpr int kSaveEveryEntries = 1000;
constexpr auto kSaveEvery = std::chrono::seconds(30);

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
        LoadIfExists(baseline_, baselineFile_);
        LoadIfExists(pending_, pendingFile_);
        LoadIfExists(otherBaseline_, wc_.MetaFile(checkout_ ? kFileLastLocal : kFileLastRemote));
        otherBaseIndex_ = std::make_unique<const PathIndex>(otherBaseline_);
        log_.BeginLog();
        Probe();
        const Plan plan = MakePlan(PlanInput{checkout_, &items_, &pending_, &baseline_, &otherBaseline_,
                                             &otherNow_, options_.overwrite});
        completed_.assign(items_.size(), false);
        for (size_t i : plan.alreadyDone) completed_[i] = true;
        for (size_t i = 0; i < items_.size(); ++i)
            if (!items_[i].checked) completed_[i] = false;
        result_.conflicts = plan.conflicts;

        RemoveStaleTemporaryFiles(wc_.metaDir);
        if (checkout_) {
            std::set<std::string> folders = {""};
            for (const PlannedAction& a : plan.actions)
                if (a.refusal.empty()) folders.insert(ParentOf(a.path));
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
        ProbeOtherSide(checkout_, wc_, &session_, PathsToProbe(checkout_, items_, pending_, baseline_),
                       otherNow_, &stale);
        // Uploads a killed run left under their temporary names.
        for (const std::string& path : stale) {
            try {
                session_.DeleteFile(Remote(path));
            } catch (const FtpError&) {
            }
        }
        if (!checkout_) {
            lastCwd_.clear();  // the probe's listings moved the current folder
            for (const std::string& line : otherNow_.lines()) remoteNames_.emplace(StringList::NameOf(line));
        }
    }

    // Downloads are not flushed one by one (a flush per file would make a
    // check-out of many small files as slow as the disk): the file system is
    // flushed once here, before the record and the baseline count them done.
    void SavePoint() {
        if (checkout_ && !record_.Empty()) FlushFileSystem(wc_.localRoot);
        record_.Save();
        BuildBaseline(pending_, baseline_, items_, completed_, wc_.ExMask()).SaveToFile(baselineFile_);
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
        const int index = static_cast<int>(a.item);
        log_.Progress(index, count, a.path, 0, a.kind == ActionKind::Transfer ? a.size : -1);
        // An entry below a folder that could not be made fails unsent.
        std::string underFailed;
        for (std::string up = ParentOf(a.path); !up.empty() && underFailed.empty(); up = ParentOf(up))
            if (failedFolders_.count(up)) underFailed = up;

        std::string mode;
        if (a.kind == ActionKind::Transfer && underFailed.empty() && a.refusal.empty()) {
            // A refused TYPE belongs to no one entry: it ends the apply.
            session_.SetTransferType(IsBinaryFile(a.path) ? TransferType::Binary : TransferType::Ascii);
            mode = TransferTypeNames[static_cast<int>(session_.GetTransferType())];
        }
        switch (a.kind) {
            case ActionKind::MakeFolder: log_.AddLine("Creating " + a.path + "/...."); break;
            case ActionKind::Transfer:
                if (mode.empty()) mode = TransferTypeNames[static_cast<int>(session_.GetTransferType())];
                log_.AddLine((checkout_ ? "Getting " : "Uploading ") + a.path + " in " + mode + " mode....");
                break;
            case ActionKind::DeleteFile: log_.AddLine("Removing " + a.path + "...."); break;
            case ActionKind::KeepFolder: log_.AddLine("[not imp] Removing dir " + a.path + "/...."); break;
            case ActionKind::Nothing: break;
        }
        bool intent = false;
        try {
            if (!a.refusal.empty()) throw EntryFailure{a.refusal};
            if (!underFailed.empty())
                throw EntryFailure{"the folder " + underFailed + " could not be created"};
            intent = a.kind == ActionKind::Transfer || a.kind == ActionKind::DeleteFile;
            if (intent) record_.Add(a.path, kReadAtRefresh);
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
                const int b = otherBaseIndex_->Find(a.path);
                record_.Add(a.path, b >= 0 && StringList::NameOf(otherBaseline_[b]) == a.path
                                        ? std::string(StringList::ValueOf(otherBaseline_[b]))
                                        : std::string());
            }
            log_.AddLine("   failed: " + f.reason);
            result_.failed.push_back({a.path, f.reason});
            if (a.kind == ActionKind::MakeFolder) failedFolders_.insert(a.path);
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
        auto progress = [this, index, count, &a](int64_t done, int64_t all) {
            log_.Progress(index, count, a.path, done, all);
        };
        switch (a.kind) {
            case ActionKind::KeepFolder:
            case ActionKind::Nothing: return;
            case ActionKind::MakeFolder:
                checkout_ ? MakeLocalFolder(a.path) : MakeRemoteFolder(a.path);
                Owe(a.path);
                return;
            case ActionKind::DeleteFile:
                checkout_ ? DeleteLocalFile(a.path) : DeleteRemoteFile(a.path, a.otherGone);
                Owe(a.path);
                return;
            case ActionKind::Transfer:
                if (checkout_) {
                    const std::string local = Local(a.path);
                    struct stat st;
                    if (::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::rmdir(local.c_str()) != 0)
                        throw EntryFailure{a.path + " is a folder here and a file on the server"};
                    session_.Retrieve(Remote(a.path), local, progress);
                } else {
                    Upload(a.path, progress);
                }
                Owe(a.path);
                TakeOtherName(a);
                return;
        }
    }

    // A "mod" entry renamed in letter case: the other side's file under the
    // old name gives way to the one just written under the new name.
    void TakeOtherName(const PlannedAction& a) {
        if (a.otherName.empty()) return;
        if (checkout_) {
            struct stat oldSt, newSt;
            const std::string oldFile = Local(a.otherName), newFile = Local(a.path);
            if (::lstat(oldFile.c_str(), &oldSt) == 0 && ::lstat(newFile.c_str(), &newSt) == 0 &&
                (oldSt.st_ino != newSt.st_ino || oldSt.st_dev != newSt.st_dev) && S_ISREG(oldSt.st_mode))
                ::unlink(oldFile.c_str());
        } else if (remoteNames_.count(a.otherName)) {
            session_.DeleteFile(Remote(a.otherName));
        }
        Owe(a.otherName);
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
                if (!remoteNames_.count(path)) throw;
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
    const std::vector<ChangeItem> items_;  // as they stood when the apply started
    LogSink& log_;
    const ApplyOptions options_;
    const std::string baselineFile_, pendingFile_;
    StringList baseline_, pending_, otherBaseline_, otherNow_;
    std::unique_ptr<const PathIndex> otherBaseIndex_;
    std::set<std::string> remoteNames_;  // exact names the probe listed on the server
    std::vector<bool> completed_;
    std::set<std::string> failedFolders_;
    OwedRecord record_;
    std::string lastCwd_;
    ApplyResult result_;
    int sinceSave_ = 0;
    Clock::time_point lastSave_;
};

}  // namespace

ApplyResult CheckoutApply(WorkingCopy& wc, Remote& session, std::vector<ChangeItem> items,
                          LogSink& log, const ApplyOptions& options) {
    return Executor(true, wc, session, std::move(items), log, options).Run();
}

ApplyResult CheckinApply(WorkingCopy& wc, Remote& session, std::vector<ChangeItem> items,
                         LogSink& log, const ApplyOptions& options) {
    return Executor(false, wc, session, std::move(items), log, options).Run();
}

}  // namespace kelvra
