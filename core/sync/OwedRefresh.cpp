// The owed-refresh record and its completion, and the probe of the other
// side (see OwedRefresh.h).
#include "sync/OwedRefresh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>

#include "text/Errors.h"
#include "text/Files.h"
#include "text/TextCase.h"
#include "ftp/Remote.h"
#include "tree/Snapshot.h"
#include "sync/Sync.h"

namespace kelvra {

std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string() : path.substr(0, slash);
}

OwedRecord::~OwedRecord() {
    if (fd_ >= 0) ::close(fd_);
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
    if ((!unsent_.empty() && !Append(unsent_)) || (fd_ >= 0 && ::fdatasync(fd_) != 0))
        throw FileError(file_, SystemReason(errno));
    unsent_.clear();
}

bool OwedRecord::Append(std::string_view text) {
    if (broken_) {
        errno = EIO;
        return false;
    }
    if (fd_ < 0) {
        fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        struct stat st;
        if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
        length_ = st.st_size;
    }
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n == static_cast<ssize_t>(text.size())) {
        length_ += n;
        return true;
    }
    const int err = n < 0 ? errno : ENOSPC;
    // Strict: a piece left behind would join the next line into one with a
    // wrong value, so a file that can't be cut back takes no more.
    if (n > 0 && ::ftruncate(fd_, length_) != 0) broken_ = true;
    errno = err;
    return false;
}

namespace {

// A record file as read back: for each path its last complete line, in the
// order of the paths' bytes (a folder before what it holds); none when the
// file is missing. The views point into the text held here, so it is
// neither copied nor moved.
class OwedLines {
public:
    struct Line {
        std::string_view path, value;
    };
    explicit OwedLines(const std::string& file) {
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
        size_t kept = 0;
        for (size_t i = 0; i < lines_.size(); ++i) {
            if (i + 1 < lines_.size() && Path(lines_[i + 1]) == Path(lines_[i])) continue;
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
    OwedLines(const OwedLines&) = delete;
    OwedLines& operator=(const OwedLines&) = delete;
    bool Empty() const { return lines_.empty(); }
    size_t Count() const { return lines_.size(); }
    // Makes room in index for the lines this record sets there.
    void ReserveIn(PathIndex& index) const {
        size_t adds = 0;
        for (size_t i = 0; i < Count(); ++i) adds += index.Find((*this)[i].path) < 0 ? 1 : 0;
        // A value read at the refresh is about as long as a snapshot's.
        index.Reserve(Count(), adds, text_.size() + Count() * 40);
    }
    Line operator[](size_t i) const {
        const Span& l = lines_[i];
        return {Path(l), std::string_view(text_).substr(l.start + l.pathLength + 1, l.valueLength)};
    }

private:
    // A line of the text: where it starts, and its path's and value's lengths.
    struct Span {
        uint32_t start, pathLength, valueLength;
    };
    static constexpr size_t kWindow = 64;

    // Appends a "path=value" line to the text.
    void Keep(std::string_view line, const std::string& file) {
        if (text_.size() + line.size() >= UINT32_MAX) throw FileError(file, "the record is too large");
        const size_t eq = line.find('=');
        lines_.push_back({static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(eq),
                          static_cast<uint32_t>(line.size() - eq - 1)});
        text_.append(line);
    }
    std::string_view Path(const Span& l) const { return std::string_view(text_).substr(l.start, l.pathLength); }

    std::string text_;
    std::vector<Span> lines_;
};

// Sets path's line in the baseline to value, or removes it for an empty
// value. A removal takes the line of exactly that name only: a name equal
// ignoring case is another file on a side that tells case apart.
void SetLine(PathIndex& index, std::string_view path, std::string_view value) {
    int i = index.Find(path);
    if (value.empty()) {
        if (i >= 0 && StringList::NameOf(index.Line(i)) == path) index.Replace(i, std::string_view());
        return;
    }
    std::string line(path);
    line += '=';
    line += value;
    if (i >= 0)
        index.Replace(i, line);
    else
        index.Add(line);
}

}  // namespace

void CompleteLocal(WorkingCopy& wc) {
    const std::string record = wc.MetaFile(kFileOwedLocal);
    const OwedLines owed(record);
    if (owed.Empty()) {
        RemoveFile(record);
        return;
    }
    const LineFile baseline(wc.MetaFile(kFileLastLocal), LineFile::Missing::Empty);
    PathIndex index(baseline.lines);
    owed.ReserveIn(index);
    std::string now;
    for (size_t i = 0; i < owed.Count(); ++i) {
        const auto [path, value] = owed[i];
        // A path the local walk leaves out (a dot file fetched without
        // DotFiles) is recorded too, as what the check-out wrote there: the
        // next check-out's conflict test reads it, while Prepare leaves it
        // out of the check-in's comparison (it is never offered as "del").
        const bool there = LocalSnapshotValue(wc.localRoot + std::string(path.substr(1)), now);
        // A folder's stamp moves with what goes in and out of it (the
        // apply's own temporary files too): a folder is taken as it is.
        const bool folder = SizeText(value) == kFolderSize && there && SizeText(now) == kFolderSize;
        if (value == kReadAtRefresh || folder)
            SetLine(index, path, there ? std::string_view(now) : std::string_view());
        else if (value.empty() ? !there : there && now == value)
            SetLine(index, path, value);
    }
    index.SaveToFile(wc.MetaFile(kFileLastLocal));
    RemoveFile(record);
}

namespace {

// Lists remote folders one at a time, in the order asked (a folder before
// the folders below it): a folder below one found absent, or whose listed
// parent has no folder of its name (in any letter case), is not asked for
// and counts as absent; so does one the server won't enter (lenient:
// servers refuse CWD into a missing folder in many words).
class FolderLister {
public:
    FolderLister(Remote& session, const WorkingCopy& wc, std::vector<std::string>* temporaries)
        : session_(session), root_(wc.FtpDir()), masks_(wc.ExMask()), temporaries_(temporaries) {}

