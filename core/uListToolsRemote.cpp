// The remote walker: one "CWD" and one "LIST" per folder, depth first, a
// folder's line right before the lines of what it holds, each folder's
// entries in the server's order.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Errors.h"
#include "ISODates.h"
#include "StrSearch.h"
#include "TextCase.h"
#include "ftp/FtpListing.h"
#include "ftp/Remote.h"
#include "uListTools.h"

namespace kelvra {
namespace {

// Names come from the server and become local paths, remote commands and
// snapshot lines, so this is strict: why name can't be recorded, or nullptr
// when it can. A "/" would reach outside its folder (locally and on the
// server); NUL, CR and LF could end a path or add a command to the control
// connection; an "=" would cut the snapshot line's path short. Since such
// folders are never entered, the folder part of a path never holds "=".
const char* UnsafeName(std::string_view name) {
    if (name.find('/') != std::string_view::npos) return "the name holds \"/\"";
    for (char c : name)
        if (c == '\0' || c == '\r' || c == '\n') return "the name holds a NUL, CR or LF";
    if (name.find('=') != std::string_view::npos) return "the path holds \"=\"";
    return nullptr;
}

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
                 StringList& list, WalkIssues* issues)
        : session_(session), root_(remoteRoot), masks_(maskList), list_(list), issues_(issues) {}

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
            if (MatchesMaskList(path, masks_)) continue;
            const char* why = UnsafeName(e.name);
            if (!why && e.name.size() > kMaxNameBytes) why = "the name is longer than 255 bytes";
            if (!why && path.size() > kMaxPathBytes) why = "the path is longer than 4096 bytes";
            if (why) {
                if (issues_) issues_->push_back(WalkIssue{Shown(path), why});
                continue;
            }
            bool folder = e.kind == EntryKind::Folder;  // a link is a file, never entered
            std::string line = path;
            line += '=';
            line += folder ? std::string("-1") : std::to_string(e.size);
            line += '@';
            line += DateTimeToISO(e.modified);
            list_.Add(std::move(line));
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

private:
    // CWD to the remote root followed by r, joined as plain text, then LIST,
    // read as it arrives.
    std::vector<ListingEntry> ListFolder(const std::string& r) {
        const std::string remote = root_ + r;
        session_.ChangeDir(remote);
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
        return entries;
    }

    Remote& session_;
    const std::string& root_;
    const std::string& masks_;
    StringList& list_;
    WalkIssues* issues_;
};

}  // namespace

void GetRemoteFileList(Remote& session, const std::string& remoteRoot,
                       const std::string& maskList, StringList& list, WalkIssues* issues) {
    RemoteWalker(session, remoteRoot, maskList, list, issues).ScanRemoteDir("/");
}

}  // namespace kelvra
