// The remote walker: one listing per folder (Remote::ListFolder), depth
// first, a folder's line right before the lines of what it holds, each
// folder's entries in the server's order; a session that lists several
// folders at once walks as a pool of one (RemoteWalkPool.cpp).
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "text/Cancel.h"
#include "text/Errors.h"
#include "text/ISODates.h"
#include "remote/SessionPool.h"
#include "tree/RemoteWalk.h"
#include "tree/Snapshot.h"

namespace kelvra {
namespace remote_walk {

void RemoteWalker::ScanRemoteDir(const std::string& r) {
    std::string path = r;
    std::vector<Frame> stack;
    stack.push_back(Frame{path.size(), ListFolder(stack, 0, path), 0, {}});
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.entries.size()) {
            stack.pop_back();
            continue;
        }
        // Taken out of the listing, so its name's memory goes with it.
        const RemoteEntry e = std::move(f.entries[f.next++]);
        path.resize(f.length);
        path += e.name;
        const size_t index = f.next - 1;
        bool leaves = false;
        const char* why = Verdict(e, path, leaves, [&] {
            return LinkLeadsTo(stack, index, path);
        });
        if (leaves) continue;
        if (!why) {
            std::vector<std::string_view> above;
            for (const Frame& up : stack) above.push_back(up.unique);
            if (LeadsBack(e, above)) why = kLeadsBack;
        }
        if (why) {
            if (issues_) issues_->push_back(WalkIssue{ShownPath(path), why});
            continue;
        }
        const bool folder = e.kind == EntryKind::Folder;  // a link is a file, never entered
        AddLine(path, folder ? -1 : e.size, e.modified);
        coarsest_ = std::min(coarsest_, e.precision);
        if (folder) {
            if (stack.size() > kMaxDepth)
                throw ListingError("The remote tree is deeper than 1000 folders at " +
                                   ShownPath(root_ + path));
            path += '/';
            auto entries = ListFolder(stack, index, path);  // f is not used after this
            stack.push_back(Frame{path.size(), std::move(entries), 0, e.unique});
        }
    }
}

bool RemoteWalker::ScanOneFolder(const std::string& r, std::vector<std::string>* temporaries,
                                 std::optional<std::vector<RemoteEntry>>* listed) {
    const auto entries = listed ? std::move(*listed) : session_.ListFolderIfThere(root_ + r);
    if (!entries) return false;
    for (const RemoteEntry& e : *entries) {
        const std::string path = r + e.name;
        if (temporaries && e.kind == EntryKind::File && IsTemporaryName(e.name)) temporaries->push_back(path);
        bool leaves = false;
        // The links are tried from the folder listed, as the walk does.
        if (Verdict(e, path, leaves, [&] { return session_.LinkLeadsTo(root_ + path); }) || leaves)
            continue;
        AddLine(path, e.kind == EntryKind::Folder ? -1 : e.size, e.modified);
    }
    return true;
}

}  // namespace remote_walk

using remote_walk::RemoteWalker;

void GetRemoteFileList(Remote& session, const std::string& remoteRoot,
                       const std::string& maskList, LineFile& list, WalkIssues* issues,
                       const WalkProgress& progress, const WalkOptions& options, StampPrecision* coarsest) {
    if (Cancelled(options.cancel)) ThrowCancelled();
    if (session.FoldersAtOnce() > 1) {
        // A session that lists several folders at once lists them on a
        // thread of its own, ahead of the walk, as the sessions of a pool do.
        SessionPool alone(session, SessionPool::Opener{}, 1);
        GetRemoteFileList(alone, remoteRoot, maskList, list, issues, progress, options, coarsest);
        return;
    }
    RemoteWalker walker(session, remoteRoot, maskList, list, issues, progress, options.cancel, &options.reconnects);
    walker.ScanRemoteDir("/");
    if (coarsest) *coarsest = walker.Coarsest();
}

void GetRemoteFileList(Remote& session, const std::string& remoteRoot,
                       const std::string& maskList, StringList& list, WalkIssues* issues,
                       const WalkProgress& progress, const WalkOptions& options, StampPrecision* coarsest) {
    AppendFilled(list, [&](LineFile& lines) {
        GetRemoteFileList(session, remoteRoot, maskList, lines, issues, progress, options, coarsest);
    });
}

bool ListRemoteFolder(Remote& session, const std::string& remoteRoot, const std::string& folder,
                      const std::string& maskList, StringList& list,
                      std::vector<std::string>* temporaries) {
    bool there = false;
    AppendFilled(list, [&](LineFile& lines) {
        there = RemoteWalker(session, remoteRoot, maskList, lines, nullptr, {}).ScanOneFolder(folder, temporaries);
    });
    return there;
}

bool ListRemoteFolder(Remote& session, const std::string& remoteRoot, const std::string& folder,
                      const std::string& maskList, StringList& list,
                      std::optional<std::vector<RemoteEntry>> listed, std::vector<std::string>* temporaries) {
    bool there = false;
    AppendFilled(list, [&](LineFile& lines) {
        there = RemoteWalker(session, remoteRoot, maskList, lines, nullptr, {}).ScanOneFolder(folder, temporaries, &listed);
    });
    return there;
}

}  // namespace kelvra
