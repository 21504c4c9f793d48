#include "uActions.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <chrono>
#include <exception>
#include <memory>
#include <set>

#include "ErrorBox.h"
#include "Program.h"
#include "SessionWorker.h"
#include "text/Settings.h"
#include "ftp/FtpSession.h"
#include "uGetUserPass.h"
#include "uLog.h"

namespace kelvra::ui {

// Carries an apply's progress from the worker thread to the log window and
// the progress bar, as queued calls in the order they were made. Transfer
// progress is passed on at most every 50 ms per entry, and always at an
// entry's start and end.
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
        auto now = std::chrono::steady_clock::now();
        bool edge = index != lastIndex_ || done == 0 || (total >= 0 && done >= total);
        if (!edge && now - lastPost_ < std::chrono::milliseconds(50)) return;
        lastIndex_ = index;
        lastPost_ = now;
        Post(actions_, [actions = actions_, index, count, p = QString::fromStdString(path), done,
                        total] { actions->ShowProgress(index, count, p, done, total); });
    }

private:
    template <typename F>
    static void Post(QObject* receiver, F&& call) {
        if (receiver != nullptr)
            QMetaObject::invokeMethod(receiver, std::forward<F>(call), Qt::QueuedConnection);
    }

    TfmLog* log_;
    TfmActions* actions_;
    int lastIndex_ = -1;
    std::chrono::steady_clock::time_point lastPost_{};
};

namespace {

QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption, int left,
                        int top, int width, int height) {
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(name);
    b->setGeometry(left, top, width, height);
    b->setAutoDefault(false);
    return b;
}

QListWidget* MakeCheckList(QWidget* parent, const char* name) {
    auto* l = new QListWidget(parent);
    l->setObjectName(name);
    l->setGeometry(5, 35, 421, 251);
    l->setEnabled(false);
    l->setSelectionMode(QAbstractItemView::SingleSelection);
    return l;
}

}  // namespace

