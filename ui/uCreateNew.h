// TfmCheckoutNew, the "Checkout New" dialog: asks for the local root, the
// protocol (FTP, FTPS or SFTP) and the fields that apply to it, the server,
// the remote folder and the exclusion masks and writes a new
// working copy through core (kelvra::CreateCheckout). UI thread only. A
// failure is shown in the error box and the dialog stays open as typed.
#pragma once

#include <QLineEdit>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;

namespace kelvra::ui {

// A line edit for a folder with a browse button, path completion while
// typing, and drops from the file manager (a dropped file gives its folder).
// The completion list opens only while the user types in the field: never
// by itself once it was closed (Escape, focus elsewhere, a completion
// taken), and a click outside it reaches the widget clicked, which then
// has the focus.
class DirectoryEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit DirectoryEdit(QWidget* parent = nullptr);
    // Whether the user is typing in the field, so that completions may be
    // offered.
    bool Typing() const { return typing_; }
    // The folder the browse dialog starts at: the folder the text names, or
    // "/" when it names none.
    QString BrowseStartFolder() const;
    // Opens the folder chooser and puts the chosen folder into the text.
    void Browse();
    // The browse button (in the tab order after the field), or nullptr
    // where the style gives the action no button of its own.
    QWidget* BrowseButton() const;
    // The folder a dropped path stands for: itself when it is a folder, the
    // folder holding it otherwise.
    static QString FolderOfDropped(const QString& path);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void StopTyping();
    bool typing_ = false;
    QToolButton* browse_ = nullptr;
};

class TfmCheckoutNew : public QWidget {
    Q_OBJECT
public:
    explicit TfmCheckoutNew(QWidget* parent = nullptr);

    // The choices of cbProtocol, in its order.
    enum class Protocol { FTP = 0, FTPS = 1, SFTP = 2 };

    // Whether the port field can be written: empty (the protocol's
    // default) or 1 to 65535.
    static bool PortAcceptable(const QString& port);
    // Whether folder holds anything but the metadata folder.
    static bool HoldsEntries(const QString& folder);
    // Whether the user typed into a field (Escape then asks first).
    bool Typed() const;
    Protocol ChosenProtocol() const;
    // The port the protocol takes when none is given: 21, 21 or 22.
    static int DefaultPort(Protocol protocol);
    // Puts the current folder of the process into deLocalDir.
    void FormCreate();
    // Writes the working copy, then says where it and its launcher are and
    // offers to open it, and closes the dialog. An empty host is refused
    // with a message; an existing working copy's settings are replaced only
    // when the user agrees. An error is shown in the error box and the
    // dialog stays open with every field as typed.
    void btnCreateCheckoutClick();

    QLabel* Label1 = nullptr;
    DirectoryEdit* deLocalDir = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* edFTPHost = nullptr;
    QLabel* Label4 = nullptr;
    QLineEdit* edFTPPort = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* edFTPDir = nullptr;
    QLabel* Label5 = nullptr;
    QLineEdit* edExclusionMask = nullptr;
    // FTP, FTPS (TLS=1) or SFTP (Protocol=SFTP): sets the port's default
    // while no port was typed, and shows only the fields that apply.
    QLabel* Label6 = nullptr;
    QComboBox* cbProtocol = nullptr;
    // FTPS only: TLSFingerprint.
    QLabel* Label7 = nullptr;
    QLineEdit* edTLSFingerprint = nullptr;
    // SFTP only: HostKeyFingerprint and KeyFile.
    QLabel* Label8 = nullptr;
    QLineEdit* edHostKeyFingerprint = nullptr;
    QLabel* Label9 = nullptr;
    QLineEdit* edKeyFile = nullptr;
    QCheckBox* cbPassive = nullptr;  // FTP and FTPS only
    QCheckBox* cbDotFiles = nullptr;  // DotFiles=1: names that begin with "." are checked in
    QCheckBox* cbCreateShortcut = nullptr;
    QPushButton* btnCreateCheckout = nullptr;

signals:
    // The user chose to open the working copy just written (its local root,
    // ending with "/"); sent before the dialog closes.
    void OpenRequested(const QString& localRoot);
    // The dialog has closed (by "Create Checkout", Escape or the title bar).
    void Closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    // Enter is "Create Checkout", Escape closes.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void ProtocolChosen();
    bool centred_ = false;
    // The user typed a port: a change of protocol keeps it.
    bool portTyped_ = false;
};

}  // namespace kelvra::ui
