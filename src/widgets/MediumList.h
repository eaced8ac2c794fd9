#pragma once
// List boxes: the framework's list box (rows and columns of text cells, folder rows, one
// selected row) and MediumList, whose rows carry a hidden key.
#include "widgets/ControlEvents.h"

#include <QTreeWidget>
#include <QVariant>

#include <memory>
#include <vector>

class QStyledItemDelegate;

namespace widgets {

// The shown rows in order, held as a gap buffer: rows before the gap in head_, rows after it in
// tail_ (last row first). Inserting or erasing moves the gap there first, so rows added one after
// another at one place (a folder's rows, while rows follow it) each cost one step, not a move of
// every row after them.
class RowOrder {
public:
    qint64 size() const { return qint64(head_.size() + tail_.size()); }
    QTreeWidgetItem* operator[](qint64 row) const {
        const qint64 h = qint64(head_.size());
        return row < h ? head_[size_t(row)] : tail_[tail_.size() - 1 - size_t(row - h)];
    }
    void insert(qint64 row, QTreeWidgetItem* item) {
        moveGap(row);
        head_.push_back(item);
    }
    void push_back(QTreeWidgetItem* item) { insert(size(), item); }
    void erase(qint64 first, qint64 last) { // rows first .. last - 1
        moveGap(first);
        tail_.resize(tail_.size() - size_t(last - first));
    }
    qint64 indexOf(const QTreeWidgetItem* item) const; // -1 when not here
    void clear() {
        head_.clear();
        tail_.clear();
    }

private:
    void moveGap(qint64 row);
    std::vector<QTreeWidgetItem*> head_;
    std::vector<QTreeWidgetItem*> tail_;
};

// The framework's list box. Rows count from 0 in the order shown (a folder's rows follow it
// while it is expanded; collapsing a folder removes them, expanding raises ExpandRow, whose
// handler adds them). ListIndex -1 = no row selected. A row or column outside the list throws
// OutOfBoundsException. Events: Open, Change (selection changed, by the user or by code),
// DoubleClick, ExpandRow (row), CollapseRow (row), KeyDown (key text; True keeps the list from
// applying it), WordID.
// In-place editing: the cells of an editable column are edited as one line of text; the user
// opens one with a double click, a click on the selected row or F2, keeps the text with Enter
// (or by leaving the cell) and drops it with Escape.
class ListBox : public QTreeWidget, public ControlEvents {
public:
    explicit ListBox(QWidget* parent = nullptr);
    QString className() const override { return QStringLiteral("ListBox"); }
    QWidget* widget() override { return this; }

    void AddRow(const QString& text);    // plain row; inside ExpandRow a child of that folder
    void AddFolder(const QString& text); // folder row, collapsed
    // A row whose cells are all set before it joins the list (cells[k] in column k): a folder
    // row (collapsed) or a plain one, column 0 bold or not. One step per row for long lists.
    void AddRow(const QStringList& cells, bool folder, bool bold);
    qint64 LastIndex() const { return lastIndex_; }
    qint64 ListCount() const;
    qint64 ColumnCount() const { return columnCount(); }
    void SetColumnCount(qint64 n);
    // "60%,40%" or pixel numbers; columns without a width are hidden.
    void SetColumnWidths(const QString& widths);
    QString ColumnWidths() const { return widths_; }

    QString Cell(qint64 row, qint64 column) const;
    void SetCell(qint64 row, qint64 column, const QString& text);
    QVariant CellTag(qint64 row, qint64 column) const;
    void SetCellTag(qint64 row, qint64 column, const QVariant& tag);
    void SetCellCheckBox(qint64 row, qint64 column); // the cell shows a check box
    bool CellIsCheckBox(qint64 row, qint64 column) const;
    bool CellCheck(qint64 row, qint64 column) const;
    void SetCellCheck(qint64 row, qint64 column, bool value);
    bool CellBold(qint64 row, qint64 column) const;
    void SetCellBold(qint64 row, qint64 column, bool value);
    bool CellUnderline(qint64 row, qint64 column) const;
    void SetCellUnderline(qint64 row, qint64 column, bool value);
    bool RowIsFolder(qint64 row) const;
    bool Expanded(qint64 row) const;
    void SetExpanded(qint64 row, bool value);
    // The expanded rows, top down. One walk over the rows in their order, which counts each row's
    // place under its folder; Expanded(row) has Qt search the folder's rows for it, so asking it
    // of every row costs the square of a folder's size.
    std::vector<qint64> ExpandedRows() const;

