// The owed-refresh record and its completion, and the probe of the other
// side (see OwedRefresh.h).
#include "sync/OwedRefresh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <ctime>

#include "text/Errors.h"
#include "text/Files.h"
#include "text/Numbers.h"
#include "text/TextCase.h"
#include "remote/Reconnect.h"
#include "remote/Remote.h"
#include "tree/Snapshot.h"
#include "sync/Executor.h"  // RemoveStaleTemporaryFiles
#include "sync/Sync.h"
#include "sync/TransferMode.h"
#include "text/ISODates.h"

namespace kelvra {

std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void OwedRecord::Add(std::string_view path, std::string_view value) {
    std::string line(path);
    line += '=';
    line.append(value);
    line += '\n';
    if (line == last_) return;  // a path recorded before and after its action
    // A folder recorded again as a folder, with no other value for it in
    // between, changes nothing: a refresh takes a folder as it stands (the
    // folder holding each file a check-out writes).
    const bool folder = SizeText(value) == kFolderSize;
    if (path == lastFolder_) {
        if (folder) return;
        lastFolder_.clear();
    }
    if (folder) lastFolder_ = path;
    last_ = line;
    added_ = true;
    if (!unsent_.empty() || !Append(line)) unsent_ += line;
}

void OwedRecord::Save() {
    if (!added_) return;
    if ((!unsent_.empty() && !Append(unsent_)) || (fd_.get() >= 0 && ::fdatasync(fd_.get()) != 0))
        throw FileError(file_, SystemReason(errno));
    unsent_.clear();
}

bool OwedRecord::Append(std::string_view text) {
    if (broken_) {
        errno = EIO;
        return false;
    }
    if (fd_.get() < 0) {
        fd_.Reset(::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
        struct stat st;
        if (fd_.get() < 0 || ::fstat(fd_.get(), &st) != 0) return false;
        length_ = st.st_size;
    }
    if (const int err = WriteAll(fd_.get(), text.data(), text.size())) {
        // Strict: a piece left behind would join the next line into one
        // with a wrong value, so a file that can't be cut back takes no more.
        if (::ftruncate(fd_.get(), length_) != 0) broken_ = true;
        errno = err;
        return false;
    }
    length_ += static_cast<off_t>(text.size());
    return true;
}

std::string WrittenValue(const WrittenFile& w) {
    std::string v = "?" + std::to_string(w.size);
    if (w.loneLineFeeds >= 0 && w.crLfPairs >= 0)
        v += "+" + std::to_string(w.loneLineFeeds) + "-" + std::to_string(w.crLfPairs);
    v += "@" + std::to_string(w.start);
    if (w.end >= 0) v += "-" + std::to_string(w.end);
    return v;
}

bool ReadWrittenValue(std::string_view value, WrittenFile& out) {
    if (value.size() < 4 || value[0] != '?') return false;
    const size_t at = value.find('@');
    if (at == std::string_view::npos) return false;
    const std::string_view times = value.substr(at + 1);
    const size_t dash = times.find('-');
    WrittenFile w;
    std::string_view size = value.substr(1, at - 1);
    if (const size_t plus = size.find('+'); plus != std::string_view::npos) {
        const std::string_view ends = size.substr(plus + 1);
        const size_t minus = ends.find('-');
        if (minus == std::string_view::npos || !ParseDigits(ends.substr(0, minus), w.loneLineFeeds) ||
            !ParseDigits(ends.substr(minus + 1), w.crLfPairs))
            return false;
        size = size.substr(0, plus);
    }
    if (!ParseDigits(size, w.size) || !ParseDigits(times.substr(0, dash), w.start)) return false;
    if (dash != std::string_view::npos && !ParseDigits(times.substr(dash + 1), w.end)) return false;
    out = w;
    return true;
}

bool WrittenSizeMatches(const WrittenFile& w, int64_t listed) {
    if (listed < 0) return false;
    if (listed == w.size) return true;
    if (w.loneLineFeeds < 0 || w.crLfPairs < 0) return false;
    return listed == w.size + w.loneLineFeeds || listed == w.size - w.crLfPairs;
}

bool CountLineEnds(LocalFs& fs, const std::string& file, WrittenFile& w) {
    int64_t lone = 0, pairs = 0;
    bool cr = false;
    char buffer[65536];
    try {
        const std::unique_ptr<LocalReader> reader = fs.OpenRead(file);
        for (size_t n; (n = reader->Read(buffer, sizeof buffer)) > 0;)
            for (size_t i = 0; i < n; ++i) {
                if (buffer[i] == '\n') ++(cr ? pairs : lone);
                cr = buffer[i] == '\r';
            }
    } catch (const FileError&) {
        return false;
    }
    w.loneLineFeeds = lone;
    w.crLfPairs = pairs;
    return true;
}

bool StampSeconds(std::string_view stamp, int64_t& seconds) {
    int64_t date, time;
    if (stamp.size() != 15 || stamp[8] != 'T' || !ParseDigits(stamp.substr(0, 8), date) ||
        !ParseDigits(stamp.substr(9), time))
        return false;
    struct tm t {};
    t.tm_year = static_cast<int>(date / 10000) - 1900;
    t.tm_mon = static_cast<int>(date / 100 % 100) - 1;
    t.tm_mday = static_cast<int>(date % 100);
    t.tm_hour = static_cast<int>(time / 10000);
    t.tm_min = static_cast<int>(time / 100 % 100);
    t.tm_sec = static_cast<int>(time % 100);
    seconds = static_cast<int64_t>(::timegm(&t));
    return true;
}

OwedLines::OwedLines(const std::string& file) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return;
    // Reserved as large as the file: the text never moves while it
    // grows, and what it doesn't fill is never touched.
    if (st.st_size > 0) text_.reserve(static_cast<size_t>(st.st_size));
    // The latest lines wait in a short window before they are kept: a
    // path recorded again soon after (an entry's intent, then its
    // value, also with several sessions at work) has its earlier line
    // dropped there, so that about one line per path is held.
    std::deque<std::string> window;
    ReadFileLines(file, [&](std::string_view line) {
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) return;
        // Strict, since a crash or a person may have left anything here: a
        // path that would reach outside the roots, or a temporary upload's
        // that is not of this program's pattern, is passed over.
        std::string_view path = line.substr(0, eq);
        const bool temporary = path[0] == kTemporaryMark;
        if (temporary || path[0] == kDoneMark) path.remove_prefix(1);
        if (!InvalidPathReason(path).empty() ||
            (temporary && !IsTemporaryName(path.substr(path.rfind('/') + 1))))
            return;
        for (auto it = window.begin(); it != window.end(); ++it)
            if (it->size() > eq && it->compare(0, eq + 1, line.substr(0, eq + 1)) == 0) {
                window.erase(it);
                break;
            }
        window.emplace_back(line);
        if (window.size() > kWindow) {
            Keep(window.front(), file);
            window.pop_front();
        }
    });
    for (const std::string& line : window) Keep(line, file);
    // The last value recorded for a path counts: among the lines of one
    // path (kept in file order by their offsets) the last is kept.
    std::sort(lines_.begin(), lines_.end(), [this](const Span& a, const Span& b) {
        const std::string_view pa = Path(a), pb = Path(b);
        return pa != pb ? pa < pb : a.start < b.start;
    });
    // Nothing is left to do for a temporary upload renamed or deleted: its
    // last line is dropped.
    size_t kept = 0;
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (i + 1 < lines_.size() && Path(lines_[i + 1]) == Path(lines_[i])) continue;
        if (text_[lines_[i].start] == kTemporaryMark && lines_[i].valueLength == 0) continue;
        lines_[kept++] = lines_[i];
    }
    if (kept == lines_.size()) return;
    lines_.resize(kept);
    lines_.shrink_to_fit();
    // Only the kept lines' text stays (a path recorded again long after,
    // such as a folder once for each entry written into it).
    size_t size = 0;
    for (const Span& l : lines_) size += l.pathLength + 1 + l.valueLength;
    std::string compact;
    compact.reserve(size);
    for (Span& l : lines_) {
        const size_t start = compact.size();
        compact.append(text_, l.start, l.pathLength + 1 + l.valueLength);
        l.start = static_cast<uint32_t>(start);
    }
    text_ = std::move(compact);
}

