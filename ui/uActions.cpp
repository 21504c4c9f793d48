// The Actions window: its controls, their states, the buttons that need no
// session, and its closing.
#include "uActions.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QLabel>
#include <QLocalServer>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "ChangeTable.h"
#include "ErrorBox.h"
#include "Fonts.h"
#include "Palette.h"
#include "Program.h"
#include "SessionWorker.h"
#include "text/Settings.h"
#include "uLog.h"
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

}  // namespace

// CustomizeWindowHint turns off the default decorations, so the hints after it are the full set:
// title, system menu, minimize and close, but no maximize button.
TfmActions::TfmActions(const QString& argument1, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint) {
    setObjectName("fmActions");
    setWindowTitle("Actions");
    UseDialogFont(this);

    LocalRoot = argument1;
    // Done before MetaDir is derived, so that both build on the same form: "/home/work" becomes
    // "/home/work/".
    if (!LocalRoot.endsWith('/')) LocalRoot += '/';
    MetaDir = QString::fromStdString(MetaDirOf(LocalRoot.toStdString()));

    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName("PageControl1");

    // Made without a parent; addTab below hands the page to the tab widget, which then owns it.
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
    // Only this list is told its direction; the check-out list keeps the one a ChangeTable starts
    // with.
    clbCheckin->SetCheckout(false);
    PageControl1->addTab(tsCheckin, "CheckIn");
    // The pages are plain QWidgets, so their events can be handled only from outside, in
    // eventFilter.
    tsCheckout->installEventFilter(this);
    tsCheckin->installEventFilter(this);
    PageControl1->setCurrentWidget(tsCheckin);

    // Filled by position, so the order must follow the fields of Tab. The last value is
    // applyReady: while it is false, UpdateControls keeps the apply button off.
    checkout_ = {btnCheckout, clbCheckout, btnCOSelectAll, btnCOSelectNone, btnCheckoutChecked,
                 lblCheckoutStatus, cbCOProblems, btnCOResolve, false};
    checkin_ = {btnCheckin, clbCheckin, btnCISelectAll, btnCISelectNone, btnCheckinChecked,
                lblCheckinStatus, cbCIProblems, btnCIResolve, false};
    for (Tab* tab : {&checkout_, &checkin_}) {
        connect(tab->problems, &QCheckBox::toggled, tab->list, &ChangeTable::SetProblemsOnly);
        // "Resolve": the choices for the selected conflict rows.
        auto* menu = new QMenu(tab->resolve);
        // The lambda copies the list pointer and the choice, because tab and choice are loop
        // variables that are gone when the action is triggered.
        for (auto choice : {ChangeTable::Choice::KeepMine, ChangeTable::Choice::TakeTheirs,
                            ChangeTable::Choice::KeepBoth})
            connect(menu->addAction(ChoiceText(choice)), &QAction::triggered, tab->list,
                    [list = tab->list, choice] { list->ChooseForSelection(choice); });
        tab->resolve->setMenu(menu);
        tab->resolve->setToolTip("What to do with the selected entries changed on both sides");
        // Whether Resolve is enabled depends on the selected rows, so each change of the selection
        // works out the controls again.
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
    // Otherwise QLabel guesses the format, and a file name holding tags could be shown as rich
    // text.
    lblProgress->setTextFormat(Qt::PlainText);
    pbProgress = new QProgressBar(pnlProgress);
    pbProgress->setObjectName("pbProgress");
    // QProgressBar counts in int, which a byte total may exceed, so the bar has a fixed number of
    // steps instead of the total as its range.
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
    // Only the tabs have a stretch factor, so they take the spare height.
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

    // No close hint is given, so the title bar has no close button; the Cancel button below is
    // there to end the attempt.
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
        // Abort makes the login fail as on a lost connection, so the error alone would not tell
        // that the user cancelled; the flag records it.
        connectCancelled_ = true;
        worker_->Abort();
    });

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(kDefaultKeepAlive);
    connect(Timer1, &QTimer::timeout, this, &TfmActions::Timer1Timer);
    Timer1->start();

    // Unlike Timer1, this timer and tmrUpdate are only set up here, not started.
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
    // FitToFont must come first, since the minimum size is read here. Width and height grow
    // separately: a minimum of 600 x 330 would open the window at 600 x 419.
    resize(kInitialSize.expandedTo(minimumSize()));
    LayOut();
    // Needs both Tab records, btnStop and pnlProgress, so it can run only once all of them exist.
    UpdateControls();
}

