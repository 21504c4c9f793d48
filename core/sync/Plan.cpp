#include "sync/Plan.h"

#include <algorithm>
#include <set>

#include "text/Errors.h"
#include "tree/Snapshot.h"
#include "sync/WorkingCopy.h"

namespace kelvra {

namespace {

// Line index of list, which is not -1.
std::string_view At(const LineViewList& list, int index) { return list[static_cast<size_t>(index)]; }

// The kind of an entry: the size text of its line's value; empty for index
// -1 and for a value without "@".
std::string_view SizeTextAt(const LineViewList& list, int index) {
    return index < 0 ? std::string_view() : SizeText(StringList::ValueOf(At(list, index)));
}

// Puts a path back to its baseline state in the pending list.
void PutBack(PathIndex& pending, int p, const LineViewList& baseline, int b) {
    if (b >= 0 && p >= 0)
        pending.Replace(p, At(baseline, b));
    else if (b >= 0)
        pending.Add(At(baseline, b));
    else if (p >= 0)
        pending.Replace(p, std::string_view());
}

struct Entry {
    std::string_view path, word;
    int p = -1, b = -1;
    bool fresh = false, folder = false;
};

}  // namespace

CheckList::CheckList(const std::vector<ChangeItem>& items) {
    size_t size = 0;
    for (const ChangeItem& item : items) size += item.line.size();
    text_.reserve(size);
    ends_.reserve(items.size());
    checked_.reserve(items.size());
    for (const ChangeItem& item : items) Add(item.line, item.checked);
}

CheckList::CheckList(const StringList& changes) {
    size_t size = 0;
    for (const std::string& line : changes.lines()) size += line.size();
    text_.reserve(size);
    ends_.reserve(changes.lines().size());
    checked_.reserve(changes.lines().size());
    for (const std::string& line : changes.lines()) Add(line, true);
}

void CheckList::Add(std::string_view line, bool checked) {
    if (text_.size() + line.size() >= UINT32_MAX) throw KelvraError("check list too large");
    text_ += line;
    ends_.push_back(static_cast<uint32_t>(text_.size()));
    checked_.push_back(checked);
}

PathIndex::PathIndex(const LineViewList& lines) : index_(lines, NameIndex::Nameless::NeverFound) {}

int PathIndex::Find(std::string_view path) const {
    const uint32_t i = index_.Find(path);
    return i == NameIndex::kNone ? -1 : static_cast<int>(i);
}

std::string_view PathIndex::Line(int index) const { return index_.Line(static_cast<uint32_t>(index)); }

void PathIndex::Replace(int index, std::string_view line) { index_.Set(static_cast<uint32_t>(index), line); }

void PathIndex::Add(std::string_view line) { index_.Set(index_.Count(), line); }

void PathIndex::SaveToFile(const std::string& file) const {
    LineWriter out(file);
    ForEachLine([&](std::string_view line) { out.Add(line); });
    out.Commit();
}

std::string InvalidPathReason(std::string_view path) {
    bool ok = path.size() > 1 && path[0] == '/' && path.find('\0') == std::string::npos;
    for (size_t pos = 1; ok && pos <= path.size();) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        const std::string_view name(path.data() + pos, end - pos);
        if (name.empty() || name == "." || name == "..") ok = false;
        pos = end + 1;
    }
    if (!ok) return "refused: the path is not valid inside the working copy";
    const std::string meta = std::string("/") + kMetaDirName;
    if (path == meta || path.substr(0, meta.size() + 1) == meta + "/")
        return "refused: the path lies in the metadata folder";
    return {};
}

