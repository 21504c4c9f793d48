// ChangeTable: a tab's check list of the Actions window as a table, one row
// per change line in the engine's order: its check box and path, the change
// word ("new", "mod", "del", or "conflict" where the engine reports one; a
// folder's "mod" says "contents" or "time"),
// what the last apply made of it, and the size and stamp of the side that
// Prepare read. A long path elides
// in its middle with the full text in the tool tip; Ctrl+C copies the
// selected rows as their change lines. UI thread only; nothing here fails.
#pragma once

#include <QDate>
#include <QString>
#include <QTreeWidget>

#include <string>
#include <vector>

#include "sync/Sync.h"

namespace kelvra::ui {

// One row as Prepare gives it: the change line, the snapshot value
// ("size@stamp") of the side read (empty for a "del" entry, which that side
// no longer has), and whether the entry changed on both sides.
struct ChangeRow {
    std::string line;
    std::string value;
    bool conflict = false;
};

class ChangeTable : public QTreeWidget {
    Q_OBJECT
public:
    enum Column { ColPath = 0, ColChange, ColState, ColSize, ColStamp };
    // What an apply made of a row, shown in the state column: nothing
    // (unchecked, or no apply since Prepare), "waiting", "running" (with
    // its progress), "done", "failed" (the reason in the tool tip),
    // "stopped" (the apply ended before it), "conflict" (left pending).
    enum class RowState { None, Waiting, Running, Done, Failed, Stopped, Conflict };
    // The user's answer to a conflict row: "Keep mine" (the check-in sends
    // it over the server's), "Take theirs" (the check-out brings the
    // server's over the local one), "Keep both" (the local copy renamed
    // beside it, then the server's brought down). The direction that acts
    // on a choice checks the row; the other leaves it unchecked.
    enum class Choice { None, KeepMine, TakeTheirs, KeepBoth };

    explicit ChangeTable(QWidget* parent = nullptr);

    // Which direction the table's apply goes (check-out by default).
    void SetCheckout(bool checkout) { checkout_ = checkout; }
    bool IsCheckout() const { return checkout_; }

    // Replaces the rows: every row checked but the conflicts, which the user
    // has to check on purpose.
    void SetRows(const std::vector<ChangeRow>& rows);
    int Count() const { return topLevelItemCount(); }
    QString Line(int row) const;
    // The row's snapshot value ("size@stamp"), empty when it has none.
    std::string Value(int row) const;
    bool Checked(int row) const;
    void SetChecked(int row, bool checked);
    void SetAllChecked(bool checked);
    RowState State(int row) const;
    // detail: the running row's progress ("42%"), the failed row's reason.
    void SetState(int row, RowState state, const QString& detail = QString());
    // Shows only the failed and conflict rows (and keeps showing every row
    // that becomes one), or every row again.
    void SetProblemsOnly(bool only);
    bool ProblemsOnly() const { return problemsOnly_; }
    // Whether Prepare found the row changed on both sides.
    bool IsConflict(int row) const;
    // Sets the choice of a conflict row (nothing for another row) and its
    // check mark: checked when this direction acts on it; the change column
    // shows it ("conflict: keep mine").
    void SetChoice(int row, Choice choice);
    Choice ChoiceOf(int row) const;
    // Whether this direction's apply acts on the choice (checks the row).
    bool ActsOn(Choice choice) const;
    // The choice for every selected conflict row.
    void ChooseForSelection(Choice choice);
    // The paths of the rows with this choice, checked or not.
    std::vector<std::string> PathsWith(Choice choice) const;
    // The rows as the apply takes them.
    std::vector<ChangeItem> Items() const;

    // While locked (an apply runs) the user can't change the check marks;
    // scrolling, selecting and copying go on.
    void SetLocked(bool locked);
    bool Locked() const { return locked_; }

    // The change lines of the selected rows, in the table's order, each
    // ending with a line break; empty when nothing is selected.
    QString SelectedLines() const;
    void CopySelection() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    bool locked_ = false;
    bool problemsOnly_ = false;
    bool checkout_ = true;
};

// The texts of the size and stamp columns for a snapshot value: a folder
// shows "folder", a file its size in binary units; the stamp shows as
// "YYYY-MM-DD hh:mm:ss". A value that is not of that form shows as it is.
QString SizeColumnText(const std::string& value);
QString StampColumnText(const std::string& value);
// The state column's text: "" for None, "waiting", "running", "done",
// "failed", "stopped", "conflict".
QString StateText(ChangeTable::RowState state);
// The change column of a folder's "mod" row (its stamp changed):
// "contents" when the list holds changed entries inside it, "time" when it
// holds none (an entry added and removed again, a file saved by renaming).
QString FolderChangeText(bool contentsChanged);
// "Keep mine", "Take theirs", "Keep both" (empty for None).
QString ChoiceText(ChangeTable::Choice choice);
// The name of the local copy that "Keep both" keeps: "NAME (conflict
// YYYY-MM-DD).EXT" in the same folder ("/a/index (conflict 2026-12-30).html",
// "/README (conflict 2026-12-30)", "/.htaccess (conflict 2026-12-30)"), with
// " 2", " 3"... after the date when n is above 1.
QString ConflictCopyName(const QString& path, const QDate& date, int n = 1);

}  // namespace kelvra::ui
