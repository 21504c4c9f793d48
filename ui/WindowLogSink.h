// WindowLogSink: carries an apply's log and progress from the sessions'
// threads to the log window and the Actions window's progress panel, as
// queued calls in the order they were made. Called by one thread at a time
// (the apply's promise); Stop and Stopped are safe from any thread.
// Nothing here fails.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <vector>

#include "sync/Sync.h"
#include "uActions.h"
#include "uLog.h"

namespace kelvra::ui {

// Transfer progress is passed on at most every 50 ms, and always at an
// entry's start and end. Stop() is the user's stop, seen by the apply.
class WindowLogSink : public LogSink {
public:
    WindowLogSink(TfmLog* log, TfmActions* actions) : log_(log), actions_(actions) {}

    void BeginLog() override { Post(log_, [log = log_] { log->BeginLog(); }); }
    void AddLine(const std::string& text) override {
        Post(log_, [log = log_, line = QString::fromStdString(text)] { log->AddLine(line); });
    }
    void MarkDone() override { Post(log_, [log = log_] { log->MarkDone(); }); }
    void Progress(int index, int count, const std::string& path, int64_t done,
                  int64_t total) override {
        bool edge = index != lastIndex_ || done == 0 || (total >= 0 && done >= total);
        if (!Due(edge)) return;
        lastIndex_ = index;
        Post(actions_, [actions = actions_, index, count, p = QString::fromStdString(path), done,
                        total] { actions->ShowProgress(index, count, p, done, total); });
    }
    void Transfers(int count, const std::vector<RunningTransfer>& running) override {
        // A transfer that started or ended is always shown.
        if (!Due(running.size() != lastRunning_)) return;
        lastRunning_ = running.size();
        Post(actions_, [actions = actions_, count, running] { actions->ShowTransfers(count, running); });
    }
    void EntryDone(int /*index*/, ApplyAction /*action*/) override {
        Post(actions_, [actions = actions_] { ++actions->applyDone_; });
    }
    bool Stopped() const override { return stopped_.load(); }
    void Stop() { stopped_ = true; }

private:
    template <typename F>
    static void Post(QObject* receiver, F&& call) {
        if (receiver != nullptr)
            QMetaObject::invokeMethod(receiver, std::forward<F>(call), Qt::QueuedConnection);
    }
    bool Due(bool edge) {
        auto now = std::chrono::steady_clock::now();
        if (!edge && now - lastPost_ < std::chrono::milliseconds(50)) return false;
        lastPost_ = now;
        return true;
    }

    TfmLog* log_;
    TfmActions* actions_;
    int lastIndex_ = -1;
    size_t lastRunning_ = 0;
    std::chrono::steady_clock::time_point lastPost_{};
    std::atomic<bool> stopped_{false};
};

}  // namespace kelvra::ui
