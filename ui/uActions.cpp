#include "uActions.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QDesktopServices>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QCryptographicHash>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <set>

#include <unistd.h>

#include "ChangeTable.h"
#include "ErrorBox.h"
#include "Fonts.h"
#include "Palette.h"
#include "Program.h"
#include "SessionWorker.h"
#include "StatusTexts.h"
#include "text/Settings.h"
#include "tree/NameIndex.h"
#include "tree/Snapshot.h"
#include "remote/OpenRemote.h"
#include "remote/Remote.h"
#include "uGetUserPass.h"
#include "uLog.h"
#include "uSettings.h"
#include "WindowLogSink.h"

namespace kelvra::ui {

namespace {

QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption) {
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(name);
    b->setAutoDefault(false);
    return b;
}

ChangeTable* MakeCheckList(QWidget* parent, const char* name) {
    auto* l = new ChangeTable(parent);
    l->setObjectName(name);
    l->setEnabled(false);
    return l;
}

QCheckBox* MakeProblemsFilter(QWidget* parent, const char* name) {
    auto* c = new QCheckBox("Failed and conflicts only", parent);
    c->setObjectName(name);
    c->setToolTip("Show only the rows that failed or changed on both sides");
    return c;
}

QLabel* MakeStatusLine(QWidget* parent, const char* name) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

// The rows of a Prepare: each change line with the value that the pending
// snapshot (just saved by Prepare) holds for its path. Runs on the worker.
std::vector<ChangeRow> RowsOf(const PrepareResult& result, const std::string& pendingFile) {
    StringList snapshot;
    try {
        snapshot.LoadFromFile(pendingFile);
    } catch (const std::exception&) {
        // Only the size and stamp columns stay empty.
    }
    const std::vector<std::string_view> lines = LineViews(snapshot);
    const NameIndex index(lines, NameIndex::Nameless::NeverFound);
    const std::set<std::string> conflicts(result.conflicts.begin(), result.conflicts.end());
    std::vector<ChangeRow> rows;
    rows.reserve(static_cast<size_t>(result.changes.Count()));
    for (const std::string& line : result.changes.lines()) {
        ChangeRow row{line, {}, conflicts.count(std::string(StringList::NameOf(line))) > 0};
        if (StringList::ValueOf(line) != kChangeDel) {
            const uint32_t i = index.Find(StringList::NameOf(line));
            if (i != NameIndex::kNone) row.value = std::string(StringList::ValueOf(index.Line(i)));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

TfmActions::TfmActions(const QString& argument1, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint) {
    setObjectName("fmActions");
    setWindowTitle("Actions");
    UseDialogFont(this);

    LocalRoot = argument1;
    if (!LocalRoot.endsWith('/')) LocalRoot += '/';
    MetaDir = QString::fromStdString(MetaDirOf(LocalRoot.toStdString()));

    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName("PageControl1");

    tsCheckout = new QWidget;
    tsCheckout->setObjectName("tsCheckout");
    btnCheckout = MakeButton(tsCheckout, "btnCheckout", "Prepare");
    clbCheckout = MakeCheckList(tsCheckout, "clbCheckout");
    btnCOSelectAll = MakeButton(tsCheckout, "btnCOSelectAll", "SelectAll");
    btnCOSelectNone = MakeButton(tsCheckout, "btnCOSelectNone", "Select None");
    btnCheckoutChecked = MakeButton(tsCheckout, "btnCheckoutChecked", "Checkout Checked");
    lblCheckoutStatus = MakeStatusLine(tsCheckout, "lblCheckoutStatus");
    cbCOProblems = MakeProblemsFilter(tsCheckout, "cbCOProblems");
    btnCOResolve = MakeButton(tsCheckout, "btnCOResolve", "Resolve");
    PageControl1->addTab(tsCheckout, "CheckOut");

    tsCheckin = new QWidget;
    tsCheckin->setObjectName("tsCheckin");
    btnCheckin = MakeButton(tsCheckin, "btnCheckin", "Prepare");
    clbCheckin = MakeCheckList(tsCheckin, "clbCheckin");
    btnCISelectAll = MakeButton(tsCheckin, "btnCISelectAll", "SelectAll");
    btnCISelectNone = MakeButton(tsCheckin, "btnCISelectNone", "Select None");
    btnCheckinChecked = MakeButton(tsCheckin, "btnCheckinChecked", "Checkin Checked");
    lblCheckinStatus = MakeStatusLine(tsCheckin, "lblCheckinStatus");
    cbCIProblems = MakeProblemsFilter(tsCheckin, "cbCIProblems");
    btnCIResolve = MakeButton(tsCheckin, "btnCIResolve", "Resolve");
    clbCheckin->SetCheckout(false);
    PageControl1->addTab(tsCheckin, "CheckIn");
    tsCheckout->installEventFilter(this);
    tsCheckin->installEventFilter(this);
    PageControl1->setCurrentWidget(tsCheckin);

    checkout_ = {btnCheckout, clbCheckout, btnCOSelectAll, btnCOSelectNone, btnCheckoutChecked,
                 lblCheckoutStatus, cbCOProblems, btnCOResolve, false};
    checkin_ = {btnCheckin, clbCheckin, btnCISelectAll, btnCISelectNone, btnCheckinChecked,
                lblCheckinStatus, cbCIProblems, btnCIResolve, false};
    for (Tab* tab : {&checkout_, &checkin_}) {
        connect(tab->problems, &QCheckBox::toggled, tab->list, &ChangeTable::SetProblemsOnly);
        // "Resolve": the choices for the selected conflict rows.
        auto* menu = new QMenu(tab->resolve);
        for (auto choice : {ChangeTable::Choice::KeepMine, ChangeTable::Choice::TakeTheirs,
                            ChangeTable::Choice::KeepBoth})
            connect(menu->addAction(ChoiceText(choice)), &QAction::triggered, tab->list,
                    [list = tab->list, choice] { list->ChooseForSelection(choice); });
        tab->resolve->setMenu(menu);
        tab->resolve->setToolTip("What to do with the selected entries changed on both sides");
        auto update = [this] { UpdateControls(); };
        connect(tab->list, &QTreeWidget::itemSelectionChanged, this, update);
    }

    // The progress of Prepare and of an apply, in a row of its own that
    // shows while they run (the log window hides itself after five
    // seconds).
    pnlProgress = new QWidget(this);
    pnlProgress->setObjectName("pnlProgress");
    pnlProgress->hide();
    pnlProgress->installEventFilter(this);  // the lists give it its room
    lblProgress = new QLabel(pnlProgress);
    lblProgress->setObjectName("lblProgress");
    lblProgress->setTextFormat(Qt::PlainText);
    pbProgress = new QProgressBar(pnlProgress);
    pbProgress->setObjectName("pbProgress");
    pbProgress->setRange(0, 1000);
    pbProgress->setTextVisible(true);
    btnStop = MakeButton(pnlProgress, "btnStop", "Stop");
    btnStop->setToolTip("Stop the apply; what it has completed is kept");

    Panel1 = new QWidget(this);
    Panel1->setObjectName("Panel1");
    btnShowLog = MakeButton(Panel1, "btnShowLog", "Show Log");
    btnOpenLocal = MakeButton(Panel1, "btnOpenLocal", "Open Local");
    btnClose = MakeButton(Panel1, "btnClose", "Close");

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(PageControl1, 1);
    layout->addWidget(pnlProgress);
    layout->addWidget(Panel1);

    connect(btnCheckout, &QPushButton::clicked, this, &TfmActions::btnCheckoutClick);
    connect(btnCheckoutChecked, &QPushButton::clicked, this, &TfmActions::btnCheckoutCheckedClick);
    connect(btnCOSelectAll, &QPushButton::clicked, this, &TfmActions::btnCOSelectAllClick);
    connect(btnCOSelectNone, &QPushButton::clicked, this, &TfmActions::btnCOSelectNoneClick);
    connect(btnCheckin, &QPushButton::clicked, this, &TfmActions::btnCheckinClick);
    connect(btnCheckinChecked, &QPushButton::clicked, this, &TfmActions::btnCheckinCheckedClick);
    connect(btnCISelectAll, &QPushButton::clicked, this, &TfmActions::btnCISelectAllClick);
    connect(btnCISelectNone, &QPushButton::clicked, this, &TfmActions::btnCISelectNoneClick);
    connect(btnStop, &QPushButton::clicked, this, &TfmActions::btnStopClick);
    connect(btnShowLog, &QPushButton::clicked, this, &TfmActions::btnShowLogClick);
    connect(btnClose, &QPushButton::clicked, this, &TfmActions::btnCloseClick);
    connect(btnOpenLocal, &QPushButton::clicked, this, &TfmActions::btnOpenLocalClick);

    worker_ = new SessionWorker(this);

    dlgConnecting = new QDialog(this, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    dlgConnecting->setObjectName("dlgConnecting");
    dlgConnecting->setWindowTitle("Connecting");
    lblConnecting = new QLabel(dlgConnecting);
    lblConnecting->setObjectName("lblConnecting");
    btnCancelConnect = new QPushButton("Cancel", dlgConnecting);
    btnCancelConnect->setObjectName("btnCancelConnect");
    auto* connectingLayout = new QVBoxLayout(dlgConnecting);
    connectingLayout->addWidget(lblConnecting);
    connectingLayout->addWidget(btnCancelConnect, 0, Qt::AlignHCenter);
    connect(btnCancelConnect, &QPushButton::clicked, this, [this] {
        connectCancelled_ = true;
        worker_->Abort();
    });

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(kDefaultKeepAlive);
    connect(Timer1, &QTimer::timeout, this, &TfmActions::Timer1Timer);
    Timer1->start();

    tmrLock = new QTimer(this);
    tmrLock->setObjectName("tmrLock");
    tmrLock->setInterval(2000);
    connect(tmrLock, &QTimer::timeout, this, &TfmActions::TakeLock);

    tmrUpdate = new QTimer(this);
    tmrUpdate->setObjectName("tmrUpdate");
    tmrUpdate->setInterval(kUpdateInterval);
    connect(tmrUpdate, &QTimer::timeout, this, &TfmActions::UpdateApply);

    UseContrastStyle(this);
    FitToFont();
    resize(kInitialSize.expandedTo(minimumSize()));
    LayOut();
    UpdateControls();
}

TfmActions::~TfmActions() { worker_->Shutdown(); }

bool TfmActions::Busy() const { return worker_->Busy(); }

QString TfmActions::Server() const {
    return QString::fromStdString(SettingFTPHost(wc_.settings)) + ':' + QString::number(SettingFTPPort(wc_.settings));
}

// The original places, with every button as large as the original design made it or as
// its font needs (so that a larger font or another style never cuts a
// text), and the rows as tall as their tallest control: the lists and the
// status lines grow with the window (and give the progress row its height
// while it shows), the buttons below a list keep their distance to the
// bottom edge ("Checkout Checked" to the right edge too), and the buttons
// of the panels keep theirs to the right edge. At the original font these
// are the original places.
void TfmActions::LayOut() {
    const int bh = ButtonHeight();
    for (Tab* tab : {&checkout_, &checkin_}) {
        // The list, its status line and the apply button reach the page's
        // right edge: the path column takes the width there is.
        QWidget* page = tab == &checkout_ ? tsCheckout : tsCheckin;
        const int pw = page->width() > 100 ? page->width() : 431 + width() - kInitialSize.width();
        const int ph = page->height() > 100 ? page->height() : 350 + height() - kInitialSize.height();
        const int sh = std::max(17, tab->status->sizeHint().height());
        const int statusTop = ph - 13 - sh;
        const int rowTop = statusTop - 5 - bh;
        const QSize prepare = AtLeast(tab->prepare, {75, bh});
        tab->prepare->setGeometry(QRect({5, 5}, prepare));
        tab->problems->setGeometry(5 + prepare.width() + 10, 5, std::max(tab->problems->sizeHint().width(), 100), bh);
        tab->list->setGeometry(5, 5 + bh + 5, pw - 10, std::max(0, rowTop - 4 - (5 + bh + 5)));
        int x = 5;
        for (auto [button, designed] : {std::pair{tab->selectAll, 75}, {tab->selectNone, 75}, {tab->resolve, 65}}) {
            const QSize size = AtLeast(button, {designed, bh});
            button->setGeometry(QRect({x, rowTop}, size));
            x += size.width() + 5;
        }
        const QSize apply = AtLeast(tab->apply, {110, bh});
        tab->apply->setGeometry(QRect({pw - 6 - apply.width(), rowTop}, apply));
        tab->status->setGeometry(5, statusTop, pw - 10, sh);
    }
    const int w = width();
    const int panel = std::max(41, bh + 16);
    if (Panel1->height() != panel) Panel1->setFixedHeight(panel);
    int right = w - 6;
    for (QPushButton* b : {btnClose, btnOpenLocal, btnShowLog}) {
        const QSize size = AtLeast(b, {75, bh});
        b->setGeometry(QRect({right - size.width(), panel - 6 - bh}, size));
        right -= size.width() + 10;
    }
    const int lh = std::max(16, lblProgress->sizeHint().height());
    const int barH = std::max(16, pbProgress->fontMetrics().height() + 2);
    const int progress = std::max({41, 3 + lh + 1 + barH + 5, bh + 16});
    if (pnlProgress->height() != progress) pnlProgress->setFixedHeight(progress);
    const QSize stop = AtLeast(btnStop, {75, bh});
    btnStop->setGeometry(QRect({w - 6 - stop.width(), (progress - bh) / 2}, stop));
    lblProgress->setGeometry(5, 3, w - 20 - stop.width(), lh);
    pbProgress->setGeometry(5, 3 + lh + 1, w - 20 - stop.width(), barH);
}

int TfmActions::ButtonHeight() const {
    int bh = 25;
    for (const QWidget* b : findChildren<QPushButton*>()) bh = std::max(bh, b->sizeHint().height());
    return bh;
}

// The smallest size at which no control covers another and no text is cut:
// the original one, or what the font needs when that is more (the rows of
// buttons side by side, a list of a few lines, and the progress row).
void TfmActions::FitToFont() {
    const int bh = ButtonHeight();
    int wide = 0;
    for (const Tab* tab : {&checkout_, &checkin_}) {
        const int top = 5 + AtLeast(tab->prepare, {75, bh}).width() + 10 + tab->problems->sizeHint().width() + 5;
        const int bottom = 5 + AtLeast(tab->selectAll, {75, bh}).width() + 5 + AtLeast(tab->selectNone, {75, bh}).width() +
                           5 + AtLeast(tab->resolve, {65, bh}).width() + 10 + AtLeast(tab->apply, {110, bh}).width() + 6;
        wide = std::max({wide, top, bottom});
    }
    int panel = 6;
    for (QPushButton* b : {btnClose, btnOpenLocal, btnShowLog}) panel += AtLeast(b, {75, bh}).width() + 10;
    // The tab frame around a page, and the tab bar above it.
    const int frame = 8;
    const int tabs = PageControl1->tabBar()->sizeHint().height() + frame;
    const int sh = std::max(17, lblCheckinStatus->sizeHint().height());
    const int page = 5 + bh + 5 + 4 * fontMetrics().height() + 4 + bh + 5 + sh + 13;
    const int progress = std::max({41, 3 + std::max(16, lblProgress->sizeHint().height()) + 1 +
                                           std::max(16, pbProgress->fontMetrics().height() + 2) + 5, bh + 16});
    const QSize needed(std::max(wide + frame, panel + 5), tabs + page + progress + std::max(41, bh + 16));
    setMinimumSize(kMinimumSize.expandedTo(needed));
}

void TfmActions::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        FitToFont();
        LayOut();
    }
}

void TfmActions::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    LayOut();
}

bool TfmActions::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == pnlProgress && (event->type() == QEvent::ShowToParent ||
                                    event->type() == QEvent::HideToParent)) ||
        ((watched == tsCheckout || watched == tsCheckin) && event->type() == QEvent::Resize))
        LayOut();
    return QWidget::eventFilter(watched, event);
}