TfmActions::TfmActions(const QString& argument1, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint) {
    setObjectName("fmActions");
    setWindowTitle("Actions");
    // 569 x 446 outside, less a classic window frame.
    resize(561, 419);
    QFont font("MS Sans Serif");
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(8);
    setFont(font);

    LocalRoot = argument1;
    if (!LocalRoot.endsWith('/')) LocalRoot += '/';
    MetaDir = LocalRoot + kMetaDirName + '/';

    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName("PageControl1");

    tsCheckout = new QWidget;
    tsCheckout->setObjectName("tsCheckout");
    btnCheckout = MakeButton(tsCheckout, "btnCheckout", "Prepare", 5, 5, 75, 25);
    clbCheckout = MakeCheckList(tsCheckout, "clbCheckout");
    btnCOSelectAll = MakeButton(tsCheckout, "btnCOSelectAll", "SelectAll", 5, 290, 75, 25);
    btnCOSelectNone = MakeButton(tsCheckout, "btnCOSelectNone", "Select None", 85, 290, 75, 25);
    btnCheckoutChecked =
        MakeButton(tsCheckout, "btnCheckoutChecked", "Checkout Checked", 315, 290, 110, 25);
    btnCheckoutChecked->setEnabled(false);
    PageControl1->addTab(tsCheckout, "CheckOut");

    tsCheckin = new QWidget;
    tsCheckin->setObjectName("tsCheckin");
    btnCheckin = MakeButton(tsCheckin, "btnCheckin", "Prepare", 5, 5, 75, 25);
    clbCheckin = MakeCheckList(tsCheckin, "clbCheckin");
    btnCISelectAll = MakeButton(tsCheckin, "btnCISelectAll", "SelectAll", 5, 290, 75, 25);
    btnCISelectNone = MakeButton(tsCheckin, "btnCISelectNone", "Select None", 85, 290, 75, 25);
    btnCheckinChecked =
        MakeButton(tsCheckin, "btnCheckinChecked", "Checkin Checked", 315, 290, 110, 25);
    btnCheckinChecked->setEnabled(false);
    PageControl1->addTab(tsCheckin, "CheckIn");
    PageControl1->setCurrentWidget(tsCheckin);

    Panel1 = new QWidget(this);
    Panel1->setObjectName("Panel1");
    Panel1->setFixedHeight(41);
    Panel1->installEventFilter(this);
    btnClose = MakeButton(Panel1, "btnClose", "Close", 480, 10, 75, 25);
    btnOpenLocal = MakeButton(Panel1, "btnOpenLocal", "Open Local", 395, 10, 75, 25);
    // The progress of a running apply, since the log window hides itself
    // after five seconds.
    lblProgress = new QLabel(Panel1);
    lblProgress->setObjectName("lblProgress");
    lblProgress->setGeometry(5, 3, 385, 16);
    lblProgress->hide();
    pbProgress = new QProgressBar(Panel1);
    pbProgress->setObjectName("pbProgress");
    pbProgress->setGeometry(5, 20, 385, 16);
    pbProgress->setRange(0, 1000);
    pbProgress->hide();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(PageControl1, 1);
    layout->addWidget(Panel1);

    connect(btnCheckout, &QPushButton::clicked, this, &TfmActions::btnCheckoutClick);
    connect(btnCheckoutChecked, &QPushButton::clicked, this, &TfmActions::btnCheckoutCheckedClick);
    connect(btnCOSelectAll, &QPushButton::clicked, this, &TfmActions::btnCOSelectAllClick);
    connect(btnCOSelectNone, &QPushButton::clicked, this, &TfmActions::btnCOSelectNoneClick);
    connect(btnCheckin, &QPushButton::clicked, this, &TfmActions::btnCheckinClick);
    connect(btnCheckinChecked, &QPushButton::clicked, this, &TfmActions::btnCheckinCheckedClick);
    connect(btnCISelectAll, &QPushButton::clicked, this, &TfmActions::btnCISelectAllClick);
    connect(btnCISelectNone, &QPushButton::clicked, this, &TfmActions::btnCISelectNoneClick);
    connect(btnClose, &QPushButton::clicked, this, &TfmActions::btnCloseClick);
    connect(btnOpenLocal, &QPushButton::clicked, this, &TfmActions::btnOpenLocalClick);

    worker_ = new SessionWorker(this);

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(kDefaultKeepAlive);
    connect(Timer1, &QTimer::timeout, this, &TfmActions::Timer1Timer);
    Timer1->start();
}

TfmActions::~TfmActions() { worker_->Shutdown(); }

bool TfmActions::Busy() const { return worker_->Busy(); }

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
    int interval = SettingKeepAlive(wc_.settings);
    if (interval > 0)
        Timer1->setInterval(interval);
    else
        Timer1->stop();  // 0 stops the keep-alive; a negative value too
    LoginStep();
}

void TfmActions::LoginStep() {
    if (closing_) return;
    if (!AskUserPass(fmGetUserPass, FTPUser, FTPPass)) {
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
        return;
    }
    std::string host = SettingFTPHost(wc_.settings);
    int port = SettingFTPPort(wc_.settings);
    std::string user = FTPUser.toStdString();
    std::string pass = FTPPass.toStdString();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    bool started = worker_->Run(
        [host, port, user, pass](FtpSession& session) {
            session.SetHost(host);
            session.SetPort(port);
            session.SetUser(user);
            session.SetPassword(pass);
            session.SetTransferType(TransferType::Ascii);
            session.Connect();
        },
        [this](const QString& error) {
            QApplication::restoreOverrideCursor();
            if (!error.isEmpty()) QMessageBox::critical(nullptr, "Error", error);
            if (!worker_->Connected()) {
                LoginStep();
                return;
            }
            setWindowTitle("Kelvra - [" + LocalRoot + "]");
            show();
        });
    if (!started) QApplication::restoreOverrideCursor();
}

