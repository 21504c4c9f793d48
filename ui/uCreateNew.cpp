#include "uCreateNew.h"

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
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

#include <exception>

#include "ErrorBox.h"
#include "sync/WorkingCopy.h"

namespace kelvra::ui {

DirectoryEdit::DirectoryEdit(QWidget* parent) : QLineEdit(parent) {
    QAction* browse = addAction(style()->standardIcon(QStyle::SP_DirOpenIcon),
                                QLineEdit::TrailingPosition);
    browse->setObjectName("actBrowse");
    browse->setToolTip("Browse");
    connect(browse, &QAction::triggered, this, &DirectoryEdit::Browse);

    auto* model = new QFileSystemModel(this);
    model->setFilter(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Drives);
    model->setRootPath(QString());
    auto* completer = new QCompleter(model, this);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    setCompleter(completer);
    // The model reads folders lazily; ask for the folder being typed in and
    // offer its completions once it has been read.
    connect(this, &QLineEdit::textEdited, model, [model](const QString& typed) {
        QString folder = typed.endsWith('/') ? typed : QFileInfo(typed).path();
        if (!folder.isEmpty()) model->index(folder);
    });
    connect(model, &QFileSystemModel::directoryLoaded, this, [this, completer](const QString&) {
        if (!hasFocus()) return;
        completer->setCompletionPrefix(text());
        completer->complete();
    });

    setAcceptDrops(true);
}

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
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName("fmCheckoutNew");
    setWindowTitle("Checkout New");
    setFixedSize(518, 195);
    QFont font("MS Sans Serif");
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(8);
    setFont(font);

    auto label = [this](const char* name, const char* caption, int left, int top, int width,
                        int height) {
        auto* l = new QLabel(caption, this);
        l->setObjectName(name);
        l->setGeometry(left, top, width, height);
        // Labels size themselves to their text, so a substituted font never
        // clips them.
        l->adjustSize();
        return l;
    };
    auto edit = [this](const char* name, int left, int top, int width, int height) {
        auto* e = new QLineEdit(this);
        e->setObjectName(name);
        e->setGeometry(left, top, width, height);
        return e;
    };

    Label1 = label("Label1", "Local Root-Path:", 10, 10, 80, 13);
    deLocalDir = new DirectoryEdit(this);
    deLocalDir->setObjectName("deLocalDir");
    deLocalDir->setGeometry(115, 5, 391, 21);
    Label2 = label("Label2", "FTP-Host:", 10, 39, 48, 13);
    edFTPHost = edit("edFTPHost", 115, 35, 306, 21);
    Label4 = label("Label4", "Port:", 435, 39, 22, 13);
    edFTPPort = edit("edFTPPort", 460, 35, 46, 21);
    edFTPPort->setText("21");
    Label3 = label("Label3", "FTP-Path:", 10, 65, 48, 13);
    edFTPDir = edit("edFTPDir", 115, 60, 391, 21);
    Label5 = label("Label5", "Exclusion Mask:", 10, 90, 77, 13);
    edExclusionMask = edit("edExclusionMask", 115, 85, 391, 21);

    // Unchecked at first; each writes its key only when checked.
    cbPassive = new QCheckBox("Passive mode", this);
    cbPassive->setObjectName("cbPassive");
    cbPassive->setGeometry(115, 109, 120, 17);
    cbTLS = new QCheckBox("Use TLS (FTPS)", this);
    cbTLS->setObjectName("cbTLS");
    cbTLS->setGeometry(245, 109, 140, 17);

    cbCreateShortcut = new QCheckBox("Create Shortcut", this);
    cbCreateShortcut->setObjectName("cbCreateShortcut");
    cbCreateShortcut->setGeometry(7, 130, 121, 17);
    cbCreateShortcut->setLayoutDirection(Qt::RightToLeft);  // caption left of the box
    cbCreateShortcut->setChecked(true);

    btnCreateCheckout = new QPushButton("Create Checkout", this);
    btnCreateCheckout->setObjectName("btnCreateCheckout");
    btnCreateCheckout->setGeometry(115, 155, 101, 25);
    btnCreateCheckout->setAutoDefault(false);
    btnCreateCheckout->setDefault(false);
    connect(btnCreateCheckout, &QPushButton::clicked, this,
            &TfmCheckoutNew::btnCreateCheckoutClick);

    // Tab sequence: local root, host, path, button, check box, port, mask.
    setTabOrder(deLocalDir, edFTPHost);
    setTabOrder(edFTPHost, edFTPDir);
    setTabOrder(edFTPDir, btnCreateCheckout);
    setTabOrder(btnCreateCheckout, cbCreateShortcut);
    setTabOrder(cbCreateShortcut, edFTPPort);
    setTabOrder(edFTPPort, edExclusionMask);
    setTabOrder(edExclusionMask, cbPassive);
    setTabOrder(cbPassive, cbTLS);

    FormCreate();
}

void TfmCheckoutNew::FormCreate() { deLocalDir->setText(QDir::toNativeSeparators(QDir::currentPath())); }

void TfmCheckoutNew::btnCreateCheckoutClick() {
    CheckoutNewFields fields;
    fields.localRoot = deLocalDir->text().toStdString();
    fields.ftpHost = edFTPHost->text().toStdString();
    fields.ftpPort = edFTPPort->text().toStdString();
    fields.ftpDir = edFTPDir->text().toStdString();
    fields.exclusionMask = edExclusionMask->text().toStdString();
    fields.createShortcut = cbCreateShortcut->isChecked();
    fields.passive = cbPassive->isChecked();
    fields.tls = cbTLS->isChecked();
    try {
        CreateCheckout(fields, QCoreApplication::applicationFilePath().toStdString());
    } catch (const std::exception& e) {
        ShowErrorBox(QString::fromStdString(e.what()), this);
        return;
    }
    close();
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
