/*
 * Builds a form from the kSettingKeys table and writes the edited values back to the settings
 * file. fields_[i] belongs to kSettingKeys[i] throughout, so the fields must be created in the
 * table's order. OK runs Accept, which asks Refusal first, puts the changed texts into a copy,
 * saves that and only then adopts it and closes. EditSettings wraps this for callers and hands the
 * settings back only after a successful save.
 */
#include "uSettings.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>
#include <iterator>

#include "ErrorBox.h"
#include "Fonts.h"
#include "Palette.h"
#include "text/Settings.h"

namespace kelvra::ui {

TfmSettings::TfmSettings(const StringList& settings, const QString& iniFile, QWidget* parent)
    : QDialog(parent), settings_(settings), iniFile_(iniFile) {
    setObjectName("fmSettings");
    setWindowTitle("Settings");
    UseDialogFont(this);
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    for (const SettingKey& key : kSettingKeys) {
        auto* field = new QLineEdit(this);
        field->setObjectName(QString("ed") + key.name);
        // A key without a line leaves its field empty, so the placeholder with the default shows
        // through; a key whose default is an empty string gets no placeholder.
        const int line = settings_.IndexOfName(key.name);
        if (line >= 0) field->setText(QString::fromStdString(settings_.Value(key.name)));
        field->setPlaceholderText(*key.defaultValue ? QString("empty: %1").arg(key.defaultValue) : QString());
        field->setToolTip(QString(key.meaning));
        field->setMinimumWidth(field->fontMetrics().horizontalAdvance('x') * 40);
        form->addRow(QString(key.name) + ':', field);
        fields_.push_back(field);
    }
    btnOK = new QPushButton("OK", this);
    btnOK->setObjectName("btnOK");
    btnOK->setDefault(true);
    btnCancel = new QPushButton("Cancel", this);
    btnCancel->setObjectName("btnCancel");
    // Keeps Cancel from becoming the default button when it gets the focus, so OK remains the one
    // Enter triggers from a field.
    btnCancel->setAutoDefault(false);
    connect(btnOK, &QPushButton::clicked, this, &TfmSettings::Accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* where = new QLabel(iniFile, this);
    where->setObjectName("lblFile");
    where->setTextFormat(Qt::PlainText);
    where->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    for (QPushButton* b : {btnOK, btnCancel}) {
        KeepAtLeast(b, QSize(75, 25));
        buttons->addWidget(b);
    }
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(where);
    layout->addLayout(form);
    layout->addStretch(1);
    layout->addLayout(buttons);
    UseContrastStyle(this);
}

QLineEdit* TfmSettings::Field(const QString& key) const {
    for (size_t i = 0; i < fields_.size(); ++i)
        if (key.compare(kSettingKeys[i].name, Qt::CaseInsensitive) == 0) return fields_[i];
    return nullptr;
}

QString TfmSettings::Refusal() {
    // Strict as kelvra-cli config is: a value the engine would not use
    // would only look set; an empty field removes the line, so that the
    // default applies, where there is one to work with.
    for (size_t i = 0; i < fields_.size(); ++i) {
        const SettingKey& key = kSettingKeys[i];
        const std::string value = fields_[i]->text().toStdString();
        // An empty field passes if the key takes an empty value or if its default is itself a
        // usable value: a default of "21" that the key's rule accepts allows it, an empty default
        // that the rule rejects doesn't. The first field that fails ends the check.
        if (key.effective(value) || (value.empty() && key.effective(key.defaultValue))) continue;
        fields_[i]->setFocus();
        fields_[i]->selectAll();
        if (value.empty()) return QString("%1 can't be empty: enter %2.").arg(key.name, SettingTakes(key));
        // One arg() call with all three texts replaces them in a single pass, so a "%2" typed by
        // the user is shown as typed and not filled in.
        return QString("\"%1\" is not a value %2 can take: enter %3.")
            .arg(fields_[i]->text(), key.name, SettingTakes(key));
    }
    return QString();
}

void TfmSettings::Accept() {
    const QString refusal = Refusal();
    if (!refusal.isEmpty()) {
        ShowErrorBox(refusal, this);
        return;
    }
    // Changes go into a copy, so after a failed save settings_ still holds what was loaded and OK
    // can be pressed again.
    StringList written = settings_;
    for (size_t i = 0; i < fields_.size(); ++i) {
        const std::string value = fields_[i]->text().toStdString();
        // A line the user left as it was stays as it is (a second line of
        // the key, a key this version doesn't know, the order).
        if (written.IndexOfName(kSettingKeys[i].name) >= 0 && written.Value(kSettingKeys[i].name) == value) continue;
        // Reached when the text differs from the line's value or the key has no line yet.
        written.SetValue(kSettingKeys[i].name, value);
    }
    // This runs as a slot, and an exception must not escape into Qt's event loop.
    try {
        written.SaveToFile(iniFile_.toStdString());
    } catch (const std::exception& e) {
        ShowErrorBox(InContext("Writing the settings failed", QString::fromStdString(e.what()),
                               "Check that the file can be written, then press OK again."),
                     this);
        return;
    }
    settings_ = written;
    accept();
}

bool EditSettings(StringList& settings, const QString& iniFile, QWidget* parent) {
    TfmSettings dialog(settings, iniFile, parent);
    if (dialog.exec() != QDialog::Accepted) return false;
    // Settings() refers to a member of the local dialog, so the caller's list takes a copy before
    // the dialog is destroyed; on cancel it isn't touched.
    settings = dialog.Settings();
    return true;
}

}  // namespace kelvra::ui
