#include "uGetUserPass.h"

#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>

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
    setFixedSize(391, 117);
    QFont font("MS Sans Serif");
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(8);
    setFont(font);

    Label4 = new QLabel("FTP-User:", this);
    Label4->setObjectName("Label4");
    Label4->move(10, 11);
    Label5 = new QLabel("FTP-Passwort:", this);
    Label5->setObjectName("Label5");
    Label5->move(10, 35);

    edFTPUser = new QLineEdit(this);
    edFTPUser->setObjectName("edFTPUser");
    edFTPUser->setGeometry(86, 5, 294, 21);
    edFTPPass = new QLineEdit(this);
    edFTPPass->setObjectName("edFTPPass");
    edFTPPass->setGeometry(86, 31, 294, 21);
    edFTPPass->setEchoMode(QLineEdit::Password);
    auto* style = new StarPasswordStyle;
    style->setParent(edFTPPass);
    edFTPPass->setStyle(style);

    Button1 = new QPushButton("OK", this);
    Button1->setObjectName("Button1");
    Button1->setGeometry(85, 65, 75, 25);
    Button1->setDefault(true);
    Button2 = new QPushButton("Cancel", this);
    Button2->setObjectName("Button2");
    Button2->setGeometry(175, 65, 75, 25);
    Button2->setAutoDefault(false);
    connect(Button1, &QPushButton::clicked, this, [this] { done(mrOk); });
    connect(Button2, &QPushButton::clicked, this, [this] { done(mrCancel); });

    setTabOrder(edFTPUser, edFTPPass);
    setTabOrder(edFTPPass, Button1);
    setTabOrder(Button1, Button2);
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
