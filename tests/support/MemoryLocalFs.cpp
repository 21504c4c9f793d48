/*
 * Keeps a whole file tree in memory as shared nodes, where a folder maps a key to the name as made
 * and the child node. Path operations lock the one mutex, walk to the node with Find or to its
 * folder with Parent, then read or change it. They hand back errno numbers, while opening for
 * read, creating, appending and committing throw FileError. The mutex is not recursive, so List
 * and Root::Open let it go before ListNode locks it again. New content goes into a temporary file
 * beside the target, which Commit renames into place.
 */
#include "MemoryLocalFs.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>

#include "text/Errors.h"
#include "text/Files.h"
#include "text/TextCase.h"

namespace kelvra::test {

// Held by shared_ptr, so a listing or root that is still open keeps its folder node alive after
// the tree has dropped it.
struct MemoryLocalFs::Node {
    bool folder = false;
    // Only ListNode looks at this, so paths through a denied folder still resolve and its entries
    // can still be read and changed.
    bool denied = false;
    std::string content;
    int64_t mtime = kDefaultTime;
    uint32_t mode = 0644;
    uint64_t inode = 0;
    // Key (the name, or its upper case) -> the name as made, and the node.
    std::map<std::string, std::pair<std::string, NodePtr>> children;
};

namespace {

// The names of a path, "/", empty names and "." passed over, ".." taken
// back (the engine writes none; a test might).
std::vector<std::string> Names(const std::string& path) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at < path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        const std::string name = path.substr(at, slash - at);
        if (name == "..") {
            // At the top ".." has nothing to take back and is dropped: "/../a" gives a, and
            // "/a/./b//../c" gives a, c.
            if (!names.empty()) names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        // When no slash was left, slash is path.size(), so this steps past the end and stops the
        // loop.
        at = slash + 1;
    }
    return names;
}

}  // namespace

// Walks the names copied when the folder was opened, while Stat looks in the live folder. It holds
// a reference to the file system, which must outlive it.
class MemoryLocalFs::Listing final : public LocalListing {
public:
    Listing(const MemoryLocalFs& fs, NodePtr folder, std::vector<std::string> names)
        : fs_(fs), folder_(std::move(folder)), names_(std::move(names)) {}
    bool Next(std::string& name, int& error) override {
        error = 0;
        if (next_ >= names_.size()) return false;
        name = names_[next_++];
        return true;
    }
    // A name that was listed but has been removed since gives ENOENT here, as a race on a disk
    // would.
    int Stat(const std::string& name, bool, LocalStat& st) override {
        std::lock_guard<std::mutex> hold(fs_.mutex_);
        const auto it = folder_->children.find(fs_.Key(name));
        if (it == folder_->children.end()) return ENOENT;
        fs_.Fill(*it->second.second, st);
        return 0;
    }

private:
    const MemoryLocalFs& fs_;
    NodePtr folder_;
    std::vector<std::string> names_;
    size_t next_ = 0;
};

// Paths start at the node that was opened and not at the top, so they still lead into the same
// folder after it has been renamed. An empty rel opens the folder itself, since Find returns its
// start when there are no names.
class MemoryLocalFs::Root final : public LocalRoot {
public:
    Root(const MemoryLocalFs& fs, NodePtr folder) : fs_(fs), folder_(std::move(folder)) {}
    std::unique_ptr<LocalListing> Open(const std::string& rel, int& error) override {
        NodePtr node;
        {
            // The lock ends with this block because ListNode takes the same mutex; holding it
            // across that call would deadlock.
            std::lock_guard<std::mutex> hold(fs_.mutex_);
            node = fs_.Find(folder_, rel, error);
        }
        if (!node) return nullptr;
        return fs_.ListNode(node, error);
    }

private:
    const MemoryLocalFs& fs_;
    NodePtr folder_;
};

// Owns the temporary file made by CreateTemporary until Commit succeeds. The calls on fs_ lock for
// themselves, so no lock may be held when a Writer is used or destroyed.
class MemoryLocalFs::Writer final : public LocalWriter {
public:
    Writer(MemoryLocalFs& fs, std::string target, std::string path)
        : fs_(fs), target_(std::move(target)), path_(std::move(path)) {}
    ~Writer() override {
        // Also runs after a Commit that threw, since committed_ is then still false, so a failed
        // write leaves the old target and no temporary file. The error number is ignored, as a
        // destructor has nowhere to report it.
        if (!committed_) fs_.RemoveFile(path_);
    }
    const std::string& Path() const override { return path_; }
    void Write(const char* data, size_t size) override { fs_.Append(path_, data, size); }
    void Commit() override {
        LocalStat old;
        // The mode of the file about to be replaced is copied before the rename, so the target is
        // never seen with the default 0644 in between. A new target keeps that default.
        if (fs_.Stat(target_, true, old) == 0 && old.kind == LocalKind::File) fs_.SetMode(path_, old.mode);
        if (const int err = fs_.Rename(path_, target_)) throw FileError(target_, SystemReason(err));
        committed_ = true;
    }

private:
    MemoryLocalFs& fs_;
    std::string target_, path_;
    bool committed_ = false;
};