namespace {

// What MakePlan and PathsToProbe read of one item: its path, word, indexes
// in the pending and baseline lists and kind. False for an item without a
// change word (nothing to do).
bool ReadItem(std::string_view line, const PathIndex& pending, const PathIndex& baseline,
              const LineViewList& pendingList, const LineViewList& baselineList, Entry& e) {
    e.path = StringList::NameOf(line);
    e.word = StringList::ValueOf(line);
    if (e.word != kChangeNew && e.word != kChangeMod && e.word != kChangeDel) return false;
    e.p = pending.Find(e.path);
    e.b = baseline.Find(e.path);
    e.fresh = e.word != kChangeDel;
    e.folder = (e.fresh ? SizeTextAt(pendingList, e.p) : SizeTextAt(baselineList, e.b)) == kFolderSize;
    return true;
}

// The name the side read has now: the pending line's for a "new" or "mod"
// entry (its letter case may differ from the change line's), the baseline's
// for a "del".
std::string_view CurrentName(const Entry& e, const LineViewList& pending) {
    return e.fresh && e.p >= 0 ? StringList::NameOf(At(pending, e.p)) : e.path;
}

// A folder of the side read that is new or was a file: the other side may
// hold a file there.
bool MayMeetAFile(const Entry& e, const LineViewList& baseline) {
    return e.folder && e.fresh && (e.b < 0 || SizeTextAt(baseline, e.b) != kFolderSize);
}

}  // namespace

std::string KindChangeHint(bool checkout, bool localFolder, std::string_view path) {
    const std::string here = localFolder ? "a folder here and a file on the server: "
                                         : "a file here and a folder on the server: ";
    const std::string take = "remove " + std::string(path) + " locally to take the server's " +
                             (localFolder ? "file" : "folder");
    const std::string replace = "check it in with --overwrite to replace it";
    return here + (checkout ? take + ", or " + replace : replace + ", or " + take);
}

std::string HiddenFileHint(std::string_view path) {
    return "the server holds " + std::string(path) +
           " but its listing hides names that begin with \".\", so it can't be compared: have the server list "
           "them (vsftpd: force_dot_files=YES), or check it in with --overwrite to replace it";
}

std::vector<std::string_view> PathsToProbe(const CheckList& items, const LineViewList& pending,
                                           const LineViewList& baseline) {
    const PathIndex pendingIndex(pending), baselineIndex(baseline);
    std::vector<std::string_view> paths;
    for (size_t i = 0; i < items.Count(); ++i) {
        Entry e;
        if (!ReadItem(items.Line(i), pendingIndex, baselineIndex, pending, baseline, e)) continue;
        // An unchecked folder is probed too: what is below it waits with it
        // when it is a kind change.
        if (e.folder ? !MayMeetAFile(e, baseline) : !items.Checked(i)) continue;
        paths.push_back(CurrentName(e, pending));
        if (paths.back() != e.path) paths.push_back(e.path);
    }
    return paths;
}

