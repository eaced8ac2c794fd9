/*
 * Gives a QTreeWidget flat row numbers. rows_ holds the items in shown order while the tree holds
 * the parent links, so adding and removing rows must keep both in step. Folders are filled on
 * demand: expanding one raises ExpandRow, the rows its handler adds wait in expanding_ and join
 * the tree together afterwards, and collapsing deletes them. A delegate draws the cell styles and
 * decides which columns open an editor. MediumList adds rows with a key, kept in the last column
 * or in the tag of cell 0.
 */
#include "widgets/MediumList.h"

#include "platform/Failures.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QSet>
#include <QStyledItemDelegate>

#include <algorithm>

namespace {

constexpr int TagRole = Qt::UserRole;
constexpr int BoldRole = Qt::UserRole + 1;
constexpr int UnderlineRole = Qt::UserRole + 2;

// Row height and per-cell bold/underline on top of the list's own font, so that the font the
// list sets when it opens reaches every cell.
class RowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    int height = -1;
    QSet<int> editable;                      // the columns whose cells open an editor
    mutable QPointer<QWidget> open_;         // the editor open now, if any
    mutable QPersistentModelIndex openCell_; // its cell (invalid once the row is gone)

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override {
        if (!editable.contains(index.column())) return nullptr; // the cell stays read-only
        QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
        open_ = editor;
        openCell_ = index;
        return editor;
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize s = QStyledItemDelegate::sizeHint(option, index);
        if (height > 0) s.setHeight(height);
        return s;
    }

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        // These flags only add to the font that the base call filled in; a false BoldRole does not
        // undo a bold list font.
        if (index.data(BoldRole).toBool()) option->font.setBold(true);
        if (index.data(UnderlineRole).toBool()) option->font.setUnderline(true);
    }
};

} // namespace

namespace widgets {

// Makes head_ hold exactly the first row entries. head_ runs forwards and tail_ backwards, so
// entries cross at the two ends: with head_ A, B, C and tail_ E, D, moveGap(1) leaves head_ A and
// tail_ E, D, C, B. row must lie between 0 and the number of entries, or an empty side is popped.
void RowOrder::moveGap(qint64 row) {
    while (qint64(head_.size()) > row) {
        tail_.push_back(head_.back());
        head_.pop_back();
    }
    while (qint64(head_.size()) < row) {
        head_.push_back(tail_.back());
        tail_.pop_back();
    }
}

// The last entry of tail_ is the first row after the gap, hence the reverse search: with head_ A,
// B and tail_ D, C, item C is row 2 + 0 = 2. An item that is not listed gives -1.
qint64 RowOrder::indexOf(const QTreeWidgetItem* item) const {
    const auto inHead = std::find(head_.begin(), head_.end(), item);
    if (inHead != head_.end()) return qint64(inHead - head_.begin());
    const auto inTail = std::find(tail_.rbegin(), tail_.rend(), item);
    if (inTail != tail_.rend()) return qint64(head_.size()) + qint64(inTail - tail_.rbegin());
    return -1;
}

ListBox::ListBox(QWidget* parent) : QTreeWidget(parent) {
    declareEvent(QStringLiteral("Open"), widgets::Shape::Plain);
    declareEvent(QStringLiteral("Change"), widgets::Shape::Plain);
    declareEvent(QStringLiteral("DoubleClick"), widgets::Shape::Plain);
    declareEvent(QStringLiteral("ExpandRow"), widgets::Shape::Row);
    declareEvent(QStringLiteral("CollapseRow"), widgets::Shape::Row);
    declareEvent(QStringLiteral("KeyDown"), widgets::Shape::KeyAnswer);
    declareEvent(QStringLiteral("WordID"), widgets::Shape::Text);

    auto* d = new RowDelegate(this);
    delegate_ = d;
    setItemDelegate(d);
    setHeaderHidden(true);
    setRootIsDecorated(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers); // until a column is made editable
    setColumnCount(1);
    header()->setStretchLastSection(false);

    connect(this, &QTreeWidget::itemSelectionChanged, this,
            [this] { report("Change", [&] { raiseEvent(QStringLiteral("Change")); }); });
    connect(this, &QTreeWidget::itemDoubleClicked, this,
            [this] { report("DoubleClick", [&] { raiseEvent(QStringLiteral("DoubleClick")); }); });
    connect(this, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { onExpanded(item); });
    connect(this, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* item) { onCollapsed(item); });
}

