#include "text/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <cstdio>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "text/Errors.h"

namespace kelvra {

namespace {

[[noreturn]] void ThrowFileError(const std::string& path, int err) {
    throw FileError(path, SystemReason(err));
}

}  // namespace

void UniqueFd::Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

std::string TemporaryName(std::string_view name) {
    static std::atomic<uint64_t> counter{0};
    thread_local std::mt19937_64 rng(std::random_device{}() ^
                                     (static_cast<uint64_t>(::getpid()) << 32) ^ counter++);
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".kelvra-%08llx",
                  static_cast<unsigned long long>(rng() & 0xffffffffu));
    std::string out = ".";
    out.append(name.substr(0, 200));
    out += suffix;
    return out;
}

bool IsTemporaryName(std::string_view name) {
    constexpr std::string_view tag = ".kelvra-";
    if (name.size() < 2 + tag.size() + 8 || name[0] != '.') return false;
    if (name.substr(name.size() - 8 - tag.size(), tag.size()) != tag) return false;
    const std::string_view tail = name.substr(name.size() - 8);
    return std::all_of(tail.begin(), tail.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsTemporaryNameFor(std::string_view temp, std::string_view name) {
    constexpr size_t kSuffix = 16;  // ".kelvra-" and 8 hex digits
    return IsTemporaryName(temp) && temp.substr(1, temp.size() - 1 - kSuffix) == name.substr(0, 200);
}

TempFile::TempFile(const std::string& target, Durability durability, mode_t newFileMode)
    : target_(target), durability_(durability) {
    const size_t slash = target.rfind('/');
    folder_ = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    for (int attempt = 0;; ++attempt) {
        path_ = dir + TemporaryName(base);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, newFileMode);
        if (fd >= 0) {
            fd_.Reset(fd);
            break;
        }
        if (errno != EEXIST || attempt >= 100) {
            const int err = errno;
            path_.clear();
            ThrowFileError(target_, err);
        }
    }
    // A file replaced keeps its permissions; a new one gets those of any
    // newly created file (newFileMode less the umask, which open applied).
    struct stat old {};
    if (::stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        if (::fchmod(fd_.get(), old.st_mode & 07777) != 0) Fail(errno);
}

TempFile::~TempFile() {
    fd_.Reset();
    if (!path_.empty()) ::unlink(path_.c_str());
}

void TempFile::Fail(int err) {
    fd_.Reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
    ThrowFileError(target_, err);
}

void TempFile::Write(const char* data, size_t size) {
    if (const int err = WriteAll(fd_.get(), data, size)) Fail(err);
}

int TempFile::WriteAt(const char* data, size_t size, uint64_t offset) noexcept {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd_.get(), data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return 0;
}

void TempFile::Commit() {
    const bool flushed = durability_ == Durability::Flushed;
    if (flushed && ::fsync(fd_.get()) != 0) Fail(errno);
    if (::close(fd_.Release()) != 0) Fail(errno);
    if (::rename(path_.c_str(), target_.c_str()) != 0) Fail(errno);
    path_.clear();
    if (!flushed) return;
    // Make the rename itself durable; the file is in place either way.
    UniqueFd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

void WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t newFileMode) {
    TempFile file(path, Durability::Flushed, newFileMode);
    file.Write(bytes.data(), bytes.size());
    file.Commit();
}

std::string ReadFileBytes(const std::string& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) ThrowFileError(path, errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) ThrowFileError(path, errno);
    std::string data;
    // Read to the end, whatever the size said: the file may grow meanwhile,
    // or be a pipe.
    size_t capacity = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536;
    data.resize(capacity);
    size_t used = 0;
    while (true) {
        if (used == data.size()) data.resize(data.size() * 2);
        const ssize_t n = ::read(file.get(), data.data() + used, data.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowFileError(path, errno);
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    data.resize(used);
    return data;
}

void ReadFileLines(const std::string& path, const std::function<void(std::string_view line)>& take) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) ThrowFileError(path, errno);
    constexpr size_t kBlock = 64 * 1024;
    // The block read, behind what is left of a line the last block cut.
    std::string data;
    size_t used = 0;
    while (true) {
        if (data.size() < used + kBlock) data.resize(used + kBlock);
        const ssize_t n = ::read(file.get(), data.data() + used, kBlock);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowFileError(path, errno);
        }
        if (n == 0) return;
        used += static_cast<size_t>(n);
        size_t start = 0;
        for (const char* lf; (lf = static_cast<const char*>(std::memchr(data.data() + start, '\n', used - start)));) {
            const auto end = static_cast<size_t>(lf - data.data());
            take(std::string_view(data).substr(start, end - start));
            start = end + 1;
        }
        data.erase(0, start);
        used -= start;
    }
}

std::string CurrentFolder(const std::string& shownOnFailure) {
    std::string cwd(4096, '\0');
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE) ThrowFileError(shownOnFailure, errno);
        cwd.resize(cwd.size() * 2);
    }
    cwd.resize(cwd.find('\0'));
    return cwd;
}

void MakeFolder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0777) == 0) return;
    int err = errno;
    if (err == EEXIST) {
        // Made meanwhile, or there all along; or a file has that name.
        struct stat st;
        if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        err = ENOTDIR;
    }
    ThrowFileError(folder, err);
}

void RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) ThrowFileError(path, errno);
}

}  // namespace kelvra
