// LocalFs over POSIX: the one room of the engine's system calls on the
// working copy's tree. A second platform is a file beside this one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "local/LocalFs.h"
#include "text/Errors.h"
#include "text/Files.h"

namespace kelvra {

namespace {

void Fill(const struct stat& s, LocalStat& st) {
    st.kind = S_ISREG(s.st_mode)   ? LocalKind::File
              : S_ISDIR(s.st_mode) ? LocalKind::Folder
              : S_ISLNK(s.st_mode) ? LocalKind::Link
                                   : LocalKind::Other;
    st.size = static_cast<int64_t>(s.st_size);
    st.mtime = static_cast<int64_t>(s.st_mtim.tv_sec);
    st.mode = static_cast<uint32_t>(s.st_mode & 07777);
    st.device = static_cast<uint64_t>(s.st_dev);
    st.inode = static_cast<uint64_t>(s.st_ino);
}

int Result(int rc) { return rc == 0 ? 0 : errno; }

// Opens the folder at rel ("/" or "/a/b/") below the folder open as rootFd.
// A path longer than the system takes in one call is opened a stretch of
// names at a time. Returns -1 with errno set on failure.
int OpenBelow(int rootFd, const std::string& rel) {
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

// A folder stream (readdir, and one fstatat per entry on its descriptor).
class PosixListing final : public LocalListing {
public:
    explicit PosixListing(DIR* dir) : dir_(dir) {}
    ~PosixListing() override { ::closedir(dir_); }
    bool Next(std::string& name, int& error) override {
        errno = 0;
        const struct dirent* de = ::readdir(dir_);
        if (!de) {
            error = errno;
            return false;
        }
        name.assign(de->d_name);
        return true;
    }
    int Stat(const std::string& name, bool follow, LocalStat& st) override {
        struct stat s;
        if (::fstatat(::dirfd(dir_), name.c_str(), &s, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return errno;
        Fill(s, st);
        return 0;
    }

private:
    DIR* dir_;
};

// A descriptor of a folder as a listing; nullptr (with error) when it can't be one.
std::unique_ptr<LocalListing> ListingOf(int fd, int& error) {
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        error = errno;
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<PosixListing>(dir);  // the stream owns fd from here on
}

class PosixRoot final : public LocalRoot {
public:
    explicit PosixRoot(UniqueFd fd) : fd_(std::move(fd)) {}
    std::unique_ptr<LocalListing> Open(const std::string& rel, int& error) override {
        return ListingOf(OpenBelow(fd_.get(), rel), error);
    }

private:
    UniqueFd fd_;
};

class PosixReader final : public LocalReader {
public:
    PosixReader(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    size_t Read(char* data, size_t size) override {
        for (;;) {
            const ssize_t n = ::read(fd_.get(), data, size);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) throw FileError(path_, SystemReason(errno));
        }
    }

private:
    std::string path_;
    UniqueFd fd_;
};

class PosixWriter final : public LocalWriter {
public:
    explicit PosixWriter(const std::string& target) : file_(target, Durability::Unflushed) {}
    const std::string& Path() const override { return file_.Path(); }
    void Write(const char* data, size_t size) override { file_.Write(data, size); }
    void Commit() override { file_.Commit(); }

private:
    TempFile file_;
};

class PosixLocalFs final : public LocalFs {
public:
    int Stat(const std::string& path, bool follow, LocalStat& st) override {
        struct stat s;
        if ((follow ? ::stat(path.c_str(), &s) : ::lstat(path.c_str(), &s)) != 0) return errno;
        Fill(s, st);
        return 0;
    }
    int MakeFolder(const std::string& folder) override { return Result(::mkdir(folder.c_str(), 0777)); }
    int RemoveFile(const std::string& path) override { return Result(::unlink(path.c_str())); }
    int RemoveFolder(const std::string& folder) override { return Result(::rmdir(folder.c_str())); }
    int Rename(const std::string& from, const std::string& to) override {
        return Result(::rename(from.c_str(), to.c_str()));
    }
    int SetMode(const std::string& path, uint32_t mode) override {
        return Result(::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)));
    }
    int Flush(const std::string& folder) override {
        UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0) return errno;
        return Result(::syncfs(fd.get()));
    }
    std::unique_ptr<LocalListing> List(const std::string& folder, int& error) override {
        return ListingOf(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), error);
    }
    std::unique_ptr<LocalRoot> OpenRoot(const std::string& folder, LocalStat& st, int& error) override {
        UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat s;
        if (fd.get() < 0 || ::fstat(fd.get(), &s) != 0) {
            error = errno;
            return nullptr;
        }
        Fill(s, st);
        return std::make_unique<PosixRoot>(std::move(fd));
    }
    // Strict: only a regular file is read. O_NONBLOCK keeps the open of a
    // pipe put in its place from waiting for a writer forever.
    std::unique_ptr<LocalReader> OpenRead(const std::string& path) override {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat s;
        if (fd.get() < 0 || ::fstat(fd.get(), &s) != 0) throw FileError(path, SystemReason(errno));
        if (!S_ISREG(s.st_mode)) throw FileError(path, "not a regular file");
        return std::make_unique<PosixReader>(path, std::move(fd));
    }
    std::unique_ptr<LocalWriter> CreateTemporary(const std::string& target) override {
        return std::make_unique<PosixWriter>(target);
    }
};

}  // namespace

LocalFs& SystemLocalFs() {
    static PosixLocalFs fs;
    return fs;
}

}  // namespace kelvra
