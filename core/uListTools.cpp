#include "uListTools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "Errors.h"
#include "ISODates.h"
#include "RyStrings.h"
#include "StrSearch.h"
#include "TextCase.h"

namespace kelvra {

// ---------------------------------------------------------------------------
// Letter case, fast where names are plain ASCII. Every function here gives
// the same answer as its TextCase counterpart: ASCII upper-cases to ASCII by
// the same rule, and anything else goes to TextCase itself.

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ull;
constexpr uint64_t kOnes = 0x0101010101010101ull;

uint64_t LoadWord(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

uint64_t LoadTail(const char* p, size_t n) {  // n < 8, zero-filled
    uint64_t w = 0;
    if (n) std::memcpy(&w, p, n);  // an empty view may have no data pointer
    return w;
}

bool IsAscii(std::string_view s) {
    const char* p = s.data();
    size_t n = s.size();
    uint64_t acc = 0;
    for (; n >= 8; p += 8, n -= 8) acc |= LoadWord(p);
    acc |= LoadTail(p, n);
    return (acc & kHighBits) == 0;
}

// "a".."z" of every byte below 0x80 turned into "A".."Z"; other bytes kept.
uint64_t UpperAsciiWord(uint64_t x) {
    uint64_t low7 = x & ~kHighBits;
    uint64_t atLeastA = low7 + (0x80 - 'a') * kOnes;
    uint64_t aboveZ = low7 + (0x80 - 'z' - 1) * kOnes;
    uint64_t isLower = atLeastA & ~aboveZ & ~x & kHighBits;
    return x ^ (isLower >> 2);
}

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

uint64_t Mix(uint64_t h, uint64_t w) {
    h ^= w;
    h *= 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

// Hash of the text with ASCII letters upper-cased. Applied to UpperCase(x)
// it gives the same value as applied to any x' equal to x ignoring case.
uint64_t HashUpperAscii(std::string_view s) {
    const char* p = s.data();
    size_t n = s.size();
    uint64_t h = 0x243F6A8885A308D3ull ^ n;
    for (; n >= 8; p += 8, n -= 8) h = Mix(h, UpperAsciiWord(LoadWord(p)));
    if (n) h = Mix(h, UpperAsciiWord(LoadTail(p, n)));
    return h ^ (h >> 32);
}

// Equal names ignoring case give equal hashes.
uint64_t CaseHash(std::string_view name) {
    if (IsAscii(name)) return HashUpperAscii(name);
    return HashUpperAscii(UpperCase(name));
}

bool SameCase(std::string_view a, std::string_view b) {
    bool asciiA = IsAscii(a), asciiB = IsAscii(b);
    if (asciiA && asciiB) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
        return true;
    }
    return SameTextIgnoreCase(a, b);
}

int CompareCase(std::string_view a, std::string_view b) {
    if (IsAscii(a) && IsAscii(b)) {
        size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            auto ca = static_cast<unsigned char>(UpperAscii(a[i]));
            auto cb = static_cast<unsigned char>(UpperAscii(b[i]));
            if (ca != cb) return ca < cb ? -1 : 1;
        }
        return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
    }
    return CompareTextIgnoreCase(a, b);
}

}  // namespace

// ---------------------------------------------------------------------------
// Masks

MaskMatcher::MaskMatcher(const std::string& maskList) {
    // The same split as MatchesMaskList (each mask cut to its first 255
    // characters), then upper-cased once instead of once per path.
    TStringArray tokens;
    SplitString(maskList, ';', false, tokens);
    for (const std::string& token : tokens) {
        Mask m{UpperCase(token), {}, Form::Wildcard};
        std::string_view u = m.upper;
        // An ASCII character of the upper-cased text is one unit of it, so
        // for a mask of ASCII literals and "*" at its ends, comparing bytes
        // gives what the matcher gives.
        bool plain = IsAscii(u) && u.find_first_of("?[") == std::string_view::npos;
        if (plain) {
            bool lead = !u.empty() && u.front() == '*';
            std::string_view inner = lead ? u.substr(1) : u;
            bool trail = !inner.empty() && inner.back() == '*';
            if (trail) inner.remove_suffix(1);
            if (inner.find('*') == std::string_view::npos) {
                m.literal = std::string(inner);
                m.form = lead ? (trail ? Form::Contains : Form::Suffix)
                              : (trail ? Form::Prefix : Form::Equal);
            }
        }
        masks_.push_back(std::move(m));
    }
}

