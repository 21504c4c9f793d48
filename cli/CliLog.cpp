// kelvra-cli's log of an apply: its lines on stdout, one progress line on
// a terminal's stderr, and the summary line.
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <ostream>
#include <string>

#include "text/ByteSizes.h"
#include "text/TextCase.h"
#include "cli/Cli.h"
#include "cli/CliSession.h"

namespace kelvra {

namespace {

// "1:05" or "1:02:03": a duration in whole seconds.
std::string Duration(double seconds) {
    long long t = static_cast<long long>(seconds + 0.5);
    char buf[32];
    if (t >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", t / 3600, t / 60 % 60, t % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", t / 60, t % 60);
    return buf;
}

// Every log line goes to stdout as it comes (none with quiet); on a
// terminal, stderr carries one progress line per transfer, rewritten in
// place and cleared before the next log line. What the entries came to is
// counted for the summary line.
class CliLog : public LogSink {
public:
    CliLog(CliStreams& io, bool quiet) : io_(io), quiet_(quiet) {}
    ~CliLog() override {
        std::lock_guard<std::mutex> hold(OutputLock());
        ClearProgress();
    }

    void BeginLog() override {}
    void AddLine(const std::string& text) override {
        if (quiet_) return;
        std::lock_guard<std::mutex> hold(OutputLock());
        ClearProgress();
        io_.out << PrintableText(text) << "\n" << std::flush;
        // A reader that has gone (| head) stops the apply as SIGINT does.
        OutputClosed(io_);
    }
    bool Stopped() const override { return StopSignal() != 0; }
    void MarkDone() override {
        std::lock_guard<std::mutex> hold(OutputLock());
        ClearProgress();
    }
    // An entry completes after its log lines, which for an upload whose
    // rename went out with the next store is while the next one moves: its
    // bytes were counted as they moved, not here.
    void EntryDone(int index, ApplyAction action) override {
        ++counts_[static_cast<size_t>(action)];
        seen_.erase(index);
    }
    void EntryFailed(int index, const std::string& /*reason*/) override {
        ++failed_;
        seen_.erase(index);
    }
    void EntryStopped(int) override { ++stopped_; }
    int FailedCount() const { return failed_; }
    int StoppedCount() const { return stopped_; }
    void Progress(int index, int count, const std::string& path, int64_t done,
                  int64_t total) override {
        auto now = std::chrono::steady_clock::now();
        // The size from the snapshot comes first; the session may report
        // its bytes without one.
        if (path != lastPath_ || index != lastIndex_) {
            lastPath_ = path;
            lastIndex_ = index;
            knownTotal_ = -1;
            shownOnce_ = false;
            started_ = now;
        }
        Moved(index, done);
        // Removals and folders come with nothing to count: no line for them.
        if (!io_.errIsTerminal || (total < 0 && done == 0)) return;
        if (total >= 0)
            knownTotal_ = total;
        else
            total = knownTotal_;
        // Nothing moved yet: the log line about the transfer comes next.
        if (done == 0) return;
        // ASCII mode may move more bytes than the file holds (line ends).
        if (done > total) total = -1;
        bool finished = total >= 0 && done == total;
        if (!DueToShow(now, finished)) return;
        std::lock_guard<std::mutex> hold(OutputLock());
        ShowLine(index, count, path, 0, done, total, now - started_);
    }

