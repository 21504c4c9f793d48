// Local files: the one descriptor guard, write loop and temporary file beside
// a target (metadata saves and downloads); reading, folders, removal. One
// thread uses a value at a time. Failures throw FileError naming the target
// path with the system's reason.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kelvra {

// Owns one file descriptor and closes it on every way out. Move-only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        Reset(o.Release());
        return *this;
    }
    int get() const { return fd_; }
    // Gives the descriptor up without closing it.
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (errors of close are not seen) and holds fd.
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

// Writes all of data to fd, again after EINTR. Returns 0, or the errno of
// the write that failed.
int WriteAll(int fd, const char* data, size_t size);

// The one temporary-name rule of this program, for metadata saves,
// downloads and uploads alike: "." + the target's name (cut to 200 bytes, so
// that the suffix fits a name's 255) + ".kelvra-" + 8 random hex digits. The
// dot keeps one out of a local snapshot; IsTemporaryName tells such a name,
// so that the remote walker leaves it out too and an apply can remove the
// ones a killed run left behind. Nothing here fails.
std::string TemporaryName(std::string_view name);
bool IsTemporaryName(std::string_view name);
// Whether temp is a temporary name TemporaryName could have given name.
bool IsTemporaryNameFor(std::string_view temp, std::string_view name);

// Whether a TempFile's content is flushed to the disk before it takes the
// target's place. Metadata files are (Flushed): they can't be fetched again.
// Downloads are not (Unflushed): a flush per file would make every check-out
// as slow as the disk; the apply flushes the file system once per save
// point, before its records count the downloads done.
enum class Durability { Flushed, Unflushed };

// A new file beside target that takes target's place only when committed,
// named by TemporaryName. A
// replaced target's permissions are kept; a new one gets newFileMode less
// the umask. Destroyed uncommitted, the temporary file is removed and target
// is untouched.
class TempFile {
public:
    TempFile(const std::string& target, Durability durability, mode_t newFileMode = 0666);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    void Write(const char* data, size_t size);
    // Writes at offset, the file position untouched: several threads may
    // write distinct ranges at once. 0, or the errno of the failure, which
    // the owning thread reports with Fail.
    int WriteAt(const char* data, size_t size, uint64_t offset) noexcept;
    // Removes the temporary file and throws FileError naming the target
    // with the system's reason err.
    [[noreturn]] void Fail(int err);
    // Renames the file over target; when Flushed, the file is flushed to
    // the disk first and the folder after (a failure of that last step is
    // not reported: the file is in place either way). On failure target
    // stays as it was.
    void Commit();
    // The temporary file's path (empty once committed).
    const std::string& Path() const { return path_; }

private:
    std::string target_, folder_, path_;
    Durability durability_;
    UniqueFd fd_;
};

// Writes bytes to path whole and atomically through a Flushed TempFile. Throws
// FileError naming path with the system's reason; the earlier file then
// stays whole and no temporary file is left.
void WriteFileAtomically(const std::string& path, std::string_view bytes,
                         mode_t newFileMode = 0666);

// The whole content of the file at path. Throws FileError naming path with
// the system's reason when it can't be opened or read.
std::string ReadFileBytes(const std::string& path);

// Gives each line of the file at path that an LF ends (without the LF), in
// order, reading a block at a time so that the file is never held whole; a
// last line without its LF is not given. Throws FileError naming path with
// the system's reason when it can't be opened or read.
void ReadFileLines(const std::string& path, const std::function<void(std::string_view line)>& take);

// The current folder's absolute path. Throws FileError naming
// shownOnFailure when the system can't give it.
std::string CurrentFolder(const std::string& shownOnFailure = ".");

// Creates one folder; its parent must exist. An existing folder is done;
// anything else that stops it (a file in the way: ENOTDIR) throws FileError
// naming folder.
void MakeFolder(const std::string& folder);

// Deletes the file at path; one that is gone already counts as deleted.
// Throws FileError naming path for any other failure.
void RemoveFile(const std::string& path);

}  // namespace kelvra
