#include "uGetUserPass.h"

#include <QLabel>

#include <algorithm>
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
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName("fmGetUserPass");
    setWindowTitle("FTP Login");
    setModal(true);
    // The Part's dialog with one line above its fields for the server.
    constexpr int kTop = 24;
    setFixedSize(391, 117 + kTop);
    UseDialogFont(this);

    lblServer = new QLabel(this);
    lblServer->setObjectName("lblServer");
    lblServer->setGeometry(10, 5, 370, 16);
    lblServer->setTextFormat(Qt::PlainText);
    Label4 = new QLabel("FTP-User:", this);
    Label4->setObjectName("Label4");
    Label4->move(10, 11 + kTop);
    Label5 = new QLabel("FTP-Passwort:", this);
    Label5->setObjectName("Label5");
    Label5->move(10, 35 + kTop);

    edFTPUser = new QLineEdit(this);
    edFTPUser->setObjectName("edFTPUser");
    edFTPUser->setGeometry(86, 5 + kTop, 294, 21);
    edFTPPass = new QLineEdit(this);
    edFTPPass->setObjectName("edFTPPass");
    edFTPPass->setGeometry(86, 31 + kTop, 294, 21);
    edFTPPass->setEchoMode(QLineEdit::Password);
    auto* style = new StarPasswordStyle;
    style->setParent(edFTPPass);
    edFTPPass->setStyle(style);

    // The fields start after the wider label when the desktop's font needs
    // more room than the Part's; their right edge stays.
    const int fieldsLeft = std::max(86, std::max(Label4->sizeHint().width(), Label5->sizeHint().width()) + 16);
    for (QLineEdit* e : {edFTPUser, edFTPPass})
        e->setGeometry(fieldsLeft, e->y(), 380 - fieldsLeft, e->height());

    Button1 = new QPushButton("OK", this);
    Button1->setObjectName("Button1");
    Button1->setGeometry(85, 65 + kTop, 75, 25);
    Button1->setDefault(true);
    Button2 = new QPushButton("Cancel", this);
    Button2->setObjectName("Button2");
    Button2->setGeometry(175, 65 + kTop, 75, 25);
    Button2->setAutoDefault(false);
    connect(Button1, &QPushButton::clicked, this, &TfmGetUserPass::Accept);
    connect(Button2, &QPushButton::clicked, this, [this] { done(mrCancel); });

    connect(edFTPUser, &QLineEdit::textChanged, this, &TfmGetUserPass::ShowServer);

    setTabOrder(edFTPUser, edFTPPass);
    setTabOrder(edFTPPass, Button1);
    setTabOrder(Button1, Button2);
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
