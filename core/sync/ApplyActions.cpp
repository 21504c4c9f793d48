// The apply's actions on one path: a download or an upload, a folder made,
// a file deleted, each over the session of the lane that runs it and the
// local tree; and the clean-up of stale temporary files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>

#include "text/Errors.h"
#include "text/Files.h"
#include "sync/Executor.h"
#include "sync/TransferMode.h"
#include "tree/Snapshot.h"
#include "tree/uListTools.h"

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
        case ActionKind::MakeFolder: {
            // The other side's file, under the letter case it has there.
            const std::string target = OtherName(a).empty() ? path : std::string(OtherName(a));
            if (a.otherIsFile) {
                // The other side's file, as last applied (or --overwrite),
                // gives way to the folder.
                if (!checkout_) {
                    lane.session->DeleteFile(Remote(target));
                } else if (struct stat st; ::lstat(Local(target).c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
                                           ::unlink(Local(target).c_str()) != 0) {
                    throw FileError(Local(target), SystemReason(errno));
                }
            }
            checkout_ ? MakeLocalFolder(path) : MakeRemoteFolder(path, lane);
            if (target != path) Owe(target, std::string_view());
            Owe(path);
            return false;
        }
        case ActionKind::DeleteFile: {
            // The other side's file, under the letter case it has there.
            const std::string target = OtherName(a).empty() ? path : std::string(OtherName(a));
            checkout_ ? DeleteLocalFile(target) : DeleteRemoteFile(target, a.otherGone, lane);
            // A folder there, left as it is, is taken as it stands.
            Owe(target, a.otherIsFolder ? kReadAtRefresh : std::string_view());
            // The baseline's line may have either name; a removal takes
            // exactly the name it is given.
            if (target != path) Owe(path, std::string_view());
            return false;
        }
        case ActionKind::Transfer:
            if (checkout_) {
                OweDownload(slot, path, Download(path, a.otherIsFolder, progress, lane));
            } else {
                if (a.otherIsFolder) ReplaceRemoteFolder(path, lane);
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

std::optional<std::string_view> Executor::ProbedValue(std::string_view path) const {
    const int i = otherNowIndex_->Find(path);
    if (i < 0 || StringList::NameOf(otherNowIndex_->Line(i)) != path) return std::nullopt;
    return StringList::ValueOf(otherNowIndex_->Line(i));
}

bool Executor::LocalAsProbed(const std::string& path) const {
    std::string now;
    const bool exists = LocalSnapshotValue(Local(path), now);
    const std::optional<std::string_view> seen = ProbedValue(path);
    return exists ? seen && *seen == now : !seen;
}

bool Executor::RemoteAsProbed(const std::string& path, Lane& lane) {
    const std::string folder = ParentOf(path);
    std::optional<std::string> now;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        const auto it = relisted_.find(folder);
        const Clock::time_point at = it == relisted_.end() ? probedAt_ : it->second.at;
        if (Clock::now() - at < options_.relistAfter) {
            if (it == relisted_.end()) return true;  // the plan's own check holds
            if (const auto v = it->second.values.find(path); v != it->second.values.end()) now = v->second;
            const std::optional<std::string_view> seen = ProbedValue(path);
            return now ? seen && *seen == *now : !seen;
        }
    }
    Relisted fresh;
    fresh.at = Clock::now();
    StringList lines;
    ListRemoteFolders(*lane.session, wc_, {folder}, lines);
    lane.lastCwd = Remote(folder) + "/";
    for (const std::string& line : lines.lines()) {
        const std::string_view name = StringList::NameOf(line);
        if (name == path) now = std::string(StringList::ValueOf(line));
        fresh.values.emplace(std::string(name), std::string(StringList::ValueOf(line)));
    }
    std::lock_guard<std::mutex> hold(mutex_);
    relisted_[folder] = std::move(fresh);
    const std::optional<std::string_view> seen = ProbedValue(path);
    return now ? seen && *seen == *now : !seen;
}

// RETR into a temporary file of this program's beside the target, renamed
// over it only once the local file is seen to be what the probe saw: a
// local edit made while the download ran is a conflict, and the download
// is removed. A folder in its place (the probe saw it) is removed when
// empty by then. The replaced file's permissions are kept.
int64_t Executor::Download(const std::string& path, bool overFolder, const ProgressFn& progress, Lane& lane) {
    const std::string local = Local(path);
    struct stat st;
    if (::lstat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ReplaceLocalFolder(path);
    const std::string parent = ParentOf(path);
    const std::string temp = wc_.localRoot + (parent.empty() ? "" : parent.substr(1) + "/") +
                             TemporaryName(path.substr(parent.size() + 1));
    struct Removed {
        std::string file;
        ~Removed() {
            if (!file.empty()) ::unlink(file.c_str());
        }
    } removed{temp};
    lane.session->Retrieve(Remote(path), temp, progress);
    if (!overFolder && !options_.Overwrites(path) && !LocalAsProbed(path)) throw EntryConflict{};
    // What the local file is given (in ASCII type fewer bytes than received).
    if (::stat(temp.c_str(), &st) != 0) throw FileError(temp, SystemReason(errno));
    const int64_t written = static_cast<int64_t>(st.st_size);
    if (::lstat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(temp.c_str(), st.st_mode & 07777);
    if (::rename(temp.c_str(), local.c_str()) != 0) throw FileError(local, SystemReason(errno));
    removed.file.clear();
    return written;
}

// A transfer whose path the other side has under another letter case (it
// renamed it, or this side did: a renamed "mod" entry): the other side's
// file under that name gives way to the one just written under path,
// unless it changed since the probe (it is then left, and offered as new).
void Executor::TakeOtherName(const PlannedAction& a, Lane& lane) {
    const std::string other(OtherName(a)), path(PathOf(a));
    if (other.empty()) return;
    if (!options_.Overwrites(path) && !(checkout_ ? LocalAsProbed(other) : RemoteAsProbed(other, lane))) return;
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
    // A rename held for this store goes out alone when the store won't.
    bool asProbed;
    try {
        asProbed = options_.Overwrites(path) || RemoteAsProbed(path, lane);
    } catch (const NetError&) {
        throw;
    } catch (const KelvraError&) {
        if (lane.held) FinishHeld(lane, nullptr);
        throw;
    }
    if (!asProbed) {
        if (lane.held) FinishHeld(lane, nullptr);
        throw EntryConflict{};
    }
    // A server may hide names that begin with "." from its listings
    // (vsftpd without force_dot_files): a file there that no listing showed
    // can't be compared, so it is never written over unseen.
    if (const std::string name = path.substr(parent.size() + 1);
        name[0] == '.' && !options_.Overwrites(path) && !RemoteListed(path) &&
        lane.session->HasFile(Remote(path)) == true) {
        if (lane.held) FinishHeld(lane, nullptr);
        throw EntryConflict{HiddenFileHint(path)};
    }
    if (!lane.held && lane.session->StoresInPlace()) {
        lane.session->Store(Local(path), Remote(path), progress);
        NoteStored(slot, sent);
        return false;
    }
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
    NoteStored(slot, sent);
    if (HoldRename(slot, lane)) {
        lane.held = HeldRename{slot, temp};
        return true;
    }
    PlaceUpload(slot, path, temp, lane, nullptr);
    return false;
}

// A server that refuses RNTO over an existing file gets the target deleted
// and the rename again. One that can't rename at all (a refused RNFR of
// the file just stored) gets the file stored under its own name, for the
// rest of the connection: that store is not atomic, so a broken one leaves
// the file cut short (the entry fails and stays pending), but it is the
// only way such a server takes a file.
void Executor::PlaceUpload(size_t slot, const std::string& path, const std::string& temp, Lane& lane,
                           const RenameOutcome* renamed) {
    kelvra::Remote& session = *lane.session;
    bool tempGone = false;
    try {
        std::optional<RemoteRefused> refused;
        bool inPlace = session.StoresInPlace();
        if (renamed && renamed->answered) {
            refused = renamed->refused;
            inPlace = false;
        } else if (!inPlace) {
            try {
                session.Rename(temp, Remote(path));
            } catch (const RemoteRefused& e) {
                refused = e;
            }
        }
        if (!inPlace && !refused) {
            NoteTemporary(temp, false);
            return;
        }
        if (inPlace || session.CantRename(*refused, temp)) {
            if (!session.StoresInPlace()) {
                session.StoreInPlace();
                session.TraceNote("RNFR refused: the server can't rename; storing in place");
                Say(slot, "   note: the server can't rename; storing in place");
            }
            tempGone = true;
            DropTemporary(temp, lane);
            session.Store(Local(path), Remote(path));
            return;
        }
        // A refused RNFR leaves the target as it was: only a refused RNTO
        // may be one over the existing file.
        if (!session.RefusedAtTarget(*refused) || !RemoteListed(path)) throw *refused;
        session.TraceNote("RNTO refused over the existing " + Remote(path) +
                          ": deleting it, then renaming again");
        session.DeleteFile(Remote(path));
        session.Rename(temp, Remote(path));
        NoteTemporary(temp, false);
    } catch (const KelvraError&) {
        if (!tempGone) DropTemporary(temp, lane);
        throw;
    }
}

void Executor::DropTemporary(const std::string& temp, Lane& lane) {
    kelvra::Remote& session = *lane.session;
    if (session.Connected() && !session.Aborted()) {
        try {
            session.DeleteFile(temp);
            NoteTemporary(temp, false);
        } catch (const RemoteRefused&) {
        } catch (const InputError&) {  // never stored: its STOR was as long
        }
    } else {
        // Left to the first session: at the end, or once it has logged in
        // again after an abort (ApplyOptions::cleanUpAfterAbort).
        std::lock_guard<std::mutex> hold(mutex_);
        strays_.push_back(temp);
    }
}

bool Executor::TakesHeldRename(size_t slot, const Lane& lane) const {
    const PlannedAction& a = actions_[slot];
    // A folder replaced first sends commands of its own.
    if (checkout_ || a.kind != ActionKind::Transfer || a.Refused() || a.otherIsFolder) return false;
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
    if (checkout_ || !OtherName(actions_[slot]).empty() || lane.session->StoresInPlace()) return false;
    // A rename too long to be sent fails its own entry, not the next one's.
    if (!lane.session->PathFits(Remote(std::string(PathOf(actions_[slot]))))) return false;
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
        PlaceUpload(held.slot, std::string(PathOf(actions_[held.slot])), held.temp, lane, renamed);
    } catch (const RemoteRefused& e) {
        lane.held.reset();
        Fail(held.slot, e.what(), true);
        return;
    } catch (const FileError& e) {  // the file stored in place can't be read
        lane.held.reset();
        Fail(held.slot, e.what(), true);
        return;
    }
    lane.held.reset();
    Succeed(held.slot);
}

bool Executor::AsLastApplied(const std::string& path, std::string_view value) {
    std::lock_guard<std::mutex> hold(mutex_);
    const int b = otherBaseIndex_->Find(path);
    if (b < 0) return false;
    const std::string_view line = otherBaseIndex_->Line(b);
    if (StringList::NameOf(line) != path) return false;
    const std::string_view before = StringList::ValueOf(line);
    if (SizeText(value) == kFolderSize) return SizeText(before) == kFolderSize;
    return before == value;
}

namespace {

// Calls fn(name, isFolder) for each entry of folder but "." and "..";
// false when it can't be read.
template <class Fn>
bool ForEachEntry(const std::string& folder, Fn fn) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    bool ok = true;
    while (struct dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !fn(name, S_ISDIR(st.st_mode))) {
            ok = false;
            break;
        }
    }
    ::closedir(dir);
    return ok;
}

// Removes folder and all it holds; links are removed, never followed.
void RemoveLocalTree(const std::string& folder) {
    ForEachEntry(folder, [&](const std::string& name, bool isFolder) {
        const std::string child = folder + "/" + name;
        if (isFolder)
            RemoveLocalTree(child);
        else if (::unlink(child.c_str()) != 0)
            throw FileError(child, SystemReason(errno));
        return true;
    });
    if (::rmdir(folder.c_str()) != 0) throw FileError(folder, SystemReason(errno));
}

}  // namespace