// Adds the item at the end or, while a folder expands, under the innermost expanding one. Either
// way lastIndex_ names the new row, which callers need to fill its other cells.
void ListBox::append(QTreeWidgetItem* item, bool folder) {
    if (folder) item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    if (!expanding_.empty()) {
        // A row added while a folder expands is its child, shown after its earlier rows.
        const qint64 pos = expanding_.back().end;
        // The row can be reached by number at once but joins the tree only after the handler or
        // through attachPending. For a folder at row 2 the first child goes to row 3 and the next
        // to row 4.
        expanding_.back().pending.append(item);
        rows_.insert(pos, item);
        for (Expanding& e : expanding_)
            ++e.end; // every expanding folder encloses the new row
        lastIndex_ = pos;
    } else {
        addTopLevelItem(item);
        rows_.push_back(item);
        lastIndex_ = rows_.size() - 1;
    }
}

void ListBox::AddRow(const QString& text) {
    auto* item = new QTreeWidgetItem(QStringList{text});
    item->setFlags(item->flags() | Qt::ItemIsEditable); // the delegate decides by column
    append(item, false);
}

void ListBox::AddFolder(const QString& text) {
    auto* item = new QTreeWidgetItem(QStringList{text});
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    append(item, true);
}

void ListBox::AddRow(const QStringList& cells, bool folder, bool bold) {
    // The row starts as a copy of a blank row as wide as it, whose cells it shares until it
    // writes its own texts: one copy of the cells per row instead of growing them cell by cell.
    if (!blankRow_ || blankRow_->columnCount() != cells.size())
        blankRow_ = std::make_unique<QTreeWidgetItem>(QStringList(cells.size(), QString()));
    auto* item = new QTreeWidgetItem(*blankRow_);
    for (qsizetype c = 0; c < cells.size(); ++c)
        if (!cells[c].isEmpty()) item->setText(int(c), cells[c]); // an empty cell stays blank
    if (bold) item->setData(0, BoldRole, true);
    append(item, folder);
}

qint64 ListBox::ListCount() const {
    return rows_.size();
}

void ListBox::SetColumnCount(qint64 n) {
    if (n < 1) throw platform::OutOfBoundsException(QStringLiteral("column count %1").arg(n));
    setColumnCount(int(n));
    layoutColumns();
}

void ListBox::SetColumnWidths(const QString& widths) {
    widths_ = widths;
    layoutColumns();
}

// At a viewport width of 300, "60%,40%" gives 180 and 120; with four columns the last two get 0
// and are hidden. A part that is not a number also counts as 0. Empty parts are skipped, so in
// "60%,,40%" the 40% goes to the second column.
void ListBox::layoutColumns() {
    const int n = columnCount();
    const int total = viewport()->width();
    const QStringList parts = widths_.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (int c = 0; c < n; ++c) {
        int w = 0;
        if (widths_.trimmed().isEmpty()) {
            w = total / n; // no widths given: the columns share the width
        } else if (c < parts.size()) {
            const QString p = parts[c].trimmed();
            if (p.endsWith(QLatin1Char('%')))
                w = int(total * p.chopped(1).toDouble() / 100.0);
            else
                w = p.toInt();
        }
        setColumnHidden(c, w <= 0);
        if (w > 0) setColumnWidth(c, w);
    }
}

void ListBox::resizeEvent(QResizeEvent* event) {
    QTreeWidget::resizeEvent(event);
    layoutColumns();
}

QTreeWidgetItem* ListBox::itemAtRow(qint64 row) const {
    if (row < 0 || row >= rows_.size())
        throw platform::OutOfBoundsException(QStringLiteral("row %1").arg(row));
    return rows_[row];
}

qint64 ListBox::rowOf(const QTreeWidgetItem* item) const {
    if (!item) return -1;
    return rows_.indexOf(item);
}

