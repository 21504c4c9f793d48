#include "ChangeTable.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>

#include "StatusTexts.h"
#include "text/StringList.h"
#include "tree/Snapshot.h"

namespace kelvra::ui {

namespace {

constexpr int kLineRole = Qt::UserRole;
constexpr int kValueRole = Qt::UserRole + 1;
constexpr int kStateRole = Qt::UserRole + 2;

QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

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
    return state == S::Failed || state == S::Conflict ||
           ((state == S::None || state == S::Waiting) && item->text(ChangeTable::ColChange) == "conflict");
}

}  // namespace

QString SizeColumnText(const std::string& value) {
    const std::string_view size = SizeText(value);
    if (size.empty()) return QString();
    if (size == kFolderSize) return "folder";
    const int64_t n = SizeOf(size);
    return n < 0 ? Q(size) : FormatBytes(n);
}

QString StampColumnText(const std::string& value) {
    const size_t at = value.find('@');
    if (at == std::string::npos) return QString();
    const QString stamp = Q(std::string_view(value).substr(at + 1));
    // YYYYMMDDThhmmss
    if (stamp.size() != 15 || stamp[8] != 'T') return stamp;
    return stamp.mid(0, 4) + '-' + stamp.mid(4, 2) + '-' + stamp.mid(6, 2) + ' ' +
           stamp.mid(9, 2) + ':' + stamp.mid(11, 2) + ':' + stamp.mid(13, 2);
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
    setColumnCount(5);
    setHeaderLabels({"Path", "Change", "State", "Size", "Modified"});
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSortingEnabled(false);  // the engine's order
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setTextElideMode(Qt::ElideMiddle);
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(ColPath, QHeaderView::Stretch);
    header()->setSectionResizeMode(ColChange, QHeaderView::ResizeToContents);
    header()->setSectionResizeMode(ColState, QHeaderView::ResizeToContents);
    header()->setSectionResizeMode(ColSize, QHeaderView::ResizeToContents);
    header()->setSectionResizeMode(ColStamp, QHeaderView::ResizeToContents);
}

void ChangeTable::SetRows(const std::vector<ChangeRow>& rows) {
    clear();
    QList<QTreeWidgetItem*> items;
    items.reserve(static_cast<qsizetype>(rows.size()));
    for (const ChangeRow& row : rows) {
        auto* item = new QTreeWidgetItem;
        const QString path = Q(StringList::NameOf(row.line));
        item->setText(ColPath, path);
        item->setToolTip(ColPath, path);
        item->setText(ColChange, row.conflict ? QString("conflict") : Q(StringList::ValueOf(row.line)));
        item->setText(ColSize, SizeColumnText(row.value));
        item->setTextAlignment(ColSize, Qt::AlignRight | Qt::AlignVCenter);
        item->setText(ColStamp, StampColumnText(row.value));
        item->setData(ColPath, kLineRole, QString::fromStdString(row.line));
        item->setData(ColPath, kValueRole, QString::fromStdString(row.value));
        item->setFlags(RowFlags(locked_));
        item->setCheckState(ColPath, row.conflict ? Qt::Unchecked : Qt::Checked);
        items << item;
    }
    addTopLevelItems(items);
    SetProblemsOnly(problemsOnly_);
}

ChangeTable::RowState ChangeTable::State(int row) const {
    return static_cast<RowState>(topLevelItem(row)->data(ColState, kStateRole).toInt());
}

void ChangeTable::SetState(int row, RowState state, const QString& detail) {
    QTreeWidgetItem* item = topLevelItem(row);
    QString text = StateText(state);
    if (state == RowState::Running && !detail.isEmpty()) text += ' ' + detail;
    if (item->text(ColState) != text) item->setText(ColState, text);
    item->setData(ColState, kStateRole, static_cast<int>(state));
    item->setToolTip(ColState, state == RowState::Failed ? detail : QString());
    if (problemsOnly_) item->setHidden(!IsProblem(item));
}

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

void ChangeTable::SetAllChecked(bool checked) {
    for (int i = 0; i < Count(); ++i) SetChecked(i, checked);
}

std::vector<ChangeItem> ChangeTable::Items() const {
    std::vector<ChangeItem> items;
    items.reserve(static_cast<size_t>(Count()));
    for (int i = 0; i < Count(); ++i) items.push_back({Line(i).toStdString(), Checked(i)});
    return items;
}

void ChangeTable::SetLocked(bool locked) {
    if (locked == locked_) return;
    locked_ = locked;
    for (int i = 0; i < Count(); ++i) topLevelItem(i)->setFlags(RowFlags(locked));
}

QString ChangeTable::SelectedLines() const {
    QString text;
    for (int i = 0; i < Count(); ++i)
        if (topLevelItem(i)->isSelected()) text += Line(i) + '\n';
    return text;
}

void ChangeTable::CopySelection() const {
    const QString text = SelectedLines();
    if (!text.isEmpty()) QApplication::clipboard()->setText(text);
}

void ChangeTable::keyPressEvent(QKeyEvent* event) {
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
    if (menu.exec(event->globalPos()) == copy) CopySelection();
}

}  // namespace kelvra::ui
