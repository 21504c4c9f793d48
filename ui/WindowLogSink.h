// WindowLogSink: gathers an apply's log lines, progress and entry outcomes
// from the sessions' threads for the windows, which take them a few times a
// second (Take), so that the window's updates stay bounded however fast the
// entries go. The apply calls it one call at a time; Take, Stop and Stopped
// are safe from any thread. Posts nothing to any window; nothing here fails.
#pragma once

#include <QString>
#include <QStringList>
#include <QTime>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "sync/Sync.h"

namespace kelvra::ui {

// What happened since the last Take.
struct ApplyBatch {
    bool begin = false;     // the log begins anew (before lines)
    QStringList lines;      // log lines since, in order
    std::vector<QTime> times;  // when each line came
    bool markDone = false;  // the apply ran to its end
    // The newest progress, when anything moved.
    bool progress = false;
    int position = 0;       // the first running entry among the checked ones (0-based)
    int count = 0;          // the checked entries of this run
    QString path;           // the first running entry's path
    int others = 0;         // other transfers running with it
    int64_t bytesDone = 0;  // bytes of this run moved so far
    // Running entries by item index: bytes moved and size (-1 unknown).
    struct Running {
        int index;
        int64_t done;
        int64_t total;
    };
    std::vector<Running> running;
    std::vector<int> done;                      // item indices done, in order
    std::vector<std::pair<int, QString>> failed;  // item index, reason
    bool Empty() const {
        return !begin && lines.isEmpty() && !markDone && !progress && done.empty() && failed.empty();
    }
};

class WindowLogSink : public LogSink {
public:
    // items: the apply's list; positions and the count are those of its
    // checked entries.
    explicit WindowLogSink(const std::vector<ChangeItem>& items);

    void BeginLog() override;
    void AddLine(const std::string& text) override;
    void MarkDone() override;
    void Progress(int index, int count, const std::string& path, int64_t done, int64_t total) override;
    void Transfers(int count, const std::vector<RunningTransfer>& running) override;
    void EntryDone(int index, ApplyAction action) override;
    void EntryFailed(int index, const std::string& reason) override;
    bool Stopped() const override { return stopped_.load(); }
    void Stop() { stopped_ = true; }

    // Everything gathered since the last Take; the gathering starts afresh.
    ApplyBatch Take();
    // The checked entries done so far.
    int Done() const;

private:
    int PositionOf(int index) const;
    void SetRunning(std::vector<ApplyBatch::Running> running, const QString& path);

    std::vector<int> position_;  // item index -> position among the checked, -1 unchecked
    int checked_ = 0;
    mutable std::mutex mutex_;
    ApplyBatch batch_;
    int done_ = 0;
    // Bytes of the transfers that ended, and what those still running had.
    int64_t ended_ = 0;
    std::vector<ApplyBatch::Running> running_;
    QString lastPath_;
    std::atomic<bool> stopped_{false};
};

}  // namespace kelvra::ui