void TfmActions::Timer1Timer() {
    // Held back while no connection stands and while another job runs.
    if (!worker_->Connected() || worker_->Busy()) return;
    worker_->Run([](FtpSession& session) { session.KeepAlive(); },
                 [this](const QString& error) {
                     if (!error.isEmpty()) ShowErrorBox(error, this);
                 });
}

void TfmActions::btnCheckoutClick() {
    auto result = std::make_shared<PrepareResult>();
    worker_->Run([this, result](FtpSession& session) { *result = CheckoutPrepare(wc_, session); },
                 [this, result](const QString& error) {
                     if (!error.isEmpty()) {
                         ShowErrorBox(error, this);
                         return;
                     }
                     Prepared(clbCheckout, btnCheckoutChecked, *result, kNothingChanged);
                 });
}

void TfmActions::btnCheckinClick() {
    auto result = std::make_shared<PrepareResult>();
    worker_->Run([this, result](FtpSession& session) { *result = CheckinPrepare(wc_, &session); },
                 [this, result](const QString& error) {
                     if (!error.isEmpty()) {
                         ShowErrorBox(error, this);
                         return;
                     }
                     Prepared(clbCheckin, btnCheckinChecked, *result, kNothingModified);
                 });
}

void TfmActions::Prepared(QListWidget* list, QPushButton* applyButton,
                          const PrepareResult& result, const char* nothingText) {
    if (result.Empty()) QMessageBox::information(this, "Information", nothingText);
    list->clear();
    for (const std::string& line : result.changes.lines()) {
        auto* item = new QListWidgetItem(QString::fromStdString(line), list);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
    SetAllChecked(list, true);
    // Changed on both sides: unchecked, so that nothing is overwritten
    // unless the user checks the entry again.
    const std::set<std::string> conflicts(result.conflicts.begin(), result.conflicts.end());
    for (int i = 0; i < list->count(); ++i)
        if (conflicts.count(std::string(StringList::NameOf(list->item(i)->text().toStdString()))))
            list->item(i)->setCheckState(Qt::Unchecked);
    list->setEnabled(true);
    ShowIssues(result.issues);
    if (!result.conflicts.empty()) {
        QString text = "These entries were changed on both sides and are left unchecked:\n";
        const size_t shown = std::min<size_t>(result.conflicts.size(), 20);
        for (size_t i = 0; i < shown; ++i) text += "\n" + QString::fromStdString(result.conflicts[i]);
        if (result.conflicts.size() > shown)
            text += QString("\n... and %1 more").arg(result.conflicts.size() - shown);
        QMessageBox::warning(this, "Warning", text);
    }
    applyButton->setEnabled(true);
}

void TfmActions::ShowIssues(const WalkIssues& issues) {
    // What a walker had to leave out is never silently dropped.
    if (issues.empty()) return;
    QString text = "These entries were left out of the snapshot:\n";
    const size_t shown = std::min<size_t>(issues.size(), 20);
    for (size_t i = 0; i < shown; ++i)
        text += "\n" + QString::fromStdString(issues[i].path) + ": " +
                QString::fromStdString(issues[i].reason);
    if (issues.size() > shown) text += QString("\n... and %1 more").arg(issues.size() - shown);
    QMessageBox::warning(this, "Warning", text);
}

void TfmActions::btnCheckoutCheckedClick() { Apply(true); }
void TfmActions::btnCheckinCheckedClick() { Apply(false); }

void TfmActions::Apply(bool checkout) {
    if (worker_->Busy()) return;
    QListWidget* list = checkout ? clbCheckout : clbCheckin;
    QPushButton* applyButton = checkout ? btnCheckoutChecked : btnCheckinChecked;
    // The apply works on the check marks as they stand now.
    auto items = std::make_shared<std::vector<ChangeItem>>(ItemsOf(list));
    auto sink = std::make_shared<WindowLogSink>(fmLog, this);
    auto applied = std::make_shared<ApplyResult>();
    bool started = worker_->Run(
        [this, checkout, items, sink, applied](FtpSession& session) {
            *applied = checkout ? CheckoutApply(wc_, session, *items, *sink)
                                : CheckinApply(wc_, session, *items, *sink);
        },
        [this, applyButton, applied](const QString& error) {
            HideProgress();
            if (error.isEmpty()) applyButton->setEnabled(false);
            if (!error.isEmpty()) ShowErrorBox(error, this);
            if (!applied->failed.empty()) {
                // One box for every entry that failed; they stay pending.
                QString text = "These entries could not be applied:\n";
                const size_t shown = std::min<size_t>(applied->failed.size(), 20);
                for (size_t i = 0; i < shown; ++i)
                    text += "\n" + QString::fromStdString(applied->failed[i].path) + ": " +
                            QString::fromStdString(applied->failed[i].reason);
                if (applied->failed.size() > shown)
                    text += QString("\n... and %1 more").arg(applied->failed.size() - shown);
                ShowErrorBox(text, this);
            }
        });
    if (started) {
        progressIndex_ = -1;
        lblProgress->clear();
        pbProgress->setValue(0);
        lblProgress->show();
        pbProgress->show();
    }
}

void TfmActions::ShowProgress(int index, int count, const QString& path, int64_t done,
                              int64_t total) {
    if (!pbProgress->isVisible()) return;
    // A download seldom learns its size from the server; the snapshot's
    // size, given at the entry's start, stands in for it.
    if (index != progressIndex_) {
        progressIndex_ = index;
        progressTotal_ = -1;
    }
    if (total >= 0)
        progressTotal_ = total;
    else
        total = progressTotal_;
    QString bytes = total >= 0 ? QString("%1 of %2 bytes").arg(done).arg(total)
                               : QString("%1 bytes").arg(done);
    lblProgress->setText(QString("%1 of %2: %3, %4").arg(index + 1).arg(count).arg(path, bytes));
    if (total > 0) {
        pbProgress->setRange(0, 1000);
        pbProgress->setValue(static_cast<int>(done * 1000 / total));
    } else if (total == 0) {
        pbProgress->setRange(0, 1000);
        pbProgress->setValue(1000);
    } else {
        pbProgress->setRange(0, 0);  // size unknown: a busy bar
    }
}

void TfmActions::HideProgress() {
    lblProgress->hide();
    pbProgress->hide();
}

std::vector<ChangeItem> TfmActions::ItemsOf(const QListWidget* list) {
    std::vector<ChangeItem> items;
    items.reserve(static_cast<size_t>(list->count()));
    for (int i = 0; i < list->count(); ++i) {
        const QListWidgetItem* item = list->item(i);
        items.push_back({item->text().toStdString(), item->checkState() == Qt::Checked});
    }
    return items;
}

void TfmActions::SetAllChecked(QListWidget* list, bool checked) {
    for (int i = 0; i < list->count(); ++i)
        list->item(i)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

void TfmActions::btnCOSelectAllClick() { SetAllChecked(clbCheckout, true); }
void TfmActions::btnCOSelectNoneClick() { SetAllChecked(clbCheckout, false); }
void TfmActions::btnCISelectAllClick() { SetAllChecked(clbCheckin, true); }
void TfmActions::btnCISelectNoneClick() { SetAllChecked(clbCheckin, false); }

void TfmActions::btnCloseClick() { close(); }

void TfmActions::btnOpenLocalClick() {
    // The result is not examined: a folder the desktop can't show reports nothing.
    QDesktopServices::openUrl(QUrl::fromLocalFile(LocalRoot));
}

void TfmActions::closeEvent(QCloseEvent* event) {
    // FormClose: a running job is aborted and nothing it had not finished is
    // saved; the session is dropped without QUIT.
    event->accept();
    if (closing_) return;  // closed once already
    closing_ = true;
    Timer1->stop();
    worker_->Shutdown();
    HideProgress();
    emit Closed();
}

bool TfmActions::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Panel1 && event->type() == QEvent::Resize)
        btnClose->move(Panel1->width() - 75 - 6, 10);  // keeps its distance to the right edge
    return QWidget::eventFilter(watched, event);
}

}  // namespace kelvra::ui
