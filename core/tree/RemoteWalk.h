// The remote walk's one-session walker (RemoteWalker), shared by the walk
// over one session (RemoteWalker.cpp) and over a pool (RemoteWalkPool.cpp).
// One walker is driven by one thread; it holds references to what its
// caller passes. A listing's failure ends the walk by its exception.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/Cancel.h"
#include "text/Errors.h"
#include "text/ISODates.h"
#include "text/StrSearch.h"
#include "text/TextCase.h"
#include "remote/Reconnect.h"
#include "remote/Remote.h"
#include "text/Files.h"
#include "tree/Snapshot.h"
#include "tree/uListTools.h"

namespace kelvra::remote_walk {

// How deep a server can make the walk go.
constexpr size_t kMaxDepth = 1000;


// One folder on the walk's stack: its listing and the length of its path.
struct Frame {
    size_t length;  // of the folder's path, with its closing "/"
    std::vector<RemoteEntry> entries;
    size_t next = 0;
    std::string unique;  // the server's id of the folder (RemoteEntry::unique), or empty
};

// Strict: a folder whose server id is that of a folder it lies in is a
// link back up (a machine listing that follows links, as pyftpdlib's does,
// gives it as a folder); entered, it would lead the walk round and round.
constexpr const char* kLeadsBack = "a folder that leads back to one that holds it (a link); left out";

template <class Uniques>
bool LeadsBack(const RemoteEntry& e, const Uniques& above) {
    if (e.unique.empty() || e.kind != EntryKind::Folder) return false;
    for (const auto& u : above)
        if (u == e.unique) return true;
    return false;
}

class RemoteWalker {
public:
    RemoteWalker(Remote& session, const std::string& remoteRoot, const std::string& maskList,
                 LineFile& list, WalkIssues* issues, const WalkProgress& progress,
                 const CancelToken* cancel = nullptr, const Reconnects* reconnects = nullptr)
        : session_(session), root_(remoteRoot), rule_(maskList), list_(list), issues_(issues),
          progress_(progress), cancel_(cancel), reconnects_(reconnects) {}

    // Walks the folder R (a relative path that begins and ends with "/")
    // and everything below it. The folders on the way down are kept on an
    // explicit stack, so that a server presenting a very deep tree can't
    // exhaust the call stack; each holds its listing and the length of its
    // path in the one path text, so that nothing is copied per level.
    void ScanRemoteDir(const std::string& r);

    // The lines of folder r alone, as ScanRemoteDir records them; false
    // when the server refuses to enter it. listed, when given, is r's
    // listing made already (nothing: refused).
    bool ScanOneFolder(const std::string& r, std::vector<std::string>* temporaries,
                       std::optional<std::vector<RemoteEntry>>* listed = nullptr);

    virtual ~RemoteWalker() = default;

    // The coarsest stamp of the lines recorded (Second when there were none).
    StampPrecision Coarsest() const { return coarsest_; }

protected:
    // The one verdict of the walk: why entry e at path is left out with an
    // issue, or nullptr when it is kept; leaves is set instead for what is
    // left out without one. The names are the rule's (RemoteWalkRule);
    // linkLeadsTo, asked only for a link the rule keeps, tells what it
    // leads to.
    template <class LinkLeadsToFn>
    const char* Verdict(const RemoteEntry& e, const std::string& path, bool& leaves,
                        LinkLeadsToFn linkLeadsTo) const {
        const char* why = rule_.Verdict(e.name, path, leaves);
        if (why || leaves) return why;
        if (!e.unreadable.empty()) return e.unreadable.c_str();
        if (e.kind == EntryKind::File) return nullptr;
        // A folder (or a link that may be one) is entered by its path: one
        // too long to be sent is left out, so that the walk goes on.
        if (!session_.PathFits(root_ + path))
            return "the path is longer than a command to the server may be; left out";
        if (e.kind != EntryKind::Link) return nullptr;
        switch (linkLeadsTo()) {
            case LinkTarget::Folder: return "symbolic link to a folder; left out";
            case LinkTarget::Missing: return "symbolic link whose target can't be found; left out";
            case LinkTarget::File: break;
        }
        return nullptr;
    }

    // The listing of folder r, the index-th entry of the folder on top of
    // stack (the root: stack empty); one session lists it here and now.
    virtual std::vector<RemoteEntry> ListFolder(const std::vector<Frame>& stack, size_t index,
                                                 const std::string& r) {
        (void)stack;
        (void)index;
        auto entries = Reconnecting(session_, [&] { return ListFolderHere(session_, r); });
        Listed();
        return entries;
    }
    // What the link at path, the index-th entry of the folder on top of
    // stack, leads to.
    virtual LinkTarget LinkLeadsTo(const std::vector<Frame>& stack, size_t index,
                                   const std::string& path) {
        (void)stack;
        (void)index;
        return Reconnecting(session_, [&] { return session_.LinkLeadsTo(root_ + path); });
    }

    // step over session, run again after a lost connection once session
    // has logged in again, as reconnects_ allow (a stop ends the pause).
    template <class Step>
    auto Reconnecting(Remote& session, Step step) -> decltype(step()) {
        if (!reconnects_ || reconnects_->retries <= 0) return step();
        Reconnector reconnector(session, *reconnects_, {}, [this] { return Cancelled(cancel_); });
        return kelvra::Reconnecting(reconnector, step);
    }

    // The listing of the remote root followed by r, joined as plain text.
    std::vector<RemoteEntry> ListFolderHere(Remote& session, const std::string& r) {
        return session.ListFolder(root_ + r);
    }

    static size_t depthLimit() { return kMaxDepth; }

    // Adds the snapshot line of path (size -1: a folder).
    void AddLine(const std::string& path, int64_t size, const DateTime& modified) {
        line_.clear();
        AppendSnapshotLine(line_, path, size, DateTimeToISO(modified));
        list_.Add(line_);
    }

    // Counts one more folder listed, for the progress; a stop (the
    // options' token) ends the walk here.
    void Listed() {
        if (progress_) progress_(++folders_);
        if (Cancelled(cancel_)) ThrowCancelled();
    }

    Remote& session_;
    const std::string& root_;
    const RemoteWalkRule rule_;
    LineFile& list_;
    std::string line_;  // the line being made
    WalkIssues* issues_;
    const WalkProgress& progress_;
    const CancelToken* cancel_;
    const Reconnects* reconnects_;  // nullptr: a lost connection ends the walk
    int64_t folders_ = 0;
    StampPrecision coarsest_ = StampPrecision::Second;
};

}  // namespace kelvra::remote_walk