MemoryLocalFs::MemoryLocalFs(Case letterCase) : case_(letterCase), top_(Make(true, kDefaultTime)) {}

MemoryLocalFs::~MemoryLocalFs() = default;

// The form under which children are stored and looked up. With Insensitive, "Readme" and "README"
// both become "README" and so are one entry; every access to children has to go through this.
std::string MemoryLocalFs::Key(const std::string& name) const {
    return case_ == Case::Sensitive ? name : UpperCase(name);
}

MemoryLocalFs::NodePtr MemoryLocalFs::Make(bool folder, int64_t mtime) {
    auto node = std::make_shared<Node>();
    node->folder = folder;
    node->mode = folder ? 0755 : 0644;
    node->mtime = mtime;
    node->inode = ++inodes_;
    return node;
}

// Checks that the current node is a folder before each step down, so "file/x" gives ENOTDIR while
// "file" itself is found. A path without names returns from. error is written only on failure.
MemoryLocalFs::NodePtr MemoryLocalFs::Find(const NodePtr& from, const std::string& path, int& error) const {
    NodePtr at = from;
    for (const std::string& name : Names(path)) {
        if (!at->folder) {
            error = ENOTDIR;
            return nullptr;
        }
        const auto it = at->children.find(Key(name));
        if (it == at->children.end()) {
            error = ENOENT;
            return nullptr;
        }
        at = it->second.second;
    }
    return at;
}

// The last name need not exist, so this serves making as well as removing. For "/a/b/c" it sets
// name to "c" and looks up "/a/b". The name comes back in the caller's letter case, not the stored
// one.
MemoryLocalFs::NodePtr MemoryLocalFs::Parent(const std::string& path, std::string& name, int& error) const {
    std::vector<std::string> names = Names(path);
    if (names.empty()) {
        error = EBUSY;  // the top itself
        return nullptr;
    }
    name = names.back();
    std::string up;
    for (size_t i = 0; i + 1 < names.size(); ++i) up += "/" + names[i];
    NodePtr parent = Find(top_, up, error);
    if (parent && !parent->folder) {
        error = ENOTDIR;
        return nullptr;
    }
    return parent;
}

// The caller holds the lock. Folders report a fixed 4096 whatever they hold, and all nodes share
// device 1.
void MemoryLocalFs::Fill(const Node& node, LocalStat& st) const {
    st.kind = node.folder ? LocalKind::Folder : LocalKind::File;
    st.size = node.folder ? 4096 : static_cast<int64_t>(node.content.size());
    st.mtime = node.mtime;
    st.mode = node.mode;
    st.device = 1;
    st.inode = node.inode;
}

void MemoryLocalFs::AddFolder(const std::string& path, int64_t mtime) {
    std::lock_guard<std::mutex> hold(mutex_);
    NodePtr at = top_;
    for (const std::string& name : Names(path)) {
        // Indexing creates an empty slot with a null node when the key is new, which is how a
        // missing folder is told from one already there. Existing folders keep their name and
        // stamp; mtime goes only to those made here.
        auto& slot = at->children[Key(name)];
        if (!slot.second) slot = {name, Make(true, mtime)};
        at = slot.second;
    }
}

void MemoryLocalFs::AddFile(const std::string& path, const std::string& content, int64_t mtime) {
    const size_t slash = path.rfind('/');
    // Comes before the lock because AddFolder takes it too. For "/f" the folder part is empty and
    // nothing is made.
    AddFolder(path.substr(0, slash));
    std::lock_guard<std::mutex> hold(mutex_);
    std::string name;
    int error = 0;
    NodePtr parent = Parent(path, name, error);
    auto& slot = parent->children[Key(name)];
    // Replacing a file keeps the name it was first made with but puts in a new node, with its own
    // inode and default mode, so it looks like another file and not an edited one.
    slot = {slot.second ? slot.first : name, Make(false, mtime)};
    slot.second->content = content;
}

void MemoryLocalFs::Deny(const std::string& folder) {
    std::lock_guard<std::mutex> hold(mutex_);
    int error = 0;
    // A path that leads nowhere is passed over silently, so the folder has to be made first.
    if (NodePtr node = Find(top_, folder, error)) node->denied = true;
}

