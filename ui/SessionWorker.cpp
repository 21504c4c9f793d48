#include "SessionWorker.h"

#include <exception>

#include "remote/Remote.h"
#include "remote/SessionPool.h"
#include "text/Errors.h"
#include "text/Settings.h"

namespace kelvra::ui {

SessionWorker::SessionWorker(QObject* parent)
    : QObject(parent) {
    thread_.setObjectName("SessionWorker");
    context_ = new QObject;
    context_->moveToThread(&thread_);
    connect(&thread_, &QThread::finished, context_, &QObject::deleteLater);
    thread_.start();
}

SessionWorker::~SessionWorker() { Shutdown(); }

bool SessionWorker::Run(Job job, Done done) {
    if (busy_ || shutDown_) return false;
    busy_ = true;
    stop_.Reset();  // no job runs that could see it
    Remote* session = session_.get();
    QMetaObject::invokeMethod(
        context_,
        [this, session, job = std::move(job), done = std::move(done)] {
            QString error;
            try {
                // Before the first login there is no session: the job
                // fails as over one never connected.
                if (!session) throw NetError("Not connected");
                job(*session);
            } catch (const std::exception& e) {
                error = QString::fromStdString(ShownMessage(e));
                if (error.isEmpty()) error = "Unknown error";
            } catch (...) {
                error = "Unknown error";
            }
            bool connected = session && session->Connected();
            // Dropped when this object is gone by then.
            QMetaObject::invokeMethod(
                this, [this, error, connected, done] { Finish(error, connected, done); },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    return true;
}

bool SessionWorker::RunOverPool(const StringList& settings, const RemoteLogin& login, TraceFn notes, PoolJob job,
                                Done done) {
    return Run(
        [settings, login = RemoteLogin(login), notes = std::move(notes), job = std::move(job)](Remote& session) mutable {
            SessionPool pool(session, settings, login, SettingConnections(settings), std::move(notes));
            login.password.assign(login.password.size(), '\0');  // the pool holds its own
            job(pool);
        },
        std::move(done));
}

void SessionWorker::Finish(const QString& error, bool connected, const Done& done) {
    if (shutDown_) return;
    busy_ = false;
    connected_ = connected;
    if (done) done(error);
}

bool SessionWorker::SetRemote(std::unique_ptr<Remote> remote) {
    if (busy_ || shutDown_) return false;
    // No job runs: this thread may drive the session meanwhile.
    if (session_) session_->Disconnect();
    session_ = std::move(remote);
    connected_ = false;
    return true;
}

void SessionWorker::Abort() {
    if (!busy_ || shutDown_ || !session_) return;
    stop_.Cancel();
    session_->Abort();
}

void SessionWorker::Shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    if (busy_) {
        stop_.Cancel();
        if (session_) session_->Abort();
    }
    thread_.quit();
    thread_.wait();
    // The worker thread has ended: this thread drives the session now.
    if (session_) session_->Disconnect();
    busy_ = false;
    connected_ = false;
}

}  // namespace kelvra::ui