bool MaskMatcher::Matches(std::string_view path) const {
    if (masks_.empty()) return false;
    const std::string upperPath = UpperCase(path);
    const std::string_view t = upperPath;
    for (const Mask& m : masks_) {
        const std::string_view lit = m.literal;
        bool hit = false;
        switch (m.form) {
        case Form::Equal: hit = t == lit; break;
        case Form::Suffix: hit = t.size() >= lit.size() && t.substr(t.size() - lit.size()) == lit; break;
        case Form::Prefix: hit = t.substr(0, lit.size()) == lit; break;
        case Form::Contains: hit = t.find(lit) != std::string_view::npos; break;
        case Form::Wildcard: hit = WildcardMatch(t, m.upper); break;
        }
        if (hit) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Local stamps

namespace {

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Seconds since 1970-01-01 00:00 of a clock (no zone) to its calendar date
// and time, seconds cut to even as LocalFileTime does.
DateTime CivilFromSeconds(int64_t s) {
    int64_t days = FloorDiv(s, 86400);
    int64_t secs = s - days * 86400;
    // Days to civil date (proleptic Gregorian), after H. Hinnant.
    int64_t z = days + 719468;
    int64_t era = FloorDiv(z, 146097);
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    int64_t y = yoe + era * 400 + (m <= 2);
    DateTime dt;
    dt.year = static_cast<int>(y);
    dt.month = static_cast<int>(m);
    dt.day = static_cast<int>(d);
    dt.hour = static_cast<int>(secs / 3600);
    dt.minute = static_cast<int>(secs / 60 % 60);
    dt.second = static_cast<int>(secs % 60) & ~1;
    dt.msec = 0;
    return dt;
}

// The stamp of a file time, by LocalFileTime (the offset in force at the
// file's own moment). localtime is costly per entry (and takes a lock that
// every thread shares), so the UTC offset is remembered per day of UTC time:
// a day whose first, middle and last second have the same offset, and whose
// first and last second convert exactly as LocalFileTime does, is converted
// by adding that offset. Any other day (one holding a change of offset,
// whether on the hour or at half past) goes through LocalFileTime for every
// entry. One cache serves every listing thread of a walk: a slot is one
// atomic word (day, offset, whether uniform), so a reader sees a whole
// slot, and two threads filling one slot store the same word or words of
// different days, which the day check tells apart.
class StampCache {
public:
    std::string Stamp(time_t t) {
        int64_t day = FloorDiv(static_cast<int64_t>(t), kSpan);
        if (day < std::numeric_limits<int32_t>::min() || day > std::numeric_limits<int32_t>::max())
            return DateTimeToISO(LocalFileTime(t));
        std::atomic<uint64_t>& slot = slots_[static_cast<size_t>(day) & (kSlots - 1)];
        uint64_t word = slot.load(std::memory_order_relaxed);
        if (!(word & kFilled) || DayOf(word) != day) {
            word = Fill(day);
            slot.store(word, std::memory_order_relaxed);
        }
        if (!(word & kUniform)) return DateTimeToISO(LocalFileTime(t));
        return DateTimeToISO(CivilFromSeconds(static_cast<int64_t>(t) + OffsetOf(word)));
    }

private:
    static constexpr int64_t kSpan = 86400;
    static constexpr size_t kSlots = 4096;  // eleven years of distinct days
    // A slot's word: the day in the high 32 bits, the offset plus kBias in
    // bits 8 to 31, the flags below.
    static constexpr uint64_t kFilled = 1, kUniform = 2;
    static constexpr long kBias = 1L << 23;  // offsets beyond it are never uniform

    static int64_t DayOf(uint64_t word) { return static_cast<int32_t>(word >> 32); }
    static long OffsetOf(uint64_t word) { return static_cast<long>((word >> 8) & 0xFFFFFF) - kBias; }

    static bool OffsetAt(int64_t t, long& offset) {
        time_t tt = static_cast<time_t>(t);
        struct tm tmv;
        if (!localtime_r(&tt, &tmv)) return false;
        offset = tmv.tm_gmtoff;
        return true;
    }

    static uint64_t Fill(int64_t day) {
        const uint64_t notUniform =
            (static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(day))) << 32) | kFilled;
        int64_t first = day * kSpan, middle = first + kSpan / 2, last = first + kSpan - 1;
        long a = 0, m = 0, b = 0;
        if (!OffsetAt(first, a) || !OffsetAt(middle, m) || !OffsetAt(last, b) || a != m || a != b)
            return notUniform;
        if (a <= -kBias || a >= kBias) return notUniform;
        if (!(CivilFromSeconds(first + a) == LocalFileTime(static_cast<time_t>(first)))) return notUniform;
        if (!(CivilFromSeconds(last + a) == LocalFileTime(static_cast<time_t>(last)))) return notUniform;
        return notUniform | kUniform | (static_cast<uint64_t>(a + kBias) << 8);
    }

    std::array<std::atomic<uint64_t>, kSlots> slots_{};
};

// ---------------------------------------------------------------------------
// The local walker
//
// Listing a folder (readdir, then one fstatat per entry) is where a walk
// spends its time, nearly all of it in the kernel, so on a large tree a few
// threads list folders at once while the calling thread puts their results
// together in walk order. A folder is listed whole into its own record: the
// snapshot lines of its entries, already formatted, what it has to report,
// and a record for each subfolder to enter, queued for listing as soon as it
// is known. The calling thread takes the records in pre-order, waiting for
// the one it needs next or listing it itself when no thread has taken it
// yet, so the lines, the issues and their order are those of a walk on one
// thread. A small tree is walked on the calling thread alone: the threads
// start once the walk has met kThreadsAfterEntries entries.
//
// Descriptors: a folder is opened by its path relative to the root's
// descriptor, which stays open for the walk, and closed once listed, so one
// descriptor per listing thread is open besides the root's. Whether a
// subfolder leads back to a folder on the way from the root is decided by
// the thread that lists its parent, from the chain of (device, inode) pairs
// each record carries.

class DirGuard {
public:
    explicit DirGuard(DIR* d) : d_(d) {}
    ~DirGuard() {
        if (d_) ::closedir(d_);
    }
    DirGuard(const DirGuard&) = delete;
    DirGuard& operator=(const DirGuard&) = delete;
    DIR* get() const { return d_; }

private:
    DIR* d_;
};

constexpr int kMaxAutoThreads = 8;
constexpr int kMaxThreads = 64;
constexpr size_t kThreadsAfterEntries = 400;

// -1: not read from KELVRA_WALK_THREADS yet; 0: chosen from the machine;
// n >= 1: exactly n listing threads, 1 meaning the calling thread alone.
std::atomic<int> gWalkThreads{-1};

int WalkThreadsSetting() {
    int v = gWalkThreads.load(std::memory_order_relaxed);
    if (v >= 0) return v;
    int fromEnv = 0;
    if (const char* env = std::getenv("KELVRA_WALK_THREADS")) {
        // Lenient: anything but a plain count in range means "choose".
        int n = 0;
        auto [end, ec] = std::from_chars(env, env + std::strlen(env), n);
        if (ec == std::errc() && *end == '\0' && n >= 1) fromEnv = std::min(n, kMaxThreads);
    }
    int expected = -1;
    gWalkThreads.compare_exchange_strong(expected, fromEnv, std::memory_order_relaxed);
    return gWalkThreads.load(std::memory_order_relaxed);
}

// Opens the folder at rel ("/" or "/a/b/") below the folder open as rootFd.
// A path longer than the system takes in one call is opened a stretch of
// names at a time. Returns -1 with errno set on failure.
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

class LocalWalker {
public:
    LocalWalker(const std::string& maskList, StringList& list, WalkIssues* issues)
        : masks_(maskList), list_(list), issues_(issues) {
        int setting = WalkThreadsSetting();
        if (setting == 0) {
            unsigned hw = std::thread::hardware_concurrency();
            wantThreads_ = std::clamp(static_cast<int>(hw), 1, kMaxAutoThreads);
            threadsAfter_ = kThreadsAfterEntries;
        } else {
            wantThreads_ = setting;
            threadsAfter_ = 0;
        }
    }

    ~LocalWalker() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        work_.notify_all();
        for (std::thread& t : threads_) t.join();
        // Only now: a walk ended by an error may have left threads listing.
        if (rootFd_ >= 0) ::close(rootFd_);
    }

    LocalWalker(const LocalWalker&) = delete;
    LocalWalker& operator=(const LocalWalker&) = delete;

    void Run(const std::string& localRoot) {
        int root = ::open(localRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (root < 0 || ::fstat(root, &st) != 0) {
            int err = errno;
            if (root >= 0) ::close(root);
            Report("/", "folder can't be listed: " + SystemReason(err));
            return;
        }
        rootFd_ = root;  // closed by the destructor, after the threads have ended
        top_ = std::make_unique<Folder>();
        top_->rel = "/";
        top_->way.push_back({st.st_dev, st.st_ino});
        {
            std::lock_guard<std::mutex> lock(mu_);
            pending_.push_back(top_.get());
        }
        Assemble(*top_);
        // Every record was taken by now; the threads end with the walker.
    }

private:
    enum class State : uint8_t { Queued, Listing, Done };

    struct Folder;

    // One entry of a listed folder, in listing order.
    struct Item {
        enum class Kind : uint8_t { Line, Issue, Folder };
        Kind kind;
        std::string text;               // the snapshot line, or the issue's path
        std::string reason;             // Issue: why it is left out
        std::unique_ptr<Folder> folder;  // Folder: entered after its line
    };

    struct Folder {
        std::string rel;  // "/" for the root, else "/a/b/"
        // (device, inode) of the folders from the root down to this one.
        std::vector<std::pair<dev_t, ino_t>> way;
        // Written by the thread that lists the folder; read by the
        // assembling thread once state is Done (both under mu_).
        int openError = 0;  // couldn't be opened or listed: errno
        int readError = 0;  // the listing broke off: errno
        std::vector<Item> items;
        std::exception_ptr failure;  // an error that ends the walk
        State state = State::Queued;
    };

    // What a listing thread keeps from folder to folder.
    struct Scratch {
        std::string path;
        std::vector<Folder*> found;  // subfolders met in the folder being listed
    };

    void Report(std::string path, std::string reason) {
        if (issues_) issues_->push_back({std::move(path), std::move(reason)});
    }

    static std::string FolderPath(const std::string& rel) {
        return rel.size() > 1 ? rel.substr(0, rel.size() - 1) : rel;
    }

    // --- assembling, on the calling thread -------------------------------

    // Appends the lines and issues of the tree under top in walk order.
    // Iterative, so a deep tree needs no deep stack.
    void Assemble(Folder& top) {
        std::vector<std::pair<Folder*, size_t>> stack;
        if (Enter(top)) stack.push_back({&top, 0});
        while (!stack.empty()) {
            Folder* f = stack.back().first;
            size_t i = stack.back().second++;
            if (i == f->items.size()) {
                // The whole subtree is out: free it (every record in it is
                // Done, so no thread holds one any more).
                std::vector<Item>().swap(f->items);
                stack.pop_back();
                continue;
            }
            Item& item = f->items[i];
            switch (item.kind) {
            case Item::Kind::Line:
                list_.Add(std::move(item.text));
                break;
            case Item::Kind::Issue:
                Report(std::move(item.text), std::move(item.reason));
                break;
            case Item::Kind::Folder:
                list_.Add(std::move(item.text));
                if (Enter(*item.folder)) stack.push_back({item.folder.get(), 0});
                break;
            }
        }
    }

    // Makes sure f is listed, reports what concerns the folder as a whole,
    // and tells whether its entries are to be walked.
    bool Enter(Folder& f) {
        Await(f);
        if (f.failure) std::rethrow_exception(f.failure);
        if (f.openError != 0) {
            Report(FolderPath(f.rel), "folder can't be listed: " + SystemReason(f.openError) +
                                          "; its content is left out");
            return false;
        }
        if (f.readError != 0)
            Report(FolderPath(f.rel), "listing broken off: " + SystemReason(f.readError) +
                                          "; the rest of the folder is left out");
        return true;
    }

    // Waits until f is listed, listing it here when no thread has taken it.
    void Await(Folder& f) {
        std::unique_lock<std::mutex> lock(mu_);
        if (f.state == State::Queued) {
            // Usually on top of the stack: it is searched from there.
            auto it = std::find(pending_.rbegin(), pending_.rend(), &f);
            if (it != pending_.rend()) pending_.erase(std::next(it).base());
            f.state = State::Listing;
            lock.unlock();
            size_t seen = List(f, self_);
            lock.lock();
            Finish(f, self_);
            seenHere_ += seen;
            if (threads_.empty() && !poolTried_ && wantThreads_ > 1 && seenHere_ >= threadsAfter_)
                StartThreads();
            return;
        }
        awaited_ = &f;
        done_.wait(lock, [&] { return f.state == State::Done; });
        awaited_ = nullptr;
    }

    // Called with mu_ held. A thread that can't be started is done without.
    void StartThreads() {
        poolTried_ = true;
        try {
            for (int n = 0; n < wantThreads_; ++n) threads_.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
        }
        if (!pending_.empty()) work_.notify_all();
    }

    // --- listing, on any thread -------------------------------------------

    void Work() {
        Scratch scratch;
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            work_.wait(lock, [&] { return stop_ || !pending_.empty(); });
            if (stop_) return;
            Folder* f = pending_.back();
            pending_.pop_back();
            f->state = State::Listing;
            lock.unlock();
            List(*f, scratch);
            lock.lock();
            Finish(*f, scratch);
        }
    }

    // Called with mu_ held: queues the subfolders found in f, the first on
    // top, and marks f listed.
    void Finish(Folder& f, Scratch& scratch) {
        pending_.insert(pending_.end(), scratch.found.rbegin(), scratch.found.rend());
        size_t queued = scratch.found.size();
        scratch.found.clear();
        f.state = State::Done;
        if (!threads_.empty()) {
            if (queued > 1) work_.notify_all();
            else if (queued == 1) work_.notify_one();
        }
        if (awaited_ == &f) done_.notify_one();
    }

    // Lists f into its record; returns the number of entries the listing
    // gave. Never throws: an error is kept in f.failure for the assembler.
    size_t List(Folder& f, Scratch& scratch) {
        size_t seen = 0;
        try {
            seen = ListInto(f, scratch);
        } catch (...) {
            f.failure = std::current_exception();
            scratch.found.clear();  // the walk ends at f: nothing below it is wanted
        }
        return seen;
    }

    size_t ListInto(Folder& f, Scratch& scratch) {
        int folderFd = OpenFolder(rootFd_, f.rel);
        if (folderFd < 0) {
            f.openError = errno;
            return 0;
        }
        DIR* raw = ::fdopendir(folderFd);
        if (!raw) {
            f.openError = errno;
            ::close(folderFd);
            return 0;
        }
        DirGuard dir(raw);  // owns folderFd from here on
        const int fd = ::dirfd(raw);
        std::string& path = scratch.path;
        size_t seen = 0;
        for (;;) {
            errno = 0;
            struct dirent* de = ::readdir(raw);
            if (!de) {
                f.readError = errno;
                break;
            }
            ++seen;
            const char* cname = de->d_name;
            if (cname[0] == '.') continue;  // ".", "..", ".kelvra" and every other dot name
            std::string_view name(cname);

            path.assign(f.rel).append(name);
            if (masks_.Matches(path)) continue;

            if (name.find('=') != std::string_view::npos) {
                AddIssue(f, path, "the name holds \"=\", which a snapshot line can't hold; left out");
                continue;
            }
            if (name.find_first_of("\r\n") != std::string_view::npos) {
                AddIssue(f, path,
                         "the name holds a line break, which a snapshot line can't hold; left out");
                continue;
            }
            struct stat st;
            if (::fstatat(fd, cname, &st, 0) != 0) {
                int err = errno;
                struct stat lst;
                bool isLink = ::fstatat(fd, cname, &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISLNK(lst.st_mode);
                if (err == ENOENT && !isLink) continue;  // gone since readdir saw it
                if (err == ENOENT)
                    AddIssue(f, path, "broken symbolic link; left out");
                else
                    AddIssue(f, path, "can't be read: " + SystemReason(err) + "; left out");
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                // A folder, or a link to one. Entered unless it leads back to
                // a folder on the way from the root, which would never end.
                bool loop = std::any_of(f.way.begin(), f.way.end(), [&](const auto& w) {
                    return w.first == st.st_dev && w.second == st.st_ino;
                });
                if (loop) {
                    AddIssue(f, path, "symbolic link leads back to a folder above it; left out");
                    continue;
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
                // A pipe, socket or device has no content to upload: opening
                // a pipe for reading would wait for a writer forever, so such
                // entries never reach a change list.
                AddIssue(f, path, "not a regular file (a pipe, socket or device); left out");
            } else {
                AddLine(f, path, static_cast<int64_t>(st.st_size), st.st_mtim.tv_sec);
            }
        }
        return seen;
    }

    static void AddIssue(Folder& f, const std::string& path, std::string reason) {
        Item item{Item::Kind::Issue, path, std::move(reason), nullptr};
        f.items.push_back(std::move(item));
    }

    // path "=" size "@" stamp
    Item& AddLine(Folder& f, const std::string& path, int64_t size, time_t mtime) {
        std::string line;
        line.reserve(path.size() + 1 + 20 + 1 + 15);
        line.append(path).push_back('=');
        char digits[24];
        auto res = std::to_chars(digits, digits + sizeof digits, size);
        line.append(digits, res.ptr);
        line.push_back('@');
        line.append(stamps_.Stamp(mtime));
        f.items.push_back(Item{Item::Kind::Line, std::move(line), {}, nullptr});
        return f.items.back();
    }

    const MaskMatcher masks_;
    StampCache stamps_;  // shared by the listing threads
    StringList& list_;
    WalkIssues* issues_;
    int rootFd_ = -1;
    int wantThreads_ = 1;
    size_t threadsAfter_ = 0;
    Scratch self_;        // the calling thread's
    size_t seenHere_ = 0;  // entries listed by the calling thread

    std::mutex mu_;
    std::condition_variable work_;  // a record was queued, or stop_
    std::condition_variable done_;  // *awaited_ is listed
    std::vector<Folder*> pending_;  // queued records, the next one on top
    Folder* awaited_ = nullptr;
    bool stop_ = false;
    bool poolTried_ = false;
    std::vector<std::thread> threads_;
    // Owns every record; freed after the threads have ended, also when the
    // walk ends by an error while they still list.
    std::unique_ptr<Folder> top_;
};

}  // namespace

bool LocalSnapshotValue(const std::string& file, std::string& value) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        value = "?";
        return true;
    }
    value = S_ISDIR(st.st_mode) ? std::string("-1") : std::to_string(st.st_size);
    value += '@';
    value += DateTimeToISO(LocalFileTime(st.st_mtim.tv_sec));
    return true;
}