int OwedLines::Find(std::string_view path) const {
    const auto it = std::lower_bound(lines_.begin(), lines_.end(), path,
                                     [this](const Span& l, std::string_view p) { return Path(l) < p; });
    return it != lines_.end() && Path(*it) == path ? static_cast<int>(it - lines_.begin()) : -1;
}

// Appends a "path=value" line to the text.
void OwedLines::Keep(std::string_view line, const std::string& file) {
    if (text_.size() + line.size() >= UINT32_MAX) throw FileError(file, "the record is too large");
    const size_t eq = line.find('=');
    lines_.push_back({static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(eq),
                      static_cast<uint32_t>(line.size() - eq - 1)});
    text_.append(line);
}

namespace {

// Makes room in index for the lines owed sets there.
void ReserveFor(const OwedLines& owed, PathIndex& index) {
    size_t adds = 0, bytes = 0;
    for (size_t i = 0; i < owed.Count(); ++i) {
        adds += index.Find(owed[i].path) < 0 ? 1 : 0;
        // A value read at the refresh is about as long as a snapshot's.
        bytes += owed[i].path.size() + owed[i].value.size() + 40;
    }
    index.Reserve(owed.Count(), adds, bytes);
}

// Sets path's line in the baseline to value, or removes it for an empty
// value. A removal takes the line of exactly that name only: a name equal
// ignoring case is another file on a side that tells case apart. A line
// under another case is otherwise the entry's old name, replaced, unless
// twinStands says that name's file stands beside path's (it keeps its line).
void SetLine(PathIndex& index, std::string_view path, std::string_view value,
             const std::function<bool(std::string_view)>& twinStands = {}) {
    int i = index.Find(path);
    if (value.empty()) {
        if (i >= 0 && StringList::NameOf(index.Line(i)) == path) index.Replace(i, std::string_view());
        return;
    }
    std::string line(path);
    line += '=';
    line += value;
    if (i >= 0 && twinStands && StringList::NameOf(index.Line(i)) != path &&
        twinStands(StringList::NameOf(index.Line(i))))
        index.Add(line);
    else if (i >= 0)
        index.Replace(i, line);
    else
        index.Add(line);
}

// The stamp part of a snapshot value (after its "@"); empty without one.
std::string_view StampOf(std::string_view value) {
    const size_t at = value.find('@');
    return at == std::string_view::npos ? std::string_view() : value.substr(at + 1);
}

// The local snapshot stamp of a moment (seconds since 1970).
std::string LocalStampAt(int64_t seconds) { return DateTimeToISO(LocalFileTime(static_cast<time_t>(seconds))); }

// Sets, in the side's own baseline file, the lines of the entries recorded
// done ("+" paths; when marks) but for those whose path skip gives true,
// and removes the lines of the paths dropped.
// The lines of added (path, value) are set too.
template <class Skip>
void TakeDoneEntries(const OwedLines& owed, const std::string& file, bool marks,
                     const std::vector<std::string>& dropped, Skip skip,
                     const std::vector<std::pair<std::string, std::string>>& added = {}) {
    const LineFile baseline(file, LineFile::Missing::Empty);
    PathIndex index(baseline.lines);
    ReserveFor(owed, index);
    for (size_t i = 0; marks && i < owed.Count() && owed[i].path[0] == kDoneMark; ++i) {
        const std::string_view path = owed[i].path.substr(1);
        if (!path.empty() && !skip(path)) SetLine(index, path, owed[i].value);
    }
    for (const std::string& path : dropped) SetLine(index, path, std::string_view());
    for (const auto& [path, value] : added) SetLine(index, path, value);
    index.SaveToFile(file);
}

bool HasDoneEntries(const OwedLines& owed) { return owed.Count() > 0 && owed[0].path[0] == kDoneMark; }

}  // namespace

