// The application's error box and the application title it shows as its
// caption. UI thread only. Nothing here fails; an error box shows whatever
// text it is given.
#pragma once

#include <QString>

class QMessageBox;
class QWidget;

namespace kelvra::ui {

// The title from the executable's path: the file name without its folder,
// cut at its first ".", every letter after the first in lower case
// ("/opt/SYNC.EXE" gives "Sync"; the first letter stays as it is).
QString TitleFromExecutable(const QString& executablePath);

// The application title of this run, taken from the running executable.
QString ApplicationTitle();

// The message as the error box shows it: a "." is added when the last
// character sorts after "." (a letter or a digit, for instance).
QString ErrorBoxText(const QString& message);

// A failure with its context: "WHAT: ERROR." then, after a blank line,
// what to do next ("Logging in to example.com:21 failed: Authentication
// failed.\n\nCheck the user name and password, then try again.").
QString InContext(const QString& what, const QString& error, const QString& next);

// The error box for message, not yet shown: critical icon, the application
// title as caption, a single OK button. The caller owns it.
QMessageBox* MakeErrorBox(const QString& message, QWidget* parent = nullptr);

// Shows the error box modally and returns when the user has closed it.
void ShowErrorBox(const QString& message, QWidget* parent = nullptr);

}  // namespace kelvra::ui