void SetLocalWalkThreads(int threads) {
    gWalkThreads.store(std::clamp(threads, 0, kMaxThreads), std::memory_order_relaxed);
}

void GetLocalFileList(const std::string& localRoot, const std::string& maskList,
                      StringList& list, WalkIssues* issues) {
    LocalWalker walker(maskList, list, issues);
    walker.Run(localRoot);
}

// ---------------------------------------------------------------------------
// Comparison

int CompareNames(const StringList& list, int i, int j) {
    return CompareCase(StringList::NameOf(list[i]), StringList::NameOf(list[j]));
}

void CompareFileLists(const StringList& oldList, const StringList& newList, StringList& out) {
    std::vector<std::string_view> olds(oldList.lines().begin(), oldList.lines().end());
    std::vector<std::string_view> news(newList.lines().begin(), newList.lines().end());
    DiffLineViews(olds, news, out);
}

namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// The name and the value of a line, as StringList::NameOf and ValueOf.
std::string_view NameOfView(std::string_view line) {
    const void* eq = std::memchr(line.data(), '=', line.size());
    return eq ? line.substr(0, static_cast<size_t>(static_cast<const char*>(eq) - line.data()))
              : std::string_view();
}

std::string_view ValueOfView(std::string_view line, size_t nameLength) {
    return nameLength < line.size() && line[nameLength] == '=' ? line.substr(nameLength + 1)
                                                               : std::string_view();
}

