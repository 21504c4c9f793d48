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

void Executor::Act(const PlannedAction& a, int index, int count, Lane& lane) {
    const std::string path(a.path);
    auto progress = [this, index, count, &path](int64_t done, int64_t all) {
        ShowProgress(index, count, path, done, all);
    };
    switch (a.kind) {
        case ActionKind::KeepFolder:
        case ActionKind::Nothing: return;
        case ActionKind::MakeFolder:
            checkout_ ? MakeLocalFolder(path) : MakeRemoteFolder(path, lane);
            Owe(path);
            return;
        case ActionKind::DeleteFile:
            checkout_ ? DeleteLocalFile(path) : DeleteRemoteFile(path, a.otherGone, lane);
            Owe(path);
            return;
        case ActionKind::Transfer:
            if (checkout_) {
                const std::string local = Local(path);
                struct stat st;
                if (::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::rmdir(local.c_str()) != 0)
                    throw EntryFailure{path + " is a folder here and a file on the server"};
                lane.session->Retrieve(Remote(path), local, progress);
            } else {
                Upload(path, progress, lane);
            }
            Owe(path);
            TakeOtherName(a, lane);
            return;
    }
}

// A "mod" entry renamed in letter case: the other side's file under the
// old name gives way to the one just written under the new name.
void Executor::TakeOtherName(const PlannedAction& a, Lane& lane) {
    if (!a.renamed) return;
    const std::string other(OtherName(a, items_)), path(a.path);
    if (checkout_) {
        struct stat oldSt, newSt;
        const std::string oldFile = Local(other), newFile = Local(path);
        if (::lstat(oldFile.c_str(), &oldSt) == 0 && ::lstat(newFile.c_str(), &newSt) == 0 &&
            (oldSt.st_ino != newSt.st_ino || oldSt.st_dev != newSt.st_dev) && S_ISREG(oldSt.st_mode))
            ::unlink(oldFile.c_str());
    } else if (RemoteListed(other)) {
        lane.session->DeleteFile(Remote(other));
    }
    Owe(other);
}

// STOR under a temporary name beside the target, renamed over it only
// once the server confirmed the transfer, so that a broken upload never
// cuts the remote file short. On failure the temporary file is deleted
// (while the connection stands; an extra session's that fell is left to
// the first) and the target is untouched. A server that refuses RNTO over
// an existing file gets the target deleted and the rename again.
void Executor::Upload(const std::string& path, const ProgressFn& progress, Lane& lane) {
    kelvra::Remote& session = *lane.session;
    const std::string parent = ParentOf(path);
    const std::string temp = Remote(parent) + "/" + TemporaryName(path.substr(parent.size() + 1));
    try {
        session.Store(Local(path), temp, progress);
        try {
            session.Rename(temp, Remote(path));
        } catch (const FtpError&) {
            if (!RemoteListed(path)) throw;
            session.TraceNote("RNTO refused over the existing " + Remote(path) +
                              ": deleting it, then renaming again");
            session.DeleteFile(Remote(path));
            session.Rename(temp, Remote(path));
        }
    } catch (const KelvraError&) {
        if (session.Connected() && !session.Aborted()) {
            try {
                session.DeleteFile(temp);
            } catch (const FtpError&) {
            }
        } else if (lane.number != 0) {
            std::lock_guard<std::mutex> hold(mutex_);
            strays_.push_back(temp);
        }
        throw;
    }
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