// The worker is a child object, deleted by the QObject base only after this class's members are
// gone. Shutting it down here ends a running job while the members still exist. After a close this
// is a second call, which does nothing.
TfmActions::~TfmActions() { worker_->Shutdown(); }

bool TfmActions::Busy() const { return worker_->Busy(); }

QString TfmActions::Server() const {
    return QString::fromStdString(SettingFTPHost(wc_.settings)) + ':' + QString::number(SettingFTPPort(wc_.settings));
}

void TfmActions::SetWork(Work work) {
    work_ = work;
    UpdateControls();
}

// Works out the states afresh from work_, the lock, the selections and the sink, so it may be
// called at any time and as often as needed. Whatever changes one of these has to call it, or the
// controls go stale.
void TfmActions::UpdateControls() {
    // KeepAlive is left out on purpose of this test: a keep-alive neither greys the buttons nor
    // shows the busy cursor.
    const bool exchange = work_ == Work::Login || work_ == Work::Prepare ||
                          work_ == Work::Apply || work_ == Work::Reconnect;
    for (bool checkout : {true, false}) {
        Tab& tab = TabOf(checkout);
        // True only for the tab whose apply runs. During a check-out the check-in list can still
        // be checked and selected, while its Prepare and apply buttons are off through exchange.
        const bool applying = work_ == Work::Apply && applyCheckout_ == checkout;
        tab.prepare->setEnabled(!exchange && !LockedOut());
        tab.apply->setEnabled(tab.applyReady && !exchange && !LockedOut());
        tab.selectAll->setEnabled(!applying);
        tab.selectNone->setEnabled(!applying);
        tab.list->SetLocked(applying);
        // One conflict among the selected rows is enough to enable Resolve.
        bool conflictSelected = false;
        for (QTreeWidgetItem* item : tab.list->selectedItems())
            conflictSelected = conflictSelected || tab.list->IsConflict(tab.list->indexOfTopLevelItem(item));
        tab.resolve->setEnabled(!applying && conflictSelected);
    }
    const bool progress = work_ == Work::Prepare || work_ == Work::Apply;
    btnStop->setVisible(work_ == Work::Apply);
    // Goes off once a stop has been asked for, though the apply may still be winding up. The sink
    // is tested first because there is none before the first apply.
    btnStop->setEnabled(work_ == Work::Apply && !(applySink_ && applySink_->Stopped()));
    pnlProgress->setVisible(progress);
    if (exchange)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
}

// Locked is tested although UpdateControls disables the button, because this handler is public and
// can be called directly; the same goes for the next three.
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

// show does nothing for a log window already open behind others, so it is also raised and
// activated.
void TfmActions::btnShowLogClick() {
    fmLog->show();
    fmLog->raise();
    fmLog->activateWindow();
}

void TfmActions::btnCloseClick() { close(); }

// fromLocalFile makes a proper file URL, so a "#" or "%" in the folder's name is not read as URL
// syntax.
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
    // Set before the steps below, so that another close arriving during them returns above and
    // Closed is emitted only once.
    closing_ = true;
    Timer1->stop();
    // A later tick would call TakeLock and could take the lock again after its release below.
    tmrLock->stop();
    // Comes before Shutdown, whose abort wakes the job with an error: by then the apply already
    // finds Stopped true.
    if (applySink_) applySink_->Stop();
    hide();  // at once: the running job may take a moment to give up
    // Waits for the running job, whose completion is then never delivered, so the state it would
    // have settled is reset below.
    worker_->Shutdown();
    // Closed while the lock is still held, so that a later window is not answered by one that is
    // going away.
    if (front_ != nullptr) front_->close();
    lock_.Release();  // no job runs any more
    // Set without SetWork, so the controls are not updated and the progress row is hidden by hand.
    work_ = Work::None;
    pnlProgress->hide();
    // Comes last: whoever receives it finds the job ended, the session disconnected and the lock
    // released.
    emit Closed();
}

}  // namespace kelvra::ui
