#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <string_view>

#include "text/Errors.h"
#include "text/Files.h"
#include "tree/LocalWalker.h"
#include "tree/Snapshot.h"

namespace kelvra {

int OpenFolder(int rootFd, const std::string& rel) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    constexpr size_t kStretch = 2048;  // well below PATH_MAX; a name is at most 255 bytes
    if (rel.size() <= 1) return ::openat(rootFd, ".", kFlags);
    std::string_view rest(rel);
    rest.remove_prefix(1);
    if (rest.size() < kStretch) return ::openat(rootFd, std::string(rest).c_str(), kFlags);
    int at = rootFd;
    while (!rest.empty()) {
        size_t cut = rest.size();
        if (cut >= kStretch) {
            cut = rest.rfind('/', kStretch - 1);
            if (cut == std::string_view::npos || cut == 0) {
                errno = ENAMETOOLONG;
                cut = std::string_view::npos;
            } else {
                ++cut;
            }
        }
        int next = cut == std::string_view::npos
                       ? -1
                       : ::openat(at, std::string(rest.substr(0, cut)).c_str(), kFlags);
        int err = errno;
        if (at != rootFd) ::close(at);
        if (next < 0) {
            errno = err;
            return -1;
        }
        at = next;
        rest.remove_prefix(cut);
    }
    return at;
}

namespace {

// Closes a folder stream (and the descriptor it owns) on every way out.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

size_t LocalWalker::ListInto(Folder& f, Scratch& scratch) {
    UniqueFd folderFd(OpenFolder(rootFd_.get(), f.rel));
    if (folderFd.get() < 0) {
        f.openError = errno;
        return 0;
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(folderFd.get()));
    if (!dir) {
        f.openError = errno;
        return 0;
    }
    folderFd.Release();  // the stream owns it from here on
    const int fd = ::dirfd(dir.get());
    size_t seen = 0;
    for (;;) {
        errno = 0;
        struct dirent* de = ::readdir(dir.get());
        if (!de) {
            f.readError = errno;
            break;
        }
        ++seen;
        AddEntry(f, scratch, fd, de->d_name);
    }
    return seen;
}

void LocalWalker::AddEntry(Folder& f, Scratch& scratch, int fd, const char* cname) {
    std::string& path = scratch.path;
    path.assign(f.rel).append(cname);
    bool leaves = false;
    if (const char* why = rule_.Verdict(cname, path, leaves)) {
        AddIssue(f, path, why);
        return;
    }
    if (leaves) return;
    struct stat st;
    if (::fstatat(fd, cname, &st, 0) != 0) {
        const int err = errno;
        struct stat lst;
        const bool isLink = ::fstatat(fd, cname, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode);
        if (err == ENOENT && !isLink) return;  // gone since readdir saw it
        if (err == ENOENT)
            AddIssue(f, path, "broken symbolic link; left out");
        else
            AddIssue(f, path, "can't be read: " + SystemReason(err) + "; left out");
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        // A folder, or a link to one. Entered unless it leads back to a
        // folder on the way from the root, which would never end.
        const bool loop = std::any_of(f.way.begin(), f.way.end(), [&](const auto& w) {
            return w.first == st.st_dev && w.second == st.st_ino;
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
        child->way.push_back({st.st_dev, st.st_ino});
        Item& item = AddLine(f, path, -1, st.st_mtim.tv_sec);
        item.kind = Item::Kind::Folder;
        item.folder = std::move(child);
        scratch.found.push_back(item.folder.get());
    } else if (!S_ISREG(st.st_mode)) {
        // A pipe, socket or device has no content to upload: opening a pipe
        // for reading would wait for a writer forever, so such entries never
        // reach a change list.
        AddIssue(f, path, "not a regular file (a pipe, socket or device); left out");
    } else {
        AddLine(f, path, static_cast<int64_t>(st.st_size), st.st_mtim.tv_sec);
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
                                        time_t mtime) {
    Item& item = f.items.emplace_back();
    item.start = f.text.size();
    AppendSnapshotLine(f.text, path, size, stamps_.Stamp(mtime));
    item.length = static_cast<uint32_t>(f.text.size() - item.start);
    return item;
}

}  // namespace kelvra
