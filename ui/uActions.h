// TfmActions, the "Actions" window: owns the working copy's settings and,
// through its SessionWorker, the FTP session; logs in at its first show,
// keeps the connection alive, and carries the check-out and check-in tabs
// whose handlers call core/sync. While Prepare or an apply runs, the bottom
// panel shows its progress and the controls that would start another
// exchange are disabled; "Stop" ends an apply keeping what it completed.
// The window holds the working copy's lock while it is open: while another
// process holds it, the status lines say so and Prepare and apply stay off.
// UI thread only; FTP work runs on the worker. A failing handler shows its
// error in the error box and leaves the window as the state tables say.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "StatusTexts.h"
#include "remote/Remote.h"
#include "sync/Sync.h"
#include "sync/WorkingCopy.h"

class QCheckBox;
class QLocalServer;
class QDialog;
class QLabel;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTimer;

namespace kelvra::ui {

class ChangeTable;
class SessionWorker;
class WindowLogSink;
struct ApplyBatch;

class TfmActions : public QWidget {
    Q_OBJECT
public:
    // The client size the window opens with (569 x 446 outside, less a
    // classic window frame), and the smallest it can be made, at which no
    // control covers another; each grows where the font needs more.
    static constexpr QSize kInitialSize{561, 419};
    static constexpr QSize kMinimumSize{480, 330};
    // How often the window takes in what a running apply has done: the
    // newest progress, the log lines and the entries' states since.
    static constexpr int kUpdateInterval = 200;  // ms

    // argument1: the first command-line argument, an existing folder.
    explicit TfmActions(const QString& argument1, QWidget* parent = nullptr);
    ~TfmActions() override;

    // The first show: FormShow, which shows the window once it has ended
    // (connected, or after the settings failed to load). Runs once.
    void Start();

    // Handlers.
    void FormShow();
    void btnCheckoutClick();
    void btnCheckoutCheckedClick();
    void btnCheckinClick();
    void btnCheckinCheckedClick();
    void btnCOSelectAllClick();
    void btnCOSelectNoneClick();
    void btnCISelectAllClick();
    void btnCISelectNoneClick();
    void btnCloseClick();
    void btnOpenLocalClick();
    void btnStopClick();
    void btnShowLogClick();
    void Timer1Timer();
    // Takes the working copy's lock for the window's life. While another
    // process holds it (or it can't be taken), both status lines say so,
    // Prepare and apply stay off, and tmrLock tries again every 2 seconds.
    void TakeLock();
    // True while another process holds the working copy.
    bool LockedOut() const { return !inUse_.isEmpty(); }
    // While the window holds the lock it answers this user's later windows
    // on the same working copy (a local socket named by FrontName): each
    // such request brings it to the front.
    static QString FrontName(const QString& localRoot);
    int FrontRequests() const { return frontRequests_; }

    // Whether an FTP job runs right now.
    bool Busy() const;
    // The updates the running (or last) apply has made to the windows.
    int ApplyUpdates() const { return applyUpdates_; }

    // State fields.
    QString FTPUser;
    QString FTPPass;
    QString LocalRoot;  // ends with "/"
    QString MetaDir;    // LocalRoot + ".kelvra/"

