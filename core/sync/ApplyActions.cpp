// The apply's actions on one path, dispatched by kind over the session of
// the lane that runs it and the local tree (uploads in ApplyUpload.cpp,
// folders and deletions in ApplyFolders.cpp), the download, the check that
// the other side is as probed; and the clean-up of stale temporary files.
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "text/Errors.h"
#include "text/Files.h"
#include "sync/Executor.h"
#include "sync/TransferMode.h"
#include "tree/Snapshot.h"
#include "tree/uListTools.h"

namespace kelvra {

void RemoveStaleTemporaryFiles(LocalFs& fs, const std::string& folder) {
    int error = 0;
    const std::unique_ptr<LocalListing> listing = fs.List(folder, error);
    if (!listing) return;
    const std::string within = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    std::string name;
    LocalStat st;
    while (listing->Next(name, error)) {
        if (!IsTemporaryName(name)) continue;
        if (listing->Stat(name, false, st) == 0 && st.kind == LocalKind::File) fs.RemoveFile(within + name);
    }
}

void FlushFileSystem(LocalFs& fs, const std::string& folder) {
    if (const int err = fs.Flush(folder)) throw FileError(folder, SystemReason(err));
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
                } else if (LocalStat st; Fs().Stat(Local(target), false, st) == 0 && st.kind != LocalKind::Folder) {
                    if (const int err = Fs().RemoveFile(Local(target))) throw FileError(Local(target), SystemReason(err));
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
    const bool exists = LocalSnapshotValue(wc_.Fs(), Local(path), now);
    const std::optional<std::string_view> seen = ProbedValue(path);
    return exists ? seen && *seen == now : !seen;
}

bool Executor::RemoteAsProbed(const std::string& path, Lane& lane) {
    const std::string folder = ParentOf(path);
    std::optional<std::string> now;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        switch (relistings_.Lookup(folder, path, options_.relistAfter, now)) {
            case Relistings::Seen::Probe: return true;  // the plan's own check holds
            case Relistings::Seen::Relisted: {
                const std::optional<std::string_view> seen = ProbedValue(path);
                return now ? seen && *seen == *now : !seen;
            }
            case Relistings::Seen::Stale: break;
        }
    }
    const Clock::time_point at = Clock::now();
    Relistings::Values values;
    StringList lines;
    ListRemoteFolders(*lane.session, wc_, {folder}, lines);
    lane.lastCwd = Remote(folder) + "/";
    for (const std::string& line : lines.lines()) {
        const std::string_view name = StringList::NameOf(line);
        if (name == path) now = std::string(StringList::ValueOf(line));
        values.emplace(std::string(name), std::string(StringList::ValueOf(line)));
    }
    std::lock_guard<std::mutex> hold(mutex_);
    relistings_.Relisted(folder, at, std::move(values));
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
    LocalStat st;
    if (Fs().Stat(local, false, st) == 0 && st.kind == LocalKind::Folder) ReplaceLocalFolder(path);
    const std::string parent = ParentOf(path);
    const std::string temp = wc_.localRoot + (parent.empty() ? "" : parent.substr(1) + "/") +
                             TemporaryName(path.substr(parent.size() + 1));
    struct Removed {
        LocalFs& fs;
        std::string file;
        ~Removed() {
            if (!file.empty()) fs.RemoveFile(file);
        }
    } removed{Fs(), temp};
    lane.session->Retrieve(Remote(path), temp, progress);
    if (!overFolder && !options_.Overwrites(path) && !LocalAsProbed(path)) throw EntryConflict{};
    // What the local file is given (in ASCII type fewer bytes than received).
    if (const int err = Fs().Stat(temp, true, st)) throw FileError(temp, SystemReason(err));
    const int64_t written = st.size;
    if (Fs().Stat(local, false, st) == 0 && st.kind == LocalKind::File) Fs().SetMode(temp, st.mode);
    if (const int err = Fs().Rename(temp, local)) throw FileError(local, SystemReason(err));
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
        LocalStat oldSt, newSt;
        const std::string oldFile = Local(other), newFile = Local(path);
        if (Fs().Stat(oldFile, false, oldSt) == 0 && Fs().Stat(newFile, false, newSt) == 0 &&
            (oldSt.inode != newSt.inode || oldSt.device != newSt.device) && oldSt.kind == LocalKind::File)
            Fs().RemoveFile(oldFile);
        Owe(other);
        return;
    }
    if (RemoteListed(other)) lane.session->DeleteFile(Remote(other));
    Owe(other, std::string_view());
}

}  // namespace kelvra