bool LocalWritten(const WrittenFile& w, std::string_view now) {
    const std::string_view stamp = StampOf(now);
    return SizeText(now) != kFolderSize && WrittenSizeMatches(w, SizeOf(SizeText(now))) &&
           stamp >= LocalStampAt(w.start - 2) && (w.end < 0 || stamp <= LocalStampAt(w.end + 2));
}

void CompleteLocal(WorkingCopy& wc, bool ownSaved) {
    const std::string record = wc.MetaFile(kFileOwedLocal);
    const OwedLines owed(record);
    if (owed.Empty()) {
        RemoveFile(record);
        return;
    }
    // A run killed while it downloaded left its temporary files beside the
    // targets it recorded: removed here, by this program's name rule only,
    // so that none outlives the next run (the lock says no other run is
    // live). The apply's own refresh left none.
    if (!ownSaved) {
        std::set<std::string> folders;
        for (size_t i = 0; i < owed.Count(); ++i)
            if (owed[i].path[0] == '/') folders.insert(ParentOf(std::string(owed[i].path)));
        for (const std::string& f : folders) RemoveStaleTemporaryFiles(wc.Fs(), wc.localRoot + (f.empty() ? "" : f.substr(1)));
    }
    // Whether each path's line was taken from the file as it stands.
    std::vector<bool> taken(owed.Count(), false);
    {
        const LineFile baseline(wc.MetaFile(kFileLastLocal), LineFile::Missing::Empty);
        PathIndex index(baseline.lines);
        ReserveFor(owed, index);
        std::string now;
        for (size_t i = 0; i < owed.Count(); ++i) {
            const auto [path, value] = owed[i];
            if (path[0] != '/') continue;
            // A path the local walk leaves out (a dot file fetched without
            // DotFiles) is recorded too, as what the check-out wrote there:
            // the next check-out's conflict test reads it, while Prepare
            // leaves it out of the check-in's comparison (never a "del").
            const bool there = LocalSnapshotValue(wc.Fs(), wc.localRoot + std::string(path.substr(1)), now);
            const bool folder = there && SizeText(now) == kFolderSize;
            WrittenFile w;
            bool take;
            if (value == kReadAtRefresh)
                take = folder;  // an older record's file line: what stands there is not taken
            else if (ReadWrittenValue(value, w))
                take = there && LocalWritten(w, now);
            else if (SizeText(value) == kFolderSize)
                // A folder's stamp moves with what goes in and out of it (the
                // apply's own temporary files too): a folder is taken as it is.
                take = folder;
            else
                take = value.empty() ? !there : there && now == value;
            if (!take) continue;
            taken[i] = true;
            // A twin in another case is a file of its own where the file
            // system tells case apart: another entry than path's.
            const auto twinStands = [&](std::string_view twin) {
                LocalStat a, b;
                return wc.Fs().Stat(wc.localRoot + std::string(twin.substr(1)), false, a) == 0 &&
                       wc.Fs().Stat(wc.localRoot + std::string(path.substr(1)), false, b) == 0 &&
                       (a.inode != b.inode || a.device != b.device);
            };
            SetLine(index, path, there ? std::string_view(now) : std::string_view(), twinStands);
        }
        index.SaveToFile(wc.MetaFile(kFileLastLocal));
    }
    // A download counts done only while its file has what it wrote: one
    // changed since (or left short by a power cut) comes out as changed on
    // both sides. The two baselines stay in step: a path last.local did not
    // take gets no new last.remote line either, and one the apply saved
    // already loses it, so that the next check-out offers the path (a
    // conflict while the local file differs) and a later local deletion of
    // it can't go unseen by both directions.
    const auto untaken = [&](std::string_view path) {
        const int j = owed.Find(path);
        return j >= 0 && !taken[static_cast<size_t>(j)];
    };
    if (!ownSaved && HasDoneEntries(owed)) {
        TakeDoneEntries(owed, wc.MetaFile(kFileLastRemote), true, {}, untaken);
    } else if (HasDoneEntries(owed)) {
        std::vector<std::string> dropped;
        for (size_t i = 0; i < owed.Count() && owed[i].path[0] == kDoneMark; ++i)
            if (owed[i].path.size() > 1 && untaken(owed[i].path.substr(1)))
                dropped.emplace_back(owed[i].path.substr(1));
        if (!dropped.empty())
            TakeDoneEntries(owed, wc.MetaFile(kFileLastRemote), false, dropped, [](std::string_view) { return true; });
    }
    RemoveFile(record);
}

