// The apply's ordered log: the entries' lines passed on to the sink in the
// plan's order however the sessions finish them, and the running transfers'
// progress. Not locked itself: its owner calls it under one lock, so the
// sink is never called twice at once. It throws only what the sink throws.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sync/Sync.h"

namespace kelvra {

class OrderedLog {
public:
    // Failed entries and conflicts go into result as they are passed on.
    OrderedLog(LogSink& sink, ApplyResult& result) : sink_(sink), result_(result) {}

    // Over several sessions the progress names every transfer running
    // (LogSink::Transfers); over one, the entry's own (LogSink::Progress).
    void SetParallel(bool parallel) { parallel_ = parallel; }

    // A line of the entry in slot (the item-th of the list): said now when
    // every entry before it has been passed on, held until then otherwise.
    void Say(size_t slot, int item, std::string line);
    // The entry in slot has finished: done, failed (with its reason) or left
    // as a conflict at path. Passes on what is due.
    void Finish(size_t slot, int item, std::string_view path, std::optional<ApplyAction> done,
                std::optional<FailedEntry> failed, bool conflict);
    // Passes on what the entries from Head() on have, up to the first
    // unfinished one; all: every one, the unfinished as stopped (the end
    // of a stopped run).
    void Drain(bool all);

    // The next entry to pass on.
    size_t Head() const { return head_; }
    // Whether the entry in slot has said its first line and not yet been passed on.
    bool Said(size_t slot) const;

    void Progress(int index, int count, const std::string& path, int64_t done, int64_t total);
    void EndTransfer(int index, int count);

private:
    // An entry taken up and not yet passed on.
    struct Output {
        int item = 0;
        std::vector<std::string> lines;
        bool said = false;  // its first line (the action's) was said
        bool finished = false;
        std::optional<ApplyAction> done;
        std::optional<FailedEntry> failed;
        std::string conflictPath;
        bool conflict = false;
    };

    void ShowTransfers(int count);

    LogSink& sink_;
    ApplyResult& result_;
    bool parallel_ = false;
    std::map<size_t, Output> outputs_;        // entries taken up and not yet passed on
    size_t head_ = 0;                         // the next entry to pass on
    std::map<int, RunningTransfer> running_;  // over several sessions: by entry index
};

}  // namespace kelvra