void TfmActions::SetWork(Work work) {
    work_ = work;
    UpdateControls();
}

void TfmActions::UpdateControls() {
    const bool exchange = work_ == Work::Login || work_ == Work::Prepare ||
                          work_ == Work::Apply || work_ == Work::Reconnect;
    for (bool checkout : {true, false}) {
        Tab& tab = TabOf(checkout);
        const bool applying = work_ == Work::Apply && applyCheckout_ == checkout;
        tab.prepare->setEnabled(!exchange && !LockedOut());
        tab.apply->setEnabled(tab.applyReady && !exchange && !LockedOut());
        tab.selectAll->setEnabled(!applying);
        tab.selectNone->setEnabled(!applying);
        tab.list->SetLocked(applying);
        bool conflictSelected = false;
        for (QTreeWidgetItem* item : tab.list->selectedItems())
            conflictSelected = conflictSelected || tab.list->IsConflict(tab.list->indexOfTopLevelItem(item));
        tab.resolve->setEnabled(!applying && conflictSelected);
    }
    const bool progress = work_ == Work::Prepare || work_ == Work::Apply;
    btnStop->setVisible(work_ == Work::Apply);
    btnStop->setEnabled(work_ == Work::Apply && !(applySink_ && applySink_->Stopped()));
    pnlProgress->setVisible(progress);
    if (exchange)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
}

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