namespace {

// Lists remote folders in the order asked (a folder before the folders
// below it): a folder below one found absent, or whose listed parent has no
// folder of its name (in any letter case), is not asked for and counts as
// absent; so does one the server won't enter (lenient: servers refuse CWD
// into a missing folder in many words). Where the session lists several
// folders at once (Remote::FoldersAtOnce), a folder is asked for together
// with the ones to come after it in ahead, whose listings wait for their
// turn (a few at most: as many as the session takes at once).
class FolderLister {
public:
    FolderLister(Remote& session, const WorkingCopy& wc, std::vector<std::string>* temporaries,
                 std::vector<std::string> ahead = {})
        : session_(session), root_(wc.FtpDir()), masks_(wc.ExMask()), temporaries_(temporaries),
          ahead_(std::move(ahead)), reconnects_(wc.Reconnect()) {}

    // Appends folder's lines to into; false, with nothing appended, when it
    // counts as absent, or as unknown (Unknown()). Throws the listing's error.
    bool List(const std::string& folder, StringList& into) {
        for (std::string up = folder; !up.empty();) {
            const std::string parent = ParentOf(up);
            if (unknown_.count(up)) {
                unknown_.insert(folder);
                return false;
            }
            if (absent_.count(up) || (listed_.count(parent) && !subfolders_.count(UpperCase(up)))) {
                absent_.insert(folder);
                return false;
            }
            up = parent;
        }
        const size_t from = into.lines().size();
        // A connection lost during the listing: logged in again and listed
        // again, as the walk does.
        Reconnector reconnector(session_, reconnects_);
        const size_t temporariesFrom = temporaries_ ? temporaries_->size() : 0;
        const bool there = Reconnecting(reconnector, [&] {
            into.lines().resize(from);
            if (temporaries_) temporaries_->resize(temporariesFrom);
            return ListLines(folder, into);
        });
        if (!there) {
            // Strict: a refusal means absent only where the folder above is
            // read and holds no such folder. One the server shows but won't
            // list (a right withdrawn, a server's limit) is unknown: what
            // is there can't be taken for nothing.
            if (!folder.empty()) {
                const std::string parent = ParentOf(folder);
                StringList above;
                if (!listed_.count(parent) && !absent_.count(parent) && !unknown_.count(parent)) List(parent, above);
                if (absent_.count(parent) || (listed_.count(parent) && !subfolders_.count(UpperCase(folder)))) {
                    absent_.insert(folder);
                    return false;
                }
            }
            unknown_.insert(folder);
            return false;
        }
        listed_.insert(folder);
        for (size_t i = from; i < into.lines().size(); ++i)
            if (SizeText(StringList::ValueOf(into.lines()[i])) == kFolderSize)
                subfolders_.insert(UpperCase(StringList::NameOf(into.lines()[i])));
        return true;
    }

    // The folders the server showed, or may hold, but refused to list.
    const std::set<std::string>& Unknown() const { return unknown_; }

private:
    // Appends folder's lines as ListRemoteFolder does, from its listing made
    // ahead where there is one.
    bool ListLines(const std::string& folder, StringList& into) {
        if (!early_.count(folder) && session_.FoldersAtOnce() > 1) ListAhead(folder);
        const auto it = early_.find(folder);
        if (it == early_.end()) return ListRemoteFolder(session_, root_, folder + "/", masks_, into, temporaries_);
        std::optional<std::vector<RemoteEntry>> listed = std::move(it->second);
        early_.erase(it);
        return ListRemoteFolder(session_, root_, folder + "/", masks_, into, std::move(listed), temporaries_);
    }

