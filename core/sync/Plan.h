// The apply's plan: turns the check list, the pending snapshot, the side's
// baseline and what is known of the other side into the actions to run and
// the conflicts to leave pending, and writes the new baseline. No network,
// no threads, no file but the one SaveToFile and SaveBaseline write (they
// throw FileError); nothing else fails but for memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "text/StringList.h"
#include "text/StrSearch.h"
#include "tree/NameIndex.h"
#include "tree/uListTools.h"

namespace kelvra {

// One entry of a check list: a change line and its check mark.
struct ChangeItem {
    std::string line;
    bool checked = true;
};

// A check list as the apply holds it: the change lines in one text, each
// with its check mark, in the order given. Made from items or from a change
// list (every line checked), copying the lines. Throws KelvraError when
// the lines come to 4 GiB or more.
class CheckList {
public:
    CheckList() = default;
    CheckList(const std::vector<ChangeItem>& items);  // NOLINT(google-explicit-constructor): items convert
    CheckList(std::initializer_list<ChangeItem> items) : CheckList(std::vector<ChangeItem>(items)) {}
    explicit CheckList(const StringList& changes);
    size_t Count() const { return checked_.size(); }
    std::string_view Line(size_t i) const {
        const size_t start = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(text_).substr(start, ends_[i] - start);
    }
    bool Checked(size_t i) const { return checked_[i]; }
    void SetChecked(size_t i, bool checked) { checked_[i] = checked; }
    void swap(CheckList& other) noexcept {
        text_.swap(other.text_);
        ends_.swap(other.ends_);
        checked_.swap(other.checked_);
    }

private:
    void Add(std::string_view line, bool checked);

