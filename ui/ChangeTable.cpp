/*
 * Shows a list of changed entries as table rows, each with a check mark, a progress state and, for
 * a conflict, the user's choice. SetRows builds the rows and keeps the raw line, value and
 * conflict flag in item data beside the displayed texts; the other methods read that data, so
 * wording on screen can change without affecting them. Rows are addressed by their position in the
 * list given to SetRows, which holds because sorting is off. The locked, problems-only and
 * check-out flags belong to the table and outlast a refill. Row arguments must be below Count(),
 * since the item is used without a null check.
 */
#include "ChangeTable.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QStyle>
#include <QKeyEvent>
#include <QMenu>

#include <set>
#include <string_view>

#include "Palette.h"
#include "StatusTexts.h"
#include "text/StringList.h"
#include "tree/Snapshot.h"

namespace kelvra::ui {

namespace {

// Item data starts at Qt::UserRole, the first role Qt leaves to applications. The state is stored
// on ColState, the other four on ColPath; reader and writer must use the same column.
constexpr int kLineRole = Qt::UserRole;
constexpr int kValueRole = Qt::UserRole + 1;
constexpr int kStateRole = Qt::UserRole + 2;
constexpr int kConflictRole = Qt::UserRole + 3;
constexpr int kChoiceRole = Qt::UserRole + 4;

// The length is passed along because a string_view need not end in a null character.
QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A locked row can still be selected and copied. Only the user's click on the box is blocked;
// setCheckState from code still works.
Qt::ItemFlags RowFlags(bool locked) {
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (!locked) flags |= Qt::ItemIsUserCheckable;
    return flags;
}

// A failed row, a conflict left by an apply, or one Prepare found that no
// apply has taken up yet.
bool IsProblem(const QTreeWidgetItem* item) {
    using S = ChangeTable::RowState;
    const auto state = static_cast<S>(item->data(ChangeTable::ColState, kStateRole).toInt());
    // The conflict flag stays on a row for good, so the state decides: a conflict row that is
    // running, done or stopped is no longer a problem.
    return state == S::Failed || state == S::Conflict ||
           ((state == S::None || state == S::Waiting) && item->data(ChangeTable::ColPath, kConflictRole).toBool());
}

}  // namespace

// An empty size gives an empty cell, and a size that SizeOf reports as negative is shown as it
// stands instead of being formatted as bytes.
QString SizeColumnText(const std::string& value) {
    const std::string_view size = SizeText(value);
    if (size.empty()) return QString();
    if (size == kFolderSize) return "folder";
    const int64_t n = SizeOf(size);
    return n < 0 ? Q(size) : FormatBytes(n);
}

// Takes what follows the "@": "1024@20240305T143000" becomes "2024-03-05 14:30:00". Without an "@"
// the cell is empty, and a stamp of another shape is shown unchanged.
QString StampColumnText(const std::string& value) {
    const size_t at = value.find('@');
    if (at == std::string::npos) return QString();
    const QString stamp = Q(std::string_view(value).substr(at + 1));
    // YYYYMMDDThhmmss
    if (stamp.size() != 15 || stamp[8] != 'T') return stamp;
    return stamp.mid(0, 4) + '-' + stamp.mid(4, 2) + '-' + stamp.mid(6, 2) + ' ' +
           stamp.mid(9, 2) + ':' + stamp.mid(11, 2) + ':' + stamp.mid(13, 2);
}

// The menu shows these words as they are, and SetChoice puts them in lower case after "conflict:
// ". The return after the switch covers a value outside the enumeration.
QString ChoiceText(ChangeTable::Choice choice) {
    using C = ChangeTable::Choice;
    switch (choice) {
        case C::None: return QString();
        case C::KeepMine: return "Keep mine";
        case C::TakeTheirs: return "Take theirs";
        case C::KeepBoth: return "Keep both";
    }
    return QString();
}

// "docs/a.txt" with n = 2 on 5 March 2024 gives "docs/a (conflict 2024-03-05 2).txt"; with n = 1
// the number is left out. Without a slash lastIndexOf gives -1, so the folder is empty and the
// name is the whole path.
QString ConflictCopyName(const QString& path, const QDate& date, int n) {
    const qsizetype slash = path.lastIndexOf('/');
    const QString folder = path.left(slash + 1), name = path.mid(slash + 1);
    // A leading dot is part of the name, not an extension.
    const qsizetype dot = name.lastIndexOf('.');
    // Only the last dot counts: "a.tar.gz" splits into "a.tar" and ".gz". A name without a dot, or
    // with only a leading one, gets the tag at its end.
    const QString stem = dot > 0 ? name.left(dot) : name, ext = dot > 0 ? name.mid(dot) : QString();
    QString tag = " (conflict " + date.toString("yyyy-MM-dd");
    if (n > 1) tag += QString(" %1").arg(n);
    return folder + stem + tag + ")" + ext;
}

QString StateText(ChangeTable::RowState state) {
    using S = ChangeTable::RowState;
    switch (state) {
        case S::None: return QString();
        case S::Waiting: return "waiting";
        case S::Running: return "running";
        case S::Done: return "done";
        case S::Failed: return "failed";
        case S::Stopped: return "stopped";
        case S::Conflict: return "conflict";
    }
    return QString();
}

ChangeTable::ChangeTable(QWidget* parent) : QTreeWidget(parent) {
    // Unchecked boxes show under a dark palette too.
    UseContrastStyle(this);
    setColumnCount(5);
    setHeaderLabels({"Path", "Change", "State", "Size", "Modified"});
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSortingEnabled(false);  // the engine's order
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Cutting in the middle keeps both the top folder and the file name of a long path readable.
    setTextElideMode(Qt::ElideMiddle);
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(ColPath, QHeaderView::Stretch);
    // The columns but the path's are as wide as their texts, measured when
    // the rows are set: the states and marks change row by row while an
    // apply runs, and a column sized to its contents would measure all its
    // rows again at every change (an apply of n rows would cost n squared).
    // The state column is as wide as its widest text.
    for (int column : {ColChange, ColSize, ColStamp}) header()->setSectionResizeMode(column, QHeaderView::Interactive);
    // The column is fixed to the widest of these texts, so a longer state text has to be added to
    // the list or it will be cut.
    int stateWidth = fontMetrics().horizontalAdvance("State");
    for (const QString& text : {StateText(RowState::Running) + " 100%", StateText(RowState::Conflict),
                                StateText(RowState::Waiting), StateText(RowState::Stopped)})
        stateWidth = std::max(stateWidth, fontMetrics().horizontalAdvance(text));
    header()->setSectionResizeMode(ColState, QHeaderView::Fixed);
    header()->resizeSection(ColState, stateWidth + 2 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 12);
}

QString FolderChangeText(bool contentsChanged) { return contentsChanged ? "contents" : "time"; }

// Replaces all rows. clear() deletes the old items, and with them their states, choices and check
// marks.
void ChangeTable::SetRows(const std::vector<ChangeRow>& rows) {
    clear();
    // The folders that hold a changed entry of the list, at any depth.
    std::set<std::string_view> holding;
    for (const ChangeRow& row : rows) {
        std::string_view path = StringList::NameOf(row.line);
        // Walks up the path: "a/b/c.txt" enters "a/b", then "a". A following "a/b/d.txt" stops at
        // "a/b", since whoever entered that also entered its parents. A slash at position 0 ends
        // the walk, so no empty folder name is entered.
        for (size_t slash; (slash = path.rfind('/')) != std::string_view::npos && slash > 0;) {
            path = path.substr(0, slash);
            if (!holding.insert(path).second) break;  // and all above it, already
        }
    }
    QList<QTreeWidgetItem*> items;
    items.reserve(static_cast<qsizetype>(rows.size()));
    for (const ChangeRow& row : rows) {
        auto* item = new QTreeWidgetItem;
        const QString path = Q(StringList::NameOf(row.line));
        item->setText(ColPath, path);
        item->setToolTip(ColPath, path);
        QString change = row.conflict ? QString("conflict") : Q(StringList::ValueOf(row.line));
        // A folder's "mod" is only its time: it says whether entries inside
        // it changed (they have rows of their own) or nothing listed did.
        if (!row.conflict && StringList::ValueOf(row.line) == kChangeMod && SizeText(row.value) == kFolderSize) {
            // With rows for "docs" and "docs/a.txt", "docs" reads "contents"; with "docs" alone it
            // reads "time".
            const bool contents = holding.count(StringList::NameOf(row.line)) > 0;
            change = FolderChangeText(contents);
            item->setToolTip(ColChange, contents ? "Entries inside this folder changed; they have rows of their own"
                                                 : "Only the folder's time changed; nothing inside it is listed");
        }
        item->setText(ColChange, change);
        item->setText(ColSize, SizeColumnText(row.value));
        item->setTextAlignment(ColSize, Qt::AlignRight | Qt::AlignVCenter);
        item->setText(ColStamp, StampColumnText(row.value));
        // The raw line is kept because the Change cell may show other words than the line holds,
        // and Items() and copying need the original.
        item->setData(ColPath, kLineRole, QString::fromStdString(row.line));
        item->setData(ColPath, kValueRole, QString::fromStdString(row.value));
        item->setData(ColPath, kConflictRole, row.conflict);
        item->setFlags(RowFlags(locked_));
        // A conflict starts unchecked and gets its mark from SetChoice once the user has picked
        // what to do.
        item->setCheckState(ColPath, row.conflict ? Qt::Unchecked : Qt::Checked);
        items << item;
    }
    addTopLevelItems(items);
    for (int column : {ColChange, ColSize, ColStamp}) resizeColumnToContents(column);
    // The filter has to be applied again to the new rows, and only after they were added:
    // setHidden has no effect on an item that is not yet in a tree.
    SetProblemsOnly(problemsOnly_);
}

bool ChangeTable::IsConflict(int row) const { return topLevelItem(row)->data(ColPath, kConflictRole).toBool(); }

// A row that was never given a choice has no such data, and toInt() then yields 0.
ChangeTable::Choice ChangeTable::ChoiceOf(int row) const {
    return static_cast<Choice>(topLevelItem(row)->data(ColPath, kChoiceRole).toInt());
}

// Whether the current direction carries the choice out. A check-out writes for "Take theirs" and
// "Keep both", a check-in only for "Keep mine"; Choice::None acts in neither.
bool ChangeTable::ActsOn(Choice choice) const {
    return checkout_ ? choice == Choice::TakeTheirs || choice == Choice::KeepBoth : choice == Choice::KeepMine;
}

// Does nothing for a row without a conflict or while the table is locked. In a check-in, "Keep
// mine" shows "conflict: keep mine" and checks the row, while "Take theirs" unchecks it and its
// tooltip says that the check-out brings it. Choice::None restores the plain "conflict",
// unchecked.
void ChangeTable::SetChoice(int row, Choice choice) {
    if (!IsConflict(row) || locked_) return;
    QTreeWidgetItem* item = topLevelItem(row);
    item->setData(ColPath, kChoiceRole, static_cast<int>(choice));
    item->setText(ColChange, choice == Choice::None ? QString("conflict") : "conflict: " + ChoiceText(choice).toLower());
    item->setToolTip(ColChange, choice == Choice::None || ActsOn(choice)
                                    ? QString()
                                    : QString(checkout_ ? "The check-in sends it" : "The check-out brings it"));
    SetChecked(row, ActsOn(choice));
}

// The selection may include ordinary rows; SetChoice passes over them.
void ChangeTable::ChooseForSelection(Choice choice) {
    for (int i = 0; i < Count(); ++i)
        if (topLevelItem(i)->isSelected()) SetChoice(i, choice);
}

std::vector<std::string> ChangeTable::PathsWith(Choice choice) const {
    std::vector<std::string> paths;
    for (int i = 0; i < Count(); ++i)
        if (ChoiceOf(i) == choice) paths.emplace_back(StringList::NameOf(Line(i).toStdString()));
    return paths;
}

ChangeTable::RowState ChangeTable::State(int row) const {
    return static_cast<RowState>(topLevelItem(row)->data(ColState, kStateRole).toInt());
}

// The detail is used in two states only: after "running", as in "running 40%", and as the tooltip
// of a failed row. Any other state drops it and clears the tooltip.
void ChangeTable::SetState(int row, RowState state, const QString& detail) {
    QTreeWidgetItem* item = topLevelItem(row);
    QString text = StateText(state);
    if (state == RowState::Running && !detail.isEmpty()) text += ' ' + detail;
    if (item->text(ColState) != text) item->setText(ColState, text);
    item->setData(ColState, kStateRole, static_cast<int>(state));
    item->setToolTip(ColState, state == RowState::Failed ? detail : QString());
    // Keeps the filter current during an apply: a row appears as soon as it fails, and a waiting
    // conflict disappears when it starts to run. Only this row is tested, so the cost stays the
    // same however long the table is.
    if (problemsOnly_) item->setHidden(!IsProblem(item));
}

// Hiding changes only the view. Hidden rows keep their check marks and are still returned by
// Items().
void ChangeTable::SetProblemsOnly(bool only) {
    problemsOnly_ = only;
    for (int i = 0; i < Count(); ++i) {
        topLevelItem(i)->setHidden(only && !IsProblem(topLevelItem(i)));
    }
}

QString ChangeTable::Line(int row) const {
    return topLevelItem(row)->data(ColPath, kLineRole).toString();
}

std::string ChangeTable::Value(int row) const {
    return topLevelItem(row)->data(ColPath, kValueRole).toString().toStdString();
}

bool ChangeTable::Checked(int row) const {
    return topLevelItem(row)->checkState(ColPath) == Qt::Checked;
}

void ChangeTable::SetChecked(int row, bool checked) {
    topLevelItem(row)->setCheckState(ColPath, checked ? Qt::Checked : Qt::Unchecked);
}

// Goes over the hidden rows too, so the problems-only filter makes no difference to the result.
void ChangeTable::SetAllChecked(bool checked) {
    for (int i = 0; i < Count(); ++i) SetChecked(i, checked);
}

// Unchecked rows are included with a false mark, so entry i of the result is row i of the table.
std::vector<ChangeItem> ChangeTable::Items() const {
    std::vector<ChangeItem> items;
    items.reserve(static_cast<size_t>(Count()));
    for (int i = 0; i < Count(); ++i) items.push_back({Line(i).toStdString(), Checked(i)});
    return items;
}

// Changes the existing rows; rows set later take their flags from locked_ in SetRows.
void ChangeTable::SetLocked(bool locked) {
    if (locked == locked_) return;
    locked_ = locked;
    for (int i = 0; i < Count(); ++i) topLevelItem(i)->setFlags(RowFlags(locked));
}

// In table order, whatever order the rows were selected in, with a line break after each, the last
// included.
QString ChangeTable::SelectedLines() const {
    QString text;
    for (int i = 0; i < Count(); ++i)
        if (topLevelItem(i)->isSelected()) text += Line(i) + '\n';
    return text;
}

void ChangeTable::CopySelection() const {
    const QString text = SelectedLines();
    // With nothing selected the clipboard keeps what it held.
    if (!text.isEmpty()) QApplication::clipboard()->setText(text);
}

void ChangeTable::keyPressEvent(QKeyEvent* event) {
    // Caught before the base class, whose own copy takes only the current cell's text and not the
    // selected lines.
    if (event->matches(QKeySequence::Copy)) {
        CopySelection();
        event->accept();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

void ChangeTable::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    QAction* copy = menu.addAction("Copy");
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(!selectedItems().isEmpty());
    // A conflict among the selected rows: what to do about it.
    bool conflict = false;
    for (int i = 0; i < Count(); ++i) conflict = conflict || (topLevelItem(i)->isSelected() && IsConflict(i));
    std::vector<std::pair<QAction*, Choice>> choices;
    // While locked the choices are not offered, as SetChoice would ignore them.
    if (conflict && !locked_) {
        menu.addSeparator();
        for (Choice c : {Choice::KeepMine, Choice::TakeTheirs, Choice::KeepBoth})
            choices.emplace_back(menu.addAction(ChoiceText(c)), c);
    }
    // exec() blocks until the menu closes and returns null when it is dismissed; null matches none
    // of the actions, so nothing happens then.
    QAction* chosen = menu.exec(event->globalPos());
    if (chosen == copy) CopySelection();
    for (const auto& [action, c] : choices)
        if (chosen == action) ChooseForSelection(c);
}

}  // namespace kelvra::ui
