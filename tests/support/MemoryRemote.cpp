/*
 * Stands in for a remote server and a session on it. MemoryTree holds the nodes in one map sorted
 * by full path, so whatever lies below a folder is the run of keys that begin with its path and a
 * slash. MemoryRemote works on a shared tree: an operation passes through Begin, which logs it,
 * checks the connection and lets the test's hooks inject a fault, and then locks the tree and
 * acts. Refusals are thrown as RemoteRefused with the request text, which RefusedAtTarget reads
 * back.
 */
#include "MemoryRemote.h"

#include <sys/stat.h>

#include <cerrno>

#include "text/Errors.h"
#include "text/Files.h"
#include "text/ISODates.h"

namespace kelvra::test {

namespace {

// This machine's local time now, in whole seconds: the stamp a store gets.
DateTime Now() { return LocalFileTime(::time(nullptr)); }

}  // namespace

// The root has to be there from the start, because listing it or storing and making folders
// directly in it looks up "/" as a folder.
MemoryTree::MemoryTree() { nodes_["/"] = Node{EntryKind::Folder, {}, Now()}; }

// Expects a path that starts with "/": "/a/b" gives "/a", and "/a" gives "/", where plain cutting
// would leave an empty string.
std::string MemoryTree::Parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The caller holds the lock. Recurses upwards until it meets the root or a node that exists, then
// makes the missing folders from the top down. Those already there keep their stamp.
void MemoryTree::MakeFoldersLocked(const std::string& path, const DateTime& stamp) {
    if (path.empty() || path == "/" || nodes_.count(path)) return;
    MakeFoldersLocked(Parent(path), stamp);
    nodes_[path] = Node{EntryKind::Folder, {}, stamp};
}

// Test set-up that bypasses Begin, so it is neither logged nor open to faults. It replaces
// whatever node is at path, and when also stamps the folders made on the way.
void MemoryTree::Put(const std::string& path, const std::string& bytes, time_t when) {
    std::lock_guard<std::mutex> hold(mutex_);
    MakeFoldersLocked(Parent(path), LocalFileTime(when));
    nodes_[path] = Node{EntryKind::File, bytes, LocalFileTime(when)};
}

void MemoryTree::MakeFolders(const std::string& path) {
    std::lock_guard<std::mutex> hold(mutex_);
    MakeFoldersLocked(path, Now());
}

void MemoryTree::Link(const std::string& path, const std::string& target) {
    std::lock_guard<std::mutex> hold(mutex_);
    MakeFoldersLocked(Parent(path), Now());
    // The target text is kept in bytes as given and isn't checked, so a link may lead nowhere.
    nodes_[path] = Node{EntryKind::Link, target, Now()};
}

void MemoryTree::Remove(const std::string& path) {
    std::lock_guard<std::mutex> hold(mutex_);
    nodes_.erase(path);
    // The closing slash keeps siblings out: removing "/a" takes "/a/b" but leaves "/ab" and
    // "/a.txt".
    const std::string below = path + "/";
    for (auto it = nodes_.lower_bound(below); it != nodes_.end() && it->first.compare(0, below.size(), below) == 0;)
        it = nodes_.erase(it);
}

std::optional<std::string> MemoryTree::Read(const std::string& path) const {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = nodes_.find(path);
    // Links aren't followed here, so a link gives nothing; Retrieve resolves the path first.
    if (it == nodes_.end() || it->second.kind != EntryKind::File) return std::nullopt;
    return it->second.bytes;
}

bool MemoryTree::IsFolder(const std::string& path) const {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = nodes_.find(path);
    return it != nodes_.end() && it->second.kind == EntryKind::Folder;
}

bool MemoryTree::Exists(const std::string& path) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return nodes_.count(path) != 0;
}

// Returns the subtree as relative path to content, with "<dir>" for folders and "-> target" for
// links, so a test can compare it in one go.
std::map<std::string, std::string> MemoryTree::Below(const std::string& folder) const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::map<std::string, std::string> out;
    // For the root the prefix is "/" itself, so the root's own node matches too and appears as "/"
    // with "<dir>". Other folders leave themselves out.
    const std::string below = folder == "/" ? "/" : folder + "/";
    for (auto it = nodes_.lower_bound(below);
         it != nodes_.end() && it->first.compare(0, below.size(), below) == 0; ++it) {
        const Node& n = it->second;
        // One less than the prefix length keeps the leading slash: below "/a" the key "/a/b"
        // becomes "/b".
        out[it->first.substr(below.size() - 1)] =
            n.kind == EntryKind::Folder ? "<dir>" : n.kind == EntryKind::Link ? "-> " + n.bytes : n.bytes;
    }
    return out;
}

