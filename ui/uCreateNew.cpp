#include "uCreateNew.h"

#include <algorithm>

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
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
    Label6 = label("Label6", "Protocol:");
    cbProtocol = new QComboBox(this);
    cbProtocol->setObjectName("cbProtocol");
    cbProtocol->setAccessibleName("Protocol");
    // In the order of Protocol's values.
    cbProtocol->addItem("FTP");
    cbProtocol->addItem("FTPS (FTP over TLS)");
    cbProtocol->addItem("SFTP (SSH)");
    cbProtocol->setItemData(0, "FTP: the login and the files travel unencrypted", Qt::ToolTipRole);
    cbProtocol->setItemData(1, "FTP over TLS: the server's certificate checked against the system's\n"
                               "trust store, or pinned by its fingerprint",
                            Qt::ToolTipRole);
    cbProtocol->setItemData(2, "SFTP over SSH: port 22, the host key checked against ~/.ssh/known_hosts\n"
                               "or pinned by its fingerprint; files move unchanged (binary)",
                            Qt::ToolTipRole);
    Label6->setBuddy(cbProtocol);
    Label7 = label("Label7", "Certificate:");
    edTLSFingerprint = edit("edTLSFingerprint");
    edTLSFingerprint->setPlaceholderText("SHA256:HEX (empty: the system's trust store)");
    edTLSFingerprint->setToolTip("Accept exactly the server certificate of this SHA-256 fingerprint (such as\n"
                                 "a self-signed one); empty: the system must trust the certificate");
    Label8 = label("Label8", "Host Key:");
    edHostKeyFingerprint = edit("edHostKeyFingerprint");
    edHostKeyFingerprint->setPlaceholderText("SHA256:BASE64 (empty: ~/.ssh/known_hosts)");
    edHostKeyFingerprint->setToolTip("The server's host key as ssh-keygen -l prints its fingerprint;\n"
                                     "empty: ~/.ssh/known_hosts must hold the key");
    Label9 = label("Label9", "Key File:");
    edKeyFile = edit("edKeyFile");
    edKeyFile->setPlaceholderText("~/.ssh/id_ed25519 (empty: ssh-agent or the password)");
    edKeyFile->setToolTip("The private key to log in with; its passphrase is asked as the password");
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
    cbDotFiles = new QCheckBox("Include dot files", this);
    cbDotFiles->setObjectName("cbDotFiles");
    // The port's default follows the protocol until a port is typed (an
    // emptied field follows it again).
    connect(edFTPPort, &QLineEdit::textEdited, this, [this](const QString& typed) { portTyped_ = !typed.isEmpty(); });
    connect(cbProtocol, &QComboBox::currentIndexChanged, this, &TfmCheckoutNew::ProtocolChosen);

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
    // The protocol first, as it sets the port's default and the rows of
    // its own below the mask (a hidden row takes no room).
    grid->addWidget(Label1, 0, 0);
    grid->addWidget(deLocalDir, 0, 1, 1, 3);
    grid->addWidget(Label6, 1, 0);
    grid->addWidget(cbProtocol, 1, 1, Qt::AlignLeft);
    grid->addWidget(Label2, 2, 0);
    grid->addWidget(edFTPHost, 2, 1);
    grid->addWidget(Label4, 2, 2, Qt::AlignRight);
    grid->addWidget(edFTPPort, 2, 3);
    grid->addWidget(Label3, 3, 0);
    grid->addWidget(edFTPDir, 3, 1, 1, 3);
    grid->addWidget(Label5, 4, 0);
    grid->addWidget(edExclusionMask, 4, 1, 1, 3);
    grid->addWidget(Label7, 5, 0);
    grid->addWidget(edTLSFingerprint, 5, 1, 1, 3);
    grid->addWidget(Label8, 6, 0);
    grid->addWidget(edHostKeyFingerprint, 6, 1, 1, 3);
    grid->addWidget(Label9, 7, 0);
    grid->addWidget(edKeyFile, 7, 1, 1, 3);
    auto* options = new QHBoxLayout;
    options->setSpacing(10);
    options->addWidget(cbPassive);
    options->addWidget(cbDotFiles);
    options->addStretch(1);
    grid->addLayout(options, 8, 1, 1, 3);
    grid->addWidget(cbCreateShortcut, 9, 0, Qt::AlignLeft);
    KeepAtLeast(btnCreateCheckout, QSize(101, 25));
    grid->addWidget(btnCreateCheckout, 10, 1, Qt::AlignLeft);
    grid->setRowMinimumHeight(10, 25 + 4);
    grid->setRowStretch(11, 1);  // a taller window keeps the rows together at the top

    // Tab sequence: the fields top to bottom (the folder's browse button
    // after its field, host, then port on its row; a hidden field is
    // passed over), the check boxes, the button.
    QWidget* browse = deLocalDir->BrowseButton();
    if (browse != nullptr) {
        setTabOrder(deLocalDir, browse);
        setTabOrder(browse, cbProtocol);
    } else {
        setTabOrder(deLocalDir, cbProtocol);
    }
    setTabOrder(cbProtocol, edFTPHost);
    setTabOrder(edFTPHost, edFTPPort);
    setTabOrder(edFTPPort, edFTPDir);
    setTabOrder(edFTPDir, edExclusionMask);
    setTabOrder(edExclusionMask, edTLSFingerprint);
    setTabOrder(edTLSFingerprint, edHostKeyFingerprint);
    setTabOrder(edHostKeyFingerprint, edKeyFile);
    setTabOrder(edKeyFile, cbPassive);
    setTabOrder(cbPassive, cbDotFiles);
    setTabOrder(cbDotFiles, cbCreateShortcut);
    setTabOrder(cbCreateShortcut, btnCreateCheckout);
    ProtocolChosen();

    // Opens at the original size, or at what the font needs when that is more.
    UseContrastStyle(this);  // its check boxes show under a dark palette too
    grid->activate();  // the smallest size is known before the first show
    resize(QSize(518, 195).expandedTo(minimumSize()));

    FormCreate();
}