// An index over the names of the new lines that gives, for a name, the first
// remaining line whose name is equal byte for byte, else the first remaining
// one equal ignoring case: the pairing of a linear scan, found by hashing.
//
// Lines with the same name byte for byte form an exact group, a queue in
// list order; exact groups whose names are equal ignoring case form a case
// group, also a queue in list order. A line taken is only marked; the
// queues step over marked lines when they reach their front, once each.
class NewLineIndex {
public:
    explicit NewLineIndex(const std::vector<std::string_view>& lines) : lines_(lines) {
        const size_t n = lines.size();
        size_t size = 16;
        while (size < 2 * n) size *= 2;
        slots_.assign(size, Slot{});
        mask_ = size - 1;
        nextExact_.assign(n, kNone);
        nextCase_.assign(n, kNone);
        state_.assign(n, kUnique);

        // From the last line to the first, each pushed to the front of its
        // queues, so that every queue ends up in list order. Hashes are made
        // a batch ahead and their slots fetched early: the table is far
        // larger than the caches.
        constexpr size_t kBatch = 32;
        uint64_t hashes[kBatch];
        for (size_t done = 0; done < n;) {
            const size_t count = std::min(kBatch, n - done);
            for (size_t b = 0; b < count; ++b) {
                hashes[b] = CaseHash(NameOfView(lines[n - 1 - done - b]));
                __builtin_prefetch(&slots_[hashes[b] & mask_], 1);
            }
            for (size_t b = 0; b < count; ++b) Insert(static_cast<uint32_t>(n - 1 - done - b), hashes[b]);
            done += count;
        }
    }

