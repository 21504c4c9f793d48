// The local side's seam: what the engine does to a working copy's tree, so
// that a second platform is one more LocalFs. An implementation is called
// from several threads at once; a listing or reader serves one at a time.
// Failures come back as errno values; readers and writers throw FileError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kelvra {

enum class LocalKind : uint8_t { Missing, File, Folder, Link, Other };

// What a stat tells of one entry.
struct LocalStat {
    LocalKind kind = LocalKind::Missing;  // Other: a pipe, socket or device
    int64_t size = 0;
    int64_t mtime = 0;               // seconds since 1970, UTC
    uint32_t mode = 0;               // the permission bits (07777)
    uint64_t device = 0, inode = 0;  // the same entry when both are equal
};

// One folder open for listing.
class LocalListing {
public:
    virtual ~LocalListing() = default;
    // The next entry's name ("." and ".." may come too); false at the end,
    // with error 0, or when the listing broke off, with its errno.
    virtual bool Next(std::string& name, int& error) = 0;
    // The facts of the entry name of this folder, links followed unless
    // !follow. 0 or an errno.
    virtual int Stat(const std::string& name, bool follow, LocalStat& st) = 0;
};

// A folder held open for a walk: the folders below it are opened by their
// path relative to it, so that a walk sees one tree even when the root's
// path changes meanwhile. Safe to use from several threads at once.
class LocalRoot {
public:
    virtual ~LocalRoot() = default;
    // The folder at rel ("/" for the root itself, else "/a/b/"); nullptr with
    // error set when it can't be opened. A path longer than the platform
    // takes in one call is the implementation's to open.
    virtual std::unique_ptr<LocalListing> Open(const std::string& rel, int& error) = 0;
};

// A file open for reading from its start.
class LocalReader {
public:
    virtual ~LocalReader() = default;
    // Up to size bytes into data; 0 at the end. Throws FileError.
    virtual size_t Read(char* data, size_t size) = 0;
};

// A new file beside its target, named by TemporaryName, that takes the
// target's place only when committed (keeping a replaced file's
// permissions); destroyed uncommitted, it is removed and the target stays.
class LocalWriter {
public:
    virtual ~LocalWriter() = default;
    // The temporary file's full path.
    virtual const std::string& Path() const = 0;
    // Throw FileError naming the target.
    virtual void Write(const char* data, size_t size) = 0;
    virtual void Commit() = 0;
};

// Everything done to the tree: list a folder with the facts a snapshot
// needs, stat, read, write a temporary file and commit it in place, rename,
// remove, make a folder, flush. The errno values (ENOENT, ENOTDIR, EEXIST,
// ENOTEMPTY, EISDIR, ...) are the kinds the engine acts on; another platform
// maps its own codes to them.
class LocalFs {
public:
    virtual ~LocalFs() = default;

    // Paths are full paths ("/home/me/site/a/b"). 0 or an errno each.
    virtual int Stat(const std::string& path, bool follow, LocalStat& st) = 0;
    virtual int MakeFolder(const std::string& folder) = 0;    // its parent must exist
    virtual int RemoveFile(const std::string& path) = 0;      // a link itself, never its target
    virtual int RemoveFolder(const std::string& folder) = 0;  // an empty one only
    virtual int Rename(const std::string& from, const std::string& to) = 0;  // over a file at to
    virtual int SetMode(const std::string& path, uint32_t mode) = 0;
    // Writes out what the file system that holds folder keeps in memory.
    virtual int Flush(const std::string& folder) = 0;

    // The folder at path listed on its own; nullptr with error set when it
    // can't be opened.
    virtual std::unique_ptr<LocalListing> List(const std::string& folder, int& error) = 0;
    // The folder at path held open for a walk, with its own facts in st;
    // nullptr with error set when it can't be opened.
    virtual std::unique_ptr<LocalRoot> OpenRoot(const std::string& folder, LocalStat& st, int& error) = 0;
    // A regular file only (a pipe put in a file's place is refused, never
    // waited on). Throws FileError naming the path.
    virtual std::unique_ptr<LocalReader> OpenRead(const std::string& path) = 0;
    // Unflushed: a download is fetched again if lost; the apply flushes the
    // file system once per save point instead (Flush).
    virtual std::unique_ptr<LocalWriter> CreateTemporary(const std::string& target) = 0;
};

// The machine's own file system (PosixLocalFs.cpp): what the engine uses
// unless a working copy is given another. Lives as long as the process.
LocalFs& SystemLocalFs();

}  // namespace kelvra
