// MemoryRemote: a Remote over a tree held in memory, for fast engine tests
// without a server process. Names are case-sensitive, as on a Unix server;
// a test injects refusals, dropped connections and a colleague's changes at
// the moment it chooses (Hooks, called before each operation). Sessions
// over one MemoryTree may run on different threads (the tree has a lock);
// one thread drives each session, Abort() may come from any. Failures are
// the neutral kinds: RemoteRefused, NetError, FileError (a local file).
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "local/LocalFs.h"
#include "remote/Remote.h"

namespace kelvra::test {

// The server's tree: absolute paths ("/site/a.txt") to entries; "/" is
// always there. All members are safe from any thread.
class MemoryTree {
public:
    MemoryTree();

    // A file as a colleague writes it (the folders above it made), stamped
    // when (this machine's local time, as a listing shows it).
    void Put(const std::string& path, const std::string& bytes, time_t when);
    void MakeFolders(const std::string& path);
    void Link(const std::string& path, const std::string& target);
    // Removes path and everything below it; nothing when it is not there.
    void Remove(const std::string& path);
    std::optional<std::string> Read(const std::string& path) const;
    bool IsFolder(const std::string& path) const;
    bool Exists(const std::string& path) const;
    // Every entry below folder: its path relative to folder -> the file's
    // bytes, "<dir>" for a folder, "-> target" for a link.
    std::map<std::string, std::string> Below(const std::string& folder) const;

private:
    friend class MemoryRemote;
    struct Node {
        EntryKind kind = EntryKind::Folder;
        std::string bytes;  // a file's content, a link's target
        DateTime stamp;
    };
    static std::string Parent(const std::string& path);
    void MakeFoldersLocked(const std::string& path, const DateTime& stamp);
    mutable std::mutex mutex_;
    std::map<std::string, Node> nodes_;
};

// What the engine asked, as a hook sees it: verb is one of "connect",
// "list", "cd", "link", "get", "put", "mkdir", "delete", "rmdir", "rename",
// "hasfile", "keepalive"; path the remote path it names (a rename's source,
// with to its target).
struct MemoryOp {
    std::string verb;
    std::string path;
    std::string to;
};

// What a hook makes of an operation: nothing, a refusal (RemoteRefused
// "refused by the test"), or the connection dropped (ConnectionLost).
enum class MemoryFault { None, Refuse, Drop };

class MemoryRemote : public Remote {
public:
    using Hook = std::function<MemoryFault(const MemoryOp&)>;

    explicit MemoryRemote(std::shared_ptr<MemoryTree> tree);

    // Called before every operation, in the order added; the first fault
    // wins. A hook may change the tree (a colleague's change right then).
    void AddHook(Hook hook);
    void ClearHooks() { hooks_.clear(); }
    // The operations asked so far, as "verb path" ("rename a b").
    std::vector<std::string> Ops() const;
    void ClearOps();
    // The local tree downloads are written to and uploads read from
    // (nullptr, the default: the system's file system, as a real backend).
    void UseLocalTree(LocalFs* local) { local_ = local; }
    // A server that can't rename (its renames refused as unsupported).
    void SetCantRename(bool on) { cantRename_ = on; }
    MemoryTree& tree() { return *tree_; }

    void Connect() override;
    bool Connected() const override { return connected_; }
    void Disconnect() noexcept override { connected_ = false; }
    void Abort() noexcept override;
    void SetLoginAgain(bool on) override { loginAgain_ = on; }
    bool Aborted() const noexcept override { return aborted_; }
    void TraceNote(const std::string& text) override;
    std::vector<std::string> Notes() const;

    void KeepAlive() override;
    // The tree's "/" unless a test names another (not logged as an op).
    std::string LoginFolder() override { return loginFolder_; }
    void SetLoginFolder(std::string folder) { loginFolder_ = std::move(folder); }
    std::vector<RemoteEntry> ListFolder(const std::string& folder) override;
    std::optional<std::vector<RemoteEntry>> ListFolderIfThere(const std::string& folder) override;
    LinkTarget LinkLeadsTo(const std::string& path) override;
    bool PathFits(const std::string& path) const override { return path.size() <= 4096; }
    bool CantRename(const RemoteRefused& refused, const std::string& temp) override;
    bool RefusedAtTarget(const RemoteRefused& refused) const override;
    void ChangeDir(const std::string& folder) override;
    void Retrieve(const std::string& remotePath, const std::string& localPath,
                  const ProgressFn& progress = {}) override;
    void Store(const std::string& localPath, const std::string& remotePath,
               const ProgressFn& progress = {}) override;
    void MakeDir(const std::string& folder) override;
    void DeleteFile(const std::string& path) override;
    void RemoveDir(const std::string& folder) override;
    void Rename(const std::string& from, const std::string& to) override;
    std::optional<bool> HasFile(const std::string& path) override;
    bool StoresInPlace() const override { return inPlace_; }
    void StoreInPlace() override { inPlace_ = true; }

private:
    // Logs op, logs in again where a lost connection allows it, and runs
    // the hooks; throws what they ask for.
    void Begin(const MemoryOp& op);
    static std::string Folder(const std::string& path);  // without its closing "/"
    // Where a link at path leads (one step; path itself when it is none).
    std::string Resolved(const std::string& path) const;

    std::shared_ptr<MemoryTree> tree_;
    LocalFs* local_ = nullptr;
    std::vector<Hook> hooks_;
    mutable std::mutex logMutex_;
    std::vector<std::string> ops_, notes_;
    std::atomic<bool> connected_{false}, aborted_{false};
    bool loggedIn_ = false, loginAgain_ = true, cantRename_ = false, inPlace_ = false;
    std::string loginFolder_ = "/";
};

}  // namespace kelvra::test