    // Takes the line that pairs with name off the index; kNone when no
    // remaining line has that name in any letter case.
    uint32_t Take(std::string_view name) {
        Probe p = Find(name, CaseHash(name));
        uint32_t group = p.caseGroup;
        uint32_t line = kNone;
        if (p.exact != kNone) {
            Slot& s = slots_[p.exact];
            group = s.caseGroup;
            while (s.head != kNone && Taken(s.head)) s.head = nextExact_[s.head];
            line = s.head;
        }
        if (line == kNone && group != kNone) {
            uint32_t& head = caseHead_[group];
            while (head != kNone && Taken(head)) head = nextCase_[head];
            line = head;
        }
        if (line != kNone) state_[line] |= kTaken;
        return line;
    }

    // Takes line when it is the only one of its exact name and still
    // there: then it is what Take of its name would give. The cheap path for
    // lists in the same order.
    bool TakeIfAlone(uint32_t line, std::string_view name) {
        if (state_[line] != kUnique || NameOfView(lines_[line]) != name) return false;
        state_[line] |= kTaken;
        return true;
    }

    bool Taken(uint32_t line) const { return (state_[line] & kTaken) != 0; }

private:
    static constexpr uint8_t kUnique = 1;  // no other line has this exact name
    static constexpr uint8_t kTaken = 2;