void TfmActions::btnCheckoutClick() { Prepare(true); }
void TfmActions::btnCheckinClick() { Prepare(false); }

void TfmActions::Prepare(bool checkout) {
    if ((work_ != Work::None && work_ != Work::KeepAlive) || LockedOut()) return;
    auto rows = std::make_shared<std::vector<ChangeRow>>();
    auto result = std::make_shared<PrepareResult>();
    // The walk's count reaches the progress row at most every 100 ms.
    auto progress = [this, checkout, last = std::chrono::steady_clock::time_point{}](
                        int64_t count) mutable {
        auto now = std::chrono::steady_clock::now();
        if (now - last < std::chrono::milliseconds(100)) return;
        last = now;
        QMetaObject::invokeMethod(this, [this, checkout, count] { ShowReading(checkout, count); },
                                  Qt::QueuedConnection);
    };
    bool started = worker_->Run(
        [this, checkout, rows, result, progress](Remote& session) {
            WalkOptions walk;
            walk.cancel = worker_->Stop();
            *result = checkout ? CheckoutPrepare(wc_, session, progress, walk)
                               : CheckinPrepare(wc_, &session, progress, walk);
            *rows = RowsOf(*result, wc_.MetaFile(checkout ? kFileCurrentCheckout
                                                          : kFileCurrentCheckin));
        },
        [this, checkout, rows, result](const QString& error) {
            SetWork(Work::None);
            if (!error.isEmpty()) {
                ShowErrorBox(InContext(QString(checkout ? "Prepare of the check-out" : "Prepare of the check-in") +
                                           " from " + Server() + " failed",
                                       error, "Press Prepare to try again; nothing was changed."),
                             this);
                return;
            }
            Tab& tab = TabOf(checkout);
            if (result->Empty())
                QMessageBox::information(this, ApplicationTitle(),
                                         checkout ? kNothingChanged : kNothingModified);
            tab.list->SetRows(*rows);
            tab.list->setEnabled(true);
            // What the other tab chose for this direction to do.
            std::map<QString, int>& carried = carried_[checkout ? 1 : 0];
            for (int i = 0; i < tab.list->Count() && !carried.empty(); ++i) {
                if (!tab.list->IsConflict(i)) continue;
                const QString path = QString::fromStdString(std::string(StringList::NameOf(tab.list->Line(i).toStdString())));
                if (auto it = carried.find(path); it != carried.end()) {
                    tab.list->SetChoice(i, static_cast<ChangeTable::Choice>(it->second));
                    carried.erase(it);
                }
            }
            int64_t bytes = 0;
            for (int i = 0; i < tab.list->Count(); ++i) {
                const std::string line = tab.list->Line(i).toStdString();
                const std::string_view word = StringList::ValueOf(line);
                if (word == kChangeNew || word == kChangeMod)
                    bytes += std::max<int64_t>(0, SizeOf(SizeText(tab.list->Value(i))));
            }
            tab.status->setText(result->Empty() ? QString()
                                                : PrepareSummaryText(checkout, tab.list->Count(), bytes,
                                                                     static_cast<int>(result->conflicts.size())));
            tab.status->setToolTip(QString());
            ShowIssues(result->issues);
            if (!result->conflicts.empty()) {
                // Changed on both sides: left unchecked (SetRows), and said so.
                QString text = "These entries were changed on both sides and are left unchecked:\n";
                const size_t shown = std::min<size_t>(result->conflicts.size(), 20);
                for (size_t i = 0; i < shown; ++i) {
                    // A kind change says what to do about it.
                    const auto hint = result->conflictHints.find(result->conflicts[i]);
                    text += "\n" + QString::fromStdString(result->conflicts[i]);
                    if (hint != result->conflictHints.end()) text += " (" + QString::fromStdString(hint->second) + ")";
                }
                if (result->conflicts.size() > shown)
                    text += QString("\n... and %1 more").arg(result->conflicts.size() - shown);
                QMessageBox::warning(this, ApplicationTitle(), text);
            }
            tab.applyReady = true;
            UpdateControls();
        });
    if (!started) return;
    SetWork(Work::Prepare);
    ShowReading(checkout, 0);
}