Plan MakePlan(const PlanInput& in) {
    const LineViewList& pending = *in.pending;
    const LineViewList& baseline = *in.baseline;
    const LineViewList& otherBaseline = *in.otherBaseline;
    const LineViewList& otherNow = *in.otherNow;
    const PathIndex pendingIndex(pending), baselineIndex(baseline);
    const PathIndex otherBaseIndex(otherBaseline), otherNowIndex(otherNow);
    const CheckList& items = *in.items;
    // A conflict acted on: every one, or this entry's (by its name now or its item's).
    auto overwrites = [&in](std::string_view path, std::string_view itemPath) {
        return in.overwrite || (in.overwritePaths != nullptr &&
                                (in.overwritePaths->count(path) > 0 || in.overwritePaths->count(itemPath) > 0));
    };

    Plan plan;
    if (!in.conflictsOnly) {
        size_t checked = 0;
        for (size_t i = 0; i < items.Count(); ++i) checked += items.Checked(i) ? 1 : 0;
        plan.actions.reserve(checked);
    }
    std::vector<PlannedAction> last;  // transfers onto a folder of the other side: after every deletion
    std::set<std::string_view> pendingFolders;  // kind changes left pending, what is below them too
    auto belowPending = [&](std::string_view path) {
        for (size_t slash = path.rfind('/'); slash != 0 && slash != std::string_view::npos;
             slash = path.rfind('/', slash - 1))
            if (pendingFolders.count(path.substr(0, slash))) return true;
        return false;
    };
    // The other side's line for path (as it stands, or as last applied):
    // under path's own name, else under another letter case, unless the
    // side read holds a file of that name itself (twins on a side that
    // tells case apart): that line is its entry's, and none is this one's.
    auto twinFree = [&](const PathIndex& index, const LineViewList& lines, std::string_view path) {
        const int o = index.Find(path);
        if (o < 0) return o;
        const std::string_view name = StringList::NameOf(At(lines, o));
        const int p = name == path ? -1 : pendingIndex.Find(name);
        return p >= 0 && StringList::NameOf(At(pending, p)) == name ? -1 : o;
    };
    auto otherAt = [&](std::string_view path) { return twinFree(otherNowIndex, otherNow, path); };
    // 0: no file on the other side at path; 1: one as last applied there; 2: another.
    auto otherFile = [&](std::string_view path, std::string_view itemPath) {
        const int o = otherAt(path);
        if (o < 0 || SizeTextAt(otherNow, o) == kFolderSize) return 0;
        const int ob = twinFree(otherBaseIndex, otherBaseline, itemPath);
        return ob >= 0 && ValuesAgree(StringList::ValueOf(At(otherBaseline, ob)),
                                      StringList::ValueOf(At(otherNow, o)), in.otherStamps)
                   ? 1
                   : 2;
    };
    for (size_t i = 0; i < items.Count(); ++i) {
        Entry e;
        if (!items.Checked(i) && ReadItem(items.Line(i), pendingIndex, baselineIndex, pending, baseline, e) &&
            MayMeetAFile(e, baseline) && otherFile(CurrentName(e, pending), e.path) == 2)
            pendingFolders.insert(e.path);
    }
    for (size_t i = 0; i < items.Count(); ++i) {
        Entry e;
        if (!items.Checked(i) || !ReadItem(items.Line(i), pendingIndex, baselineIndex, pending, baseline, e))
            continue;
        if (!pendingFolders.empty() && belowPending(e.path)) continue;
        // Done already by an apply that stopped after saving its baseline:
        // the baseline holds what the pending snapshot holds.
        if ((e.p < 0 && e.b < 0) || (e.p >= 0 && e.b >= 0 && At(pending, e.p) == At(baseline, e.b)) ||
            (!e.fresh && e.b < 0)) {
            plan.alreadyDone.push_back(i);
            continue;
        }
        PlannedAction a;
        a.item = static_cast<uint32_t>(i);
        const std::string_view path = CurrentName(e, pending);
        a.renamed = path != e.path;
        if (e.p >= 0) a.pendingLine = static_cast<uint32_t>(e.p);
        a.size = e.folder ? -1 : SizeOf(e.fresh ? SizeTextAt(pending, e.p) : SizeTextAt(baseline, e.b));
        if (e.word == kChangeDel) {
            a.kind = e.folder ? ActionKind::KeepFolder : ActionKind::DeleteFile;
        } else if (e.folder) {
            // A check-in's "mod" folder sends nothing (its files have their
            // own entries), unless it was a file before.
            const bool wasFile = e.b >= 0 && SizeTextAt(baseline, e.b) != kFolderSize;
            a.kind = in.checkout || e.word == kChangeNew || wasFile ? ActionKind::MakeFolder : ActionKind::Nothing;
        } else {
            a.kind = ActionKind::Transfer;
        }
        std::string refusal;
        if (e.fresh && e.p < 0) refusal = "refused: the entry is not in the pending snapshot (run Prepare again)";
        if (std::string why = InvalidPathReason(path); !why.empty()) refusal = std::move(why);

        if (refusal.empty() && (a.kind == ActionKind::Transfer || a.kind == ActionKind::DeleteFile)) {
            // Changed on both sides: the other side's file no longer is what
            // its baseline says, or is new there too.
            const int o = otherAt(path);
            const int ob = twinFree(otherBaseIndex, otherBaseline, e.path);
            bool conflict = false;
            if (o < 0) {
                a.otherGone = a.kind == ActionKind::DeleteFile;
            } else if (SizeTextAt(otherNow, o) == kFolderSize) {
                a.otherIsFolder = true;
                a.otherGone = a.kind == ActionKind::DeleteFile;
            } else {
                conflict = ob < 0 || !ValuesAgree(StringList::ValueOf(At(otherBaseline, ob)),
                                                  StringList::ValueOf(At(otherNow, o)), in.otherStamps);
                // The pairing ignores letter case, a server may not: a file
                // there under another case is the one acted on, else a write
                // under path would leave two files that are one entry.
                if (StringList::NameOf(At(otherNow, o)) != path) a.otherLine = static_cast<uint32_t>(o);
            }
            if (conflict && !overwrites(path, e.path)) {
                plan.conflicts.emplace_back(path);
                continue;
            }
            a.overwrites = conflict;
            if (a.otherIsFolder && a.kind == ActionKind::Transfer) {
                if (!in.conflictsOnly) last.push_back(a);
                continue;
            }
        }
        // A folder where the other side has a file: the file gives way
        // when it is as last applied (or --overwrite); otherwise a conflict.
        if (refusal.empty() && a.kind == ActionKind::MakeFolder && MayMeetAFile(e, baseline)) {
            // A file there under another letter case is one entry with the
            // folder, and no baseline says the folder replaced it: a
            // conflict, so that nothing is deleted unasked and no folder is
            // made beside it.
            const int file = otherFile(path, e.path);
            const int o = file != 0 ? otherAt(path) : -1;
            const bool otherCase = o >= 0 && StringList::NameOf(At(otherNow, o)) != path;
            if ((file == 2 || otherCase) && !overwrites(path, e.path)) {
                plan.conflicts.emplace_back(path);
                plan.hints.emplace(std::string(path), KindChangeHint(in.checkout, !in.checkout, path));
                pendingFolders.insert(e.path);
                continue;
            } else if (file != 0) {
                a.otherIsFile = true;
                // Under another letter case there (--overwrite): that file is
                // the one that gives way, else the folder would stand beside it.
                if (otherCase) a.otherLine = static_cast<uint32_t>(o);
            }
        }
        if (in.conflictsOnly) continue;
        if (!refusal.empty()) {
            a.refusal = static_cast<uint32_t>(plan.refusals.size());
            plan.refusals.push_back(std::move(refusal));
        }
        plan.actions.push_back(a);
    }
    plan.actions.insert(plan.actions.end(), last.begin(), last.end());
    return plan;
}