void ListBox::checkCell(qint64 row, qint64 column) const {
    itemAtRow(row);
    if (column < 0 || column >= columnCount())
        throw platform::OutOfBoundsException(QStringLiteral("column %1").arg(column));
}

QString ListBox::Cell(qint64 row, qint64 column) const {
    checkCell(row, column);
    return rows_[row]->text(int(column));
}

void ListBox::SetCell(qint64 row, qint64 column, const QString& text) {
    checkCell(row, column);
    rows_[row]->setText(int(column), text);
}

QVariant ListBox::CellTag(qint64 row, qint64 column) const {
    checkCell(row, column);
    return rows_[row]->data(int(column), TagRole);
}

void ListBox::SetCellTag(qint64 row, qint64 column, const QVariant& tag) {
    checkCell(row, column);
    rows_[row]->setData(int(column), TagRole, tag);
}

void ListBox::SetCellCheckBox(qint64 row, qint64 column) {
    checkCell(row, column);
    auto* item = rows_[row];
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    // Having a check state is what makes a cell a check box: CellIsCheckBox tests for it, and
    // SetCellCheck on a plain cell turns it into one.
    item->setCheckState(int(column), Qt::Unchecked);
}

bool ListBox::CellIsCheckBox(qint64 row, qint64 column) const {
    checkCell(row, column);
    return rows_[row]->data(int(column), Qt::CheckStateRole).isValid();
}

bool ListBox::CellCheck(qint64 row, qint64 column) const {
    checkCell(row, column);
    return rows_[row]->checkState(int(column)) == Qt::Checked;
}

void ListBox::SetCellCheck(qint64 row, qint64 column, bool value) {
    checkCell(row, column);
    rows_[row]->setCheckState(int(column), value ? Qt::Checked : Qt::Unchecked);
}

bool ListBox::CellBold(qint64 row, qint64 column) const {
    checkCell(row, column);
    return rows_[row]->data(int(column), BoldRole).toBool();
}

void ListBox::SetCellBold(qint64 row, qint64 column, bool value) {
    checkCell(row, column);
    rows_[row]->setData(int(column), BoldRole, value);
}

bool ListBox::CellUnderline(qint64 row, qint64 column) const {
    checkCell(row, column);
    return rows_[row]->data(int(column), UnderlineRole).toBool();
}

void ListBox::SetCellUnderline(qint64 row, qint64 column, bool value) {
    checkCell(row, column);
    rows_[row]->setData(int(column), UnderlineRole, value);
}

bool ListBox::RowIsFolder(qint64 row) const {
    return itemAtRow(row)->childIndicatorPolicy() == QTreeWidgetItem::ShowIndicator;
}

bool ListBox::Expanded(qint64 row) const {
    return itemAtRow(row)->isExpanded();
}

std::vector<qint64> ListBox::ExpandedRows() const {
    std::vector<qint64> expanded;
    std::vector<WalkLevel> levels;
    int topRows = 0;
    const qint64 n = rows_.size();
    for (qint64 row = 0; row < n; ++row) {
        const QModelIndex index = walkIndex(levels, topRows, rows_[row]);
        if (index.isValid() && isExpanded(index)) expanded.push_back(row);
    }
    return expanded;
}

// Finds an item's index by counting instead of searching. levels is the path down to the last item
// visited, topRows the next top-level place. For folder A with A1 and A2, then B: A is guessed at
// 0, A1 and A2 at 0 and 1 under A, and B at 1. Items must come in shown order, starting with empty
// levels and topRows 0.
QModelIndex ListBox::walkIndex(std::vector<WalkLevel>& levels, int& topRows,
                               const QTreeWidgetItem* item) const {
    if (item->treeWidget() != this) return {}; // waits for its folder to take it
    const QTreeWidgetItem* parent = item->parent();
    WalkLevel* level = nullptr;
    QModelIndex guess;
    if (!parent) {
        levels.clear();
        guess = model()->index(topRows, 0);
    } else {
        // Rows follow their folder: the folder is on the path walked so far.
        const auto at = std::find_if(levels.rbegin(), levels.rend(),
                                     [&](const WalkLevel& l) { return l.item == parent; });
        if (at != levels.rend()) {
            // base() points just past the matched folder, so this cuts off the deeper levels, such
            // as A1 when A2 comes next.
            levels.erase(at.base(), levels.end());
            level = &levels.back();
            guess = model()->index(level->children, 0, level->index);
        } else {
            levels.clear();
        }
    }
    // Rows put into the tree past the list's own calls would break the count: such a row is
    // searched for, and the count goes on from its place.
    const QModelIndex index = guess.isValid() && itemFromIndex(guess) == item ? guess : indexFromItem(item);
    if (!parent)
        topRows = index.row() + 1;
    else if (level)
        level->children = index.row() + 1;
    // Comes last because it may move the vector's storage, into which level points.
    levels.push_back({item, index, 0});
    return index;
}