// The tree is shared, so several sessions can work on the same files, each with its own log, hooks
// and connection state.
MemoryRemote::MemoryRemote(std::shared_ptr<MemoryTree> tree) : tree_(std::move(tree)) {}

void MemoryRemote::AddHook(Hook hook) { hooks_.push_back(std::move(hook)); }

std::vector<std::string> MemoryRemote::Ops() const {
    std::lock_guard<std::mutex> hold(logMutex_);
    return ops_;
}

void MemoryRemote::ClearOps() {
    std::lock_guard<std::mutex> hold(logMutex_);
    ops_.clear();
}

void MemoryRemote::TraceNote(const std::string& text) {
    std::lock_guard<std::mutex> hold(logMutex_);
    notes_.push_back(text);
}

std::vector<std::string> MemoryRemote::Notes() const {
    std::lock_guard<std::mutex> hold(logMutex_);
    return notes_;
}

// Only raises a flag. An operation that is already past Begin runs to its end, and the next one
// throws until Connect clears the flag.
void MemoryRemote::Abort() noexcept { aborted_ = true; }

// Runs before an operation touches the tree, so a fault thrown here leaves the tree unchanged.
// Callers must not hold the tree's lock, as a hook may want to use the tree.
void MemoryRemote::Begin(const MemoryOp& op) {
    {
        std::lock_guard<std::mutex> hold(logMutex_);
        // Logged before any check, so refused and dropped attempts show up in Ops too. A rename
        // reads "rename /a /b"; operations with one path have no third part.
        ops_.push_back(op.verb + " " + op.path + (op.to.empty() ? "" : " " + op.to));
    }
    if (aborted_ && op.verb != "connect") throw NetError("Aborted");
    if (!connected_ && op.verb != "connect") {
        // As a session does: the next operation after a lost connection
        // logs in again, unless the apply forbids it.
        if (!loggedIn_) throw NetError("Not connected");
        if (!loginAgain_) throw ConnectionLost("Connection lost (dropped by the test)");
        TraceNote("Connection lost; logging in again");
        // The repeated login doesn't go through Begin, so it leaves a note but no "connect" in
        // Ops, and hooks don't see it.
        connected_ = true;
    }
    // Hooks run in the order they were added, and the first to return a fault ends the operation,
    // so later ones aren't called.
    for (const Hook& hook : hooks_) switch (hook(op)) {
            case MemoryFault::None: continue;
            case MemoryFault::Refuse:
                throw RemoteRefused("refused by the test", op.verb + " " + op.path);
            case MemoryFault::Drop:
                // The session stays down after this; the next operation logs in again or throws,
                // depending on loginAgain_.
                connected_ = false;
                throw ConnectionLost("Connection lost (dropped by the test)");
        }
}

// Map keys carry no closing slash, so "/a/" has to become "/a" before a lookup. The root stays
// "/".
std::string MemoryRemote::Folder(const std::string& path) {
    if (path.size() > 1 && path.back() == '/') return path.substr(0, path.size() - 1);
    return path;
}

void MemoryRemote::Connect() {
    aborted_ = false;
    Begin({"connect", "", ""});
    // Set only once Begin has returned, so a connect that a hook refuses or drops doesn't count as
    // a login.
    connected_ = true;
    loggedIn_ = true;
}

void MemoryRemote::KeepAlive() { Begin({"keepalive", "", ""}); }

std::vector<RemoteEntry> MemoryRemote::ListFolder(const std::string& folder) {
    Begin({"list", folder, ""});
    const std::string f = Folder(folder);
    std::lock_guard<std::mutex> hold(tree_->mutex_);
    const auto at = tree_->nodes_.find(f);
    if (at == tree_->nodes_.end() || at->second.kind != EntryKind::Folder)
        throw RemoteRefused("No such folder", "list " + folder, RemoteRefused::Kind::NotFound);
    std::vector<RemoteEntry> out;
    const std::string below = f == "/" ? "/" : f + "/";
    // upper_bound steps over the key equal to the prefix, which exists only for the root;
    // otherwise the root would list itself under an empty name.
    for (auto it = tree_->nodes_.upper_bound(below);
         it != tree_->nodes_.end() && it->first.compare(0, below.size(), below) == 0; ++it) {
        const std::string name = it->first.substr(below.size());
        // The run holds the whole subtree, so for "/a" the key "/a/b/c" gives "b/c" and is passed
        // over, while "b" is kept.
        if (name.find('/') != std::string::npos) continue;  // deeper down
        const MemoryTree::Node& n = it->second;
        RemoteEntry e;
        e.name = name;
        e.kind = n.kind;
        // For a link this is the length of its target text, not the size of what it leads to.
        e.size = n.kind == EntryKind::Folder ? 0 : static_cast<int64_t>(n.bytes.size());
        e.modified = n.stamp;
        e.precision = StampPrecision::Second;
        if (n.kind == EntryKind::Link) e.linkTarget = n.bytes;
        out.push_back(std::move(e));
    }
    return out;
}

