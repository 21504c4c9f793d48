// The apply's owed-refresh record (what an apply changed on the other side,
// appended as it goes), its completion into that side's baseline, and the
// probe of the other side that the plan needs. Used by one thread at a time;
// an OwedRecord owns its open file. A failed append is made good by the next
// save; a save, a listing or a baseline that can't be written throws.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/Files.h"
#include "text/StringList.h"
#include "sync/WorkingCopy.h"

namespace kelvra {

class Remote;

// The owed-refresh record: "path=value" lines, each ended by LF, appended
// as the apply goes. A line's path is one of:
//   "/p"   the other side's path p: its value is what the refresh may take;
//   "+/p"  the apply's own side: entry p completed, and the side's baseline
//          line of p is to be value (empty: no line), so that a rerun
//          after a kill skips it even before a save point wrote it;
//   "~/p"  a temporary upload p on the server: "?" from before its STOR,
//          empty once it was renamed or deleted.
// The value of an other-side path is one of:
//   ""                 the path is gone (taken only while it is gone here);
//   "size@stamp"       a snapshot value (remotely taken as it is; locally
//                      only while the file still has it);
//   "?"                a folder, taken as it stands (a record from an
//                      older version also has "?" for a file: never taken,
//                      so the next Prepare offers whatever stands there);
//   "?size@start"      a file this apply is writing: the bytes it sends or
//                      receives and when it began (seconds since 1970, this
//                      machine's clock), recorded before its action; an
//                      upload in ASCII type as "?size+lone-pairs@start",
//                      with the line ends a server may convert (below);
//   "?size@start-end"  the same once its bytes are all written (an upload's
//                      under its temporary name, until its rename), with
//                      when that ended.
// A written file's listed value is taken only when it is what the apply
// wrote (WrittenMatches): never for an upload whose bytes were not all sent,
// nor for one whose temporary file is still there; otherwise the baseline
// keeps its line. A last
// line without its LF (cut off by a crash) is not read.
inline constexpr std::string_view kReadAtRefresh = "?";
inline constexpr char kDoneMark = '+';
inline constexpr char kTemporaryMark = '~';

// A file an apply writes, as its record line gives it.
struct WrittenFile {
    int64_t size = 0;
    int64_t start = 0;
    int64_t end = -1;  // -1 while not known to be written
    // An upload in ASCII type: its LFs without a CR before them (a server
    // storing CR LF adds one byte each) and its CR LF pairs (a server
    // storing LF takes one byte off each); -1 when not counted.
    int64_t loneLineFeeds = -1, crLfPairs = -1;
};
std::string WrittenValue(const WrittenFile& w);
// Strict, since a crash or a person may have left anything there: true only
// for a whole "?size@start", "?size@start-end" or either with "+lone-pairs"
// after the size.
bool ReadWrittenValue(std::string_view value, WrittenFile& out);
// Whether a listed size can be what w wrote: exactly its bytes, or, with
// its line ends counted (lenient only as far as real servers go: an ASCII
// upload is stored with LF or with CR LF line ends), the size a server of
// either kind gives. Nothing else: an edit of a size near it is someone
// else's.
bool WrittenSizeMatches(const WrittenFile& w, int64_t listed);
// Counts the line ends of file (in fs) into w (loneLineFeeds, crLfPairs);
// false, w unchanged, when it can't be read or is no regular file.
bool CountLineEnds(LocalFs& fs, const std::string& file, WrittenFile& w);
// The seconds since 1970 of a snapshot stamp "yyyymmddThhnnss" read as UTC;
// false for any other text.
bool StampSeconds(std::string_view stamp, int64_t& seconds);

// Whether a local file's snapshot value now can be what a download w
// wrote: its size (the bytes the local file was given) and its stamp
// between the download's start and end in this machine's clock (stamps are
// cut to an even second: 2 seconds' slack each way).
bool LocalWritten(const WrittenFile& w, std::string_view now);

// The folder holding path ("/a/b" gives "/a"); empty for an entry of the root.
std::string ParentOf(const std::string& path);

// The writer of the record. Before an entry's action its path is recorded
// with what the action will write, and after it with what it wrote: so
// that whether a killed run did the action or not, the refresh takes only
// what this apply wrote. Each line is appended to the file at once (so that
// a killed process leaves it behind) and not held in memory; a save point
// flushes the file to disk.
class OwedRecord {
public:
    explicit OwedRecord(std::string file) : file_(std::move(file)) {}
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
    UniqueFd fd_;  // opened at the first append
    off_t length_ = 0;
};

// The reader of the record: for each path its last complete line, in the
// order of the paths' bytes (the "+" and "~" paths first, then a folder
// before what it holds); none when the file is missing. Passed over
// (strict: a crash or a person may have left anything there): a line
// without "=", a path InvalidPathReason refuses (after its mark), a
// temporary upload's whose name is not TemporaryName's pattern; and a
// temporary upload whose last line says it is gone. The views point into the text
// held here, so it is neither copied nor moved. Throws FileError when the
// file can't be read or comes to 4 GiB.
class OwedLines {
public:
    struct Line {
        std::string_view path, value;
    };
    explicit OwedLines(const std::string& file);
    OwedLines(const OwedLines&) = delete;
    OwedLines& operator=(const OwedLines&) = delete;
    bool Empty() const { return lines_.empty(); }
    size_t Count() const { return lines_.size(); }
    Line operator[](size_t i) const {
        const Span& l = lines_[i];
        return {Path(l), std::string_view(text_).substr(l.start + l.pathLength + 1, l.valueLength)};
    }
    // The index of path's line; -1 for none.
    int Find(std::string_view path) const;

private:
    // A line of the text: where it starts, and its path's and value's lengths.
    struct Span {
        uint32_t start, pathLength, valueLength;
    };
    static constexpr size_t kWindow = 64;