std::optional<std::string> MemoryLocalFs::Content(const std::string& path) const {
    std::lock_guard<std::mutex> hold(mutex_);
    int error = 0;
    const NodePtr node = Find(top_, path, error);
    if (!node || node->folder) return std::nullopt;
    return node->content;
}

// A folder that isn't there gives an empty list, the same as an empty one. Denied folders are
// walked too, so a test sees the true state.
std::vector<std::string> MemoryLocalFs::Tree(const std::string& folder) const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> out;
    int error = 0;
    const NodePtr top = Find(top_, folder, error);
    if (!top) return out;
    std::function<void(const Node&, const std::string&)> walk = [&](const Node& node, const std::string& rel) {
        for (const auto& [key, entry] : node.children) {
            const std::string path = rel + entry.first;
            out.push_back(entry.second->folder ? path + "/" : path);
            if (entry.second->folder) walk(*entry.second, path + "/");
        }
    };
    walk(*top, "");
    // The walk goes depth first in key order, which isn't the order of the finished texts: it
    // gives "a/", "a/b", "a.txt", but "." sorts before "/", so "a.txt" has to come first.
    std::sort(out.begin(), out.end());
    return out;
}

// Takes no lock, since its callers already hold the mutex. Any negative clock_ means the machine's
// time.
int64_t MemoryLocalFs::Now() const { return clock_ >= 0 ? clock_ : static_cast<int64_t>(std::time(nullptr)); }

void MemoryLocalFs::SetClock(int64_t now) {
    std::lock_guard<std::mutex> hold(mutex_);
    clock_ = now;
}

int MemoryLocalFs::Flushes() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return flushes_;
}

// The follow flag goes unused, as this tree has no links.
int MemoryLocalFs::Stat(const std::string& path, bool, LocalStat& st) {
    std::lock_guard<std::mutex> hold(mutex_);
    int error = 0;
    const NodePtr node = Find(top_, path, error);
    if (!node) return error;
    Fill(*node, st);
    return 0;
}

int MemoryLocalFs::MakeFolder(const std::string& folder) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string name;
    int error = 0;
    NodePtr parent = Parent(folder, name, error);
    if (!parent) return error;
    // Compared by key, so with Insensitive "Docs" is refused where "docs" exists.
    if (parent->children.count(Key(name))) return EEXIST;
    parent->children[Key(name)] = {name, Make(true, Now())};
    parent->mtime = Now();
    return 0;
}

int MemoryLocalFs::RemoveFile(const std::string& path) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string name;
    int error = 0;
    NodePtr parent = Parent(path, name, error);
    if (!parent) return error;
    const auto it = parent->children.find(Key(name));
    if (it == parent->children.end()) return ENOENT;
    if (it->second.second->folder) return EISDIR;
    parent->children.erase(it);
    // Removing, making or renaming an entry stamps the folder that holds it, as a disk file system
    // does.
    parent->mtime = Now();
    return 0;
}

int MemoryLocalFs::RemoveFolder(const std::string& folder) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string name;
    int error = 0;
    NodePtr parent = Parent(folder, name, error);
    if (!parent) return error;
    const auto it = parent->children.find(Key(name));
    if (it == parent->children.end()) return ENOENT;
    if (!it->second.second->folder) return ENOTDIR;
    if (!it->second.second->children.empty()) return ENOTEMPTY;
    parent->children.erase(it);
    parent->mtime = Now();
    return 0;
}

// All checks come before the first change, so a refused rename leaves both folders as they were.
// The node itself moves, keeping content, stamp, mode and inode.
int MemoryLocalFs::Rename(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string fromName, toName;
    int error = 0;
    NodePtr fromParent = Parent(from, fromName, error);
    if (!fromParent) return error;
    const auto it = fromParent->children.find(Key(fromName));
    if (it == fromParent->children.end()) return ENOENT;
    NodePtr toParent = Parent(to, toName, error);
    if (!toParent) return error;
    const NodePtr node = it->second.second;
    const auto there = toParent->children.find(Key(toName));
    // When both names lead to the same node, as in "a" to "A" with Insensitive, nothing is being
    // replaced and the checks are skipped.
    if (there != toParent->children.end() && there->second.second != node) {
        if (there->second.second->folder && !node->folder) return EISDIR;
        if (!there->second.second->folder && node->folder) return ENOTDIR;
        if (there->second.second->folder && !there->second.second->children.empty()) return ENOTEMPTY;
    }
    // Erasing has to come first: for a change of case both names have one key, and erasing
    // afterwards would drop the new entry. The node variable keeps the moved node alive meanwhile.
    fromParent->children.erase(it);
    toParent->children[Key(toName)] = {toName, node};
    fromParent->mtime = toParent->mtime = Now();
    return 0;
}

