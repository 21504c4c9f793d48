// An in-memory local tree for fast engine tests: a LocalFs whose folders and
// files live in this object, letter case told apart (as on ext4) or not (as
// on the default file systems of macOS and Windows: a name is found under
// any case and keeps the case it was made with). Safe from several threads
// (one lock), as the walk and the apply use it. Failures are the errno values
// the system gives for the same act; a folder can be made unreadable
// (Deny) for the faults a test wants.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "local/LocalFs.h"

namespace kelvra::test {

class MemoryLocalFs final : public LocalFs {
public:
    enum class Case { Sensitive, Insensitive };
    // 2025-01-01 00:00:00 UTC: the stamp of what a test makes, unless told.
    static constexpr int64_t kDefaultTime = 1735689600;

    explicit MemoryLocalFs(Case letterCase = Case::Sensitive);
    ~MemoryLocalFs() override;

    // Test set-up: the folders on the way are made as needed.
    void AddFolder(const std::string& path, int64_t mtime = kDefaultTime);
    void AddFile(const std::string& path, const std::string& content, int64_t mtime = kDefaultTime);
    // A folder whose listing fails with EACCES from now on.
    void Deny(const std::string& folder);
    // What a file holds; nothing when no file is at path.
    std::optional<std::string> Content(const std::string& path) const;
    // Every entry below folder as sorted "relative/path" texts, folders
    // with a closing "/" (as TestSupport's ListTree gives a disk tree).
    std::vector<std::string> Tree(const std::string& folder) const;
    // The stamp of what the engine writes from now on (by default this
    // machine's clock, so that a download's stamp falls within its run).
    void SetClock(int64_t now);
    int Flushes() const;

    int Stat(const std::string& path, bool follow, LocalStat& st) override;
    int MakeFolder(const std::string& folder) override;
    int RemoveFile(const std::string& path) override;
    int RemoveFolder(const std::string& folder) override;
    int Rename(const std::string& from, const std::string& to) override;
    int SetMode(const std::string& path, uint32_t mode) override;
    int Flush(const std::string& folder) override;
    std::unique_ptr<LocalListing> List(const std::string& folder, int& error) override;
    std::unique_ptr<LocalRoot> OpenRoot(const std::string& folder, LocalStat& st, int& error) override;
    std::unique_ptr<LocalReader> OpenRead(const std::string& path) override;
    std::unique_ptr<LocalWriter> CreateTemporary(const std::string& target) override;

    struct Node;
    using NodePtr = std::shared_ptr<Node>;

private:
    class Listing;
    class Root;
    class Writer;

    std::string Key(const std::string& name) const;
    // The node at the names of path below from (with the lock held); null
    // with error set when there is none.
    NodePtr Find(const NodePtr& from, const std::string& path, int& error) const;
    // The folder that holds path and path's last name.
    NodePtr Parent(const std::string& path, std::string& name, int& error) const;
    NodePtr Make(bool folder, int64_t mtime);
    void Fill(const Node& node, LocalStat& st) const;
    std::unique_ptr<LocalListing> ListNode(const NodePtr& folder, int& error) const;
    // Writer's content into the temporary file at path (with the lock held).
    void Append(const std::string& path, const char* data, size_t size);

    const Case case_;
    mutable std::mutex mutex_;
    NodePtr top_;
    uint64_t inodes_ = 1;
    int64_t clock_ = -1;  // -1: this machine's clock
    int64_t Now() const;
    int flushes_ = 0;
};

}  // namespace kelvra::test