std::string_view PathOf(const PlannedAction& a, const CheckList& items, const LineViewList& pending) {
    return StringList::NameOf(a.renamed ? pending[a.pendingLine] : items.Line(a.item));
}

std::string_view OtherName(const PlannedAction& a, const CheckList& items, const LineViewList& otherNow) {
    if (a.otherLine != PlannedAction::kNoLine) return StringList::NameOf(otherNow[a.otherLine]);
    return a.renamed ? StringList::NameOf(items.Line(a.item)) : std::string_view();
}

void SaveBaseline(const LineViewList& pending, const LineViewList& baseline,
                  const CheckList& items, const std::vector<bool>& completed,
                  const WalkRule& rule, const std::string& file) {
    PathIndex index(pending);
    const PathIndex baselineIndex(baseline);
    for (size_t i = 0; i < items.Count(); ++i) {
        const std::string_view path = StringList::NameOf(items.Line(i));
        // What completed is taken, unless the walk would not record it (the
        // settings changed since Prepare): then it keeps its baseline state.
        if (i < completed.size() && completed[i] && rule.Records(path)) continue;
        PutBack(index, index.Find(path), baseline, baselineIndex.Find(path));
    }
    // Lines the walk now leaves out (a mask added, DotFiles turned off) are
    // carried over, so that a path found again later is not new.
    for (const std::string_view line : baseline)
        if (line.find('=') != std::string_view::npos && !rule.Records(StringList::NameOf(line)) &&
            index.Find(StringList::NameOf(line)) < 0)
            index.Add(line);
    index.SaveToFile(file);
}

}  // namespace kelvra