std::optional<std::vector<RemoteEntry>> MemoryRemote::ListFolderIfThere(const std::string& folder) {
    if (!tree_->IsFolder(Folder(folder))) {
        // Begin is still called so that a missing folder is logged and open to faults like any
        // other listing. On the other path ListFolder calls it, so either way there is one "list"
        // entry.
        Begin({"list", folder, ""});
        return std::nullopt;
    }
    try {
        return ListFolder(folder);
    } catch (const RemoteRefused&) {
        return std::nullopt;
    }
}

// Follows one link only; a path that isn't a link comes back unchanged. A relative target is
// joined to the link's own folder, so "/a/l" with target "b/" gives "/a/b". It takes the tree's
// lock, so callers must not hold it yet.
std::string MemoryRemote::Resolved(const std::string& path) const {
    std::lock_guard<std::mutex> hold(tree_->mutex_);
    const auto at = tree_->nodes_.find(path);
    if (at == tree_->nodes_.end() || at->second.kind != EntryKind::Link) return path;
    const std::string& target = at->second.bytes;
    if (!target.empty() && target[0] == '/') return Folder(target);
    const std::string parent = MemoryTree::Parent(path);
    return Folder((parent == "/" ? "/" : parent + "/") + target);
}

LinkTarget MemoryRemote::LinkLeadsTo(const std::string& path) {
    Begin({"link", path, ""});
    const std::string target = Resolved(path);
    std::lock_guard<std::mutex> hold(tree_->mutex_);
    // An unchanged path means it is no link, or one that leads to itself; both count as a file.
    if (target == path) return LinkTarget::File;
    const auto to = tree_->nodes_.find(target);
    if (to == tree_->nodes_.end()) return LinkTarget::Missing;
    // Since just one step is followed, a link that leads to another link is reported as a file.
    return to->second.kind == EntryKind::Folder ? LinkTarget::Folder : LinkTarget::File;
}

bool MemoryRemote::CantRename(const RemoteRefused& refused, const std::string&) {
    return refused.kind() == RemoteRefused::Kind::Unsupported;
}

bool MemoryRemote::RefusedAtTarget(const RemoteRefused& refused) const {
    // True only when the request text starts with "rename-to ", which Rename uses when a folder is
    // in the way at the target. Its other refusals, and those by hooks, start with "rename " and
    // so count against the source.
    return refused.request().rfind("rename-to ", 0) == 0;
}

void MemoryRemote::ChangeDir(const std::string& folder) {
    Begin({"cd", folder, ""});
    if (!tree_->IsFolder(Folder(folder)))
        throw RemoteRefused("No such folder", "cd " + folder, RemoteRefused::Kind::NotFound);
}

void MemoryRemote::Retrieve(const std::string& remotePath, const std::string& localPath,
                            const ProgressFn& progress) {
    Begin({"get", remotePath, ""});
    std::optional<std::string> bytes = tree_->Read(Resolved(remotePath));
    if (!bytes) throw RemoteRefused("No such file", "get " + remotePath, RemoteRefused::Kind::NotFound);
    if (GetTransferType() == TransferType::Ascii) {
        std::string lf;
        lf.reserve(bytes->size());
        for (size_t i = 0; i < bytes->size(); ++i)
            if (!((*bytes)[i] == '\r' && i + 1 < bytes->size() && (*bytes)[i + 1] == '\n')) lf += (*bytes)[i];
        bytes = std::move(lf);
    }
    if (progress) progress(static_cast<int64_t>(bytes->size()), static_cast<int64_t>(bytes->size()));
    // Without an in-memory local tree the download goes to the real disk.
    if (!local_) {
        WriteFileAtomically(localPath, *bytes);
        return;
    }
    // If the write or the commit throws, destroying the writer cleans up and the old local file
    // stays.
    const std::unique_ptr<LocalWriter> file = local_->CreateTemporary(localPath);
    file->Write(bytes->data(), bytes->size());
    file->Commit();
}

