/*
 * Keeps a text as a list of lines, reads lines of the form name=value as entries, and moves the
 * text between memory and files. Loading runs ReadFileBytes and then SetText, which cuts the bytes
 * with SplitLines; saving joins the lines in Text and passes them to WriteFileAtomically, which
 * fills a temporary file beside the target and renames it over the target. Value and SetValue find
 * their line through IndexOfName, a linear scan, so among duplicate names the first line counts.
 * File failures are thrown as FileError.
 */
#include "StringList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <cerrno>
#include <cstring>

#include "Errors.h"
#include "TextCase.h"

namespace kelvra {

namespace {

// Closes a descriptor on every way out.
struct Fd {
    // -1 means there is nothing to close; code that closes the descriptor itself must set this
    // back to -1, or the destructor closes the same number again.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

[[noreturn]] void ThrowFileError(const std::string& path, int err) {
    throw FileError(path, SystemReason(err));
}

// Loops because write may take only part of the data or be interrupted by a signal. On false,
// errno still holds the reason, and part of the data may already be written.
bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The folder part of path ("." when it has none) and the file name.
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder = ".";
        name = path;
    } else {
        // For "/a" the part before the slash is empty, so the root is named explicitly; "dir/a"
        // gives "dir" and "a".
        folder = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

// Creates a fresh hidden temporary file beside the target. The name begins
// with "." so that the local walker never records it.
int CreateTemp(const std::string& folder, const std::string& name, mode_t mode,
               std::string& tempPath) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempPath = (folder == "/" ? std::string("/") : folder + "/") + TemporaryName(name);
        // O_EXCL makes open fail on a name already taken, so an existing file is never written
        // into; only that case (EEXIST) is worth another random name.
        int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

// Gives "." + name + ".kelvra-" + 8 hexadecimal digits; IsTemporaryName tests for this pattern, so
// the two must change together. The name is cut to 200 bytes, which keeps the result within 217,
// below the usual limit of 255 for a file name.
std::string TemporaryName(std::string_view name) {
    static std::atomic<uint64_t> counter{0};
    // Seeded once per thread; the process id and the counter keep seeds apart even if
    // random_device repeats itself.
    thread_local std::mt19937_64 rng(std::random_device{}() ^
                                     (static_cast<uint64_t>(::getpid()) << 32) ^ counter++);
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".kelvra-%08llx", static_cast<unsigned long long>(rng() & 0xffffffffu));
    std::string out = ".";
    out.append(name.substr(0, 200));
    out += suffix;
    return out;
}

bool IsTemporaryName(std::string_view name) {
    constexpr std::string_view tag = ".kelvra-";
    // The shortest match has 18 characters: the dot, one of the name, 8 of the tag and 8 digits,
    // as in ".a.kelvra-0123abcd". This check also keeps the substr offsets below from wrapping.
    if (name.size() < 2 + tag.size() + 8 || name[0] != '.') return false;
    const std::string_view tail = name.substr(name.size() - 8);
    if (name.substr(name.size() - 8 - tag.size(), tag.size()) != tag) return false;
    return std::all_of(tail.begin(), tail.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Breaks are CR, LF or CR LF. The views point into text, which must outlive them. A break at the
// very end adds no empty line: "a\n" gives one line, "a\n\nb" gives "a", "" and "b".
void SplitLines(std::string_view text, std::vector<std::string_view>& lines) {
    lines.clear();
    // A byte 0 ends the text.
    if (const void* nul = std::memchr(text.data(), '\0', text.size()))
        text = text.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - text.data()));
    const char* p = text.data();
    const char* const end = p + text.size();
    // The next CR and the next LF at or after p; each is searched again only
    // once p has passed it, so the split stays linear for any mix of breaks.
    auto find = [end](const char* from, char c) {
        const void* hit = std::memchr(from, c, static_cast<size_t>(end - from));
        return hit ? static_cast<const char*>(hit) : end;
    };
    const char* cr = find(p, '\r');
    const char* lf = find(p, '\n');
    while (p < end) {
        // For "a\r\nb", cr is 1 and lf is 2, so the line is "a"; p moves to 2, then past the LF to
        // 3. Both searches then give end, and "b" is the last line.
        const char* stop = cr < lf ? cr : lf;
        lines.emplace_back(p, static_cast<size_t>(stop - p));
        p = stop == end ? end : stop + 1;
        if (stop == cr && p < end && *p == '\n') ++p;  // CR LF is one break
        if (cr < p) cr = find(p, '\r');
        if (lf < p) lf = find(p, '\n');
    }
}

void StringList::SetText(std::string_view text) {
    std::vector<std::string_view> views;
    SplitLines(text, views);
    // The lines are copied before lines_ is replaced, so text may point into this very list, and a
    // failed allocation leaves the old lines in place.
    std::vector<std::string> lines;
    lines.reserve(views.size());
    for (std::string_view v : views) lines.emplace_back(v);
    lines_ = std::move(lines);
}

// The last line gets its CR LF too. SetText on the result gives the same lines back, as long as
// none contains a CR, an LF or a byte 0.
std::string StringList::Text() const {
    size_t total = 0;
    for (const auto& line : lines_) total += line.size() + 2;
    std::string text;
    text.reserve(total);
    for (const auto& line : lines_) {
        text += line;
        text += "\r\n";
    }
    return text;
}

std::string ReadFileBytes(const std::string& path) {
    Fd file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) ThrowFileError(path, errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) ThrowFileError(path, errno);
    std::string data;
    // Read to the end, whatever the size said: the file may grow meanwhile,
    // or be a pipe.
    size_t capacity = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536;
    // The one byte beyond the file's size leaves room for the read that reports the end: a 10-byte
    // file fills 10 of 11, and the next read returns 0 without the buffer growing.
    data.resize(capacity);
    size_t used = 0;
    while (true) {
        // A full buffer must grow first: a read of 0 bytes returns 0 and would pass for the end of
        // the file.
        if (used == data.size()) data.resize(data.size() * 2);
        ssize_t n = ::read(file.fd, data.data() + used, data.size() - used);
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

void StringList::LoadFromFile(const std::string& path) { SetText(ReadFileBytes(path)); }

void StringList::SaveToFile(const std::string& path) const { WriteFileAtomically(path, Text()); }

// The target's name refers to either the old content or the complete new one, since a failure
// before the rename removes the temporary file and leaves the target alone. Errors name path, not
// the temporary file.
void WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t newFileMode) {
    std::string folder, name;
    SplitPath(path, folder, name);

    std::string tempPath;
    Fd file;
    file.fd = CreateTemp(folder, name, newFileMode, tempPath);
    if (file.fd < 0) ThrowFileError(path, errno);

    // err is taken by value because close and unlink may change errno before it is reported.
    auto fail = [&](int err) {
        ::close(file.fd);
        file.fd = -1;
        ::unlink(tempPath.c_str());
        ThrowFileError(path, err);
    };
    // A file replaced keeps its permissions; a new one gets those of any
    // newly created file (newFileMode less the umask, which open applied).
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        if (::fchmod(file.fd, old.st_mode & 07777) != 0) fail(errno);
    if (!WriteAll(file.fd, bytes.data(), bytes.size())) fail(errno);
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on an incomplete file.
    if (::fsync(file.fd) != 0) fail(errno);
    const int fd = file.fd;
    // Given up before close, since the number must not be closed again even when close fails.
    file.fd = -1;
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tempPath.c_str());
        ThrowFileError(path, err);
    }
    // The temporary file lies in the target's folder, so both are normally on one file system, as
    // rename requires.
    if (::rename(tempPath.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tempPath.c_str());
        ThrowFileError(path, err);
    }
    // Make the rename itself durable; the file is in place either way.
    Fd dir;
    dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0) ::fsync(dir.fd);
}

