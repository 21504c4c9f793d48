#include "uCreateNew.h"

#include <algorithm>

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCompleter>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QToolButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

#include <exception>

#include "ErrorBox.h"
#include "Fonts.h"
#include "Palette.h"
#include "text/Numbers.h"
#include "text/Settings.h"
#include "sync/WorkingCopy.h"

namespace kelvra::ui {

DirectoryEdit::DirectoryEdit(QWidget* parent) : QLineEdit(parent) {
    QAction* browse = addAction(style()->standardIcon(QStyle::SP_DirOpenIcon),
                                QLineEdit::TrailingPosition);
    browse->setObjectName("actBrowse");
    browse->setToolTip("Browse");
    connect(browse, &QAction::triggered, this, &DirectoryEdit::Browse);
    // The button Qt makes for the action takes no focus by itself; it is
    // put into the tab order, where Space opens the folder chooser.
    for (QToolButton* button : findChildren<QToolButton*>())
        if (button->defaultAction() == browse) browse_ = button;
    if (browse_ != nullptr) {
        browse_->setObjectName("btnBrowse");
        browse_->setFocusPolicy(Qt::TabFocus);
        browse_->setAccessibleName("Browse");
    }

    auto* model = new QFileSystemModel(this);
    model->setFilter(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Drives);
    model->setRootPath(QString());
    auto* completer = new QCompleter(model, this);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    setCompleter(completer);
    // A click outside the list is handed on below, not replayed by Qt.
    completer->popup()->setAttribute(Qt::WA_NoMouseReplay);
    completer->popup()->installEventFilter(this);
    connect(completer, qOverload<const QString&>(&QCompleter::activated), this,
            &DirectoryEdit::StopTyping);
    // The model reads folders lazily; ask for the folder being typed in and
    // offer its completions once it has been read, if the user is still
    // typing there. The model also reports folders that changed on disk:
    // those never open the list by themselves.
    connect(this, &QLineEdit::textEdited, model, [this, model](const QString& typed) {
        typing_ = true;
        QString folder = typed.endsWith('/') ? typed : QFileInfo(typed).path();
        if (!folder.isEmpty()) model->index(folder);
    });
    connect(model, &QFileSystemModel::directoryLoaded, this, [this, completer](const QString&) {
        if (!typing_ || !hasFocus()) return;
        completer->setCompletionPrefix(text());
        completer->complete();
    });
    connect(this, &QLineEdit::editingFinished, this, &DirectoryEdit::StopTyping);

    setAcceptDrops(true);
}

void DirectoryEdit::StopTyping() {
    typing_ = false;
    if (completer() != nullptr) completer()->popup()->hide();
}

void DirectoryEdit::focusOutEvent(QFocusEvent* event) {
    // The list keeps the focus on this field while it is open; a real
    // focus change ends the typing.
    if (completer() == nullptr || !completer()->popup()->isVisible()) typing_ = false;
    QLineEdit::focusOutEvent(event);
}

bool DirectoryEdit::eventFilter(QObject* watched, QEvent* event) {
    QWidget* popup = completer() != nullptr ? completer()->popup() : nullptr;
    if (watched != popup) return QLineEdit::eventFilter(watched, event);
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        typing_ = false;  // the completer closes the list
    } else if (event->type() == QEvent::MouseButtonPress) {
        auto* press = static_cast<QMouseEvent*>(event);
        const QPoint global = press->globalPosition().toPoint();
        if (!popup->rect().contains(popup->mapFromGlobal(global))) {
            // A click beside the open list goes where it was aimed: the
            // list closes and the widget under the pointer gets the click
            // (and with it the focus), as if the list had not been there.
            // The release would go to the closed list, so it is sent along.
            StopTyping();
            QWidget* target = QApplication::widgetAt(global);
            if (target != nullptr && target->window() == window()) {
                if (target->focusPolicy() & Qt::ClickFocus) target->setFocus(Qt::MouseFocusReason);
                const QPointF local = target->mapFromGlobal(press->globalPosition());
                for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
                    QCoreApplication::postEvent(
                        target, new QMouseEvent(type, local, press->globalPosition(), press->button(),
                                                type == QEvent::MouseButtonPress ? press->buttons()
                                                                                 : Qt::NoButton,
                                                press->modifiers()));
            }
            return true;
        }
    }
    return QLineEdit::eventFilter(watched, event);
}

QWidget* DirectoryEdit::BrowseButton() const { return browse_; }

QString DirectoryEdit::BrowseStartFolder() const {
    QFileInfo info(text());
    if (!text().isEmpty() && info.isDir()) return info.absoluteFilePath();
    return QDir::rootPath();
}