    // Over several sessions: one line for every running transfer, the
    // first one's name and the bytes of them all.
    void Transfers(int count, const std::vector<RunningTransfer>& running) override {
        for (const RunningTransfer& t : running) Moved(t.index, t.done);
        if (!io_.errIsTerminal) return;
        int64_t done = 0, total = 0;
        for (const RunningTransfer& t : running) {
            done += t.done;
            total = total < 0 || t.total < 0 || t.done > t.total ? -1 : total + t.total;
        }
        if (running.empty() || done == 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (!DueToShow(now, false)) return;
        const RunningTransfer& first = running.front();
        std::lock_guard<std::mutex> hold(OutputLock());
        ShowLine(first.index, count, first.path, static_cast<int>(running.size()) - 1, done, total,
                 now - begun_);
    }

    // "checkout: 3 downloaded, 1 folder created, 2 deleted, 0 failed; 12.0 KiB
    // in 0.4 s" on stderr, with "N folders left" when a deleted folder was
    // and "N conflicts left" when an entry changed on both sides stays
    // pending, and "N stopped" after the failed count for the entries a
    // stop cut off (when there are any); the bytes are those sent or received.
    void PrintSummary(bool checkout, int failed, int conflicts, int stopped = -1) {
        std::lock_guard<std::mutex> hold(OutputLock());
        ClearProgress();
        auto count = [this](ApplyAction a) { return counts_[static_cast<size_t>(a)]; };
        auto some = [](int n, const char* one, const char* many) {
            return std::to_string(n) + " " + (n == 1 ? one : many);
        };
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begun_).count();
        char time[32];
        std::snprintf(time, sizeof time, "%.1f s", seconds);
        std::string line = std::string(checkout ? "checkout: " : "checkin: ") +
                           std::to_string(count(ApplyAction::Transferred)) +
                           (checkout ? " downloaded, " : " uploaded, ") +
                           some(count(ApplyAction::FolderCreated), "folder created, ",
                                "folders created, ") +
                           std::to_string(count(ApplyAction::Deleted)) + " deleted, ";
        if (count(ApplyAction::FolderLeft) > 0)
            line += some(count(ApplyAction::FolderLeft), "folder left, ", "folders left, ");
        if (conflicts > 0) line += some(conflicts, "conflict left, ", "conflicts left, ");
        line += std::to_string(failed) + " failed" + (stopped > 0 ? ", " + std::to_string(stopped) + " stopped" : "") +
                "; " + HumanBytes(bytes_) + " in " + time;
        io_.err << line << "\n" << std::flush;
    }

private:
    // The bytes an entry's transfer has moved so far: what came since the
    // last report is added, and a transfer begun again (on another session)
    // counts from its start, so that every byte sent or received is counted
    // once, whether the entry completes, fails or is cut off.
    void Moved(int index, int64_t done) {
        int64_t& seen = seen_[index];
        bytes_ += done >= seen ? done - seen : done;
        seen = done;
    }

    // A terminal is slow next to a local transfer: a few updates a second
    // are enough, the last one always shown.
    bool DueToShow(std::chrono::steady_clock::time_point now, bool finished) {
        if (shownOnce_ && !finished && now - lastShown_ < std::chrono::milliseconds(100)) return false;
        lastShown_ = now;
        shownOnce_ = true;
        return true;
    }

    // "[2/9] /img/photo.jpg  1.2 MiB of 4.0 MiB (30%)  2.1 MiB/s  0:02 left",
    // "+2 more" after the name for that many other transfers running.
    void ShowLine(int index, int count, const std::string& path, int others, int64_t done,
                  int64_t total, std::chrono::steady_clock::duration since) {
        std::string line = "[" + std::to_string(index + 1) + "/" + std::to_string(count) + "] " +
                           PrintableText(path) + (others > 0 ? " +" + std::to_string(others) + " more" : "") +
                           "  " + HumanBytes(done);
        if (total >= 0) {
            line += " of " + HumanBytes(total);
            if (total > 0) line += " (" + std::to_string(done * 100 / total) + "%)";
        }
        // The rate since the transfer began, and the time left at that rate.
        const double seconds = std::chrono::duration<double>(since).count();
        if (seconds > 0) {
            const double rate = static_cast<double>(done) / seconds;
            line += "  " + HumanBytes(static_cast<int64_t>(rate)) + "/s";
            if (total >= 0 && rate > 0 && others == 0)
                line += "  " + Duration(static_cast<double>(total - done) / rate) + " left";
        }
        io_.err << "\r\033[K" << line << std::flush;
        shown_ = true;
    }

    void ClearProgress() {
        if (!shown_) return;
        io_.err << "\r\033[K" << std::flush;
        shown_ = false;
    }

    CliStreams& io_;
    const bool quiet_;
    const std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
    std::array<int, 4> counts_{};  // one per ApplyAction
    int64_t bytes_ = 0;  // sent or received in this apply
    int failed_ = 0, stopped_ = 0;  // entries that failed, entries cut off
    bool shown_ = false;
    std::string lastPath_;
    int lastIndex_ = -1;
    int64_t knownTotal_ = -1;
    bool shownOnce_ = false;
    std::chrono::steady_clock::time_point started_{};
    std::chrono::steady_clock::time_point lastShown_{};
    std::map<int, int64_t> seen_;  // bytes by entry index, until it is done
};

}  // namespace

ApplyResult ApplyWithSummary(CliStreams& io, bool quiet, bool checkout,
                             const std::function<ApplyResult(LogSink&)>& apply) {
    CliLog log(io, quiet);
    ApplyResult result;
    try {
        result = apply(log);
    } catch (...) {
        // Stopped by the user (or a closed output), the entries under way
        // are "stopped"; cut off by an error, they failed with it.
        if (StopSignal() != 0)
            log.PrintSummary(checkout, log.FailedCount(), 0, log.StoppedCount());
        else
            log.PrintSummary(checkout, log.FailedCount() + log.StoppedCount(), 0);
        throw;
    }
    log.PrintSummary(checkout, static_cast<int>(result.failed.size()),
                     static_cast<int>(result.conflicts.size()));
    return result;
}

}  // namespace kelvra
