// SessionWorker: the one thread that drives the desktop program's session
// (the Remote OpenRemote built, none before the first SetRemote: a job then
// fails with "Not connected") and runs its jobs (login, keep-alive, Prepare, apply), one at a time.
// Run, SetRemote, Abort, Busy, Connected and Shutdown are called on the UI
// thread; a
// job runs on the worker thread and its completion comes back to the UI
// thread as a queued call. A job's failure reaches its completion as the
// error's message; nothing here shows anything.
#pragma once

#include <QObject>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>

#include "remote/Remote.h"
#include "text/Cancel.h"
#include "text/StringList.h"

namespace kelvra {
class SessionPool;
}

namespace kelvra::ui {

class SessionWorker : public QObject {
    Q_OBJECT
public:
    using Job = std::function<void(Remote&)>;
    // Runs on the UI thread after the job; error is empty on success.
    using Done = std::function<void(const QString& error)>;

    explicit SessionWorker(QObject* parent = nullptr);
    ~SessionWorker() override;

    // Starts job on the worker thread and returns true, unless a job is
    // running or the worker has been shut down: then nothing happens and the
    // result is false.
    bool Run(Job job, Done done);
    using PoolJob = std::function<void(SessionPool&)>;
    // Run over the pool of sessions the working copy's Connections (in
    // settings) asks for, the session first: the extra ones are opened
    // from settings with login, as the work first needs them, their notes
    // going to notes, and closed when the job ends. Prepare and apply both
    // run so, over the same Connections.
    bool RunOverPool(const StringList& settings, const RemoteLogin& login, TraceFn notes, PoolJob job,
                     Done done);
    // Puts remote in the place of the session (the old one disconnected),
    // unless a job is running or the worker has been shut down: then remote
    // is dropped and the result is false.
    bool SetRemote(std::unique_ptr<Remote> remote);
    // True from Run until the job's completion has been delivered.
    bool Busy() const { return busy_; }
    // Whether the control connection stood when the last job ended.
    bool Connected() const { return connected_; }

    // Wakes the running job (Remote::Abort) and sets its stop (Stop): it
    // fails promptly, as on a lost connection, a local walk too, and its
    // completion is delivered as usual with that error. The session stays
    // unusable until the next Connect. Nothing happens when no job runs.
    void Abort();
    // The running job's stop, for the walks, Prepare and the apply it runs
    // (WalkOptions::cancel, ApplyOptions::cancel); cleared by each Run.
    const CancelToken* Stop() const { return &stop_; }

    // Ends the worker: a running job is aborted (Remote::Abort wakes its
    // every wait, so it fails as on a lost connection) and waited for, its completion is never
    // delivered, and the session is disconnected without QUIT. Later Runs
    // do nothing. Harmless when called twice.
    void Shutdown();

private:
    void Finish(const QString& error, bool connected, const Done& done);

    std::unique_ptr<Remote> session_;
    CancelToken stop_;
    QThread thread_;
    QObject* context_ = nullptr;  // lives in thread_; jobs are queued to it
    bool busy_ = false;
    bool connected_ = false;
    bool shutDown_ = false;
};

}  // namespace kelvra::ui