void ListBox::SetExpanded(qint64 row, bool value) {
    auto* item = itemAtRow(row);
    if (!item->treeWidget()) attachPending(); // a row still waiting for its folder
    if (item->isExpanded() != value) item->setExpanded(value);
}

// While the handler runs, the entry pushed here makes append file new rows under this folder. A
// handler that expands another row stacks a further entry on top, which is gone before control
// returns here.
void ListBox::onExpanded(QTreeWidgetItem* item) {
    const qint64 row = rowOf(item);
    if (row < 0) return;
    expanding_.push_back({item, row + 1, {}});
    report("ExpandRow", [&] { raiseRow(QStringLiteral("ExpandRow"), row); });
    // The handler may have called RemoveRow or DeleteAllRows, which empty expanding_ and can
    // delete the item, so its pointer is compared before it is used.
    if (!expanding_.empty() && expanding_.back().item == item) {
        const QList<QTreeWidgetItem*> rows = std::move(expanding_.back().pending);
        expanding_.pop_back();
        item->addChildren(rows);
    }
}

// Hands waiting rows to their folders early, for callers that need them in the tree. The entries
// stay open, so rows added later by the same handler collect again and follow these.
void ListBox::attachPending() {
    for (Expanding& e : expanding_) {
        e.item->addChildren(e.pending);
        e.pending.clear();
    }
}

void ListBox::onCollapsed(QTreeWidgetItem* item) {
    const qint64 row = rowOf(item);
    if (row < 0) return;
    report("CollapseRow", [&] { raiseRow(QStringLiteral("CollapseRow"), row); });
    // A collapsed folder holds no rows; expanding it asks for them again.
    dropDescendants(item);
}

// Empties a folder but keeps its own row. With the folder at row 2 and three descendants, end
// stops at 6 and rows 3 to 5 go. Climbing the parents makes grandchildren count too. A row still
// waiting in pending has no parent yet and would end the loop early.
void ListBox::dropDescendants(QTreeWidgetItem* item) {
    const qint64 row = rowOf(item);
    qint64 end = row + 1;
    // Descendants follow their folder directly in the shown order.
    while (end < rows_.size()) {
        const QTreeWidgetItem* p = rows_[end]->parent();
        while (p && p != item)
            p = p->parent();
        if (!p) break;
        ++end;
    }
    rows_.erase(row + 1, end);
    const auto children = item->takeChildren();
    qDeleteAll(children);
    if (lastIndex_ >= rows_.size()) lastIndex_ = rows_.size() - 1;
}

qint64 ListBox::ListIndex() const {
    // Spares the walk over the rows when nothing is selected; with several selected, the topmost
    // is returned.
    if (selectionModel() && !selectionModel()->hasSelection()) return -1;
    const qint64 n = rows_.size();
    for (qint64 row = 0; row < n; ++row)
        if (rows_[row]->isSelected()) return row;
    return -1;
}

bool ListBox::Selected(qint64 row) const {
    return itemAtRow(row)->isSelected();
}

void ListBox::SetSelected(qint64 row, bool value) {
    auto* item = itemAtRow(row);
    // In single mode the new row replaces the old selection in one step through SetListIndex;
    // otherwise just this item changes.
    if (value && selectionMode() == QAbstractItemView::SingleSelection) {
        SetListIndex(row);
        return;
    }
    item->setSelected(value);
}

