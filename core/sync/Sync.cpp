#include "sync/Sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <algorithm>
#include <map>
#include <optional>

#include "text/Errors.h"
#include "text/Files.h"
#include "text/ISODates.h"
#include "text/Settings.h"
#include "text/TextCase.h"
#include "remote/Remote.h"
#include "remote/SessionPool.h"

namespace kelvra {

namespace {

// The walk's options with the working copy's Retries (and its pauses).
WalkOptions WithReconnects(WalkOptions options, const WorkingCopy& wc) {
    options.reconnects = wc.Reconnect();
    return options;
}

// Leaves out the baseline's lines that the side's walk would not record now
// (a path the masks exclude, or a folder above it; a dot name the local walk
// leaves out), as the walk leaves them out of a fresh snapshot: such a path
// is neither "del" nor touched.
void LeaveOutUnrecorded(LineViewList& baseline, const WalkRule& rule) {
    std::erase_if(baseline, [&](std::string_view line) {
        return line.find('=') != std::string_view::npos && !rule.Records(StringList::NameOf(line));
    });
}

// Leaves out the baseline's lines that name no entry (no "=", or no path
// inside the working copy before it), and every line after the first of one
// path: the comparison would take the first for a deletion that can never
// be applied, and a second line of a path for a deletion of a file that is
// there. Strict: a baseline is a file a person can edit. An empty line
// says nothing; any other (a hand edit) is reported with its file and line
// number. The first line of a path is kept, as every look-up by name takes
// it.
void LeaveOutNoEntries(LineViewList& baseline, const std::string& file, WalkIssues& issues) {
    enum Fault : uint8_t { kEntry, kEmpty, kNoEquals, kNoPath, kSecond };
    std::vector<uint8_t> fault(baseline.size(), kEntry);
    std::vector<uint32_t> named;
    named.reserve(baseline.size());
    for (size_t i = 0; i < baseline.size(); ++i) {
        const size_t eq = baseline[i].find('=');
        if (baseline[i].empty())
            fault[i] = kEmpty;
        else if (eq == std::string_view::npos)
            fault[i] = kNoEquals;
        else if (!InvalidPathReason(baseline[i].substr(0, eq)).empty())
            fault[i] = kNoPath;
        else
            named.push_back(static_cast<uint32_t>(i));
    }
    // The lines of one path next to each other, in file order.
    std::stable_sort(named.begin(), named.end(), [&](uint32_t a, uint32_t b) {
        return StringList::NameOf(baseline[a]) < StringList::NameOf(baseline[b]);
    });
    for (size_t k = 1; k < named.size(); ++k)
        if (StringList::NameOf(baseline[named[k]]) == StringList::NameOf(baseline[named[k - 1]]))
            fault[named[k]] = kSecond;
    Release(named);
    size_t kept = 0;
    for (size_t i = 0; i < baseline.size(); ++i) {
        const std::string_view line = baseline[i];
        if (fault[i] == kEntry) {
            baseline[kept++] = line;
            continue;
        }
        if (fault[i] == kEmpty) continue;
        const size_t shown = UnitPrefixBytes(line, 60);
        const std::string quoted = "\"" + std::string(line.substr(0, shown)) + (shown < line.size() ? "...\"" : "\"");
        std::string reason =
            fault[i] == kSecond ? "a second line for " + std::string(StringList::NameOf(line)) +
                                      ": the line is ignored (the first one counts; remove this one)"
            : fault[i] == kNoEquals ? "no \"=\" in " + quoted + ": the line is ignored (make it PATH=SIZE@STAMP or remove it)"
                                    : "no path inside the working copy before the \"=\" in " + quoted +
                                          ": the line is ignored (make it PATH=SIZE@STAMP or remove it)";
        issues.push_back({file + " line " + std::to_string(i + 1), std::move(reason)});
    }
    baseline.resize(kept);
}

// Across a switch between LIST and MLSD stamps: the lines of last.remote
// whose values agreed with the fresh ones only at the coarser precision
// take the fresh values, and then the mark is set (or removed) to say which
// kind of stamps last.remote holds, so that the next walk compares exactly.
// Nothing is hidden by it: the lines replaced are those the comparison
// found unchanged, as every apply writes them; the others keep their
// values and, changed at the coarser precision, are changed exactly too.
// last.remote is written first: a run stopped between the two writes
// leaves a baseline the next walk still compares at the coarser precision.
void AdoptWalkStamps(WorkingCopy& wc, const LineViewList& baseline, const LineViewList& fresh,
                     const std::vector<std::pair<uint32_t, uint32_t>>& agreed, bool walkExact) {
    if (!agreed.empty()) {
        std::map<std::string, std::string_view, std::less<>> freshValue;
        for (const auto& [o, n] : agreed)
            freshValue.emplace(std::string(StringList::NameOf(baseline[o])), StringList::ValueOf(fresh[n]));
        const std::string file = wc.MetaFile(kFileLastRemote);
        StringList lines;
        lines.LoadFromFile(file);
        for (std::string& line : lines.lines()) {
            if (line.find('=') == std::string::npos) continue;
            const auto it = freshValue.find(StringList::NameOf(line));
            if (it == freshValue.end()) continue;
            line = std::string(it->first) + "=" + std::string(it->second);
            freshValue.erase(it);  // the first line of a path is the one compared
        }
        lines.SaveToFile(file);
    }
    const std::string ini = wc.MetaFile(kFileFtpIni);
    StringList settings;
    settings.LoadFromFile(ini);
    for (int i; (i = settings.IndexOfName(kKeyMLSDStamps)) >= 0;)
        settings.lines().erase(settings.lines().begin() + i);
    if (walkExact) settings.SetValue(kKeyMLSDStamps, "1");
    settings.SaveToFile(ini);
    wc.settings = std::move(settings);
}

// Prepare's steps around the walk of one side, overlapped where they don't
// depend on each other: the baseline is read while the tree is walked (no
// walk writes the metadata folder), and the pending snapshot is saved while
// the comparison runs (both only read the fresh snapshot). The failures are
// the steps' own: a failed walk or an unreadable baseline throws before
// anything is written, a pending snapshot that can't be saved throws once
// the comparison is done. Where no thread can be started, a step runs on
// this one. The conflicts are marked last, with session null for a
// check-in that has none.
template <class Walk>
PrepareResult Prepare(bool checkout, WorkingCopy& wc, Remote* session, const CancelToken* cancel, Walk walk) {
    // The coarsest stamp of the remote walk's lines.
    StampPrecision coarsest = StampPrecision::Second;
    CompleteOwedRefresh(wc, session);
    const std::string baselineFile = wc.MetaFile(checkout ? kFileLastRemote : kFileLastLocal);
    const std::string pendingFile = wc.MetaFile(checkout ? kFileCurrentCheckout : kFileCurrentCheckin);
    const LocalWalkRule localRule = wc.LocalRule();
    const RemoteWalkRule remoteRule = wc.RemoteRule();
    const WalkRule& rule = checkout ? static_cast<const WalkRule&>(remoteRule) : localRule;
    std::optional<LineFile> baseline;
    WalkIssues baselineIssues;
    auto loading = std::async([&] {
        baseline.emplace(baselineFile, LineFile::Missing::Empty);
        LeaveOutNoEntries(baseline->lines, baselineFile, baselineIssues);
        LeaveOutUnrecorded(baseline->lines, rule);
    });
    PrepareResult result;
    // The walk adds its lines to one text, with no string per line.
    std::optional<LineFile> fresh;
    fresh.emplace();
    walk(*fresh, result.issues, coarsest);
    loading.get();
    if (Cancelled(cancel)) ThrowCancelled();
    result.issues.insert(result.issues.end(), baselineIssues.begin(), baselineIssues.end());

    auto saving = std::async([&] { fresh->SaveToFile(pendingFile); });
    const LineViewList& freshLines = fresh->lines;
    const bool walkExact = coarsest == StampPrecision::Second;
    const StampRule stamps = checkout ? RemoteStampRule(wc, walkExact) : StampRule{};
    std::vector<std::pair<uint32_t, uint32_t>> agreed;
    DiffLineViews(baseline->lines, freshLines, result.changes, nullptr, stamps, &agreed);
    saving.get();
    if (stamps.how != StampsCompared::Exactly && !freshLines.empty())
        AdoptWalkStamps(wc, baseline->lines, freshLines, agreed, walkExact);
    if (checkout || session) {
        // The check reads the change lines as one text: the list's strings
        // are let go meanwhile and made again from it afterwards.
        const CheckList changes(result.changes);
        Release(result.changes.lines());
        result.conflicts =
            FindConflicts(checkout, wc, session, changes, freshLines, baseline->lines, &result.conflictHints);
        result.changes.lines().reserve(changes.Count());
        for (size_t i = 0; i < changes.Count(); ++i) result.changes.Add(std::string(changes.Line(i)));
    }
    return result;
}

}  // namespace

PrepareResult CheckoutPrepare(WorkingCopy& wc, Remote& session, const WalkProgress& progress,
                              const WalkOptions& options) {
    UseRemoteRoot(wc, session);
    return Prepare(true, wc, &session, options.cancel, [&](LineFile& fresh, WalkIssues& issues, StampPrecision& coarsest) {
        GetRemoteFileList(session, wc.FtpDir(), wc.ExMask(), fresh, &issues, progress, WithReconnects(options, wc),
                          &coarsest);
    });
}

PrepareResult CheckoutPrepare(WorkingCopy& wc, SessionPool& pool, const WalkProgress& progress,
                              const WalkOptions& options) {
    UseRemoteRoot(wc, pool);
    return Prepare(true, wc, &pool.First(), options.cancel,
                   [&](LineFile& fresh, WalkIssues& issues, StampPrecision& coarsest) {
                       GetRemoteFileList(pool, wc.FtpDir(), wc.ExMask(), fresh, &issues, progress,
                                         WithReconnects(options, wc), &coarsest);
                   });
}

PrepareResult CheckinPrepare(WorkingCopy& wc, Remote* session, const WalkProgress& progress,
                             const WalkOptions& options) {
    if (session) UseRemoteRoot(wc, *session);
    return Prepare(false, wc, session, options.cancel, [&](LineFile& fresh, WalkIssues& issues, StampPrecision&) {
        WalkOptions local = options;
        local.fs = &wc.Fs();
        GetLocalFileList(wc.localRoot, wc.LocalRule(), fresh, &issues, progress, local);
    });
}

std::vector<ChangeItem> AllChecked(StringList changes) {
    std::vector<ChangeItem> items;
    items.reserve(changes.lines().size());
    for (std::string& line : changes.lines()) items.push_back({std::move(line), true});
    return items;
}

MassDeleteCheck CheckMassDelete(const WorkingCopy& wc, bool checkout, const CheckList& items) {
    MassDeleteCheck check;
    for (size_t i = 0; i < items.Count(); ++i)
        if (items.Checked(i) && StringList::ValueOf(items.Line(i)) == kChangeDel) ++check.checkedDeletes;
    StringList baseline;
    LoadIfExists(baseline, wc.MetaFile(checkout ? kFileLastRemote : kFileLastLocal));
    // Only what the comparison reads counts: lines the walk leaves out (a
    // masked path, a dot name the local walk doesn't take) can't be deleted.
    const LocalWalkRule localRule = wc.LocalRule();
    const RemoteWalkRule remoteRule = wc.RemoteRule();
    const WalkRule& rule = checkout ? static_cast<const WalkRule&>(remoteRule) : localRule;
    for (const std::string& line : baseline.lines())
        if (line.find('=') != std::string::npos && rule.Records(StringList::NameOf(line))) ++check.baselineEntries;
    return check;
}

}  // namespace kelvra
