// The apply's actions on one path: a download or an upload, a folder made,
// a file deleted, each over the session of the lane that runs it and the
// local tree; and the clean-up of stale temporary files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "text/Errors.h"
#include "text/Files.h"
#include "sync/Executor.h"
#include "sync/TransferMode.h"

namespace kelvra {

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

void FlushFileSystem(const std::string& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::syncfs(fd.get()) != 0) throw FileError(folder, SystemReason(errno));
}

bool Executor::Act(size_t slot, int index, int count, Lane& lane) {
    const PlannedAction& a = actions_[slot];
    const std::string path(PathOf(a));
    int64_t moved = 0;  // the bytes the transfer sent or received
    auto progress = [this, index, count, &path, &moved](int64_t done, int64_t all) {
        moved = done;
        ShowProgress(index, count, path, done, all);
    };
    switch (a.kind) {
        case ActionKind::KeepFolder:
        case ActionKind::Nothing: return false;
        case ActionKind::MakeFolder:
            checkout_ ? MakeLocalFolder(path) : MakeRemoteFolder(path, lane);
            Owe(path);
            return false;
        case ActionKind::DeleteFile:
            checkout_ ? DeleteLocalFile(path) : DeleteRemoteFile(path, a.otherGone, lane);
            Owe(path, std::string_view());
            return false;
        case ActionKind::Transfer:
            if (checkout_) {
                const std::string local = Local(path);
                struct stat st;
                if (::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::rmdir(local.c_str()) != 0)
                    throw EntryFailure{path + " is a folder here and a file on the server"};
                lane.session->Retrieve(Remote(path), local, progress);
                OweDownload(slot, path, moved);
            } else {
                const bool held = Upload(slot, progress, moved, lane);
                // Owed now, as its store changed the folder; the file's value
                // once its rename is answered (Succeed).
                if (const std::string parent = ParentOf(path); !parent.empty()) {
                    std::lock_guard<std::mutex> hold(mutex_);
                    record_.Add(parent, kReadAtRefresh);
                }
                if (held) return true;
            }
            TakeOtherName(a, lane);
            return false;
    }
    return false;
}

// A "mod" entry renamed in letter case: the other side's file under the
// old name gives way to the one just written under the new name.
void Executor::TakeOtherName(const PlannedAction& a, Lane& lane) {
    if (!a.renamed) return;
    const std::string other(OtherName(a, items_)), path(PathOf(a));
    if (checkout_) {
        struct stat oldSt, newSt;
        const std::string oldFile = Local(other), newFile = Local(path);
        if (::lstat(oldFile.c_str(), &oldSt) == 0 && ::lstat(newFile.c_str(), &newSt) == 0 &&
            (oldSt.st_ino != newSt.st_ino || oldSt.st_dev != newSt.st_dev) && S_ISREG(oldSt.st_mode))
            ::unlink(oldFile.c_str());
        Owe(other);
        return;
    }
    if (RemoteListed(other)) lane.session->DeleteFile(Remote(other));
    Owe(other, std::string_view());
}

// STOR under a temporary name beside the target, renamed over it only
// once the server confirmed the transfer, so that a broken upload never
// cuts the remote file short. On failure the temporary file is deleted
// (while the connection stands; an extra session's that fell is left to
// the first) and the target is untouched. The rename waits to go out with
// the next upload's first commands when that one is the lane's next action
// (one round trip less per file), and is made at once otherwise.
// The temporary name is recorded before its STOR, so that the next run
// deletes it by name if this one can't.
bool Executor::Upload(size_t slot, const ProgressFn& progress, const int64_t& sent, Lane& lane) {
    const std::string path(PathOf(actions_[slot]));
    const std::string parent = ParentOf(path);
    const std::string temp = Remote(parent) + "/" + TemporaryName(path.substr(parent.size() + 1));
    NoteTemporary(temp, true);
    try {
        if (lane.held)
            StoreBehindHeld(Local(path), temp, progress, lane);
        else
            lane.session->Store(Local(path), temp, progress);
    } catch (const KelvraError&) {
        DropTemporary(temp, lane);
        throw;
    }
    {
        std::lock_guard<std::mutex> hold(mutex_);
        WrittenFile& w = writing_[slot];
        w.size = sent;
        w.end = NowSeconds() + 1;
    }
    if (HoldRename(slot, lane)) {
        lane.held = HeldRename{slot, temp};
        return true;
    }
    PlaceUpload(path, temp, lane, nullptr);
    return false;
}

// A server that refuses RNTO over an existing file gets the target deleted
// and the rename again.
void Executor::PlaceUpload(const std::string& path, const std::string& temp, Lane& lane,
                           const RenameOutcome* renamed) {
    kelvra::Remote& session = *lane.session;
    try {
        std::optional<FtpError> refused;
        if (renamed && renamed->answered) {
            refused = renamed->refused;
        } else {
            try {
                session.Rename(temp, Remote(path));
            } catch (const FtpError& e) {
                refused = e;
            }
        }
        if (refused) {
            if (!RemoteListed(path)) throw *refused;
            session.TraceNote("RNTO refused over the existing " + Remote(path) +
                              ": deleting it, then renaming again");
            session.DeleteFile(Remote(path));
            session.Rename(temp, Remote(path));
        }
        NoteTemporary(temp, false);
    } catch (const KelvraError&) {
        DropTemporary(temp, lane);
        throw;
    }
}

