// TfmSettings, the "Settings" dialog of a working copy: one field for each
// key of ftp.ini that this version reads (its meaning as tool tip, its
// default shown while empty), checked by the rule each key's reading has
// and written to ftp.ini. UI thread only. A value a key can't take is
// refused in the dialog with what it takes; a file that can't be written is
// shown in the error box and the dialog stays open as typed.
#pragma once

#include <QDialog>
#include <QString>

#include <vector>

#include "text/StringList.h"

class QLineEdit;
class QPushButton;

namespace kelvra::ui {

class TfmSettings : public QDialog {
    Q_OBJECT
public:
    // settings: ftp.ini as loaded; iniFile: where OK writes it.
    TfmSettings(const StringList& settings, const QString& iniFile, QWidget* parent = nullptr);

    // The field of a key (by its name as ftp.ini spells it), or nullptr.
    QLineEdit* Field(const QString& key) const;
    // The settings as written by OK (as loaded before that).
    const StringList& Settings() const { return settings_; }
    // Why the fields' texts can't be written, naming the key and what it
    // takes; empty when every one can. Also focuses the field at fault.
    QString Refusal();

    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

private:
    void Accept();
    StringList settings_;
    QString iniFile_;
    std::vector<QLineEdit*> fields_;  // in the order of the keys
};

// Shows the dialog modally; true when the user wrote new settings, which
// then are in settings.
bool EditSettings(StringList& settings, const QString& iniFile, QWidget* parent);

}  // namespace kelvra::ui