    struct Slot {
        uint32_t tag = 0;
        uint32_t repr = kNone;  // a line with this exact name; kNone: free slot
        uint32_t head = kNone;  // front of the exact group's queue
        uint32_t caseGroup = kNone;
    };

    struct Probe {
        uint32_t exact = kNone;      // slot of the exact group
        uint32_t caseGroup = kNone;  // case group of an equal-ignoring-case name
        uint32_t empty = kNone;      // the free slot that ended the probe
    };

    void Insert(uint32_t i, uint64_t h) {
        Probe p = Find(NameOfView(lines_[i]), h);
        uint32_t slot;
        if (p.exact != kNone) {
            slot = p.exact;
            uint32_t& head = slots_[slot].head;
            state_[head] = 0;
            state_[i] = 0;
            nextExact_[i] = head;
        } else {
            slot = p.empty;
            uint32_t group = p.caseGroup;
            if (group == kNone) {
                group = static_cast<uint32_t>(caseHead_.size());
                caseHead_.push_back(kNone);
            }
            slots_[slot] = Slot{static_cast<uint32_t>(h >> 32), i, kNone, group};
        }
        slots_[slot].head = i;
        uint32_t& caseHead = caseHead_[slots_[slot].caseGroup];
        nextCase_[i] = caseHead;
        caseHead = i;
    }

