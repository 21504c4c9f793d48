// The apply's folder and deletion actions on both sides: a folder made, a
// file deleted, a folder that gives way to a file replaced when all it
// holds is as last applied.
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>

#include "text/Errors.h"
#include "text/Files.h"
#include "sync/Executor.h"
#include "tree/Snapshot.h"
#include "tree/uListTools.h"

namespace kelvra {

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
bool ForEachEntry(LocalFs& fs, const std::string& folder, Fn fn) {
    int error = 0;
    const std::unique_ptr<LocalListing> listing = fs.List(folder, error);
    if (!listing) return false;
    std::string name;
    LocalStat st;
    while (listing->Next(name, error)) {
        if (name == "." || name == "..") continue;
        if (listing->Stat(name, false, st) != 0 || !fn(std::as_const(name), st.kind == LocalKind::Folder))
            return false;
    }
    return true;
}

// Removes folder and all it holds; links are removed, never followed.
void RemoveLocalTree(LocalFs& fs, const std::string& folder) {
    ForEachEntry(fs, folder, [&](const std::string& name, bool isFolder) {
        const std::string child = folder + "/" + name;
        if (isFolder)
            RemoveLocalTree(fs, child);
        else if (const int err = fs.RemoveFile(child))
            throw FileError(child, SystemReason(err));
        return true;
    });
    if (const int err = fs.RemoveFolder(folder)) throw FileError(folder, SystemReason(err));
}

}  // namespace

// Strict: a folder is removed only when nothing in it could be lost, every
// entry (dot names and links too) being in last.local as it is now.
void Executor::ReplaceLocalFolder(const std::string& path) {
    const std::string folder = Local(path);
    const int err = Fs().RemoveFolder(folder);
    if (err == 0) return;
    if (err != ENOTEMPTY && err != EEXIST) throw FileError(folder, SystemReason(err));
    std::vector<std::string> inside;
    std::function<bool(const std::string&)> asApplied = [&](const std::string& under) {
        return ForEachEntry(Fs(), Local(under), [&](const std::string& name, bool isFolder) {
            const std::string child = under + "/" + name;
            std::string value;
            inside.push_back(child);
            return LocalSnapshotValue(wc_.Fs(), Local(child), value) && AsLastApplied(child, value) &&
                   (!isFolder || asApplied(child));
        });
    };
    if (!options_.Overwrites(path) || !asApplied(path)) throw EntryConflict{KindChangeHint(true, true, path)};
    RemoveLocalTree(Fs(), folder);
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
    for (size_t i = 0; asApplied && i < static_cast<size_t>(tree.Count()); ++i)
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
    const int err = Fs().MakeFolder(folder);
    if (err == 0) return;
    if (err == EEXIST) {
        LocalStat st;
        if (Fs().Stat(folder, true, st) == 0 && st.kind == LocalKind::Folder) return;  // there already
        throw EntryFailure{path + " is a file here and a folder on the server"};
    }
    throw FileError(folder, SystemReason(err));
}

void Executor::DeleteLocalFile(const std::string& path) {
    const std::string file = Local(path);
    LocalStat st;
    const bool folder = Fs().Stat(file, false, st) == 0 && st.kind == LocalKind::Folder;
    if (!folder && !options_.Overwrites(path) && !LocalAsProbed(path)) throw EntryConflict{};
    const int err = Fs().RemoveFile(file);
    if (err == 0 || err == ENOENT) return;  // gone already counts as done
    if (err == EISDIR) throw EntryFailure{path + " is a folder here and a file on the server"};
    throw FileError(file, SystemReason(err));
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
        relistings_.Relisted(path, Clock::now(), {});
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