    // Lists folder and, behind it, the next folders of ahead not yet
    // listed, together; a refusal is a folder's absence, as for
    // ListFolderIfThere. A failure of a folder behind it is left for that
    // folder's own turn.
    void ListAhead(const std::string& folder) {
        std::vector<std::string> batch{folder};
        auto next = std::find(ahead_.begin(), ahead_.end(), folder);
        const size_t atOnce = session_.FoldersAtOnce();
        if (next != ahead_.end())
            for (++next; next != ahead_.end() && batch.size() < atOnce; ++next)
                if (!early_.count(*next) && !listed_.count(*next) && !absent_.count(*next) && !unknown_.count(*next))
                    batch.push_back(*next);
        std::vector<std::string> paths;
        for (const std::string& f : batch) paths.push_back(root_ + f + "/");
        try {
            session_.ListFolders(paths, [&](size_t i, FolderListing&& listing) {
                if (listing.refused) early_[batch[i]] = std::nullopt;
                else early_[batch[i]] = std::move(listing.entries);
            });
        } catch (const NetError&) {
            throw;
        } catch (const KelvraError&) {
            if (!early_.count(folder)) throw;
        }
    }

    Remote& session_;
    const std::string root_, masks_;
    std::vector<std::string>* temporaries_;
    const std::vector<std::string> ahead_;  // the folders to come, in order
    std::map<std::string, std::optional<std::vector<RemoteEntry>>> early_;  // listed ahead of their turn
    const Reconnects reconnects_;
    std::set<std::string> listed_, absent_, unknown_;
    std::set<std::string> subfolders_;  // upper-cased paths of the folders listed
};

}  // namespace

namespace {

// The range of the server clock's offset from this machine's (seconds, the
// listing's stamps read as UTC) that the uploads an apply wrote agree on.
struct ClockOffset {
    int64_t low = 0, high = 0;
};

// A listed stamp is the minute the file was written (cut down), in the
// server's clock: an upload written from start to end (this machine's
// clock) listed at stamp gives an offset between stamp - end and stamp -
// start + 60, with 2 seconds' slack for the clocks' own steps.
constexpr int64_t kListingPrecision = 60, kClockSlack = 2;

// The offset most of spans hold (the earliest such range when several
// tie: a colleague's later edit lies later); nothing for no spans.
std::optional<ClockOffset> CommonOffset(std::vector<ClockOffset> spans) {
    if (spans.empty()) return std::nullopt;
    std::vector<std::pair<int64_t, int>> events;
    for (const ClockOffset& s : spans) events.push_back({s.low, -1}), events.push_back({s.high, 1});
    std::sort(events.begin(), events.end());  // a span's start before another's end at one point
    int held = 0, best = 0;
    int64_t at = 0;
    for (const auto& [x, step] : events) {
        held -= step;
        if (held > best) best = held, at = x;
    }
    ClockOffset common{at, INT64_MAX};
    for (const ClockOffset& s : spans)
        if (s.low <= at && s.high >= at) common.high = std::min(common.high, s.high);
    return common;
}

// Whether the listed value can be what w wrote to path: all its bytes sent,
// its size, and a stamp that fits the clock's offset. Without an offset
// nothing fits.
bool RemoteWritten(const WrittenFile& w, std::string_view listed,
                   const std::optional<ClockOffset>& clock) {
    int64_t stamp;
    if (!clock || w.end < 0 || !WrittenSizeMatches(w, SizeOf(SizeText(listed))) ||
        !StampSeconds(StampOf(listed), stamp))
        return false;
    return stamp - w.end - kClockSlack <= clock->high && stamp - w.start + kListingPrecision + kClockSlack >= clock->low;
}

}  // namespace

