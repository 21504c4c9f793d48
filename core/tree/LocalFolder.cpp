// Listing one folder of the local walk, over the walk's LocalFs.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "text/Errors.h"
#include "tree/LocalWalker.h"
#include "tree/Snapshot.h"

namespace kelvra {

size_t LocalWalker::ListInto(Folder& f, Scratch& scratch) {
    int error = 0;
    std::unique_ptr<LocalListing> listing = root_->Open(f.rel, error);
    if (!listing) {
        f.openError = error;
        return 0;
    }
    size_t seen = 0;
    for (;;) {
        int broke = 0;
        if (!listing->Next(scratch.name, broke)) {
            f.readError = broke;
            break;
        }
        ++seen;
        AddEntry(f, scratch, *listing);
    }
    return seen;
}

void LocalWalker::AddEntry(Folder& f, Scratch& scratch, LocalListing& listing) {
    const std::string& name = scratch.name;
    std::string& path = scratch.path;
    path.assign(f.rel).append(name);
    bool leaves = false;
    if (const char* why = rule_.Verdict(name, path, leaves)) {
        AddIssue(f, path, why);
        return;
    }
    if (leaves) return;
    LocalStat& st = scratch.st;
    if (const int err = listing.Stat(name, true, st)) {
        LocalStat lst;
        const bool isLink = listing.Stat(name, false, lst) == 0 && lst.kind == LocalKind::Link;
        if (err == ENOENT && !isLink) return;  // gone since the listing saw it
        if (err == ENOENT)
            AddIssue(f, path, "broken symbolic link; left out");
        else
            AddIssue(f, path, "can't be read: " + SystemReason(err) + "; left out");
        return;
    }
    if (st.kind == LocalKind::Folder) {
        // A folder, or a link to one. Entered unless it leads back to a
        // folder on the way from the root, which would never end.
        const bool loop = std::any_of(f.way.begin(), f.way.end(), [&](const auto& w) {
            return w.first == st.device && w.second == st.inode;
        });
        if (loop) {
            AddIssue(f, path, "symbolic link leads back to a folder above it; left out");
            return;
        }
        auto child = std::make_unique<Folder>();
        child->rel.reserve(path.size() + 1);
        child->rel.assign(path).push_back('/');
        child->way.reserve(f.way.size() + 1);
        child->way = f.way;
        child->way.push_back({st.device, st.inode});
        Item& item = AddLine(f, path, -1, st.mtime);
        item.kind = Item::Kind::Folder;
        item.folder = std::move(child);
        scratch.found.push_back(item.folder.get());
    } else if (st.kind != LocalKind::File) {
        // A pipe, socket or device has no content to upload: opening a pipe
        // for reading would wait for a writer forever, so such entries never
        // reach a change list.
        AddIssue(f, path, "not a regular file (a pipe, socket or device); left out");
    } else {
        AddLine(f, path, st.size, st.mtime);
    }
}

void LocalWalker::AddIssue(Folder& f, const std::string& path, std::string_view reason) {
    Item& item = f.items.emplace_back();
    item.kind = Item::Kind::Issue;
    item.start = f.text.size();
    item.length = static_cast<uint32_t>(path.size());
    item.reasonLength = static_cast<uint32_t>(reason.size());
    f.text.append(path).append(reason);
}

LocalWalker::Item& LocalWalker::AddLine(Folder& f, const std::string& path, int64_t size,
                                        int64_t mtime) {
    Item& item = f.items.emplace_back();
    item.start = f.text.size();
    AppendSnapshotLine(f.text, path, size, stamps_.Stamp(static_cast<time_t>(mtime)));
    item.length = static_cast<uint32_t>(f.text.size() - item.start);
    return item;
}

}  // namespace kelvra