    Probe Find(std::string_view name, uint64_t h) const {
        Probe p;
        const uint32_t tag = static_cast<uint32_t>(h >> 32);
        for (size_t at = h & mask_;; at = (at + 1) & mask_) {
            const Slot& s = slots_[at];
            if (s.repr == kNone) {
                p.empty = static_cast<uint32_t>(at);
                return p;
            }
            if (s.tag != tag) continue;
            std::string_view other = NameOfView(lines_[s.repr]);
            if (other == name) {
                p.exact = static_cast<uint32_t>(at);
                return p;
            }
            if (p.caseGroup == kNone && SameCase(other, name)) p.caseGroup = s.caseGroup;
        }
    }

    const std::vector<std::string_view>& lines_;
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    std::vector<uint32_t> nextExact_;
    std::vector<uint32_t> nextCase_;
    std::vector<uint8_t> state_;
    std::vector<uint32_t> caseHead_;
};

std::string ChangeLine(std::string_view name, std::string_view word) {
    std::string line;
    line.reserve(name.size() + 1 + word.size());
    line.append(name).push_back('=');
    line.append(word);
    return line;
}

}  // namespace

void DiffLineViews(const std::vector<std::string_view>& oldLines,
                   const std::vector<std::string_view>& newLines, StringList& out,
                   std::vector<bool>* newPaired) {
    out.Clear();
    if (newLines.size() >= kNone) throw KelvraError("snapshot too large to compare");
    NewLineIndex index(newLines);

    // Old lines from the last to the first. Snapshots of one tree mostly
    // keep their order, so the line before the last one paired is tried
    // first.
    uint32_t guess = static_cast<uint32_t>(newLines.size());
    for (size_t k = oldLines.size(); k-- > 0;) {
        const std::string_view line = oldLines[k];
        const std::string_view name = NameOfView(line);
        uint32_t match = kNone;
        if (guess > 0 && index.TakeIfAlone(guess - 1, name)) match = guess - 1;
        else match = index.Take(name);
        if (match == kNone) {
            out.Add(ChangeLine(name, "del"));
            continue;
        }
        guess = match;
        const std::string_view other = newLines[match];
        if (ValueOfView(line, name.size()) != ValueOfView(other, NameOfView(other).size()))
            out.Add(ChangeLine(name, "mod"));
    }
    for (size_t j = newLines.size(); j-- > 0;)
        if (!index.Taken(static_cast<uint32_t>(j)))
            out.Add(ChangeLine(NameOfView(newLines[j]), "new"));
    if (newPaired) {
        newPaired->assign(newLines.size(), false);
        for (size_t j = 0; j < newLines.size(); ++j)
            (*newPaired)[j] = index.Taken(static_cast<uint32_t>(j));
    }

    // Sorted by name ignoring case; names equal ignoring case are ordered by
    // their bytes, so that the output is the same from run to run.
    std::vector<std::string>& lines = out.lines();
    std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        int c = CompareCase(NameOfView(a), NameOfView(b));
        return c != 0 ? c < 0 : a < b;
    });
}

void DiffFileLists(StringList& oldList, StringList& newList, StringList& out) {
    std::vector<bool> paired;
    {
        std::vector<std::string_view> olds(oldList.lines().begin(), oldList.lines().end());
        std::vector<std::string_view> news(newList.lines().begin(), newList.lines().end());
        DiffLineViews(olds, news, out, &paired);
    }
    // new keeps exactly its unpaired lines, in their order.
    std::vector<std::string>& news = newList.lines();
    size_t kept = 0;
    for (size_t j = 0; j < news.size(); ++j)
        if (!paired[j]) {
            if (kept != j) news[kept] = std::move(news[j]);
            ++kept;
        }
    news.resize(kept);
    oldList.Clear();
}

}  // namespace kelvra