std::vector<StoredElsewhere> CompleteRemote(WorkingCopy& wc, Remote& session, bool ownSaved) {
    const std::string record = wc.MetaFile(kFileOwedRemote);
    std::vector<StoredElsewhere> elsewhere;
    const OwedLines owed(record);
    if (owed.Empty()) {
        RemoveFile(record);
        return elsewhere;
    }
    // The temporary uploads a run left, deleted by name: a server whose
    // listing hides names beginning with "." never shows them (one gone
    // already is refused, and fine). One that was still there was never
    // renamed: whatever stands under its target's name is not the upload.
    std::vector<std::string> leftTemporaries;
    for (size_t i = 0; i < owed.Count(); ++i)
        if (owed[i].path[0] == kTemporaryMark && owed[i].value == kReadAtRefresh && owed[i].path.size() > 1) {
            try {
                session.DeleteFile(wc.FtpDir() + std::string(owed[i].path.substr(1)));
                leftTemporaries.emplace_back(owed[i].path.substr(1));
            } catch (const RemoteRefused&) {
            }
        }
    const auto unplaced = [&](std::string_view path) {
        const size_t slash = path.rfind('/');
        return std::any_of(leftTemporaries.begin(), leftTemporaries.end(), [&](const std::string& temp) {
            return temp.size() > slash && temp.compare(0, slash + 1, path.substr(0, slash + 1)) == 0 &&
                   temp.find('/', slash + 1) == std::string::npos &&
                   IsTemporaryNameFor(std::string_view(temp).substr(slash + 1), path.substr(slash + 1));
        });
    };
    const auto done = [&](std::string_view path) { return owed.Find(std::string(1, kDoneMark) + std::string(path)) >= 0; };
    std::vector<std::string> dropped;
    std::vector<std::pair<std::string, std::string>> sent;  // last.local lines of uploads not recorded done
    {
        const LineFile baseline(wc.MetaFile(kFileLastRemote), LineFile::Missing::Empty);
        PathIndex index(baseline.lines);
        ReserveFor(owed, index);
        // The baseline's value of path before this refresh ("" for none).
        const auto before = [&](std::string_view path) {
            const int b = index.Find(path);
            const std::string_view line = b >= 0 ? index.Line(b) : std::string_view();
            return std::string(StringList::NameOf(line) == path ? StringList::ValueOf(line) : std::string_view());
        };
        // The "?" lines by folder; each folder is listed on its own (or
        // with the few next ones, where the session lists several at once)
        // and only the values it gives them are kept (in one text), so that
        // no more than those folders' listings are held.
        std::map<std::string, std::vector<uint32_t>> asked;
        for (size_t i = 0; i < owed.Count(); ++i)
            if (owed[i].path[0] == '/' && owed[i].value.substr(0, 1) == kReadAtRefresh)
                asked[ParentOf(std::string(owed[i].path))].push_back(static_cast<uint32_t>(i));
        constexpr uint32_t kUnlisted = UINT32_MAX;
        std::string values;
        std::vector<std::pair<uint32_t, uint32_t>> valueOf(owed.Count(), {0, kUnlisted});  // into values
        std::vector<bool> otherCase(owed.Count(), false);  // listed only under a name of other letter case
        std::map<uint32_t, std::string> hints;             // the one new name of a missing upload's size
        std::set<uint32_t> hidden;                         // dot names there but not listed
        std::map<uint32_t, std::vector<std::string>> twins;  // names an upload was to replace
        std::map<uint32_t, std::set<std::string>> listedTwins;  // names of another case listed beside the path
        std::vector<std::string> folders;
        for (const auto& [folder, lines] : asked) folders.push_back(folder);
        FolderLister lister(session, wc, nullptr, std::move(folders));
        for (const auto& [folder, lines] : asked) {
            StringList listing;
            if (!lister.List(folder, listing)) continue;
            // The listed lines by exact name, for a binary search (the first
            // of a name listed twice is found).
            LineFile now(std::move(listing));
            std::vector<std::string_view>& found = now.lines;
            std::stable_sort(found.begin(), found.end(), [](std::string_view x, std::string_view y) {
                return StringList::NameOf(x) < StringList::NameOf(y);
            });
            for (const uint32_t i : lines) {
                const std::string_view path = owed[i].path;
                const auto it = std::lower_bound(found.begin(), found.end(), path, [](std::string_view line, std::string_view p) {
                    return StringList::NameOf(line) < p;
                });
                if (it != found.end() && StringList::NameOf(*it) == path) {
                    const std::string_view value = StringList::ValueOf(*it);
                    if (values.size() + value.size() >= UINT32_MAX) throw FileError(record, "the record is too large");
                    valueOf[i] = {static_cast<uint32_t>(values.size()), static_cast<uint32_t>(value.size())};
                    values.append(value);
                }
                for (const std::string_view line : found)
                    if (const std::string_view name = StringList::NameOf(line); name != path && EqualIgnoringCase(name, path))
                        listedTwins[i].emplace(name);
                WrittenFile w;
                const bool written = ReadWrittenValue(owed[i].value, w) && w.end >= 0;
                // An upload cut off after its rename, before the file it
                // replaces under another letter case was deleted: that
                // file, as the baseline has it (under its own name, or under
                // the upload's where the server renamed it in case), goes
                // once the upload is taken (below).
                if (written && !done(path))
                    for (const std::string_view line : found) {
                        const std::string_view name = StringList::NameOf(line);
                        if (name == path || !EqualIgnoringCase(name, path)) continue;
                        const std::string was = before(name).empty() ? before(path) : before(name);
                        if (!was.empty() && StringList::ValueOf(line) == was) twins[i].emplace_back(name);
                    }
                if (!written || !done(path)) continue;
                // A name the server changed: the old file (or none) under the
                // name, the upload under a name that is new in the folder.
                if (valueOf[i].second != kUnlisted &&
                    (StringList::ValueOf(*it) != before(path) || SizeOf(SizeText(StringList::ValueOf(*it))) == w.size))
                    continue;
                std::string other;
                int others = 0;
                for (const std::string_view line : found) {
                    const std::string_view name = StringList::NameOf(line);
                    if (UpperCase(std::string(name)) == UpperCase(std::string(path)) && name != path) otherCase[i] = true;
                    if (name == path || owed.Find(name) >= 0 || !before(name).empty() ||
                        !WrittenSizeMatches(w, SizeOf(SizeText(StringList::ValueOf(line)))))
                        continue;
                    other = std::string(name);
                    ++others;
                }
                if (otherCase[i]) continue;
                // Lenient where MDTM can't tell (no such command): a name
                // not listed is then one the server changed.
                const std::string name = std::string(path.substr(path.rfind('/') + 1));
                if (valueOf[i].second == kUnlisted && name[0] == '.' &&
                    session.HasFile(wc.FtpDir() + std::string(path)) == true)
                    hidden.insert(i);
                else
                    hints[i] = others == 1 ? other : std::string();
            }
        }
        Release(asked);
        const auto listedValue = [&](size_t i) {
            return std::string_view(values).substr(valueOf[i].first, valueOf[i].second);
        };
        // The server clock's offset, from the uploads written whose size
        // the listing shows.
        std::vector<ClockOffset> spans;
        for (size_t i = 0; i < owed.Count(); ++i) {
            WrittenFile w;
            int64_t stamp;
            if (owed[i].path[0] != '/' || valueOf[i].second == kUnlisted || !ReadWrittenValue(owed[i].value, w) ||
                w.end < 0 || unplaced(owed[i].path) || !StampSeconds(StampOf(listedValue(i)), stamp) ||
                !WrittenSizeMatches(w, SizeOf(SizeText(listedValue(i)))))
                continue;
            spans.push_back({stamp - w.end - kClockSlack, stamp - w.start + kListingPrecision + kClockSlack});
        }
        const std::optional<ClockOffset> clock = CommonOffset(std::move(spans));
        const RemoteWalkRule rule = wc.RemoteRule();
        // Uploads done whose listed value was not taken: last.local doesn't
        // keep their new lines either (below).
        std::vector<std::string> untaken;
        for (size_t i = 0; i < owed.Count(); ++i) {
            const auto [path, value] = owed[i];
            if (path[0] != '/') continue;
            if (const auto hint = hints.find(static_cast<uint32_t>(i)); hint != hints.end())
                elsewhere.push_back({std::string(path), hint->second});
            if (hidden.count(static_cast<uint32_t>(i))) {
                elsewhere.push_back({std::string(path), std::string(), true});
                continue;
            }
            // What the remote walk leaves out gets no line (the listing gives
            // none; a withdrawn intent's value isn't written anew either).
            if (!rule.Records(path)) continue;
            if (value.substr(0, 1) != kReadAtRefresh) {
                SetLine(index, path, value);  // a withdrawn intent, a file gone: as recorded
                continue;
            }
            const bool listed = valueOf[i].second != kUnlisted;
            // A file of another case listed beside it is another entry on a
            // server that tells case apart: its line stays.
            const auto twinStands = [&](std::string_view twin) {
                const auto it = listedTwins.find(static_cast<uint32_t>(i));
                return it != listedTwins.end() && it->second.count(std::string(twin)) > 0;
            };
            WrittenFile w;
            if (value == kReadAtRefresh) {
                if (listed && SizeText(listedValue(i)) == kFolderSize) SetLine(index, path, listedValue(i), twinStands);
            } else if (ReadWrittenValue(value, w) && listed && !unplaced(path) &&
                       RemoteWritten(w, listedValue(i), clock)) {
                SetLine(index, path, listedValue(i), twinStands);
                // Renamed into place, the entry not recorded done (a kill in
                // between): last.local takes it too, as the local file is
                // when it is still what was sent (its size, no stamp later
                // than the second the upload began: the start recorded is
                // one before), else as sent, so that a local edit or
                // deletion since is offered. Not while a name of another
                // case is listed beside it: the upload may not have made
                // its place yet, and the path stays offered.
                if (!done(path) && listedTwins.find(static_cast<uint32_t>(i)) == listedTwins.end()) {
                    std::string local;
                    if (!LocalSnapshotValue(wc.Fs(), wc.localRoot + std::string(path.substr(1)), local) ||
                        SizeText(local) == kFolderSize || SizeOf(SizeText(local)) != w.size ||
                        StampOf(local) > LocalStampAt(w.start + 1))
                        local = std::to_string(w.size) + "@" + LocalStampAt(w.start);
                    sent.emplace_back(std::string(path), std::move(local));
                }
                // Only while this side holds no file of the twin's own name:
                // then it is the name the upload took the place of.
                LocalStat st;
                for (const std::string& twin : twins[static_cast<uint32_t>(i)])
                    if (rule.Records(twin) && wc.Fs().Stat(wc.localRoot + twin.substr(1), false, st) != 0) {
                        try {
                            session.DeleteFile(wc.FtpDir() + twin);
                            SetLine(index, twin, std::string_view());
                        } catch (const RemoteRefused&) {  // refused: it stays, as the baseline has it
                        }
                    }
            } else if (ReadWrittenValue(value, w) && done(path) && hints.find(static_cast<uint32_t>(i)) == hints.end()) {
                untaken.emplace_back(path);
            }
            // Anything else keeps its line, so that the next Prepare offers
            // what stands there now as a change (or a conflict).
        }
        index.SaveToFile(wc.MetaFile(kFileLastRemote));
        dropped = std::move(untaken);
    }
    // An upload stored under another name stays pending: its local line
    // goes. So does that of an upload whose listed value the refresh did not
    // take (someone changed the file since): the two baselines stay in
    // step, so the next check-in offers it (a conflict while the server's
    // differs) and a later deletion on the server can't go unseen by both
    // directions.
    for (const StoredElsewhere& e : elsewhere)
        if (!e.hidden) dropped.push_back(e.path);
    if ((!ownSaved && HasDoneEntries(owed)) || !dropped.empty() || !sent.empty()) {
        TakeDoneEntries(owed, wc.MetaFile(kFileLastLocal), !ownSaved, dropped, [&](std::string_view path) {
            return std::find(dropped.begin(), dropped.end(), path) != dropped.end();
        }, sent);
    }
    RemoveFile(record);
    return elsewhere;
}