// Strict: a folder is removed only when nothing in it could be lost, every
// entry (dot names and links too) being in last.local as it is now.
void Executor::ReplaceLocalFolder(const std::string& path) {
    const std::string folder = Local(path);
    if (::rmdir(folder.c_str()) == 0) return;
    if (errno != ENOTEMPTY && errno != EEXIST) throw FileError(folder, SystemReason(errno));
    std::vector<std::string> inside;
    std::function<bool(const std::string&)> asApplied = [&](const std::string& under) {
        return ForEachEntry(Local(under), [&](const std::string& name, bool isFolder) {
            const std::string child = under + "/" + name;
            std::string value;
            inside.push_back(child);
            return LocalSnapshotValue(Local(child), value) && AsLastApplied(child, value) &&
                   (!isFolder || asApplied(child));
        });
    };
    if (!options_.Overwrites(path) || !asApplied(path)) throw EntryConflict{KindChangeHint(true, true, path)};
    RemoveLocalTree(folder);
    for (const std::string& p : inside) Owe(p);  // gone from last.local too
}

// RMD, which only ever removes an empty folder; with --overwrite a folder
// whose every file and folder is in last.remote as listed now is emptied
// first (its files deleted, its folders removed from the deepest up).
void Executor::ReplaceRemoteFolder(const std::string& path, Lane& lane) {
    kelvra::Remote& session = *lane.session;
    try {
        session.RemoveDir(Remote(path));
        return;
    } catch (const RemoteRefused&) {
        if (!options_.Overwrites(path)) throw EntryConflict{KindChangeHint(false, false, path)};
    }
    StringList tree;
    WalkIssues issues;
    GetRemoteFileList(session, Remote(path), "", tree, &issues);
    lane.lastCwd.clear();
    session.ChangeDir(wc_.FtpDir() + "/");
    bool asApplied = issues.empty();
    for (size_t i = 0; asApplied && i < tree.Count(); ++i)
        asApplied = AsLastApplied(path + std::string(StringList::NameOf(tree[static_cast<int>(i)])), StringList::ValueOf(tree[static_cast<int>(i)]));
    if (!asApplied) throw EntryConflict{KindChangeHint(false, false, path)};
    for (size_t i = tree.Count(); i-- > 0;) {
        const std::string child = path + std::string(StringList::NameOf(tree[static_cast<int>(i)]));
        if (SizeText(StringList::ValueOf(tree[static_cast<int>(i)])) == kFolderSize)
            session.RemoveDir(Remote(child));
        else
            session.DeleteFile(Remote(child));
        Owe(child, std::string_view());  // gone from last.remote too
    }
    session.RemoveDir(Remote(path));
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
    struct stat st;
    const bool folder = ::lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!folder && !options_.Overwrites(path) && !LocalAsProbed(path)) throw EntryConflict{};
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
        // Made just now, so empty now: what the check before a write
        // there needs, without a listing.
        std::lock_guard<std::mutex> hold(mutex_);
        relisted_[path] = Relisted{Clock::now(), {}};
    } catch (const RemoteRefused&) {
        // The failure is the MKD's own reply, not the CWD's that found no
        // folder there.
        const std::exception_ptr refused = std::current_exception();
        try {
            session.ChangeDir(Remote(path) + "/");
        } catch (const RemoteRefused&) {
            std::rethrow_exception(refused);
        }
        session.ChangeDir(lane.lastCwd.empty() ? wc_.FtpDir() + "/" : lane.lastCwd);
    }
}

// DELE; refused for a file that is gone already, it counts as deleted:
// checked in its folder's listing.
void Executor::DeleteRemoteFile(const std::string& path, bool goneAlready, Lane& lane) {
    if (!options_.Overwrites(path) && !RemoteAsProbed(path, lane)) throw EntryConflict{};
    if (goneAlready) return;
    try {
        lane.session->DeleteFile(Remote(path));
    } catch (const RemoteRefused&) {
        StringList now;
        ListRemoteFolders(*lane.session, wc_, {ParentOf(path)}, now);
        lane.lastCwd = Remote(ParentOf(path)) + "/";
        if (now.IndexOfPath(path) >= 0 && StringList::NameOf(now[now.IndexOfPath(path)]) == path) throw;
    }
}

}  // namespace kelvra
