// In-place editing of list cells: an editable column, a cell opened from code with its text
// selected, typing over it, ending the edit from code with the typed text kept, and the columns
// that stay read-only.
#include "Input.h"
#include "platform/Failures.h"
#include "support/TestEnv.h"
#include "widgets/MediumList.h"

#include <gtest/gtest.h>
#include <QLineEdit>

namespace {

// Two rows with just column 0 editable, so column 1 serves as the read-only case. The Change
// handler captures `this`, so the fixture must not be copied or moved.
struct EditList {
    MediumList list;
    int changes = 0;
    EditList() {
        list.resize(240, 200);
        list.SetColumnCount(2);
        list.bind("Change", [this] { ++changes; });
        list.AddRow("10.0.0.1");
        list.AddRow("10.0.0.2");
        list.show();
        list.SetColumnEditable(0, true);
    }
    // Gives null when no editor is open or when it is not a line edit, so tests check it before
    // reading through it.
    QLineEdit* editor() { return qobject_cast<QLineEdit*>(list.CellEditor()); }
};

} // namespace

TEST(ListEditing, OpenedCellSelectsItsTextSoTypingReplacesIt) {
    EditList l;
    EXPECT_TRUE(l.list.ColumnEditable(0));
    EXPECT_FALSE(l.list.ColumnEditable(1));
    EXPECT_EQ(l.list.CellEditor(), nullptr);
    l.list.EditCell(1, 0);
    QLineEdit* e = l.editor();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->text(), "10.0.0.2");
    EXPECT_EQ(e->selectedText(), "10.0.0.2");
    // The characters go in as single key presses: the first replaces the selected text and the
    // rest follow it.
    input::type(e, "192.168.1.7");
    EXPECT_EQ(e->text(), "192.168.1.7");
    EXPECT_EQ(l.list.Cell(1, 0), "10.0.0.2"); // not written before the edit ends
    EXPECT_EQ(l.changes, 0);                  // editing is no selection change
}

TEST(ListEditing, EndEditKeepsTheTypedTextWithoutEnter) {
    EditList l;
    l.list.EditCell(0, 0);
    input::type(l.editor(), "1.2.3.4");
    // Ends the edit from code with no Enter sent; the text must be in the cell as soon as the call
    // returns.
    l.list.EndEdit();
    EXPECT_EQ(l.list.CellEditor(), nullptr);
    EXPECT_EQ(l.list.Cell(0, 0), "1.2.3.4");
    EXPECT_EQ(l.list.Cell(1, 0), "10.0.0.2");
    l.list.EndEdit(); // nothing open: nothing happens
    EXPECT_EQ(l.list.Cell(0, 0), "1.2.3.4");
}

TEST(ListEditing, EnterKeepsEscapeDropsTheTypedText) {
    EditList l;
    l.list.EditCell(0, 0);
    input::type(l.editor(), "a");
    input::key(l.editor(), Qt::Key_Return, "\r");
    // Polls because the editor may close only once the event loop has run, not within the key
    // event itself.
    EXPECT_TRUE(testenv::waitFor([&] { return l.list.CellEditor() == nullptr; }));
    EXPECT_EQ(l.list.Cell(0, 0), "a");

    l.list.EditCell(1, 0);
    input::type(l.editor(), "b");
    input::key(l.editor(), Qt::Key_Escape, QString(QChar(27)));
    EXPECT_TRUE(testenv::waitFor([&] { return l.list.CellEditor() == nullptr; }));
    EXPECT_EQ(l.list.Cell(1, 0), "10.0.0.2");
}

TEST(ListEditing, OpeningAnotherCellKeepsTheFirstEdit) {
    EditList l;
    l.list.EditCell(0, 0);
    input::type(l.editor(), "first");
    // No EndEdit comes first: opening the second cell must itself store "first" in row 0. The
    // editor is fetched again afterwards because the earlier one belonged to the other cell.
    l.list.EditCell(1, 0);
    EXPECT_EQ(l.list.Cell(0, 0), "first");
    ASSERT_NE(l.editor(), nullptr);
    EXPECT_EQ(l.editor()->text(), "10.0.0.2");
}

TEST(ListEditing, ReadOnlyColumnsAndListsOpenNoEditor) {
    EditList l;
    // Cell (0, 1) exists but its column is read-only, while row 5 and column 2 do not exist, hence
    // the two exception types.
    EXPECT_THROW(l.list.EditCell(0, 1), platform::UnsupportedFormatException);
    EXPECT_THROW(l.list.EditCell(5, 0), platform::OutOfBoundsException);
    EXPECT_THROW(l.list.SetColumnEditable(2, true), platform::OutOfBoundsException);
    EXPECT_EQ(l.list.CellEditor(), nullptr);

    // A list without an editable column opens nothing on a double click or F2.
    MediumList plain;
    plain.resize(200, 100);
    plain.AddRow("x");
    plain.show();
    int doubleClicks = 0;
    plain.bind("DoubleClick", [&] { ++doubleClicks; });
    // F2 acts on the current cell, so a row has to be selected for the key to have a target.
    plain.SetListIndex(0);
    const QRect r = plain.visualItemRect(plain.itemAtRow(0));
    // visualItemRect() uses viewport coordinates, so the events go to the viewport. A real double
    // click arrives as press, release and then the double-click event, and the sequence is
    // repeated here.
    input::mouse(plain.viewport(), QEvent::MouseButtonPress, r.center(), Qt::LeftButton);
    input::mouse(plain.viewport(), QEvent::MouseButtonRelease, r.center(), Qt::NoButton);
    input::mouse(plain.viewport(), QEvent::MouseButtonDblClick, r.center(), Qt::LeftButton);
    input::key(&plain, Qt::Key_F2);
    EXPECT_EQ(plain.CellEditor(), nullptr);
    // Looks for a line edit among the child widgets as well, which would catch one that
    // CellEditor() does not report.
    EXPECT_EQ(plain.findChildren<QLineEdit*>().size(), 0);
    EXPECT_EQ(doubleClicks, 1);
}

TEST(ListEditing, UserOpensAnEditableCellByDoubleClickAndKeepsTheDoubleClickEvent) {
    EditList l;
    int doubleClicks = 0;
    l.list.bind("DoubleClick", [&] { ++doubleClicks; });
    const QRect r = l.list.visualItemRect(l.list.itemAtRow(0));
    input::mouse(l.list.viewport(), QEvent::MouseButtonPress, r.center(), Qt::LeftButton);
    input::mouse(l.list.viewport(), QEvent::MouseButtonRelease, r.center(), Qt::NoButton);
    input::mouse(l.list.viewport(), QEvent::MouseButtonDblClick, r.center(), Qt::LeftButton);
    // Opening the editor must not swallow the event: the handler runs once and the cell opens as
    // well.
    EXPECT_EQ(doubleClicks, 1);
    ASSERT_NE(l.editor(), nullptr);
    EXPECT_EQ(l.editor()->text(), "10.0.0.1");
}

TEST(ListEditing, RemovingTheEditedRowClosesTheEditor) {
    EditList l;
    l.list.EditCell(1, 0);
    input::type(l.editor(), "gone");
    // The row goes while its editor is open, so "gone" has no cell left to be stored in; row 0
    // must keep its own text.
    l.list.RemoveRow(1);
    l.list.EndEdit(); // no stale editor writes into another row
    EXPECT_EQ(l.list.ListCount(), 1);
    EXPECT_EQ(l.list.Cell(0, 0), "10.0.0.1");
}