int MemoryLocalFs::SetMode(const std::string& path, uint32_t mode) {
    std::lock_guard<std::mutex> hold(mutex_);
    int error = 0;
    const NodePtr node = Find(top_, path, error);
    if (!node) return error;
    // Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes 0644.
    node->mode = mode & 07777;
    return 0;
}

// There is nothing to write out, so it only counts the calls whose folder path was found, for a
// test to read through Flushes.
int MemoryLocalFs::Flush(const std::string& folder) {
    std::lock_guard<std::mutex> hold(mutex_);
    int error = 0;
    if (!Find(top_, folder, error)) return error;
    ++flushes_;
    return 0;
}

// Takes the lock itself, unlike Find and Parent, so callers must have let it go.
std::unique_ptr<LocalListing> MemoryLocalFs::ListNode(const NodePtr& folder, int& error) const {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!folder->folder) {
        error = ENOTDIR;
        return nullptr;
    }
    if (folder->denied) {
        error = EACCES;
        return nullptr;
    }
    // What the folder holds when it is opened, as readdir gives a folder
    // that changes meanwhile at least what stayed.
    std::vector<std::string> names{".", ".."};
    for (const auto& [key, entry] : folder->children) names.push_back(entry.first);
    return std::make_unique<Listing>(*this, folder, std::move(names));
}

std::unique_ptr<LocalListing> MemoryLocalFs::List(const std::string& folder, int& error) {
    NodePtr node;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        node = Find(top_, folder, error);
    }
    if (!node) return nullptr;
    return ListNode(node, error);
}

std::unique_ptr<LocalRoot> MemoryLocalFs::OpenRoot(const std::string& folder, LocalStat& st, int& error) {
    NodePtr node;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        node = Find(top_, folder, error);
        if (node && !node->folder) {
            error = ENOTDIR;
            node.reset();
        }
        // Filled under the same lock as the lookup, so st describes exactly the node the root
        // holds. On failure st is left untouched.
        if (node) Fill(*node, st);
    }
    if (!node) return nullptr;
    return std::make_unique<Root>(*this, node);
}

namespace {

class StringReader final : public LocalReader {
public:
    explicit StringReader(std::string content) : content_(std::move(content)) {}
    size_t Read(char* data, size_t size) override {
        // at_ never passes the size, so the subtraction can't wrap, and at the end Read returns 0.
        const size_t n = std::min(size, content_.size() - at_);
        std::copy_n(content_.data() + at_, n, data);
        at_ += n;
        return n;
    }

private:
    std::string content_;
    size_t at_ = 0;
};

}  // namespace

std::unique_ptr<LocalReader> MemoryLocalFs::OpenRead(const std::string& path) {
    std::lock_guard<std::mutex> hold(mutex_);
    int error = 0;
    const NodePtr node = Find(top_, path, error);
    if (!node) throw FileError(path, SystemReason(error));
    if (node->folder) throw FileError(path, SystemReason(EISDIR));
    // The reader gets its own copy of the content, so later writes, renames or removals don't
    // reach it.
    return std::make_unique<StringReader>(node->content);
}

// Only the target's folder has to exist, not the target. The empty file is entered at once, so
// listings and Tree show it until it is committed or removed.
std::unique_ptr<LocalWriter> MemoryLocalFs::CreateTemporary(const std::string& target) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string name;
    int error = 0;
    NodePtr parent = Parent(target, name, error);
    if (!parent) throw FileError(target, SystemReason(error));
    const std::string temp = TemporaryName(name);
    parent->children[Key(temp)] = {temp, Make(false, Now())};
    // Keeps the target's folder part and its slash, so "/d/f" gives "/d/" plus the temporary name.
    // Without a slash, npos + 1 wraps to 0 and the folder part is empty.
    return std::make_unique<Writer>(*this, target, target.substr(0, target.rfind('/') + 1) + temp);
}

// Locks for itself and looks the path up on each call, so a temporary file removed between two
// writes makes the next one throw.
void MemoryLocalFs::Append(const std::string& path, const char* data, size_t size) {
    std::lock_guard<std::mutex> hold(mutex_);
    int error = 0;
    const NodePtr node = Find(top_, path, error);
    if (!node) throw FileError(path, SystemReason(error));
    node->content.append(data, size);
    node->mtime = Now();
}

}  // namespace kelvra::test
