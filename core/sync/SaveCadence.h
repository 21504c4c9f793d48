// When a running apply saves what it completed (a save point: the record
// flushed and the side's baseline written) and when it only flushes the
// record. Plain value, used under its owner's lock; it never fails.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace kelvra {

// Every 1,000 entries (more on a long list: a save writes the whole
// baseline, so the saves of one apply write it at most about 64 times over)
// or 30 seconds. Between them the record, which holds each done entry, is
// flushed to disk every 5 seconds in which entries completed.
class SaveCadence {
public:
    using Clock = std::chrono::steady_clock;
    enum class Step { None, Flush, Save };

    // lines: the lines of the lists a save writes (the pending snapshot's
    // and the baseline's).
    void Start(size_t lines) {
        every_ = std::max(kEveryEntries, lines / kSavesPerList);
        lastSave_ = lastFlush_ = Clock::now();
    }
    // Whether a save point is due once more entries have completed.
    bool DueAfter(int more) const {
        return static_cast<size_t>(since_ + more) >= every_ || Clock::now() - lastSave_ >= kEvery;
    }
    // One more entry completed: what is due now.
    Step Completed() {
        ++since_;
        if (DueAfter(0)) return Step::Save;
        return Clock::now() - lastFlush_ >= kFlushEvery ? Step::Flush : Step::None;
    }
    void Saved() {
        since_ = 0;
        lastSave_ = Clock::now();
    }
    void Flushed() { lastFlush_ = Clock::now(); }

private:
    static constexpr size_t kEveryEntries = 1000;
    static constexpr size_t kSavesPerList = 64;
    static constexpr auto kEvery = std::chrono::seconds(30);
    static constexpr auto kFlushEvery = std::chrono::seconds(5);

    size_t every_ = kEveryEntries;
    int since_ = 0;
    Clock::time_point lastSave_, lastFlush_;
};

}  // namespace kelvra
