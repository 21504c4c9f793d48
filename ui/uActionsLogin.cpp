// The Actions window's login: the working copy's lock and the socket that
// brings this window to the front, the login loop, keep-alive and the
// login again after a stop.
#include "uActions.h"

#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QCryptographicHash>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "ChangeTable.h"
#include "ErrorBox.h"
#include "Program.h"
#include "SessionWorker.h"
#include "text/Settings.h"
#include "remote/OpenRemote.h"
#include "remote/Reconnect.h"
#include "uGetUserPass.h"
#include "uLog.h"
#include "uSettings.h"

namespace kelvra::ui {

void TfmActions::Start() {
    if (started_) return;
    started_ = true;
    FormShow();
}

void TfmActions::FormShow() {
    wc_ = WorkingCopy{};
    wc_.localRoot = LocalRoot.toStdString();
    wc_.metaDir = MetaDir.toStdString();
    try {
        wc_ = WorkingCopy::Open(LocalRoot.toStdString());
    } catch (const std::exception& e) {
        // The window still comes up, unconnected, with the caption "Actions".
        ShowErrorBox(QString::fromStdString(e.what()));
        show();
        return;
    }
    // A working copy that never checked out opens on the check-out: there
    // is nothing to check in before it.
    if (!FileExists(wc_.MetaFile(kFileLastRemote)) && !FileExists(wc_.MetaFile(kFileLastLocal)))
        PageControl1->setCurrentWidget(tsCheckout);
    TakeLock();
    if (LockedOut() && OfferTheFirstWindow()) return;
    ApplyKeepAlive();
    LoginStep();
}

void TfmActions::ApplyKeepAlive() {
    const int interval = SettingKeepAlive(wc_.settings);
    if (interval > 0) {
        Timer1->setInterval(interval);
        if (!Timer1->isActive()) Timer1->start();
    } else {
        Timer1->stop();  // 0 stops the keep-alive
    }
}

QString TfmActions::FrontName(const QString& localRoot) {
    const QByteArray hash = QCryptographicHash::hash(localRoot.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QString("kelvra-%1-%2").arg(::getuid()).arg(QString::fromLatin1(hash.left(24)));
}

void TfmActions::ListenForFront() {
    if (front_ != nullptr) return;
    front_ = new QLocalServer(this);
    front_->setSocketOptions(QLocalServer::UserAccessOption);  // this user's windows only
    QLocalServer::removeServer(FrontName(LocalRoot));          // one left by a crash; the lock is ours
    if (!front_->listen(FrontName(LocalRoot))) return;         // then later windows just wait
    connect(front_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = front_->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            // A look to see whether this window answers sends nothing.
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                if (!peer->readAll().contains("front")) return;
                ++frontRequests_;
                showNormal();
                raise();
                activateWindow();
            });
        }
    });
}

bool TfmActions::OfferTheFirstWindow() {
    QLocalSocket socket;
    socket.connectToServer(FrontName(LocalRoot));
    // A local socket connects at once or not at all.
    if (socket.state() != QLocalSocket::ConnectedState && !socket.waitForConnected(0)) return false;
    socket.disconnectFromServer();
    if (QMessageBox::question(nullptr, ApplicationTitle(),
                              inUse_ + "\n\nIt is another window of yours. Bring that window to the front?",
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) != QMessageBox::Yes)
        return false;
    QLocalSocket again;
    again.connectToServer(FrontName(LocalRoot));
    if (again.state() == QLocalSocket::ConnectedState || again.waitForConnected(0)) {
        again.write("front\n");
        again.flush();
        again.disconnectFromServer();
    }
    QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    return true;
}

void TfmActions::TakeLock() {
    if (lock_.Held() || closing_) return;
    std::string inUse;
    try {
        lock_ = WorkingCopyLock::TryTake(wc_, "kelvra", inUse);
    } catch (const std::exception& e) {
        inUse = e.what();  // a lock file that can't be made: tried again too
    }
    const bool wasOut = LockedOut();
    inUse_ = QString::fromStdString(inUse);
    for (bool checkout : {true, false})
        if (LockedOut())
            TabOf(checkout).status->setText(inUse_);
        else if (wasOut)
            TabOf(checkout).status->clear();
    if (LockedOut()) {
        tmrLock->start();
    } else {
        tmrLock->stop();
        ListenForFront();
    }
    UpdateControls();
}