void ListRemoteFolders(Remote& session, const WorkingCopy& wc, std::set<std::string> folders,
                       StringList& now, std::vector<std::string>* temporaries, std::set<std::string>* unknown) {
    FolderLister lister(session, wc, temporaries, std::vector<std::string>(folders.begin(), folders.end()));
    for (const std::string& folder : folders) lister.List(folder, now);
    if (unknown) *unknown = lister.Unknown();
}

void ProbeOtherSide(bool checkout, const WorkingCopy& wc, Remote* session,
                    const std::vector<std::string_view>& paths, StringList& now,
                    std::vector<std::string>* temporaries) {
    if (paths.empty()) return;
    if (checkout) {
        // A local file system may tell letter case apart where the pairing
        // does not: a path missing under its own name is looked for under
        // another case in its folder (each folder read once), so that a
        // file renamed in case here is still what the plan checks.
        std::map<std::string, std::vector<std::string>, std::less<>> folders;
        std::string value;
        for (const std::string_view path : paths) {
            if (!InvalidPathReason(path).empty()) continue;
            if (LocalSnapshotValue(wc.Fs(), wc.localRoot + std::string(path.substr(1)), value)) {
                now.Add(std::string(path) + "=" + value);
                continue;
            }
            const size_t slash = path.rfind('/');
            const std::string folder(path.substr(0, slash));
            auto it = folders.find(folder);
            if (it == folders.end()) {
                it = folders.emplace(folder, std::vector<std::string>()).first;
                int error = 0;
                std::string name;
                if (const auto listing = wc.Fs().List(wc.localRoot + (folder.empty() ? "." : folder.substr(1)), error))
                    while (listing->Next(name, error)) it->second.push_back(name);
            }
            for (const std::string& name : it->second)
                if (name != path.substr(slash + 1) && EqualIgnoringCase(name, path.substr(slash + 1)) &&
                    LocalSnapshotValue(wc.Fs(), wc.localRoot + (folder.empty() ? "" : folder.substr(1) + "/") + name, value)) {
                    now.Add(folder + "/" + name + "=" + value);
                    break;
                }
        }
        return;
    }
    if (!session) return;
    std::set<std::string> folders, unknown;
    for (const std::string_view path : paths)
        if (InvalidPathReason(path).empty()) folders.insert(ParentOf(std::string(path)));
    ListRemoteFolders(*session, wc, folders, now, temporaries, &unknown);
    // A path in a folder the server would not list holds something that
    // matches no baseline: whatever the apply would write or delete there
    // is a conflict, never a write over what can't be seen.
    for (const std::string_view path : paths)
        if (unknown.count(ParentOf(std::string(path)))) now.Add(std::string(path) + "=" + std::string(kReadAtRefresh));
}