    void Keep(std::string_view line, const std::string& file);
    std::string_view Path(const Span& l) const { return std::string_view(text_).substr(l.start, l.pathLength); }

    std::string text_;
    std::vector<Span> lines_;
};

// The lines of the remote folders given (relative paths without the
// closing "/", "" for the root), one listing each. A folder whose listed
// parent has no folder of its name (in any letter case), or that is below
// a folder found absent, is not asked for; one the server won't enter
// counts as absent where its parent, read, holds no folder of its name
// (lenient: servers refuse CWD into a missing folder in many words), and
// as unknown otherwise (strict: a folder shown but not readable may hold
// anything), named in unknown when given. Lines are appended to now.
// Throws the listing's error.
void ListRemoteFolders(Remote& session, const WorkingCopy& wc, std::set<std::string> folders,
                       StringList& now, std::vector<std::string>* temporaries = nullptr,
                       std::set<std::string>* unknown = nullptr);

// An upload whose name the refresh's listing did not hold: the server
// stored it under another name (other, when one new name of its size
// appeared in its folder); or, hidden, a name beginning with "." that the
// server holds (MDTM finds it) but does not list, so the refresh can't
// read it: the upload counts done, and last.remote gets no line of it.
struct StoredElsewhere {
    std::string path, other;
    bool hidden = false;
};

// The refresh of one side's baseline from the record (kFileOwedLocal or
// kFileOwedRemote), the record then removed: last.local from the recorded
// values and the files as they stand, last.remote from the recorded values
// and the listings of the recorded paths' folders over session, one folder
// at a time. The recorded temporary uploads are deleted first (one already
// gone is fine). Unless ownSaved (the apply saved its side's baseline after
// its last entry), the side's own baseline (last.remote after a check-out,
// last.local after a check-in) takes the lines of the entries recorded
// done: a check-out's only while its file still has what was recorded.
// An upload stored elsewhere is returned, and its own-side line removed so
// that it stays pending. A path the remote walk's rule leaves out
// (WorkingCopy::RemoteRule) keeps its last.remote line as it is; last.local
// records what a check-out wrote also where the local walk doesn't look (a
// dot file without DotFiles), for the next check-out's conflict test.
// Throws the listing's or the save's error; the
// record then stays.
void CompleteLocal(WorkingCopy& wc, bool ownSaved = false);
std::vector<StoredElsewhere> CompleteRemote(WorkingCopy& wc, Remote& session, bool ownSaved = false);

// What the other side holds now at paths (lines appended to now): the local
// files' values for a check-out, the listings of the remote folders holding
// them for a check-in (none without a session; "?", which matches no
// baseline, for a path in a folder the server would not list). Throws the
// listing's error.
void ProbeOtherSide(bool checkout, const WorkingCopy& wc, Remote* session,
                    const std::vector<std::string_view>& paths, StringList& now,
                    std::vector<std::string>* temporaries = nullptr);

}  // namespace kelvra