void Executor::DropTemporary(const std::string& temp, Lane& lane) {
    kelvra::Remote& session = *lane.session;
    if (session.Connected() && !session.Aborted()) {
        try {
            session.DeleteFile(temp);
            NoteTemporary(temp, false);
        } catch (const FtpError&) {
        }
    } else if (lane.number != 0) {
        std::lock_guard<std::mutex> hold(mutex_);
        strays_.push_back(temp);
    }
}

bool Executor::TakesHeldRename(size_t slot, const Lane& lane) const {
    const PlannedAction& a = actions_[slot];
    if (checkout_ || a.kind != ActionKind::Transfer || a.Refused()) return false;
    for (std::string up = ParentOf(std::string(PathOf(a))); !up.empty(); up = ParentOf(up))
        if (failedFolders_.count(up)) return false;
    // A TYPE would go out between the rename and the store.
    return (IsBinaryFile(PathOf(a)) ? TransferType::Binary : TransferType::Ascii) ==
           lane.session->GetTransferType();
}

// Held only where the commands stay in today's order: not for an entry
// whose other-case name is deleted after its rename, nor when the apply is
// stopping or a save point is due.
bool Executor::HoldRename(size_t slot, Lane& lane) {
    if (checkout_ || actions_[slot].renamed) return false;
    std::lock_guard<std::mutex> hold(mutex_);
    if (stop_ || session_.Aborted() || lane.session->Aborted() || log_.Stopped() || SaveDueAfter(1))
        return false;
    std::optional<size_t> next;
    if (parallel_)
        next = Pick();
    else if (slot + 1 < actions_.size())
        next = slot + 1;
    if (!next || !TakesHeldRename(*next, lane)) return false;
    if (parallel_) {
        state_[*next] = kRunning;
        --waiting_;
        lane.next = next;
    }
    return true;
}

// A lost connection leaves the held entry not done unless its rename was
// answered; any other failure of the store is the next entry's, after the
// held one has completed.
void Executor::StoreBehindHeld(const std::string& local, const std::string& temp,
                               const ProgressFn& progress, Lane& lane) {
    RenameOutcome renamed;
    try {
        lane.session->RenameAndStore(lane.held->temp, Remote(std::string(PathOf(actions_[lane.held->slot]))), renamed,
                                     local, temp, progress);
    } catch (const NetError&) {
        if (renamed.answered && !renamed.refused) FinishHeld(lane, &renamed);
        throw;
    } catch (...) {
        FinishHeld(lane, &renamed);
        throw;
    }
    FinishHeld(lane, &renamed);
}

void Executor::FinishHeld(Lane& lane, const RenameOutcome* renamed) {
    const HeldRename held = *lane.held;
    try {
        PlaceUpload(std::string(PathOf(actions_[held.slot])), held.temp, lane, renamed);
    } catch (const FtpError& e) {
        lane.held.reset();
        Fail(held.slot, e.what(), true);
        return;
    }
    lane.held.reset();
    Succeed(held.slot);
}

void Executor::MakeLocalFolder(const std::string& path) {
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

void Executor::DeleteLocalFile(const std::string& path) {
    const std::string file = Local(path);
    if (::unlink(file.c_str()) == 0 || errno == ENOENT) return;  // gone already counts as done
    if (errno == EISDIR) throw EntryFailure{path + " is a folder here and a file on the server"};
    throw FileError(file, SystemReason(errno));
}

// MKD; refused for a folder that exists already (an earlier run made
// it), the folder counts as made: checked by entering it and going back.
void Executor::MakeRemoteFolder(const std::string& path, Lane& lane) {
    kelvra::Remote& session = *lane.session;
    try {
        session.MakeDir(Remote(path));
    } catch (const FtpError&) {
        session.ChangeDir(Remote(path) + "/");
        session.ChangeDir(lane.lastCwd.empty() ? wc_.FtpDir() + "/" : lane.lastCwd);
    }
}

// DELE; refused for a file that is gone already, it counts as deleted:
// checked in its folder's listing.
void Executor::DeleteRemoteFile(const std::string& path, bool goneAlready, Lane& lane) {
    if (goneAlready) return;
    try {
        lane.session->DeleteFile(Remote(path));
    } catch (const FtpError&) {
        StringList now;
        ListRemoteFolders(*lane.session, wc_, {ParentOf(path)}, now);
        lane.lastCwd = Remote(ParentOf(path)) + "/";
        if (now.IndexOfPath(path) >= 0 && StringList::NameOf(now[now.IndexOfPath(path)]) == path) throw;
    }
}

}  // namespace kelvra