    // The selected row (the first one when several are selected), -1 when none.
    qint64 ListIndex() const;
    void SetListIndex(qint64 row); // -1 clears the selection
    // Per-row selection, for lists that select several rows (SelectionType 1).
    bool Selected(qint64 row) const;
    void SetSelected(qint64 row, bool value);
    qint64 SelCount() const;
    void RemoveRow(qint64 row);
    void DeleteAllRows();

    void SetColumnEditable(qint64 column, bool editable);
    bool ColumnEditable(qint64 column) const;
    // Opens the cell of an editable column for editing, its text selected so that typing
    // replaces it. A column that is not editable: UnsupportedFormatException.
    void EditCell(qint64 row, qint64 column);
    // The editor of the cell being edited; nullptr when no edit is in progress.
    QWidget* CellEditor() const;
    // Ends an edit in progress, keeping the text typed so far in the cell (as leaving the cell
    // does); the editor gives up the keyboard focus. Nothing happens when no edit is open.
    void EndEdit();

    int DefaultRowHeight() const { return rowHeight_; }
    void SetDefaultRowHeight(int pixels); // -1 = the style's own height

    QTreeWidgetItem* itemAtRow(qint64 row) const;    // OutOfBoundsException outside the rows
    qint64 rowOf(const QTreeWidgetItem* item) const; // -1 when not shown

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void append(QTreeWidgetItem* item, bool folder);
    void checkCell(qint64 row, qint64 column) const;
    void layoutColumns();
    void onExpanded(QTreeWidgetItem* item);
    void onCollapsed(QTreeWidgetItem* item);
    void dropDescendants(QTreeWidgetItem* item);
    // A folder on the path of the row being walked, with the rows of it counted so far.
    struct WalkLevel {
        const QTreeWidgetItem* item;
        QModelIndex index;
        int children;
    };
    // The index of item, the row after the ones walked before it (levels and topRows keep the
    // count); invalid for a row not yet in the tree.
    QModelIndex walkIndex(std::vector<WalkLevel>& levels, int& topRows, const QTreeWidgetItem* item) const;

    RowOrder rows_; // in the order shown
    qint64 lastIndex_ = -1;
    // Folders expanding now, innermost last, each with the row after its last row so far and
    // the rows added to it, which join the folder together once its handler has run (one
    // insertion for the view instead of one per row).
    struct Expanding {
        QTreeWidgetItem* item;
        qint64 end;
        QList<QTreeWidgetItem*> pending;
    };
    // Attaches the rows waiting in every expanding folder.
    void attachPending();
    std::vector<Expanding> expanding_;
    QString widths_;
    int rowHeight_ = -1;
    std::unique_ptr<QTreeWidgetItem> blankRow_; // the cells a row of AddRow(cells, ...) starts from
    QStyledItemDelegate* delegate_ = nullptr;
};

} // namespace widgets

class MediumList : public widgets::ListBox {
public:
    explicit MediumList(QWidget* parent = nullptr) : ListBox(parent) {}
    QString className() const override { return QStringLiteral("MediumList"); }

    // Keys in the last column (the layout gives it no width).
    void Add(const QString& text, const QString& key);
    void Add(const QString& text, const QString& second, const QString& key);
    void AddFolder(const QString& text, const QString& second, const QString& key);
    void AddFolder(const QString& text, const QString& second);
    QString Get(qint64 column); // the selected row's cell; "" when none is selected
    QString Get();              // the selected row's key; "" when none is selected
    QString GetR(qint64 row);   // row's key
    // Selects the first row (from row 0) whose key equals key ignoring case; none: unchanged.
    void SelectRow(const QString& key);

    // Keys in the tag of the column-0 cell.
    void AddC(const QString& text, const QString& key, bool folder, bool check);
    void AddBC(const QString& text, const QString& key, bool underline);
    QString GetC(qint64 row);
    // Sets the column-1 check box of the first row (from row 0) whose tag equals key.
    void CheckRow(const QString& key, bool value);

    using ListBox::AddFolder;

protected:
    void openLook() override;
};