void TfmActions::LoginStep() {
    if (closing_) return;
    fmGetUserPass->SetServer(QString::fromStdString(SettingFTPHost(wc_.settings)),
                             SettingFTPPort(wc_.settings));
    if (!AskUserPass(fmGetUserPass, FTPUser, FTPPass)) {
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
        return;
    }
    std::unique_ptr<Remote> remote;
    try {
        // The session's notes (a login again after a lost connection) go to
        // the log window; they come from the worker thread.
        remote = OpenRemote(wc_.settings, RemoteLogin{FTPUser.toStdString(), FTPPass.toStdString()},
                            NotesToLog());
    } catch (const std::exception& e) {
        ShowErrorBox(QString::fromStdString(e.what()));
        LoginStep();
        return;
    }
    if (!worker_->SetRemote(std::move(remote))) return;
    connectCancelled_ = false;
    lblConnecting->setText("Connecting to " + QString::fromStdString(SettingFTPHost(wc_.settings)) +
                           " ...");
    bool started = worker_->Run([this](Remote& session) { session.Connect(); UseRemoteRoot(wc_, session); }, [this](const QString& error) {
        dlgConnecting->hide();
        SetWork(Work::None);
        // A cancelled attempt shows no error: the login dialog comes back.
        if (!error.isEmpty() && !connectCancelled_) {
            // A wrong host or port is mended here too: "Edit Settings..."
            // opens the working copy's settings, and the login goes on
            // with what was written.
            std::unique_ptr<QMessageBox> box(MakeErrorBox(
                InContext("Logging in to " + Server() + " as " + FTPUser + " failed", error,
                          "Check the user name and password, then try again; a wrong host or port is "
                          "mended by Edit Settings... (they are those of " + MetaDir + "ftp.ini)."),
                this));
            QPushButton* edit = box->addButton("Edit Settings...", QMessageBox::ActionRole);
            edit->setObjectName("btnEditSettings");
            box->exec();
            if (box->clickedButton() == edit &&
                EditSettings(wc_.settings, QString::fromStdString(wc_.MetaFile(kFileFtpIni)), this))
                ApplyKeepAlive();
        }
        if (!worker_->Connected()) {
            LoginStep();
            return;
        }
        const QString folder = QString::fromStdString(ResolvedRemoteFolder(wc_));
        setWindowTitle("Kelvra - [" + LocalRoot + "]" + (folder.isEmpty() ? "" : " - " + folder));
        show();
    });
    if (started) {
        SetWork(Work::Login);
        dlgConnecting->show();
    }
}

TraceFn TfmActions::NotesToLog() {
    return [this](TraceDirection direction, const std::string& line) {
        if (direction != TraceDirection::Note) return;
        QMetaObject::invokeMethod(
            this, [this, text = QString::fromStdString(line)] { NoteInLog(text); }, Qt::QueuedConnection);
    };
}

void TfmActions::NoteInLog(const QString& text) {
    if (closing_ || fmLog == nullptr) return;
    // The apply's log says its logins again itself, under their entries.
    if (work_ == Work::Apply && IsReconnectNote(text.toStdString())) return;
    // A note outside an apply opens the log window for itself.
    if (!fmLog->isVisible()) fmLog->BeginLog();
    fmLog->AddLine(text);
}

// After a stop the session has been aborted; it logs in again with the
// login held in memory, without asking.
void TfmActions::Reconnect() {
    if (closing_) return;
    if (worker_->Run([](Remote& session) { session.Connect(); }, [this](const QString& error) {
            SetWork(Work::None);
            if (!error.isEmpty())
                ShowErrorBox(InContext("Logging in to " + Server() + " again after the stop failed", error,
                                       "Press Prepare to try again: it logs in first."),
                             this);
        }))
        SetWork(Work::Reconnect);
}

void TfmActions::Timer1Timer() {
    // Held back while no connection stands and while another job runs.
    if (!worker_->Connected() || worker_->Busy()) return;
    if (worker_->Run([](Remote& session) { session.KeepAlive(); },
                     [this](const QString& error) {
                         SetWork(Work::None);
                         if (!error.isEmpty())
                             ShowErrorBox(InContext("The keep-alive to " + Server() + " failed", error,
                                                    "The next Prepare or apply logs in again."),
                                          this);
                     }))
        SetWork(Work::KeepAlive);
}

}  // namespace kelvra::ui