    std::string text_;
    std::vector<uint32_t> ends_;  // where each line's text ends
    std::vector<bool> checked_;
};

enum class ActionKind : uint8_t {
    MakeFolder,  // "Creating P/...."
    Transfer,    // "Getting ..." (check-out) or "Uploading ..." (check-in)
    DeleteFile,  // "Removing P...."
    KeepFolder,  // "[not imp] Removing dir P/....": nothing is removed
    Nothing,     // a check-in's "mod" folder: no line, no command
};

// An action is kept small (an apply holds one per checked entry): its path
// is read from the items or the pending list given to MakePlan (PathOf),
// the other side's name is the item's, and a refusal's text is held once in
// the plan.
struct PlannedAction {
    static constexpr uint32_t kNoRefusal = UINT32_MAX, kNoLine = UINT32_MAX;
    int64_t size = -1;      // bytes the snapshot gives, -1 when unknown
    uint32_t item = 0;      // index into the items
    // The entry's pending line (kNoLine: none, a deletion); it names a
    // renamed entry.
    uint32_t pendingLine = kNoLine;
    // Not kNoRefusal for an entry that can't be acted on: it fails with the
    // plan's refusals[refusal] (under the line its kind logs) and nothing is
    // sent.
    uint32_t refusal = kNoRefusal;
    ActionKind kind = ActionKind::Nothing;
    // The item's path differs from path in letter case only (a renamed
    // "mod" entry): the other side has it under the item's name (OtherName).
    bool renamed = false;
    // The other side's file at path is listed under another letter case:
    // its line in the other side's list given to MakePlan (OtherName).
    uint32_t otherLine = kNoLine;
    bool otherIsFolder = false;  // the other side holds a folder at path
    // A MakeFolder whose path holds a file on the other side, given way to
    // (it equals its baseline, or --overwrite).
    bool otherIsFile = false;
    bool otherGone = false;      // a DeleteFile whose target is gone already
    bool overwrites = false;     // changed on both sides, replaced as the options allow
    bool Refused() const { return refusal != kNoRefusal; }
};

struct Plan {
    std::vector<PlannedAction> actions;  // in the order to run them
    std::vector<std::string> conflicts;  // paths changed on both sides, left pending
    // The conflicts that are a kind change: path -> what to do (KindChangeHint).
    std::map<std::string, std::string> hints;
    std::vector<size_t> alreadyDone;     // checked items an earlier stopped run completed
    std::vector<std::string> refusals;   // the reasons the actions' refusal indexes name
};


// A snapshot list as the apply holds it: views of its lines, into a LineFile
// or a StringList (LineViews) that outlives them.
using LineViewList = std::vector<std::string_view>;

// a's path as the side read has it now: the item's, or for a renamed entry
// the pending line's (a view into items or pending, the ones given to
// MakePlan).
std::string_view PathOf(const PlannedAction& a, const CheckList& items, const LineViewList& pending);

// The other side's name of a's path when it differs in letter case only: the
// one it is listed under now (a view into otherNow, the list given to
// MakePlan), else a renamed "mod" entry's item name (a view into items);
// empty otherwise. A transfer's file there gives way to the one written
// under path; a deletion deletes it.
std::string_view OtherName(const PlannedAction& a, const CheckList& items, const LineViewList& otherNow);

struct PlanInput {
    bool checkout = true;
    const CheckList* items = nullptr;
    const LineViewList* pending = nullptr;        // the side read, as Prepare found it
    const LineViewList* baseline = nullptr;       // the side read, as last applied
    const LineViewList* otherBaseline = nullptr;  // the other side, as last applied
    // The other side as it stands now, for every path the plan may write
    // over or delete (files only need be there); a path without a line is
    // absent there.
    const LineViewList* otherNow = nullptr;
    bool overwrite = false;  // act on conflicts anyway, replacing the other side
    bool conflictsOnly = false;  // the plan's actions are not kept: only its conflicts are wanted
    // The paths acted on as overwrite does for all (null: none).
    const std::set<std::string, std::less<>>* overwritePaths = nullptr;
};

// The apply's look-up of a path in one of its lists, through the one name
// index (NameIndex): Find gives what IndexOfPath gives (-1 for none), and
// stays right while lines are edited through Replace and Add; ForEachLine
// gives the list as edited, emptied lines left out. The lines it is built
// on (held by reference, not copied) must outlive it unchanged. Not
// copyable or movable. Nothing fails but memory.
class PathIndex {
public:
    explicit PathIndex(const LineViewList& lines);
    PathIndex(const PathIndex&) = delete;
    PathIndex& operator=(const PathIndex&) = delete;
    int Find(std::string_view path) const;
    // A view that lasts until the next Replace or Add.
    std::string_view Line(int index) const;
    void Replace(int index, std::string_view line);
    void Add(std::string_view line);
    // Room for that many more Replace or Add calls, adds of them Add
    // (NameIndex::Reserve).
    void Reserve(size_t edits, size_t adds, size_t textBytes) { index_.Reserve(edits, adds, textBytes); }
    template <class Fn>
    void ForEachLine(Fn fn) const {
        for (uint32_t i = 0; i < index_.Count(); ++i)
            if (const std::string_view line = index_.Line(i); !line.empty()) fn(line);
    }
    // The lines ForEachLine gives, written to file through a LineWriter.
    // Throws FileError as LineWriter does; the earlier file then stays whole.
    void SaveToFile(const std::string& file) const;

private:
    NameIndex index_;
};

// Strict, since a path comes from files a person can edit and from the
// server: empty when path is a relative path that stays inside both roots
// (begins with "/", no empty, "." or ".." part, no NUL) and lies outside the
// metadata folder; otherwise why not.
std::string InvalidPathReason(std::string_view path);

// Plans the checked items. A kind change (a file where the side read has a
// folder, or the other way round) whose other-side entry would be replaced
// is acted on when that entry equals its baseline (a file) or is found
// empty or equal to its baseline when its turn comes (a folder, after the
// deletions); a file changed there is a conflict with its hint, and what
// lies below such a folder is left pending with it. A "del" of a file that
// is a folder on the other side counts as done: nothing there is that file.
Plan MakePlan(const PlanInput& in);

// What to do about a kind change at path: localFolder tells which side
// holds the folder.
std::string KindChangeHint(bool checkout, bool localFolder, std::string_view path);
// What to do about a file the server holds at path (a dot name) that its
// listing doesn't show, so that a check-in can't compare it.
std::string HiddenFileHint(std::string_view path);

// The paths whose other-side state MakePlan needs in otherNow: the files
// that checked entries would write over or delete.
// The paths are views into items and pending.
std::vector<std::string_view> PathsToProbe(const CheckList& items, const LineViewList& pending,
                                           const LineViewList& baseline);

// Writes the side's new baseline to file (through a LineWriter, without a
// copy of the list): the pending snapshot with every path of an item that
// did not complete put back to its baseline state, except a path the side's
// walk rule leaves out, which keeps exactly the baseline's line (carried
// over unchanged, or none): such a line is never written anew. No empty
// lines. Throws FileError as LineWriter does; the earlier file then stays
// whole.
void SaveBaseline(const LineViewList& pending, const LineViewList& baseline,
                  const CheckList& items, const std::vector<bool>& completed,
                  const WalkRule& rule, const std::string& file);

}  // namespace kelvra