qint64 ListBox::SelCount() const {
    return qint64(selectedItems().size());
}

void ListBox::SetListIndex(qint64 row) {
    if (row == -1) {
        clearSelection();
        return;
    }
    auto* item = itemAtRow(row);
    // One step, so Change runs once and a handler that changes the selection again has the
    // last word.
    setCurrentItem(item, 0, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// Removes the row with everything below it. Pending rows are attached first so that
// dropDescendants can recognise them by their parents, and the item leaves rows_ before it is
// deleted, so no dangling pointer stays there.
void ListBox::RemoveRow(qint64 row) {
    auto* item = itemAtRow(row);
    attachPending();
    expanding_.clear(); // rows added from here on go to the top level
    dropDescendants(item);
    rows_.erase(row, row + 1);
    delete item;
    if (lastIndex_ >= rows_.size()) lastIndex_ = rows_.size() - 1;
}

void ListBox::DeleteAllRows() {
    // Waiting rows belong to no tree, so clear() would not delete them; once attached they go with
    // the rest.
    attachPending();
    expanding_.clear();
    // Emptied ahead of clear(), so that a Change raised as the selection goes finds no rows rather
    // than deleted ones.
    rows_.clear();
    lastIndex_ = -1;
    clear();
}

void ListBox::SetColumnEditable(qint64 column, bool editable) {
    if (column < 0 || column >= columnCount())
        throw platform::OutOfBoundsException(QStringLiteral("column %1").arg(column));
    auto* d = static_cast<RowDelegate*>(delegate_);
    if (editable)
        d->editable.insert(int(column));
    else
        d->editable.remove(int(column));
    // Triggers apply to the whole view; createEditor in the delegate turns down the columns that
    // are not editable.
    setEditTriggers(d->editable.isEmpty()
                        ? QAbstractItemView::NoEditTriggers
                        : QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                              QAbstractItemView::SelectedClicked);
}

bool ListBox::ColumnEditable(qint64 column) const {
    return static_cast<RowDelegate*>(delegate_)->editable.contains(int(column));
}

// A bad cell or a column that is not editable throws before the running edit is touched. editItem
// leads to createEditor, which records the editor that CellEditor then returns; an editor other
// than a line edit gets no selection or focus here.
void ListBox::EditCell(qint64 row, qint64 column) {
    checkCell(row, column);
    if (!ColumnEditable(column))
        throw platform::UnsupportedFormatException(QStringLiteral("column %1 is not editable").arg(column));
    EndEdit(); // one edit at a time; the one before keeps its text
    QTreeWidgetItem* item = rows_[row];
    scrollToItem(item);
    editItem(item, int(column));
    if (auto* line = qobject_cast<QLineEdit*>(CellEditor())) {
        line->selectAll();
        line->setFocus(Qt::OtherFocusReason);
    }
}

QWidget* ListBox::CellEditor() const {
    // An editor is returned only while the view is editing, the cell's row still exists and the
    // widget has not been destroyed, in which case open_ reads as null.
    if (state() != QAbstractItemView::EditingState) return nullptr;
    const auto* d = static_cast<RowDelegate*>(delegate_);
    return d->openCell_.isValid() ? d->open_.data() : nullptr;
}

void ListBox::EndEdit() {
    QWidget* editor = CellEditor();
    if (!editor) return;
    // What the delegate does when the editor loses the focus: write the text, then close.
    commitData(editor);
    closeEditor(editor, QAbstractItemDelegate::NoHint);
    // The closed editor may live until the event loop deletes it, so the pointer is cleared by
    // hand.
    static_cast<RowDelegate*>(delegate_)->open_ = nullptr;
}

void ListBox::SetDefaultRowHeight(int pixels) {
    rowHeight_ = pixels;
    static_cast<RowDelegate*>(delegate_)->height = pixels;
    doItemsLayout();
}

void ListBox::keyPressEvent(QKeyEvent* event) {
    const QString key = keyText(event);
    // A true answer claims the key, and the tree's own reaction, such as moving with the arrow
    // keys, does not happen.
    if (!key.isEmpty() && report("KeyDown", [&] { return raiseKey(QStringLiteral("KeyDown"), key); })) {
        event->accept();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

} // namespace widgets

void MediumList::openLook() {
    widgets::applySystemFace(this, 11);
    SetDefaultRowHeight(18);
}

// The key goes into the last column, where Get(), GetR and SelectRow read it. With ColumnCount 4
// and widths "60%,40%" that is column 3, which layoutColumns hides. With a single column the key
// replaces the text.
void MediumList::Add(const QString& text, const QString& key) {
    report("Add", [&] {
        AddRow(text);
        SetCell(LastIndex(), ColumnCount() - 1, key);
    });
}

// Keeping both values takes three columns: with two, column 1 is also the last and key overwrites
// second.
void MediumList::Add(const QString& text, const QString& second, const QString& key) {
    report("Add", [&] {
        AddRow(text);
        SetCell(LastIndex(), 1, second);
        SetCell(LastIndex(), ColumnCount() - 1, key);
    });
}

void MediumList::AddFolder(const QString& text, const QString& second, const QString& key) {
    report("AddFolder", [&] {
        ListBox::AddFolder(text);
        SetCell(LastIndex(), 1, second);
        SetCell(LastIndex(), ColumnCount() - 1, key);
    });
}

// No key is written: with three or more columns Get() returns an empty string for this row, with
// two it returns second.
void MediumList::AddFolder(const QString& text, const QString& second) {
    report("AddFolder", [&] {
        ListBox::AddFolder(text);
        SetCell(LastIndex(), 1, second);
    });
}

QString MediumList::Get(qint64 column) {
    return report("Get", [&] {
        const qint64 row = ListIndex();
        return row < 0 ? QString() : Cell(row, column);
    });
}

QString MediumList::Get() {
    return report("Get", [&] {
        // An empty result can mean no selection or a blank cell.
        const qint64 row = ListIndex();
        return row < 0 ? QString() : Cell(row, ColumnCount() - 1);
    });
}

QString MediumList::GetR(qint64 row) {
    return report("GetR", [&] { return Cell(row, ColumnCount() - 1); });
}

// Selects the first row whose key matches, ignoring case. Later duplicates are not reached, and
// without a match the selection stays as it was.
void MediumList::SelectRow(const QString& key) {
    report("SelectRow", [&] {
        const qint64 n = ListCount();
        for (qint64 row = 0; row < n; ++row) { // row 0 included, so the first row can be selected
            if (Cell(row, ColumnCount() - 1).compare(key, Qt::CaseInsensitive) == 0) {
                SetListIndex(row);
                return;
            }
        }
    });
}

// Keeps the key as the tag of cell 0, where GetC and CheckRow look; Get(), GetR and SelectRow read
// the last column and do not see it. With check, column 1 gets an unticked box, so the list needs
// two columns; without it the text turns bold.
void MediumList::AddC(const QString& text, const QString& key, bool folder, bool check) {
    report("AddC", [&] {
        if (folder)
            ListBox::AddFolder(text);
        else
            AddRow(text);
        SetCellTag(LastIndex(), 0, key);
        if (check)
            SetCellCheckBox(LastIndex(), 1);
        else
            SetCellBold(LastIndex(), 0, true);
    });
}

void MediumList::AddBC(const QString& text, const QString& key, bool underline) {
    report("AddBC", [&] {
        AddRow(text);
        SetCellTag(LastIndex(), 0, key);
        SetCellCheckBox(LastIndex(), 1);
        if (underline) SetCellUnderline(LastIndex(), 0, true);
    });
}

QString MediumList::GetC(qint64 row) {
    return report("GetC", [&] { return CellTag(row, 0).toString(); });
}

// Sets the box of the first row whose tag matches, ignoring case. Change is not raised, as it
// follows the selection alone.
void MediumList::CheckRow(const QString& key, bool value) {
    report("CheckRow", [&] {
        const qint64 n = ListCount();
        for (qint64 row = 0; row < n; ++row) {
            if (CellTag(row, 0).toString().compare(key, Qt::CaseInsensitive) == 0) {
                SetCellCheck(row, 1, value);
                return;
            }
        }
    });
}