void MemoryRemote::Store(const std::string& localPath, const std::string& remotePath,
                         const ProgressFn& progress) {
    // The local file is read before Begin, so one that is missing or unreadable throws FileError
    // and leaves no "put" in the log.
    std::string bytes;
    if (local_) {
        const std::unique_ptr<LocalReader> file = local_->OpenRead(localPath);
        char buffer[65536];
        for (size_t n; (n = file->Read(buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
    } else {
        struct stat st;
        if (::stat(localPath.c_str(), &st) != 0) throw FileError(localPath, SystemReason(errno));
        if (!S_ISREG(st.st_mode)) throw FileError(localPath, "not a regular file");
        bytes = ReadFileBytes(localPath);
    }
    Begin({"put", remotePath, ""});
    std::lock_guard<std::mutex> hold(tree_->mutex_);
    const auto parent = tree_->nodes_.find(MemoryTree::Parent(remotePath));
    if (parent == tree_->nodes_.end() || parent->second.kind != EntryKind::Folder)
        throw RemoteRefused("No such folder", "put " + remotePath, RemoteRefused::Kind::NotFound);
    if (const auto it = tree_->nodes_.find(remotePath);
        it != tree_->nodes_.end() && it->second.kind == EntryKind::Folder)
        throw RemoteRefused("Is a folder", "put " + remotePath);
    // Replaces the node whole, so storing over a link turns it into a file and leaves the link's
    // target alone.
    tree_->nodes_[remotePath] = MemoryTree::Node{EntryKind::File, bytes, Now()};
    // Called with the tree still locked, so the callback must not use the tree.
    if (progress) progress(static_cast<int64_t>(bytes.size()), static_cast<int64_t>(bytes.size()));
}

void MemoryRemote::MakeDir(const std::string& folder) {
    Begin({"mkdir", folder, ""});
    const std::string f = Folder(folder);
    std::lock_guard<std::mutex> hold(tree_->mutex_);
    // Anything at that path refuses the request, a file or link as much as a folder.
    if (tree_->nodes_.count(f)) throw RemoteRefused("Already there", "mkdir " + folder);
    const auto parent = tree_->nodes_.find(MemoryTree::Parent(f));
    if (parent == tree_->nodes_.end() || parent->second.kind != EntryKind::Folder)
        throw RemoteRefused("No such folder", "mkdir " + folder, RemoteRefused::Kind::NotFound);
    tree_->nodes_[f] = MemoryTree::Node{EntryKind::Folder, {}, Now()};
}

void MemoryRemote::DeleteFile(const std::string& path) {
    Begin({"delete", path, ""});
    std::lock_guard<std::mutex> hold(tree_->mutex_);
    const auto it = tree_->nodes_.find(path);
    // A link is deleted itself, not what it leads to. A folder is answered as not found.
    if (it == tree_->nodes_.end() || it->second.kind == EntryKind::Folder)
        throw RemoteRefused("No such file", "delete " + path, RemoteRefused::Kind::NotFound);
    tree_->nodes_.erase(it);
}

void MemoryRemote::RemoveDir(const std::string& folder) {
    Begin({"rmdir", folder, ""});
    const std::string f = Folder(folder);
    std::lock_guard<std::mutex> hold(tree_->mutex_);
    const auto it = tree_->nodes_.find(f);
    if (it == tree_->nodes_.end() || it->second.kind != EntryKind::Folder)
        throw RemoteRefused("No such folder", "rmdir " + folder, RemoteRefused::Kind::NotFound);
    const auto next = std::next(it);
    if (next != tree_->nodes_.end() && next->first.compare(0, f.size() + 1, f + "/") == 0)
        throw RemoteRefused("Folder not empty", "rmdir " + folder);
    tree_->nodes_.erase(it);
}

// A rename over a file replaces it; over a folder it is refused, as its
// target.
void MemoryRemote::Rename(const std::string& from, const std::string& to) {
    Begin({"rename", from, to});
    // Comes after Begin, so the attempt is logged. The Unsupported kind is what CantRename looks
    // for.
    if (cantRename_) throw RemoteRefused("Rename not supported", "rename " + from, RemoteRefused::Kind::Unsupported);
    std::lock_guard<std::mutex> hold(tree_->mutex_);
    const auto it = tree_->nodes_.find(from);
    if (it == tree_->nodes_.end() || it->second.kind == EntryKind::Folder)
        throw RemoteRefused("No such file", "rename " + from, RemoteRefused::Kind::NotFound);
    if (const auto t = tree_->nodes_.find(to); t != tree_->nodes_.end() && t->second.kind == EntryKind::Folder)
        throw RemoteRefused("Is a folder", "rename-to " + to);
    // The node is taken out and its entry erased before the new one is written, so renaming a path
    // to itself keeps the file; the other order would erase it.
    MemoryTree::Node node = std::move(it->second);
    tree_->nodes_.erase(it);
    tree_->nodes_[to] = std::move(node);
}

std::optional<bool> MemoryRemote::HasFile(const std::string& path) {
    Begin({"hasfile", path, ""});
    std::lock_guard<std::mutex> hold(tree_->mutex_);
    const auto it = tree_->nodes_.find(path);
    // The answer always holds a value here; folders and links count as no file.
    return it != tree_->nodes_.end() && it->second.kind == EntryKind::File;
}

}  // namespace kelvra::test