// The result points into line. A line without "=" and one that starts with it both give an empty
// name.
std::string_view StringList::NameOf(std::string_view line) {
    const size_t eq = line.find('=');
    return eq == std::string_view::npos ? std::string_view() : line.substr(0, eq);
}

// Only the first "=" separates: "a=b=c" has the value "b=c".
std::string_view StringList::ValueOf(std::string_view line) {
    const size_t eq = line.find('=');
    return eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
}

int StringList::IndexOfName(std::string_view name) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
        const std::string& line = lines_[i];
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;  // a line without "=" has no name
        if (SameTextIgnoreCase(std::string_view(line.data(), eq), name)) return static_cast<int>(i);
    }
    return -1;
}

// Prefers an exact match and falls back to ignoring case. With the lines "a/b=1" and "a/B=2", the
// name "a/B" gives 1 here, but 0 from IndexOfName.
int StringList::IndexOfPath(std::string_view name) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
        const std::string& line = lines_[i];
        // The size test must come first, as it keeps the index and memcmp inside the line. The
        // final find refuses a name that itself contains "=", because a line's name ends at its
        // first one.
        if (line.size() > name.size() && line[name.size()] == '=' &&
            std::memcmp(line.data(), name.data(), name.size()) == 0 &&
            line.find('=') == name.size())
            return static_cast<int>(i);
    }
    return IndexOfName(name);
}

// A missing name and an empty value both give the empty text; IndexOfName tells them apart.
std::string StringList::Value(std::string_view name) const { return ValueFromIndex(IndexOfName(name)); }

// An empty value removes the line instead of storing "name=". A replaced line keeps its position
// but takes the letter case of name as given.
void StringList::SetValue(std::string_view name, std::string_view value) {
    const int i = IndexOfName(name);
    if (value.empty()) {
        if (i >= 0) lines_.erase(lines_.begin() + i);
        return;
    }
    std::string line;
    line.reserve(name.size() + 1 + value.size());
    // Built apart from the list, so name and value may point into the line being replaced.
    line.append(name).append("=").append(value);
    if (i >= 0) lines_[static_cast<size_t>(i)] = std::move(line);
    else lines_.push_back(std::move(line));
}

std::string StringList::ValueFromIndex(int index) const {
    // -1 (not found) gives the empty text; so does any other index outside.
    if (index < 0 || index >= Count()) return std::string();
    return std::string(ValueOf(lines_[static_cast<size_t>(index)]));
}

}  // namespace kelvra
