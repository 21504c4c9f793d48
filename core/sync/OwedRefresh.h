// The apply's owed-refresh record (what an apply changed on the other side,
// appended as it goes), its completion into that side's baseline, and the
// probe of the other side that the plan needs. Used by one thread at a time;
// an OwedRecord owns its open file. A failed append is made good by the next
// save; a save, a listing or a baseline that can't be written throws.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/StringList.h"
#include "sync/WorkingCopy.h"

namespace kelvra {

class Remote;

// The value of an owed path that the refresh reads from the server.
inline constexpr std::string_view kReadAtRefresh = "?";

// The folder holding path ("/a/b" gives "/a"); empty for an entry of the root.
std::string ParentOf(const std::string& path);

// The owed-refresh record: "path=value" lines, each ended by LF. A value is
// the path's fresh snapshot value, empty for a path that is gone, or "?"
// for one to be read as it stands when the refresh runs (stat, or the
// server's listing). Before an entry's action its path is recorded with
// "?": the plan found the other side as its baseline says, so whether a
// killed run did the action or not, what stands there then is right. A
// local value recorded after an action is taken only while the file still
// has it: a file edited since (or left short by a power cut before the next
// flush) keeps its old baseline line, so that it comes out as changed on
// both sides instead of being taken in or overwritten. Each line is
// appended to the file at once (so that a killed process leaves it behind)
// and not held in memory; a save point flushes the file to disk. A last
// line without its LF (cut off by a crash) is not read.
class OwedRecord {
public:
    explicit OwedRecord(std::string file) : file_(std::move(file)) {}
    ~OwedRecord();
    OwedRecord(const OwedRecord&) = delete;
    OwedRecord& operator=(const OwedRecord&) = delete;

    // Appends one path at once, so that a killed run leaves it behind. A
    // line that can't be appended whole is cut off again and kept, with the
    // lines after it, for the next save.
    void Add(std::string_view path, std::string_view value);
    bool Empty() const { return !added_; }
    // Writes what could not be appended and flushes the file to disk.
    // Throws FileError when either fails; the lines stay for the next save.
    void Save();

private:
    // Appends text whole, or leaves the file as it was (errno tells why).
    bool Append(std::string_view text);

    std::string file_;
    std::string last_, lastFolder_, unsent_;
    bool added_ = false, broken_ = false;
    int fd_ = -1;
    off_t length_ = 0;
};

// The lines of the remote folders given (relative paths without the
// closing "/", "" for the root), one listing each. A folder whose listed
// parent has no folder of its name (in any letter case), or that is below
// a folder found absent, is not asked for; one the server won't enter
// counts as absent (lenient: servers refuse CWD into a missing folder in
// many words). Lines are appended to now. Throws the listing's error.
void ListRemoteFolders(Remote& session, const WorkingCopy& wc, std::set<std::string> folders,
                       StringList& now, std::vector<std::string>* temporaries = nullptr);

// The refresh of one side's baseline from the record (kFileOwedLocal or
// kFileOwedRemote), the record then removed: last.local from the recorded
// values, last.remote by listing the folders of the recorded paths over
// session, one folder at a time. A path the remote walk's rule leaves out
// (WorkingCopy::RemoteRule) keeps its last.remote line as it is; last.local
// records what a check-out wrote also where the local walk doesn't look (a
// dot file without DotFiles), for the next check-out's conflict test.
// Throws the listing's or the save's error; the record then stays.
void CompleteLocal(WorkingCopy& wc);
void CompleteRemote(WorkingCopy& wc, Remote& session);

// What the other side holds now at paths (lines appended to now): the local
// files' values for a check-out, the listings of the remote folders holding
// them for a check-in (none without a session). Throws the listing's error.
void ProbeOtherSide(bool checkout, const WorkingCopy& wc, Remote* session,
                    const std::vector<std::string_view>& paths, StringList& now,
                    std::vector<std::string>* temporaries = nullptr);

}  // namespace kelvra