    // Appends folder's lines to into; false, with nothing appended, when it
    // counts as absent. Throws the listing's error.
    bool List(const std::string& folder, StringList& into) {
        for (std::string up = folder; !up.empty();) {
            const std::string parent = ParentOf(up);
            if (absent_.count(up) || (listed_.count(parent) && !subfolders_.count(UpperCase(up)))) {
                absent_.insert(folder);
                return false;
            }
            up = parent;
        }
        const size_t from = into.lines().size();
        if (!ListRemoteFolder(session_, root_, folder + "/", masks_, into, temporaries_)) {
            absent_.insert(folder);
            return false;
        }
        listed_.insert(folder);
        for (size_t i = from; i < into.lines().size(); ++i)
            if (SizeText(StringList::ValueOf(into.lines()[i])) == kFolderSize)
                subfolders_.insert(UpperCase(StringList::NameOf(into.lines()[i])));
        return true;
    }

private:
    Remote& session_;
    const std::string root_, masks_;
    std::vector<std::string>* temporaries_;
    std::set<std::string> listed_, absent_;
    std::set<std::string> subfolders_;  // upper-cased paths of the folders listed
};

}  // namespace

void CompleteRemote(WorkingCopy& wc, Remote& session) {
    const std::string record = wc.MetaFile(kFileOwedRemote);
    // The last value recorded for each path counts: "?" is listed, any
    // other value (a withdrawn intent) taken as it is.
    const OwedLines owed(record);
    if (owed.Empty()) {
        RemoveFile(record);
        return;
    }
    // The "?" lines by folder; each folder is listed on its own and only
    // the values it gives them are kept (in one text), so that no more
    // than one folder's listing is held.
    std::map<std::string, std::vector<uint32_t>> asked;
    for (size_t i = 0; i < owed.Count(); ++i)
        if (owed[i].value == kReadAtRefresh) asked[ParentOf(std::string(owed[i].path))].push_back(static_cast<uint32_t>(i));
    std::string values;
    std::vector<std::pair<uint32_t, uint32_t>> valueOf(owed.Count());  // into values; empty: not there
    FolderLister lister(session, wc, nullptr);
    for (const auto& [folder, lines] : asked) {
        StringList listing;
        if (!lister.List(folder, listing)) continue;
        // The listed lines by exact name, for a binary search (the first of
        // a name listed twice is found).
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
            if (it == found.end() || StringList::NameOf(*it) != path) continue;
            const std::string_view value = StringList::ValueOf(*it);
            if (values.size() + value.size() >= UINT32_MAX) throw FileError(record, "the record is too large");
            valueOf[i] = {static_cast<uint32_t>(values.size()), static_cast<uint32_t>(value.size())};
            values.append(value);
        }
    }
    Release(asked);
    const LineFile baseline(wc.MetaFile(kFileLastRemote), LineFile::Missing::Empty);
    PathIndex index(baseline.lines);
    owed.ReserveIn(index);
    const RemoteWalkRule rule = wc.RemoteRule();
    for (size_t i = 0; i < owed.Count(); ++i) {
        const auto [path, value] = owed[i];
        // What the remote walk leaves out gets no line (the listing gives
        // none; a withdrawn intent's value isn't written anew either).
        if (!rule.Records(path)) continue;
        SetLine(index, path,
                value != kReadAtRefresh ? value : std::string_view(values).substr(valueOf[i].first, valueOf[i].second));
    }
    index.SaveToFile(wc.MetaFile(kFileLastRemote));
    RemoveFile(record);
}

void ListRemoteFolders(Remote& session, const WorkingCopy& wc, std::set<std::string> folders,
                       StringList& now, std::vector<std::string>* temporaries) {
    FolderLister lister(session, wc, temporaries);
    for (const std::string& folder : folders) lister.List(folder, now);
}

void ProbeOtherSide(bool checkout, const WorkingCopy& wc, Remote* session,
                    const std::vector<std::string_view>& paths, StringList& now,
                    std::vector<std::string>* temporaries) {
    if (paths.empty()) return;
    if (checkout) {
        std::string value;
        for (const std::string_view path : paths)
            if (InvalidPathReason(path).empty() && LocalSnapshotValue(wc.localRoot + std::string(path.substr(1)), value))
                now.Add(std::string(path) + "=" + value);
        return;
    }
    if (!session) return;
    std::set<std::string> folders;
    for (const std::string_view path : paths)
        if (InvalidPathReason(path).empty()) folders.insert(ParentOf(std::string(path)));
    ListRemoteFolders(*session, wc, folders, now, temporaries);
}

std::vector<std::string> FindConflicts(bool checkout, WorkingCopy& wc, Remote* session,
                                       const CheckList& items, const LineViewList& pending,
                                       const LineViewList& baseline, std::map<std::string, std::string>* hints) {
    const LineFile otherBaseline(wc.MetaFile(checkout ? kFileLastLocal : kFileLastRemote), LineFile::Missing::Empty);
    StringList otherNow;
    ProbeOtherSide(checkout, wc, session, PathsToProbe(items, pending, baseline), otherNow);
    const LineViewList otherNowLines = LineViews(otherNow);
    Plan plan = MakePlan(PlanInput{checkout, &items, &pending, &baseline, &otherBaseline.lines,
                                   &otherNowLines, false, true});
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