void TfmActions::ShowReading(bool remote, int64_t count) {
    if (work_ != Work::Prepare) return;
    lblProgress->setText(ReadingText(remote, count));
    pbProgress->setRange(0, 0);  // a busy bar
    pbProgress->setFormat(QString());
}

void TfmActions::ShowIssues(const WalkIssues& issues) {
    // What a walker had to leave out, and a baseline line that names no
    // entry, is never silently dropped.
    if (issues.empty()) return;
    QString text = "These entries were left out:\n";
    const size_t shown = std::min<size_t>(issues.size(), 20);
    for (size_t i = 0; i < shown; ++i)
        text += "\n" + QString::fromStdString(issues[i].path) + ": " +
                QString::fromStdString(issues[i].reason);
    if (issues.size() > shown) text += QString("\n... and %1 more").arg(issues.size() - shown);
    QMessageBox::warning(this, ApplicationTitle(), text);
}

void TfmActions::btnCOSelectAllClick() {
    if (!clbCheckout->Locked()) clbCheckout->SetAllChecked(true);
}
void TfmActions::btnCOSelectNoneClick() {
    if (!clbCheckout->Locked()) clbCheckout->SetAllChecked(false);
}
void TfmActions::btnCISelectAllClick() {
    if (!clbCheckin->Locked()) clbCheckin->SetAllChecked(true);
}
void TfmActions::btnCISelectNoneClick() {
    if (!clbCheckin->Locked()) clbCheckin->SetAllChecked(false);
}

void TfmActions::btnShowLogClick() {
    fmLog->show();
    fmLog->raise();
    fmLog->activateWindow();
}

void TfmActions::btnCloseClick() { close(); }

void TfmActions::btnOpenLocalClick() {
    // Without a file manager (or one that fails) the user is told where the folder is.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(LocalRoot)))
        QMessageBox::information(this, ApplicationTitle(),
                                 "No file manager could show " + LocalRoot +
                                     ". Open that folder in a file manager or a terminal.");
}

void TfmActions::closeEvent(QCloseEvent* event) {
    // FormClose: a running job is aborted; an apply keeps what it completed,
    // as after "Stop"; the session is dropped without QUIT.
    event->accept();
    if (closing_) return;  // closed once already
    closing_ = true;
    Timer1->stop();
    tmrLock->stop();
    if (applySink_) applySink_->Stop();
    hide();  // at once: the running job may take a moment to give up
    worker_->Shutdown();
    if (front_ != nullptr) front_->close();
    lock_.Release();  // no job runs any more
    work_ = Work::None;
    pnlProgress->hide();
    emit Closed();
}

}  // namespace kelvra::ui