std::vector<std::string> FindConflicts(bool checkout, WorkingCopy& wc, Remote* session,
                                       const CheckList& items, const LineViewList& pending,
                                       const LineViewList& baseline, std::map<std::string, std::string>* hints) {
    // No change, no conflict: the other side's baseline and the indexes of
    // the plan would be held for nothing.
    if (items.Count() == 0) {
        if (hints) hints->clear();
        return {};
    }
    const LineFile otherBaseline(wc.MetaFile(checkout ? kFileLastLocal : kFileLastRemote), LineFile::Missing::Empty);
    StringList otherNow;
    ProbeOtherSide(checkout, wc, session, PathsToProbe(items, pending, baseline), otherNow);
    const LineViewList otherNowLines = LineViews(otherNow);
    Plan plan = MakePlan(PlanInput{checkout, &items, &pending, &baseline, &otherBaseline.lines,
                                   &otherNowLines, false, true, nullptr,
                                   checkout ? StampRule{} : RemoteStampRule(wc, true)});
    if (hints) *hints = std::move(plan.hints);
    return std::move(plan.conflicts);
}

bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void LoadIfExists(StringList& list, const std::string& path) {
    if (FileExists(path)) list.LoadFromFile(path);
}

void CompleteOwedRefresh(WorkingCopy& wc, Remote* session) {
    if (FileExists(wc.MetaFile(kFileOwedLocal))) CompleteLocal(wc);
    if (session && session->Connected() && FileExists(wc.MetaFile(kFileOwedRemote)))
        CompleteRemote(wc, *session);
}

}  // namespace kelvra
