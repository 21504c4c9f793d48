// The remote walker: one "CWD" and one "LIST" per folder, depth first, a
// folder's line right before the lines of what it holds, each folder's
// entries in the server's order.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/Errors.h"
#include "text/ISODates.h"
#include "text/StrSearch.h"
#include "text/TextCase.h"
#include "ftp/FtpListing.h"
#include "ftp/Remote.h"
#include "text/Files.h"
#include "tree/Snapshot.h"
#include "tree/uListTools.h"

namespace kelvra {
namespace {

// The limits of what a server can make the walk hold.
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxPathBytes = 4096;
constexpr size_t kMaxDepth = 1000;

// A path as an issue or error shows it: cut short when it is very long.
std::string Shown(std::string_view path) {
    constexpr size_t kShown = 200;
    if (path.size() <= kShown) return PrintableText(path);
    return PrintableText(path.substr(0, kShown)) + "...";
}

class RemoteWalker {
public:
    RemoteWalker(Remote& session, const std::string& remoteRoot, const std::string& maskList,
                 StringList& list, WalkIssues* issues, const WalkProgress& progress)
        : session_(session), root_(remoteRoot), masks_(maskList), list_(list), issues_(issues),
          progress_(progress) {}

    // Walks the folder R (a relative path that begins and ends with "/")
    // and everything below it. The folders on the way down are kept on an
    // explicit stack, so that a server presenting a very deep tree can't
    // exhaust the call stack; each holds its listing and the length of its
    // path in the one path text, so that nothing is copied per level.
    void ScanRemoteDir(const std::string& r) {
        struct Frame {
            size_t length;  // of the folder's path, with its closing "/"
            std::vector<ListingEntry> entries;
            size_t next = 0;
        };
        std::string path = r;
        std::vector<Frame> stack;
        stack.push_back(Frame{path.size(), ListFolder(path)});
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.next == f.entries.size()) {
                stack.pop_back();
                continue;
            }
            // Taken out of the listing, so its name's memory goes with it.
            const ListingEntry e = std::move(f.entries[f.next++]);
            // "." and ".." would lead the walk back into a folder it is in.
            if (e.name == "." || e.name == "..") continue;
            path.resize(f.length);
            path += e.name;
            if (IsTemporaryName(e.name)) continue;  // a transfer of this program, never an entry
            if (masks_.Matches(path)) continue;
            const char* why = SnapshotNameFault(e.name, NameSource::Server);
            if (!why && e.name.size() > kMaxNameBytes) why = "the name is longer than 255 bytes";
            if (!why && path.size() > kMaxPathBytes) why = "the path is longer than 4096 bytes";
            if (!why && path == std::string("/") + kMetaDirName)
                why = "a folder named as the working copy's metadata folder; left out";
            if (!why && e.kind == EntryKind::Link && LeadsToFolder(path, path.substr(0, f.length)))
                why = "symbolic link to a folder; left out";
            if (why) {
                if (issues_) issues_->push_back(WalkIssue{Shown(path), why});
                continue;
            }
            const bool folder = e.kind == EntryKind::Folder;  // a link is a file, never entered
            list_.Add(SnapshotLine(path, folder ? -1 : e.size, DateTimeToISO(e.modified)));
            if (folder) {
                if (stack.size() > kMaxDepth)
                    throw ListingError("The remote tree is deeper than 1000 folders at " +
                                       Shown(root_ + path));
                path += '/';
                auto entries = ListFolder(path);  // f is not used after this
                stack.push_back(Frame{path.size(), std::move(entries)});
            }
        }
    }

    // The lines of folder r alone, as ScanRemoteDir records them; false
    // when the server refuses to enter it.
    bool ScanOneFolder(const std::string& r, std::vector<std::string>* temporaries) {
        try {
            session_.ChangeDir(root_ + r);
        } catch (const FtpError&) {
            return false;
        }
        for (const ListingEntry& e : ListCurrent(root_ + r)) {
            if (e.name == "." || e.name == "..") continue;
            const std::string path = r + e.name;
            if (IsTemporaryName(e.name)) {
                if (temporaries && e.kind == EntryKind::File) temporaries->push_back(path);
                continue;
            }
            if (masks_.Matches(path) || SnapshotNameFault(e.name, NameSource::Server)) continue;
            if (path == std::string("/") + kMetaDirName) continue;
            list_.Add(SnapshotLine(path, e.kind == EntryKind::Folder ? -1 : e.size, DateTimeToISO(e.modified)));
        }
        return true;
    }

private:
    // Whether the link at path can be entered: CWD into it, then back into
    // folder, the one being walked. Lenient: a link that can't be entered
    // (a file's, a dangling one) stays a file.
    bool LeadsToFolder(const std::string& path, const std::string& folder) {
        try {
            session_.ChangeDir(root_ + path + "/");
        } catch (const FtpError&) {
            return false;
        }
        session_.ChangeDir(root_ + folder);
        return true;
    }

    // CWD to the remote root followed by r, joined as plain text, then LIST.
    std::vector<ListingEntry> ListFolder(const std::string& r) {
        const std::string remote = root_ + r;
        session_.ChangeDir(remote);
        return ListCurrent(remote);
    }

    // LIST of the current folder, remote, read as it arrives.
    std::vector<ListingEntry> ListCurrent(const std::string& remote) {
        std::vector<ListingEntry> entries;
        try {
            ListingReader reader(LocalNow());
            session_.ListInto([&](const char* p, size_t n) {
                reader.Feed(std::string_view(p, n), entries);
            });
            reader.Finish(entries);
        } catch (const ListingError& e) {
            throw ListingError("The listing of " + Shown(remote) + " can't be read: " + e.what());
        }
        if (progress_) progress_(++folders_);
        return entries;
    }

    Remote& session_;
    const std::string& root_;
    const MaskMatcher masks_;
    StringList& list_;
    WalkIssues* issues_;
    const WalkProgress& progress_;
    int64_t folders_ = 0;
};

}  // namespace

void GetRemoteFileList(Remote& session, const std::string& remoteRoot,
                       const std::string& maskList, StringList& list, WalkIssues* issues,
                       const WalkProgress& progress) {
    RemoteWalker(session, remoteRoot, maskList, list, issues, progress).ScanRemoteDir("/");
}

bool ListRemoteFolder(Remote& session, const std::string& remoteRoot, const std::string& folder,
                      const std::string& maskList, StringList& list,
                      std::vector<std::string>* temporaries) {
    return RemoteWalker(session, remoteRoot, maskList, list, nullptr, {}).ScanOneFolder(folder, temporaries);
}

}  // namespace kelvra