void DirectoryEdit::Browse() {
    QString chosen = QFileDialog::getExistingDirectory(this, QString(), BrowseStartFolder());
    if (!chosen.isEmpty()) setText(QDir::toNativeSeparators(chosen));
}

QString DirectoryEdit::FolderOfDropped(const QString& path) {
    QFileInfo info(path);
    if (info.isDir()) return info.absoluteFilePath();
    return info.absolutePath();
}

// A local root as the dialog's messages show it: without its closing "/",
// but for the file-system root.
static QString ShownFolder(const std::string& root) {
    QString folder = QString::fromStdString(root);
    if (folder.size() > 1 && folder.endsWith('/')) folder.chop(1);
    return folder;
}

static QString FirstLocalPath(const QMimeData* mime) {
    if (mime == nullptr || !mime->hasUrls()) return QString();
    for (const QUrl& url : mime->urls())
        if (url.isLocalFile()) return url.toLocalFile();
    return QString();
}

void DirectoryEdit::dragEnterEvent(QDragEnterEvent* event) {
    if (!FirstLocalPath(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        QLineEdit::dragEnterEvent(event);
}

void DirectoryEdit::dragMoveEvent(QDragMoveEvent* event) {
    if (!FirstLocalPath(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        QLineEdit::dragMoveEvent(event);
}

void DirectoryEdit::dropEvent(QDropEvent* event) {
    QString path = FirstLocalPath(event->mimeData());
    if (path.isEmpty()) {
        QLineEdit::dropEvent(event);
        return;
    }
    setText(QDir::toNativeSeparators(FolderOfDropped(path)));
    event->acceptProposedAction();
}

TfmCheckoutNew::TfmCheckoutNew(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint) {
    setObjectName("fmCheckoutNew");
    setWindowTitle("Checkout New");
    UseDialogFont(this);

    auto label = [this](const char* name, const char* caption) {
        auto* l = new QLabel(caption, this);
        l->setObjectName(name);
        return l;
    };
    auto edit = [this](const char* name) {
        auto* e = new QLineEdit(this);
        e->setObjectName(name);
        return e;
    };

    Label1 = label("Label1", "Local Root-Path:");
    deLocalDir = new DirectoryEdit(this);
    deLocalDir->setObjectName("deLocalDir");
    Label2 = label("Label2", "FTP-Host:");
    edFTPHost = edit("edFTPHost");
    Label4 = label("Label4", "Port:");
    edFTPPort = edit("edFTPPort");
    edFTPPort->setText("21");
    edFTPPort->setToolTip("1 to 65535; empty: 21");
    Label3 = label("Label3", "FTP-Path:");
    edFTPDir = edit("edFTPDir");
    Label5 = label("Label5", "Exclusion Mask:");
    edExclusionMask = edit("edExclusionMask");
    // What each field takes, where it shows while the field is empty.
    edFTPHost->setPlaceholderText("ftp.example.com");
    edFTPDir->setPlaceholderText("/htdocs (empty: the folder the login starts in)");
    edFTPDir->setToolTip("The server's folder that the working copy mirrors, such as /htdocs;\n"
                         "a relative one (blog) lies under the folder the server puts the login in;\n"
                         "empty: that folder itself");
    edExclusionMask->setPlaceholderText("*.bak;*/cache;/tmp");
    edExclusionMask->setToolTip("Masks separated by \";\" with *, ? and [set]: \"img\" leaves out every\n"
                                "img, \"/img\" only the one at the top, \"*.bak\" every .bak file");

    // Unchecked at first; each writes its key only when checked.
    cbPassive = new QCheckBox("Passive mode", this);
    cbPassive->setObjectName("cbPassive");
    cbTLS = new QCheckBox("Use TLS (FTPS)", this);
    cbTLS->setObjectName("cbTLS");
    cbDotFiles = new QCheckBox("Include dot files", this);
    cbDotFiles->setObjectName("cbDotFiles");
    cbSFTP = new QCheckBox("SFTP (SSH)", this);
    cbSFTP->setObjectName("cbSFTP");
    cbSFTP->setToolTip("SFTP over SSH instead of FTP: port 22, the host key checked against\n"
                       "~/.ssh/known_hosts; passive mode and TLS are FTP's");
    // The port's default follows the protocol (a port typed stays), and
    // FTP's options are off where they don't apply.
    connect(cbSFTP, &QCheckBox::toggled, this, [this](bool on) {
        if (edFTPPort->text() == (on ? "21" : "22")) edFTPPort->setText(on ? "22" : "21");
        for (QCheckBox* ftpOnly : {cbPassive, cbTLS}) {
            if (on) ftpOnly->setChecked(false);
            ftpOnly->setEnabled(!on);
        }
    });

    cbCreateShortcut = new QCheckBox("Create Shortcut", this);
    cbCreateShortcut->setObjectName("cbCreateShortcut");
    cbCreateShortcut->setLayoutDirection(Qt::RightToLeft);  // caption left of the box
    cbCreateShortcut->setChecked(true);

    btnCreateCheckout = new QPushButton("Create Checkout", this);
    btnCreateCheckout->setObjectName("btnCreateCheckout");
    btnCreateCheckout->setAutoDefault(false);
    btnCreateCheckout->setDefault(false);
    connect(btnCreateCheckout, &QPushButton::clicked, this,
            &TfmCheckoutNew::btnCreateCheckoutClick);

    // The original arrangement, laid out from the font's metrics: at a small
    // font the original places (labels from 10, fields from 115, the port's
    // 46 pixels, the button's 101 x 25, a client area of 518 x 195); a
    // larger font widens the label column and heightens the rows, and the
    // window can be made larger, the fields taking the width.
    auto* grid = new QGridLayout(this);
    grid->setObjectName("layout");
    grid->setContentsMargins(10, 5, 12, 12);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    grid->setColumnMinimumWidth(0, 97);
    grid->setColumnStretch(1, 1);
    edFTPPort->setMaximumWidth(std::max(46, edFTPPort->fontMetrics().horizontalAdvance("655350") + 12));
    deLocalDir->setMinimumWidth(391);
    grid->addWidget(Label1, 0, 0);
    grid->addWidget(deLocalDir, 0, 1, 1, 3);
    grid->addWidget(Label2, 1, 0);
    grid->addWidget(edFTPHost, 1, 1);
    grid->addWidget(Label4, 1, 2, Qt::AlignRight);
    grid->addWidget(edFTPPort, 1, 3);
    grid->addWidget(Label3, 2, 0);
    grid->addWidget(edFTPDir, 2, 1, 1, 3);
    grid->addWidget(Label5, 3, 0);
    grid->addWidget(edExclusionMask, 3, 1, 1, 3);
    auto* options = new QHBoxLayout;
    options->setSpacing(10);
    options->addWidget(cbPassive);
    options->addWidget(cbTLS);
    options->addWidget(cbDotFiles);
    options->addStretch(1);
    grid->addLayout(options, 4, 1, 1, 3);
    grid->addWidget(cbCreateShortcut, 5, 0, Qt::AlignLeft);
    // Beside it rather than in the row above, which would widen the window.
    grid->addWidget(cbSFTP, 5, 1, 1, 3, Qt::AlignLeft);
    KeepAtLeast(btnCreateCheckout, QSize(101, 25));
    grid->addWidget(btnCreateCheckout, 6, 1, Qt::AlignLeft);
    grid->setRowMinimumHeight(6, 25 + 4);
    grid->setRowStretch(7, 1);  // a taller window keeps the rows together at the top

    // Tab sequence: the fields top to bottom (the folder's browse button
    // after its field, host, then port on its row), the check boxes, the
    // button.
    QWidget* browse = deLocalDir->BrowseButton();
    if (browse != nullptr) {
        setTabOrder(deLocalDir, browse);
        setTabOrder(browse, edFTPHost);
    } else {
        setTabOrder(deLocalDir, edFTPHost);
    }
    setTabOrder(edFTPHost, edFTPPort);
    setTabOrder(edFTPPort, edFTPDir);
    setTabOrder(edFTPDir, edExclusionMask);
    setTabOrder(edExclusionMask, cbPassive);
    setTabOrder(cbPassive, cbTLS);
    setTabOrder(cbTLS, cbDotFiles);
    setTabOrder(cbDotFiles, cbCreateShortcut);
    setTabOrder(cbCreateShortcut, cbSFTP);
    setTabOrder(cbSFTP, btnCreateCheckout);

    // Opens at the original size, or at what the font needs when that is more.
    UseContrastStyle(this);  // its check boxes show under a dark palette too
    grid->activate();  // the smallest size is known before the first show
    resize(QSize(518, 195).expandedTo(minimumSize()));

    FormCreate();
}

bool TfmCheckoutNew::PortAcceptable(const QString& port) {
    if (port.isEmpty()) return true;  // 21
    // Strict where the user types: digits alone (no blank, sign or hex
    // prefix, which ftp.ini's reader would take), in the key's range.
    const std::string text = port.toStdString();
    int n = 0;
    return ParseDigits(text, n) && SettingPort(text).has_value();
}

bool TfmCheckoutNew::HoldsEntries(const QString& folder) {
    const QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                     QDir::NoDotAndDotDot);
    return std::any_of(names.begin(), names.end(), [](const QString& n) { return n != kMetaDirName; });
}

bool TfmCheckoutNew::Typed() const {
    return !edFTPHost->text().isEmpty() || edFTPPort->text() != (cbSFTP->isChecked() ? "22" : "21") ||
           !edFTPDir->text().isEmpty() ||
           !edExclusionMask->text().isEmpty();
}

void TfmCheckoutNew::FormCreate() { deLocalDir->setText(QDir::toNativeSeparators(QDir::currentPath())); }

void TfmCheckoutNew::btnCreateCheckoutClick() {
    if (edFTPHost->text().trimmed().isEmpty()) {
        ShowErrorBox("Please enter the FTP host", this);
        edFTPHost->setFocus();
        return;
    }
    if (!PortAcceptable(edFTPPort->text())) {
        ShowErrorBox(cbSFTP->isChecked() ? "The port must be a number from 1 to 65535; empty means 22"
                                          : "The port must be a number from 1 to 65535; empty means 21",
                     this);
        edFTPPort->setFocus();
        return;
    }
    CheckoutNewFields fields;
    fields.localRoot = deLocalDir->text().toStdString();
    fields.ftpHost = edFTPHost->text().toStdString();
    fields.ftpPort = edFTPPort->text().toStdString();
    fields.ftpDir = edFTPDir->text().toStdString();
    fields.exclusionMask = edExclusionMask->text().toStdString();
    fields.createShortcut = cbCreateShortcut->isChecked();
    fields.passive = cbPassive->isChecked();
    fields.tls = cbTLS->isChecked();
    fields.dotFiles = cbDotFiles->isChecked();
    fields.sftp = cbSFTP->isChecked();
    std::string root;
    try {
        if (!fields.localRoot.empty()) {
            const QString folder = ShownFolder(NormaliseRoot(fields.localRoot));
            // Both questions default to No: Enter alone changes nothing.
            if (IsWorkingCopy(NormaliseRoot(fields.localRoot))) {
                if (QMessageBox::question(this, ApplicationTitle(),
                                          "Replace the settings of the working copy in " + folder + "?",
                                          QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
                    return;
            } else if (HoldsEntries(folder) &&
                       QMessageBox::question(this, ApplicationTitle(),
                                             folder + " is not empty: its files that differ from the server's "
                                                      "will be conflicts at the first check-out (none is "
                                                      "overwritten unasked). Create the working copy there?",
                                             QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
                return;
            }
        }
        root = CreateCheckout(fields, QCoreApplication::applicationFilePath().toStdString());
    } catch (const std::exception& e) {
        ShowErrorBox(QString::fromStdString(e.what()), this);
        return;
    }

    const QString folder = ShownFolder(root);
    const QString meta = QString::fromStdString(MetaDirOf(root));
    QString text = "The working copy is in " + folder + ".\n";
    if (fields.createShortcut)
        text += "Its launcher is " + meta + kFileLauncher + ".";
    else
        text += "No launcher was written for it.";
    QMessageBox box(QMessageBox::Information, ApplicationTitle(), text, QMessageBox::NoButton,
                    this);
    box.setObjectName("CreatedBox");
    box.setInformativeText("Open it now?");
    QPushButton* open = box.addButton("Open", QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Close);
    box.setDefaultButton(open);
    box.exec();
    if (box.clickedButton() == open) emit OpenRequested(QString::fromStdString(root));
    close();
}

void TfmCheckoutNew::keyPressEvent(QKeyEvent* event) {
    if (event->modifiers() & ~Qt::KeypadModifier) {
        QWidget::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            btnCreateCheckout->click();
            break;
        case Qt::Key_Escape:
            // Typed fields are not lost without a word.
            if (!Typed() || QMessageBox::question(this, ApplicationTitle(),
                                                  "Close without creating the working copy? What was typed "
                                                  "is lost.",
                                                  QMessageBox::Yes | QMessageBox::No,
                                                  QMessageBox::No) == QMessageBox::Yes)
                close();
            break;
        default:
            QWidget::keyPressEvent(event);
    }
}

void TfmCheckoutNew::showEvent(QShowEvent* event) {
    if (!centred_) {
        centred_ = true;
        if (QScreen* screen = this->screen()) {
            QRect frame = frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
    }
    QWidget::showEvent(event);
}

void TfmCheckoutNew::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (event->isAccepted()) emit Closed();
}

}  // namespace kelvra::ui
