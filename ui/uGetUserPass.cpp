#include "uGetUserPass.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>

#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>

#include "Fonts.h"

namespace kelvra::ui {

namespace {

// Qt's password echo character depends on the style; this dialog shows "*".
class StarPasswordStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

}  // namespace

TfmGetUserPass::TfmGetUserPass(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint) {
    setObjectName("fmGetUserPass");
    setWindowTitle("FTP Login");
    setModal(true);
    UseDialogFont(this);

    lblServer = new QLabel(this);
    lblServer->setObjectName("lblServer");
    lblServer->setTextFormat(Qt::PlainText);
    Label4 = new QLabel("FTP-User:", this);
    Label4->setObjectName("Label4");
    Label5 = new QLabel("FTP-Passwort:", this);
    Label5->setObjectName("Label5");

    edFTPUser = new QLineEdit(this);
    edFTPUser->setObjectName("edFTPUser");
    edFTPPass = new QLineEdit(this);
    edFTPPass->setObjectName("edFTPPass");
    edFTPPass->setEchoMode(QLineEdit::Password);
    auto* style = new StarPasswordStyle;
    style->setParent(edFTPPass);
    edFTPPass->setStyle(style);

    Button1 = new QPushButton("OK", this);
    Button1->setObjectName("Button1");
    Button1->setDefault(true);
    Button2 = new QPushButton("Cancel", this);
    Button2->setObjectName("Button2");
    Button2->setAutoDefault(false);
    connect(Button1, &QPushButton::clicked, this, &TfmGetUserPass::Accept);
    connect(Button2, &QPushButton::clicked, this, [this] { done(mrCancel); });

    // The original dialog with one line above its fields for the server, laid
    // out from the font's metrics: at a small font the original places
    // (fields from 86, 294 wide, the buttons 75 x 25 under them, a client
    // area of 391 x 141); a larger font widens the label column and
    // heightens the rows. It can be made wider, the fields taking the width.
    auto* grid = new QGridLayout(this);
    grid->setObjectName("layout");
    grid->setContentsMargins(10, 5, 11, 12);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    grid->setColumnMinimumWidth(0, 68);
    grid->setColumnStretch(1, 1);
    edFTPUser->setMinimumWidth(294);
    grid->addWidget(lblServer, 0, 0, 1, 2);
    grid->addWidget(Label4, 1, 0);
    grid->addWidget(edFTPUser, 1, 1);
    grid->addWidget(Label5, 2, 0);
    grid->addWidget(edFTPPass, 2, 1);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(15);
    for (QPushButton* b : {Button1, Button2}) {
        KeepAtLeast(b, QSize(75, 25));
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    grid->setRowMinimumHeight(3, 8);
    grid->addLayout(buttons, 4, 1);
    grid->setRowStretch(5, 1);

    connect(edFTPUser, &QLineEdit::textChanged, this, &TfmGetUserPass::ShowServer);

    setTabOrder(edFTPUser, edFTPPass);
    setTabOrder(edFTPPass, Button1);
    setTabOrder(Button1, Button2);

    grid->activate();  // the smallest size is known before the first show
    resize(QSize(391, 141).expandedTo(minimumSize()));
}

void TfmGetUserPass::SetServer(const QString& host, int port) {
    host_ = host;
    port_ = port;
    ShowServer();
}

void TfmGetUserPass::ShowServer() {
    QString server = host_ + ':' + QString::number(port_);
    if (!edFTPUser->text().isEmpty()) server = edFTPUser->text() + '@' + server;
    lblServer->setText(server);
}

void TfmGetUserPass::Accept() {
    QLineEdit* empty = edFTPUser->text().isEmpty() ? edFTPUser : edFTPPass->text().isEmpty() ? edFTPPass : nullptr;
    if (empty == nullptr) {
        done(mrOk);
        return;
    }
    lblServer->setText(QString(empty == edFTPUser ? "Enter the user name" : "Enter the password") + " for " +
                       host_ + ':' + QString::number(port_) + '.');
    empty->setFocus();
}

void TfmGetUserPass::reject() { done(mrCancel); }

bool AskUserPass(TfmGetUserPass* dialog, QString& user, QString& pass) {
    dialog->edFTPUser->setText(user);
    dialog->edFTPPass->setText(pass);
    dialog->edFTPUser->setFocus();
    if (dialog->exec() != TfmGetUserPass::mrOk) return false;
    user = dialog->edFTPUser->text();
    pass = dialog->edFTPPass->text();
    return true;
}

}  // namespace kelvra::ui
