// TfmActions, the "Actions" window: owns the working copy's settings and,
// through its SessionWorker, the FTP session; logs in at its first show,
// keeps the connection alive, and carries the check-out and check-in tabs
// whose handlers call core/sync. UI thread only; FTP work runs on the
// worker. A failing handler shows its error in the error box and leaves the
// window as the state tables say.
#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <vector>

#include "sync/Sync.h"
#include "sync/WorkingCopy.h"

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTimer;

namespace kelvra::ui {

class SessionWorker;

class TfmActions : public QWidget {
    Q_OBJECT
public:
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
    void Timer1Timer();

    // Whether an FTP job runs right now (clicks that need the session are
    // ignored meanwhile).
    bool Busy() const;

    // State fields.
    QString FTPUser;
    QString FTPPass;
    QString LocalRoot;  // ends with "/"
    QString MetaDir;    // LocalRoot + ".kelvra/"

    // Controls, by their names.
    QTabWidget* PageControl1 = nullptr;
    QWidget* tsCheckout = nullptr;
    QPushButton* btnCheckout = nullptr;
    QListWidget* clbCheckout = nullptr;
    QPushButton* btnCOSelectAll = nullptr;
    QPushButton* btnCOSelectNone = nullptr;
    QPushButton* btnCheckoutChecked = nullptr;
    QWidget* tsCheckin = nullptr;
    QPushButton* btnCheckin = nullptr;
    QListWidget* clbCheckin = nullptr;
    QPushButton* btnCISelectAll = nullptr;
    QPushButton* btnCISelectNone = nullptr;
    QPushButton* btnCheckinChecked = nullptr;
    QWidget* Panel1 = nullptr;
    QPushButton* btnClose = nullptr;
    QPushButton* btnOpenLocal = nullptr;
    QLabel* lblProgress = nullptr;
    QProgressBar* pbProgress = nullptr;
    QTimer* Timer1 = nullptr;

signals:
    // The window has closed and its session is disconnected.
    void Closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class WindowLogSink;
    void LoginStep();
    void Prepared(QListWidget* list, QPushButton* applyButton, const PrepareResult& result,
                  const char* nothingText);
    void Apply(bool checkout);
    void ShowIssues(const WalkIssues& issues);
    void ShowProgress(int index, int count, const QString& path, int64_t done, int64_t total);
    void HideProgress();
    static std::vector<ChangeItem> ItemsOf(const QListWidget* list);
    static void SetAllChecked(QListWidget* list, bool checked);

    WorkingCopy wc_;
    SessionWorker* worker_ = nullptr;
    bool started_ = false;
    bool closing_ = false;
    int progressIndex_ = -1;       // the entry the progress bar shows
    int64_t progressTotal_ = -1;   // its size, -1 when unknown
};

}  // namespace kelvra::ui
