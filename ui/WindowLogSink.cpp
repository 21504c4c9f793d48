/*
 * Collects what a running apply reports into one batch under a mutex and hands the whole batch
 * over at Take. Progress and Transfers both end in SetRunning, which compares the running
 * transfers with the previous ones to keep the run's byte total. That total, the last path and the
 * number of entries done live outside the batch, so they carry on across Take while lines and
 * outcomes start afresh.
 */
#include "WindowLogSink.h"

#include <algorithm>

namespace kelvra::ui {

WindowLogSink::WindowLogSink(const std::vector<ChangeItem>& items) {
    position_.reserve(items.size());
    // Checks of on, off, on give positions 0, -1, 1 and leave checked_ at 2.
    for (const ChangeItem& item : items) position_.push_back(item.checked ? checked_++ : -1);
}

int WindowLogSink::PositionOf(int index) const {
    // An index outside the list and an unchecked entry both give 0, never a negative position.
    if (index < 0 || static_cast<size_t>(index) >= position_.size()) return 0;
    return std::max(position_[static_cast<size_t>(index)], 0);
}

void WindowLogSink::BeginLog() {
    std::lock_guard<std::mutex> hold(mutex_);
    batch_.begin = true;
    // Lines not yet taken belong to the old log and are dropped; progress and entry outcomes stay
    // in the batch.
    batch_.lines.clear();
    batch_.times.clear();
    batch_.markDone = false;
}

void WindowLogSink::AddLine(const std::string& text) {
    // Read before the lock, so that waiting for the mutex does not shift the line's time.
    const QTime now = QTime::currentTime();
    std::lock_guard<std::mutex> hold(mutex_);
    batch_.lines << QString::fromStdString(text);
    batch_.times.push_back(now);
}

void WindowLogSink::MarkDone() {
    std::lock_guard<std::mutex> hold(mutex_);
    batch_.markDone = true;
}

// A transfer gone from the running ones has ended: all its bytes count (a
// download seldom learns its size from the server; the snapshot's size,
// given at the entry's start, stands in for it).
void WindowLogSink::SetRunning(std::vector<ApplyBatch::Running> running, const QString& path) {
    // The caller holds mutex_, which must not be locked again here. If entry 4 stood at 300 of
    // 1000 and is now missing, ended_ grows by 1000; with its size unknown (-1) it grows by 300.
    for (const ApplyBatch::Running& was : running_) {
        const bool still = std::any_of(running.begin(), running.end(),
                                       [&](const ApplyBatch::Running& r) { return r.index == was.index; });
        if (!still) ended_ += std::max(was.total, was.done);
    }
    running_ = std::move(running);
    if (!running_.empty()) lastPath_ = path;
    int64_t moving = 0;
    for (const ApplyBatch::Running& r : running_) moving += r.done;
    batch_.progress = true;
    batch_.count = checked_;
    // Between transfers the last one's name stays.
    batch_.position = running_.empty() ? batch_.position : PositionOf(running_.front().index);
    batch_.path = lastPath_;
    batch_.others = running_.empty() ? 0 : static_cast<int>(running_.size()) - 1;
    batch_.bytesDone = ended_ + moving;
    batch_.running = running_;
}

void WindowLogSink::Progress(int index, int /*count*/, const std::string& path, int64_t done,
                             int64_t total) {
    std::lock_guard<std::mutex> hold(mutex_);
    int64_t size = total;
    // A report without a size keeps the size given earlier for the same entry, which SetRunning
    // needs once the transfer ends.
    if (size < 0 && !running_.empty() && running_.front().index == index) size = running_.front().total;
    SetRunning({{index, done, size}}, QString::fromStdString(path));
}

void WindowLogSink::Transfers(int /*count*/, const std::vector<RunningTransfer>& running) {
    std::vector<ApplyBatch::Running> now;
    now.reserve(running.size());
    for (const RunningTransfer& t : running) now.push_back({t.index, t.done, t.total});
    // Locked only after the list is converted, to hold the mutex briefly.
    std::lock_guard<std::mutex> hold(mutex_);
    SetRunning(std::move(now), running.empty() ? QString() : QString::fromStdString(running.front().path));
}

void WindowLogSink::EntryDone(int index, ApplyAction /*action*/) {
    std::lock_guard<std::mutex> hold(mutex_);
    batch_.done.push_back(index);
    // Counted apart from batch_.done, which each Take empties.
    ++done_;
}

void WindowLogSink::EntryFailed(int index, const std::string& reason) {
    std::lock_guard<std::mutex> hold(mutex_);
    batch_.failed.emplace_back(index, QString::fromStdString(reason));
}

ApplyBatch WindowLogSink::Take() {
    std::lock_guard<std::mutex> hold(mutex_);
    ApplyBatch taken = std::move(batch_);
    // Moving leaves the plain flags and numbers as they were, so a new batch must replace the old
    // one.
    batch_ = ApplyBatch{};
    // The position and path stay for the next progress between transfers.
    batch_.position = taken.position;
    return taken;
}

int WindowLogSink::Done() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return done_;
}

}  // namespace kelvra::ui
