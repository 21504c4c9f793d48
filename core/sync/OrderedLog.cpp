/*
 * Holds what each entry says or ends with in outputs_, keyed by slot, until head_ reaches that
 * slot. Say writes straight to the sink for the slot at head_ and buffers for others; Finish
 * stores the outcome and lets Drain empty the map from its front. Progress bypasses this order.
 */
#include "sync/OrderedLog.h"

#include <utility>

namespace kelvra {

void OrderedLog::Say(size_t slot, int item, std::string line) {
    Output& o = outputs_[slot];
    o.item = item;
    o.said = true;
    // Nothing older can be waiting here: Drain passed on this slot's held lines when head_ reached
    // it.
    if (slot == head_)
        sink_.AddLine(line);
    else
        o.lines.push_back(std::move(line));
}

bool OrderedLog::Said(size_t slot) const {
    // A lookup with [] would add an empty entry, which Drain(true) would report as stopped.
    const auto it = outputs_.find(slot);
    return it != outputs_.end() && it->second.said;
}

void OrderedLog::Finish(size_t slot, int item, std::string_view path, std::optional<ApplyAction> done,
                        std::optional<FailedEntry> failed, bool conflict) {
    Output& o = outputs_[slot];
    o.item = item;
    o.finished = true;
    o.done = done;
    o.failed = std::move(failed);
    o.conflict = conflict;
    if (conflict) o.conflictPath = std::string(path);
    Drain(false);
}

void OrderedLog::Drain(bool all) {
    // With head_ at 3 and slots 4 and 5 finished, finishing 3 passes on all three and leaves head_
    // at 6; a slot not yet taken up ends the loop.
    for (auto it = outputs_.begin(); it != outputs_.end() && (all || it->first == head_);) {
        Output& o = it->second;
        for (const std::string& line : o.lines) sink_.AddLine(line);
        // An unfinished entry stays in the map, so uncleared lines would be said again by the next
        // Drain.
        o.lines.clear();
        if (!o.finished && !all) return;
        if (!o.finished) sink_.EntryStopped(o.item);
        if (o.failed) {
            sink_.EntryFailed(o.item, o.failed->reason);
            result_.failed.push_back(std::move(*o.failed));
        }
        if (o.finished && o.conflict) result_.conflicts.push_back(std::move(o.conflictPath));
        if (o.finished && o.done) sink_.EntryDone(o.item, *o.done);
        it = outputs_.erase(it);
        ++head_;
    }
}

void OrderedLog::Progress(int index, int count, const std::string& path, int64_t done, int64_t total) {
    if (!parallel_) {
        sink_.Progress(index, count, path, done, total);
        return;
    }
    auto it = running_.find(index);
    if (it == running_.end()) {
        if (done == 0 && total < 0) return;  // no bytes to count: a folder or a removal
        it = running_.emplace(index, RunningTransfer{index, path, 0, -1}).first;
    }
    it->second.done = done;
    if (total >= 0) it->second.total = total;  // the snapshot's size stands until the session knows
    ShowTransfers(count);
}

void OrderedLog::EndTransfer(int index, int count) {
    // A transfer that never got a row erases nothing, so nothing is redrawn.
    if (parallel_ && running_.erase(index)) ShowTransfers(count);
}

void OrderedLog::ShowTransfers(int count) {
    std::vector<RunningTransfer> now;
    now.reserve(running_.size());
    for (const auto& [index, t] : running_) now.push_back(t);
    sink_.Transfers(count, now);
}

}  // namespace kelvra
