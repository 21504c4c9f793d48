// TfmGetUserPass, the "FTP Login" dialog, and AskUserPass, which fills it
// with the caller's texts, shows it modally and hands the edited texts back
// only on "OK". UI thread only. Nothing here fails.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kelvra::ui {

class TfmGetUserPass : public QDialog {
    Q_OBJECT
public:
    // Modal results, as the dialog's callers know them.
    static constexpr int mrOk = 1;
    static constexpr int mrCancel = 2;

    explicit TfmGetUserPass(QWidget* parent = nullptr);

    // The server the login is for, shown above the fields as
    // "USER@HOST:PORT" with the user name as it is being typed ("HOST:PORT"
    // while the name is empty).
    void SetServer(const QString& host, int port);

    QLabel* lblServer = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label5 = nullptr;
    QLineEdit* edFTPUser = nullptr;
    QLineEdit* edFTPPass = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;

private:
    void ShowServer();
    // OK: closes with the texts, unless a field is empty: then the line
    // above the fields asks for it, the empty field gets the focus, and
    // the dialog stays (a server refuses an empty login anyway, with a
    // reply that names no field).
    void Accept();
    QString host_;
    int port_ = 21;

public slots:
    // Cancel, Escape and the title bar's close box all give mrCancel.
    void reject() override;
};

// True when the user confirmed with "OK" (or Enter); user and pass then hold
// the texts as typed. On cancel both are left as they were passed in.
bool AskUserPass(TfmGetUserPass* dialog, QString& user, QString& pass);

}  // namespace kelvra::ui
