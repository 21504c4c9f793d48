// The owed-refresh record and its completion, and the probe of the other
// side (see OwedRefresh.h).
#include "sync/OwedRefresh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "text/Files.h"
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

void OwedRecord::Add(const std::string& path, std::string_view value) {
    std::string line = path;
    line += '=';
    line.append(value);
    line += '\n';
    if (line == last_) return;  // a path recorded before and after its action
    last_ = line;
    text_ += line;
    if (fd_ < 0) fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0 && ::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        // The record is rewritten whole at the next save.
    }
}

void OwedRecord::Save() {
    if (text_.empty()) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    WriteFileAtomically(file_, text_);
}

std::vector<std::pair<std::string, std::string>> OwedRecord::Read(const std::string& file) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!FileExists(file)) return out;
    const std::string text = ReadFileBytes(file);
    size_t pos = 0;
    for (size_t end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
        const std::string_view line(text.data() + pos, end - pos);
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        out.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    return out;
}

namespace {

// Sets path's line in the baseline to value, or removes it for an empty
// value. A removal takes the line of exactly that name only: a name equal
// ignoring case is another file on a side that tells case apart.
void SetLine(PathIndex& index, const std::string& path, const std::string& value) {
    int i = index.Find(path);
    if (value.empty()) {
        if (i >= 0 && StringList::NameOf(index.Line(i)) == path) index.Replace(i, std::string_view());
        return;
    }
    std::string line = path + "=" + value;
    if (i >= 0)
        index.Replace(i, std::move(line));
    else
        index.Add(std::move(line));
}

}  // namespace

void CompleteLocal(WorkingCopy& wc) {
    const std::string record = wc.MetaFile(kFileOwedLocal);
    const auto owed = OwedRecord::Read(record);
    if (owed.empty()) {
        RemoveFile(record);
        return;
    }
    StringList baseline;
    LoadIfExists(baseline, wc.MetaFile(kFileLastLocal));
    PathIndex index(baseline);
    std::map<std::string, std::string> last;  // the last value recorded for each path
    for (const auto& [path, value] : owed) last[path] = value;
    std::string now;
    for (const auto& [path, value] : last) {
        const bool there = LocalSnapshotValue(wc.localRoot + path.substr(1), now);
        // A folder's stamp moves with what goes in and out of it (the
        // apply's own temporary files too): a folder is taken as it is.
        const bool folder = SizeText(value) == kFolderSize && there && SizeText(now) == kFolderSize;
        if (value == kReadAtRefresh || folder)
            SetLine(index, path, there ? now : std::string());
        else if (value.empty() ? !there : there && now == value)
            SetLine(index, path, value);
    }
    index.Lines().SaveToFile(wc.MetaFile(kFileLastLocal));
    RemoveFile(record);
}

void CompleteRemote(WorkingCopy& wc, Remote& session) {
    const std::string record = wc.MetaFile(kFileOwedRemote);
    const auto owed = OwedRecord::Read(record);
    if (owed.empty()) {
        RemoveFile(record);
        return;
    }
    // The last value recorded for each path counts: "?" is listed, any
    // other value (a withdrawn intent) taken as it is.
    std::map<std::string, std::string> last;
    for (const auto& [path, value] : owed) last[path] = value;
    std::set<std::string> folders;
    for (const auto& [path, value] : last)
        if (value == kReadAtRefresh) folders.insert(ParentOf(path));
    StringList now;
    ListRemoteFolders(session, wc, folders, now);
    StringList baseline;
    LoadIfExists(baseline, wc.MetaFile(kFileLastRemote));
    PathIndex index(baseline);
    std::map<std::string, std::string> found;
    for (const std::string& line : now.lines())
        found.emplace(std::string(StringList::NameOf(line)), std::string(StringList::ValueOf(line)));
    for (const auto& [path, value] : last) {
        if (value != kReadAtRefresh) {
            SetLine(index, path, value);
            continue;
        }
        auto it = found.find(path);
        SetLine(index, path, it == found.end() ? std::string() : it->second);
    }
    index.Lines().SaveToFile(wc.MetaFile(kFileLastRemote));
    RemoveFile(record);
}

void ListRemoteFolders(Remote& session, const WorkingCopy& wc, std::set<std::string> folders,
                       StringList& now, std::vector<std::string>* temporaries) {
    std::set<std::string> listed, absent;
    const std::string root = wc.FtpDir(), masks = wc.ExMask();
    // std::set orders a folder before every folder below it.
    for (const std::string& folder : folders) {
        bool skip = false;
        for (std::string up = folder; !up.empty() && !skip;) {
            if (absent.count(up)) skip = true;
            const std::string parent = ParentOf(up);
            if (listed.count(parent) && now.IndexOfPath(up) < 0) skip = true;
            up = parent;
        }
        if (skip) {
            absent.insert(folder);
            continue;
        }
        if (ListRemoteFolder(session, root, folder + "/", masks, now, temporaries))
            listed.insert(folder);
        else
            absent.insert(folder);
    }
}

void ProbeOtherSide(bool checkout, const WorkingCopy& wc, Remote* session,
                    const std::vector<std::string>& paths, StringList& now,
                    std::vector<std::string>* temporaries) {
    if (paths.empty()) return;
    if (checkout) {
        std::string value;
        for (const std::string& path : paths)
            if (InvalidPathReason(path).empty() && LocalSnapshotValue(wc.localRoot + path.substr(1), value))
                now.Add(path + "=" + value);
        return;
    }
    if (!session) return;
    std::set<std::string> folders;
    for (const std::string& path : paths)
        if (InvalidPathReason(path).empty()) folders.insert(ParentOf(path));
    ListRemoteFolders(*session, wc, folders, now, temporaries);
}

std::vector<std::string> FindConflicts(bool checkout, WorkingCopy& wc, Remote* session,
                                       const std::vector<ChangeItem>& items, const StringList& pending,
                                       const StringList& baseline) {
    StringList otherBaseline, otherNow;
    LoadIfExists(otherBaseline, wc.MetaFile(checkout ? kFileLastLocal : kFileLastRemote));
    ProbeOtherSide(checkout, wc, session, PathsToProbe(checkout, items, pending, baseline), otherNow);
    return MakePlan(PlanInput{checkout, &items, &pending, &baseline, &otherBaseline, &otherNow, false})
        .conflicts;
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