TfmCheckoutNew::Protocol TfmCheckoutNew::ChosenProtocol() const {
    return static_cast<Protocol>(std::clamp(cbProtocol->currentIndex(), 0, 2));
}

int TfmCheckoutNew::DefaultPort(Protocol protocol) {
    return protocol == Protocol::SFTP ? kDefaultSFTPPort : kDefaultFTPPort;
}

void TfmCheckoutNew::ProtocolChosen() {
    const Protocol protocol = ChosenProtocol();
    const QString port = QString::number(DefaultPort(protocol));
    if (!portTyped_) edFTPPort->setText(port);
    edFTPPort->setToolTip("1 to 65535; empty: " + port);
    const bool tls = protocol == Protocol::FTPS, ssh = protocol == Protocol::SFTP;
    for (QWidget* tlsOnly : {static_cast<QWidget*>(Label7), static_cast<QWidget*>(edTLSFingerprint)})
        tlsOnly->setVisible(tls);
    for (QWidget* sshOnly : std::initializer_list<QWidget*>{Label8, edHostKeyFingerprint, Label9, edKeyFile})
        sshOnly->setVisible(ssh);
    cbPassive->setVisible(!ssh);
    edFTPHost->setPlaceholderText(ssh ? "sftp.example.com" : "ftp.example.com");
}

bool TfmCheckoutNew::PortAcceptable(const QString& port) {
    if (port.isEmpty()) return true;  // the protocol's default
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
    return !edFTPHost->text().isEmpty() || edFTPPort->text() != QString::number(DefaultPort(ChosenProtocol())) ||
           !edFTPDir->text().isEmpty() || !edExclusionMask->text().isEmpty() ||
           !edTLSFingerprint->text().isEmpty() || !edHostKeyFingerprint->text().isEmpty() ||
           !edKeyFile->text().isEmpty();
}

void TfmCheckoutNew::FormCreate() { deLocalDir->setText(QDir::toNativeSeparators(QDir::currentPath())); }

void TfmCheckoutNew::btnCreateCheckoutClick() {
    if (edFTPHost->text().trimmed().isEmpty()) {
        ShowErrorBox("Please enter the FTP host", this);
        edFTPHost->setFocus();
        return;
    }
    const Protocol protocol = ChosenProtocol();
    const bool tls = protocol == Protocol::FTPS, ssh = protocol == Protocol::SFTP;
    if (!PortAcceptable(edFTPPort->text())) {
        ShowErrorBox("The port must be a number from 1 to 65535; empty means " +
                         QString::number(DefaultPort(protocol)),
                     this);
        edFTPPort->setFocus();
        return;
    }
    // Lenient on blanks around a pasted fingerprint, strict on the rest: a
    // fingerprint the key can't take would refuse every connect.
    const std::string tlsPin = edTLSFingerprint->text().trimmed().toStdString();
    const std::string hostKeyPin = edHostKeyFingerprint->text().trimmed().toStdString();
    if (tls && !FindSettingKey(kKeyTLSFingerprint)->effective(tlsPin)) {
        ShowErrorBox("The certificate's fingerprint must be SHA256: and 64 hexadecimal digits (as "
                     "openssl x509 -fingerprint -sha256 prints it); empty means the system's trust store",
                     this);
        edTLSFingerprint->setFocus();
        return;
    }
    if (ssh && !FindSettingKey(kKeyHostKeyFingerprint)->effective(hostKeyPin)) {
        ShowErrorBox("The host key's fingerprint must be SHA256: and 43 base64 characters (as ssh-keygen -l "
                     "prints it); empty means ~/.ssh/known_hosts",
                     this);
        edHostKeyFingerprint->setFocus();
        return;
    }
    CheckoutNewFields fields;
    fields.localRoot = deLocalDir->text().toStdString();
    fields.ftpHost = edFTPHost->text().toStdString();
    fields.ftpPort = edFTPPort->text().toStdString();
    fields.ftpDir = edFTPDir->text().toStdString();
    fields.exclusionMask = edExclusionMask->text().toStdString();
    fields.createShortcut = cbCreateShortcut->isChecked();
    // Only what applies to the protocol: a field of another stays as typed
    // in case the user goes back to it, but is not written.
    fields.passive = !ssh && cbPassive->isChecked();
    fields.tls = tls;
    if (tls) fields.tlsFingerprint = tlsPin;
    fields.dotFiles = cbDotFiles->isChecked();
    fields.sftp = ssh;
    if (ssh) {
        fields.hostKeyFingerprint = hostKeyPin;
        fields.keyFile = edKeyFile->text().toStdString();
    }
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
