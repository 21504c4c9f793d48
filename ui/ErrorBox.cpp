/*
 * Builds the caption and text of a failure message and shows them in a modal box; ShowErrorBox
 * goes through MakeErrorBox, so both give the same caption and closing full stop.
 */
#include "ErrorBox.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

namespace kelvra::ui {

QString TitleFromExecutable(const QString& executablePath) {
    QString name = QFileInfo(executablePath).fileName();
    int dot = name.indexOf('.');
    if (dot >= 0) name.truncate(dot);
    if (name.size() > 1) name = name.left(1) + name.mid(1).toLower();
    return name;
}

QString ApplicationTitle() {
    return TitleFromExecutable(QCoreApplication::applicationFilePath());
}

QString ErrorBoxText(const QString& message) {
    // The empty check comes first because back() needs a character. "Stop!" stays as it is, since
    // "!" sorts before ".", and a final "." is not doubled.
    if (!message.isEmpty() && message.back() > QChar('.')) return message + '.';
    return message;
}

QString InContext(const QString& what, const QString& error, const QString& next) {
    // Only error is completed here; next gets its full stop when the whole text later passes
    // through MakeErrorBox.
    return what + ": " + ErrorBoxText(error) + "\n\n" + next;
}

QMessageBox* MakeErrorBox(const QString& message, QWidget* parent) {
    auto* box = new QMessageBox(QMessageBox::Critical, ApplicationTitle(), ErrorBoxText(message),
                                QMessageBox::Ok, parent);
    box->setObjectName("ErrorBox");
    return box;
}

void ShowErrorBox(const QString& message, QWidget* parent) {
    QMessageBox* box = MakeErrorBox(message, parent);
    box->exec();
    delete box;
}

}  // namespace kelvra::ui