    // Controls, by their names.
    QTabWidget* PageControl1 = nullptr;
    QWidget* tsCheckout = nullptr;
    QPushButton* btnCheckout = nullptr;
    ChangeTable* clbCheckout = nullptr;
    QPushButton* btnCOSelectAll = nullptr;
    QPushButton* btnCOSelectNone = nullptr;
    QPushButton* btnCheckoutChecked = nullptr;
    QLabel* lblCheckoutStatus = nullptr;
    QCheckBox* cbCOProblems = nullptr;  // only failed and conflict rows
    QPushButton* btnCOResolve = nullptr;  // the conflict choices for the selected rows
    QWidget* tsCheckin = nullptr;
    QPushButton* btnCheckin = nullptr;
    ChangeTable* clbCheckin = nullptr;
    QPushButton* btnCISelectAll = nullptr;
    QPushButton* btnCISelectNone = nullptr;
    QPushButton* btnCheckinChecked = nullptr;
    QLabel* lblCheckinStatus = nullptr;
    QCheckBox* cbCIProblems = nullptr;
    QPushButton* btnCIResolve = nullptr;
    QWidget* pnlProgress = nullptr;  // between the tabs and Panel1, shown during work
    QLabel* lblProgress = nullptr;
    QProgressBar* pbProgress = nullptr;
    QPushButton* btnStop = nullptr;
    QWidget* Panel1 = nullptr;
    QPushButton* btnShowLog = nullptr;
    QPushButton* btnOpenLocal = nullptr;
    QPushButton* btnClose = nullptr;
    QTimer* Timer1 = nullptr;
    QTimer* tmrLock = nullptr;
    QTimer* tmrUpdate = nullptr;  // takes in a running apply's batch
    // Shown while the login connects: the host and a Cancel button that
    // aborts the attempt (the login dialog then comes back).
    QDialog* dlgConnecting = nullptr;
    QLabel* lblConnecting = nullptr;
    QPushButton* btnCancelConnect = nullptr;

signals:
    // The window has closed and its session is disconnected.
    void Closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // What the session is doing for the window; Login, Prepare, Apply and
    // Reconnect hold off every control that would start another exchange.
    enum class Work { None, Login, KeepAlive, Prepare, Apply, Reconnect };

    struct Tab {
        QPushButton* prepare;
        ChangeTable* list;
        QPushButton* selectAll;
        QPushButton* selectNone;
        QPushButton* apply;
        QLabel* status;
        QCheckBox* problems;
        QPushButton* resolve;
        bool applyReady;  // the apply button's state by the state table
    };
    Tab& TabOf(bool checkout) { return checkout ? checkout_ : checkin_; }

    void LoginStep();
    void NoteInLog(const QString& text);
    void Reconnect();
    void Prepare(bool checkout);
    void ShowReading(bool remote, int64_t count);
    void Apply(bool checkout);
    void ApplyEnded(const QString& error, const ApplyResult& applied);
    void ShowIssues(const WalkIssues& issues);
    // Takes in what the running apply did since the last time: the log
    // lines, the newest progress and the rows' states.
    void UpdateApply();
    void ShowApplyProgress(const ApplyBatch& batch);
    // After the apply: the rows it did not get to, and the ones it left.
    void SettleRows(const ApplyResult& applied, bool clean, bool stopped);
    // The sessions' notes (a login again, an extra session refused), for the
    // log window; they come from the sessions' threads.
    TraceFn NotesToLog();
    // "HOST:PORT" of the working copy's server, for the error boxes.
    QString Server() const;
    void SetWork(Work work);
    void UpdateControls();
    void LayOut();
    // The buttons' height: the original 25, or what the tallest needs.
    int ButtonHeight() const;
    void FitToFont();
    // The keep-alive timer as the settings say (0: none).
    void ApplyKeepAlive();

    WorkingCopy wc_;
    // The window is the working copy's one writer while it is open: a
    // kelvra-cli run meanwhile would replace the pending snapshots that
    // the lists were made from.
    WorkingCopyLock lock_;
    QString inUse_;  // why the lock is not held, shown in the status lines
    QLocalServer* front_ = nullptr;  // listens while the lock is held
    int frontRequests_ = 0;
    void ListenForFront();
    // Another window of this user holds the working copy: offers to bring it
    // to the front (and closes this one). False when none answers.
    bool OfferTheFirstWindow();
    SessionWorker* worker_ = nullptr;
    Tab checkout_{};
    Tab checkin_{};
    Work work_ = Work::None;
    bool started_ = false;
    bool closing_ = false;
    bool connectCancelled_ = false;

    // The running apply.
    bool applyCheckout_ = false;
    std::vector<ChangeItem> applyItems_;
    std::shared_ptr<WindowLogSink> applySink_;
    QElapsedTimer applyClock_;
    int64_t applyBytes_ = 0;       // bytes of all checked files
    bool applyMarkDone_ = false;   // the log's finished colour is due at the end
    std::vector<int> runningRows_;  // the rows shown running
    // Conflict choices made on one tab for the other direction to act on
    // ("Keep mine" on the check-out tab is the check-in's), by path; they
    // are set on that tab's rows at its next Prepare.
    std::map<QString, int> carried_[2];  // [checkout]: path -> ChangeTable::Choice
    int applyUpdates_ = 0;
};

}  // namespace kelvra::ui
