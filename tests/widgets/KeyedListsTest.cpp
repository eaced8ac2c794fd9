// The keyed pop-up and the keyed list box: filling, selecting and reading by key, the Change
// events that follow, keys, and the report of rows outside the list.
#include "Input.h"
#include "support/TestEnv.h"
#include "widgets/MediumList.h"
#include "widgets/SystemPop.h"

#include "app/BuilderModule.h"

#include <gtest/gtest.h>

namespace {

// The handler is bound before the rows go in, so a Change raised by filling would be counted. Key
// "1" stands at rows 1 and 3 to show which duplicate wins. The handler captures `this`, so the
// fixture must stay where it was built.
struct Pop {
    SystemPop pop;
    int changes = 0;
    Pop() {
        pop.bind("Change", [this] { ++changes; });
        pop.Add("Multiple times daily", "multi");
        pop.Add("Daily", "1");
        pop.Add("Weekly", "7");
        pop.Add("Again daily", "1");
        pop.AddRow("No key");
    }
};

// Errors reported since construction.
struct LogMark {
    // Length of the log at construction; since() returns the text appended after it, which relies
    // on the log not being cut in between.
    qsizetype at = testenv::debugLog().size();
    QString since() const { return testenv::debugLog().mid(at); }
};

} // namespace

TEST(SystemPop, FilledByCodeStartsWithoutSelectionOrChange) {
    Pop p;
    EXPECT_EQ(p.pop.ListCount(), 5);
    EXPECT_EQ(p.pop.ListIndex(), -1);
    EXPECT_EQ(p.changes, 0);
    EXPECT_EQ(p.pop.Get(), "");
    EXPECT_EQ(p.pop.GetN(), 0);
    // A separator at the end does not count as a row, so the total stays 5.
    p.pop.AddSep();
    EXPECT_EQ(p.pop.ListCount(), 5);
}

TEST(SystemPop, SetSelectsTheFirstRowWithTheKeyIgnoringCase) {
    struct Case {
        QString key;
        qint64 row;
    };
    // Key "1" belongs to rows 1 and 3 and must give 1; "MULTI" must match the stored "multi".
    for (Case c : {Case{"MULTI", 0}, Case{"1", 1}, Case{"7", 2}, Case{"", 4}}) {
        SCOPED_TRACE(c.key.toStdString());
        // A fresh pop-up for each key starts without a selection, so every case must raise exactly
        // one Change.
        Pop p;
        p.pop.Set(c.key);
        EXPECT_EQ(p.pop.ListIndex(), c.row);
        EXPECT_EQ(p.changes, 1); // as a user's choice
        EXPECT_EQ(p.pop.Get().toLower(), c.key.toLower());
    }
}

TEST(SystemPop, UnknownKeyLeavesTheSelectionAndRaisesNothing) {
    Pop p;
    p.pop.Set("7");
    // Set("7") has raised a Change of its own; clearing the count leaves just those from the keys
    // that are not found.
    p.changes = 0;
    p.pop.Set("monthly");
    p.pop.SetN(99);
    EXPECT_EQ(p.pop.ListIndex(), 2);
    EXPECT_EQ(p.changes, 0);
    // Selecting the row already selected raises nothing either.
    p.pop.Set("7");
    EXPECT_EQ(p.changes, 0);

    // With no rows at all, both kinds of lookup must end without a selection.
    SystemPop empty;
    empty.Set("x");
    empty.SetN(0);
    EXPECT_EQ(empty.ListIndex(), -1);
    EXPECT_EQ(empty.Get(), "");
}

TEST(SystemPop, IntegerKeys) {
    SystemPop pop;
    pop.AddN("Five", 5);
    pop.AddN("Fourteen", 14);
    // Integer and text keys share one form: this "14" equals the key of row 1, so SetN(14) has two
    // candidates and must take the earlier one. Get() then reads the same key as text.
    pop.Add("Text fourteen", "14");
    pop.SetN(14);
    EXPECT_EQ(pop.ListIndex(), 1);
    EXPECT_EQ(pop.GetN(), 14);
    EXPECT_EQ(pop.Get(), "14");
    pop.Set("5");
    EXPECT_EQ(pop.GetN(), 5);
}

TEST(SystemPop, UserPickReadsTheKeyNotTheText) {
    Pop p;
    QWidget window;
    // The pop-up is a member of `p`, not a heap object, yet a parent widget deletes its children.
    // `window` is declared later and so destroyed first, which is why the parent must be cleared
    // before the test ends.
    p.pop.setParent(&window);
    window.show();
    p.pop.setFocus();
    // From no selection, the first Down reaches row 0 and the second row 1, whose key is "1" while
    // its text is "Daily".
    input::key(&p.pop, Qt::Key_Down);
    input::key(&p.pop, Qt::Key_Down);
    EXPECT_GE(p.changes, 1);
    EXPECT_EQ(p.pop.ListIndex(), 1);
    EXPECT_EQ(p.pop.Get(), "1");
    p.pop.setParent(nullptr);
}

TEST(SystemPop, OpenSetsSystem11AndReportsTheHandlersFailure) {
    SystemPop pop;
    QFont f("Geneva");
    // Starting at 10 pixels makes the 11 checked below proof that opening changed the font.
    f.setPixelSize(10);
    pop.setFont(f);
    LogMark mark;
    // The handler adds a row and then throws. Event_Open must turn the exception into a log entry
    // instead of letting it out, and the row added before the throw stays, so the count is 1.
    pop.bind("Open", [&] {
        pop.Add("x", "y");
        throw std::runtime_error("fill");
    });
    pop.Event_Open();
    EXPECT_EQ(pop.font().pixelSize(), 11);
    EXPECT_EQ(pop.font().family(), BuilderModule::SystemFont(11).family());
    EXPECT_TRUE(mark.since().contains("[Vantorel Error SystemPop.Open."));
    EXPECT_EQ(pop.ListCount(), 1);
}

namespace {

// A two-column list whose second column holds the key.
struct Keyed {
    MediumList list;
    int changes = 0;
    Keyed() {
        list.SetColumnCount(2);
        list.bind("Change", [this] { ++changes; });
    }
};

} // namespace

TEST(MediumList, GetWithoutSelectionIsEmptyAndUnreported) {
    Keyed k;
    k.list.Add("General", "general");
    // The mark is set after filling, so the log check covers just the two reads. Having no
    // selection is an ordinary state here, unlike a wrong row or column, which is reported.
    LogMark mark;
    EXPECT_EQ(k.list.Get(0), "");
    EXPECT_EQ(k.list.Get(), "");
    EXPECT_TRUE(mark.since().isEmpty());
}

TEST(MediumList, KeysGoIntoTheLastColumnAfterTheTexts) {
    MediumList one;
    one.Add("text", "key"); // one column: the key replaces the text
    EXPECT_EQ(one.Cell(0, 0), "key");

    Keyed two;
    two.list.Add("first", "second", "key");
    // With two columns the second text and the key both aim at column 1; the key is written last
    // and wins.
    two.list.AddFolder("folder", "second", "fkey");
    EXPECT_EQ(two.list.Cell(0, 0), "first");
    EXPECT_EQ(two.list.Cell(0, 1), "key");
    EXPECT_EQ(two.list.Cell(1, 1), "fkey");
    EXPECT_TRUE(two.list.RowIsFolder(1));
    EXPECT_EQ(two.list.GetR(1), "fkey");

    MediumList three;
    three.SetColumnCount(3);
    // With three columns the text goes to column 0 and the key to column 2, leaving column 1
    // empty. Get() without a column reads the last one, hence the key.
    three.Add("Module", "file.vmod");
    three.SetListIndex(0);
    EXPECT_EQ(three.Get(0), "Module");
    EXPECT_EQ(three.Get(2), "file.vmod");
    EXPECT_EQ(three.Get(), "file.vmod");
    EXPECT_EQ(three.Get(1), "");
}

TEST(MediumList, SelectRowFindsTheFirstKeyFromRowZero) {
    struct Case {
        QString key;
        qint64 expected;
    };
    // Selection starts at row 1, so an expected 1 means "not found, nothing moved". "general" lies
    // above the selection and is found only if the search begins at row 0; "Module" must stop at
    // row 2, not at its duplicate in row 5.
    for (Case c : {Case{"general", 0}, Case{"Module", 2}, Case{"BACKUP", 3}, Case{"none", 1}, Case{"", 1}}) {
        SCOPED_TRACE(c.key.toStdString());
        Keyed k;
        for (const char* key : {"general", "server", "module", "backup", "x", "module"})
            k.list.Add(QString::fromLatin1(key).toUpper(), QString::fromLatin1(key));
        k.list.SetListIndex(1);
        // SetListIndex(1) has already raised Change, so the count is cleared before the call under
        // test.
        k.changes = 0;
        k.list.SelectRow(c.key);
        EXPECT_EQ(k.list.ListIndex(), c.expected);
        // Row 1 was selected beforehand, so that outcome must raise no Change; every other one
        // raises exactly one.
        EXPECT_EQ(k.changes, c.expected == 1 ? 0 : 1);
    }
}

TEST(MediumList, TaggedRowsWithCheckBoxes) {
    Keyed k;
    // The flags are separate: (true, false) gives a folder row with bold text and no check box,
    // while (false, true) on the next row gives a check box in the key column. The flag of AddBC
    // underlines the text in column 0.
    k.list.AddC("Folder", "f", true, false);
    k.list.AddC("Checked", "dup", false, true);
    k.list.AddBC("Underlined", "dup", true);
    k.list.AddBC("Plain", "p", false);
    EXPECT_TRUE(k.list.RowIsFolder(0));
    EXPECT_TRUE(k.list.CellBold(0, 0));
    EXPECT_FALSE(k.list.CellIsCheckBox(0, 1));
    EXPECT_TRUE(k.list.CellIsCheckBox(1, 1));
    EXPECT_TRUE(k.list.CellUnderline(2, 0));
    EXPECT_FALSE(k.list.CellUnderline(3, 0));
    EXPECT_EQ(k.list.GetC(2), "dup");

    // Rows 1 and 2 share the key "dup", and the match ignores case.
    k.list.CheckRow("DUP", true); // only the first of two
    EXPECT_TRUE(k.list.CellCheck(1, 1));
    EXPECT_FALSE(k.list.CellCheck(2, 1));
    k.list.CheckRow("nothing", true);
    EXPECT_FALSE(k.list.CellCheck(3, 1));
}

TEST(MediumList, RowsOutsideTheListAreReportedOnce) {
    struct Case {
        const char* location;
        std::function<QString(MediumList&)> call;
    };
    // Each call goes out of range in its own way: a row past the end, a negative row, and a column
    // past the two that exist.
    const Case cases[] = {
        {"MediumList.GetR", [](MediumList& l) { return l.GetR(5); }},
        {"MediumList.GetC", [](MediumList& l) { return l.GetC(-1); }},
        {"MediumList.Get",
         [](MediumList& l) {
             // Get needs a selected row before column 7 can count as wrong; without one it returns
             // an empty string and reports nothing.
             l.SetListIndex(0);
             return l.Get(7);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        Keyed k;
        k.list.Add("a", "b");
        LogMark mark;
        EXPECT_EQ(c.call(k.list), "");
        // The dot after the location keeps "MediumList.Get." from matching a report of GetR or
        // GetC. A count of exactly 1 also catches an error reported again by an outer call.
        EXPECT_EQ(mark.since().count(QStringLiteral("[Vantorel Error %1.").arg(c.location)), 1);
    }
    // A row added before a failing key write stays.
    MediumList list;
    list.SetColumnCount(1);
    // "text" fits column 0, but "second" needs column 1 and the write fails there. The row already
    // exists by then, so ListCount is 1.
    list.Add("text", "second", "key"); // no column 1
    EXPECT_EQ(list.ListCount(), 1);
    EXPECT_TRUE(testenv::debugLog().contains("[Vantorel Error MediumList.Add."));
}

TEST(MediumList, OpenSetsFontAndRowHeightBeforeTheWindowsHandler) {
    QWidget window;
    // Created on the heap because `window` owns it and deletes it as a child.
    auto* list = new MediumList(&window);
    list->setGeometry(0, 0, 200, 200);
    QFont f("Helvetica");
    f.setPixelSize(10);
    list->setFont(f);
    // Both 17 here and the 10 pixel font differ from what opening sets, so the values seen later
    // cannot be left over from the setup.
    list->SetDefaultRowHeight(17);
    list->Add("one", "1");
    list->Add("two", "2");
    int seenHeight = 0;
    // Reading the height inside the handler proves the order: 18 must be in place before the
    // handler runs, not just after Event_Open returns.
    list->bind("Open", [&] { seenHeight = list->DefaultRowHeight(); });
    list->Event_Open();
    window.show();
    EXPECT_EQ(seenHeight, 18);
    EXPECT_EQ(list->font().pixelSize(), 11);
    EXPECT_EQ(list->visualItemRect(list->itemAtRow(0)).height(), 18);
    // The distance between the tops of two rows must equal the row height, so no gap is added
    // between them.
    EXPECT_EQ(list->visualItemRect(list->itemAtRow(1)).top() - list->visualItemRect(list->itemAtRow(0)).top(),
              18);

    // A handler that sets the size again wins.
    list->bind("Open", [&] {
        QFont g = list->font();
        g.setPixelSize(14);
        list->setFont(g);
    });
    list->Event_Open();
    EXPECT_EQ(list->font().pixelSize(), 14);
}

TEST(MediumList, KeysMoveTheSelectionWithChangeUnlessTheHandlerTakesThem) {
    QWidget window;
    Keyed k;
    k.list.setParent(&window);
    for (int i = 0; i < 4; ++i)
        k.list.Add(QStringLiteral("row %1").arg(i), QString::number(i));
    window.show();
    k.list.setFocus();
    k.list.SetListIndex(0);
    // Selecting row 0 raised a Change; from here the count covers the key presses and the later
    // deselection.
    k.changes = 0;
    input::key(&k.list, Qt::Key_Down);
    EXPECT_EQ(k.list.ListIndex(), 1);
    EXPECT_EQ(k.changes, 1);
    EXPECT_EQ(k.list.Get(), "1");
    QStringList keys;
    k.list.bind("KeyDown", [&](const QString& key) {
        keys << key;
        // Returning true marks the key as taken, so the list must not move its selection from row
        // 1.
        return true;
    });
    input::key(&k.list, Qt::Key_Down);
    EXPECT_EQ(k.list.ListIndex(), 1);
    // The handler receives Down as a one-character string with code 31, not as Qt's key code.
    EXPECT_EQ(keys, QStringList{QString(QChar(31))});
    k.list.SetListIndex(-1);
    EXPECT_EQ(k.list.ListIndex(), -1);
    // One Change came from the first Down and one from clearing the selection; the Down taken by
    // the handler added none.
    EXPECT_EQ(k.changes, 2);
    k.list.setParent(nullptr);
}

TEST(MediumList, ColumnsWithoutWidthAreNeverShown) {
    QWidget window;
    auto* list = new MediumList(&window);
    list->setGeometry(0, 0, 300, 100);
    list->SetColumnCount(4);
    // Two widths for four columns: columns 2 and 3 get none and must be hidden rather than
    // squeezed in.
    list->SetColumnWidths("60%,40%");
    window.show();
    EXPECT_FALSE(list->isColumnHidden(0));
    EXPECT_FALSE(list->isColumnHidden(1));
    EXPECT_TRUE(list->isColumnHidden(2));
    EXPECT_TRUE(list->isColumnHidden(3));
    // Shares refer to the viewport, not the 300 pixel widget. It is measured after show(), and one
    // pixel of tolerance absorbs rounding.
    const int vw = list->viewport()->width();
    EXPECT_NEAR(list->columnWidth(0), vw * 0.6, 1);
    EXPECT_NEAR(list->columnWidth(1), vw * 0.4, 1);
}

TEST(MediumList, FolderRowsGetTheirChildrenWhenExpanded) {
    Keyed k;
    k.list.setRootIsDecorated(true);
    k.list.AddFolder("Group A", "", "a");
    k.list.Add("Top row", "t");
    std::vector<qint64> expandedRows;
    // While this handler runs, added rows become children of the opened folder and go directly
    // below it, not to the end of the list. For row 0 they land at 1 and 2, so LastIndex() is row
    // + 2 and "Top row" moves from 1 to 3.
    k.list.bind("ExpandRow", [&](qint64 row) {
        expandedRows.push_back(row);
        k.list.Add("child 1", "a1");
        k.list.AddFolder("child folder", "", "a2");
        EXPECT_EQ(k.list.LastIndex(), row + 2);
    });
    k.list.SetExpanded(0, true);
    ASSERT_EQ(expandedRows, std::vector<qint64>{0});
    EXPECT_EQ(k.list.ListCount(), 4);
    EXPECT_EQ(k.list.GetR(1), "a1");
    EXPECT_EQ(k.list.GetR(2), "a2");
    EXPECT_EQ(k.list.GetR(3), "t");
    // Selects a row below the children, so that collapsing has to renumber the selection from 3 to
    // 1.
    k.list.SelectRow("t");
    EXPECT_EQ(k.list.ListIndex(), 3);
    // Collapsing drops the children; the selection follows its row.
    k.list.SetExpanded(0, false);
    EXPECT_EQ(k.list.ListCount(), 2);
    EXPECT_EQ(k.list.GetR(1), "t");
    EXPECT_EQ(k.list.ListIndex(), 1);

    // A folder expanded inside another's expansion: its rows come before the outer's later ones.
    k.list.bind("ExpandRow", [&](qint64 row) {
        const QString key = k.list.GetR(row);
        if (key == "a") {
            k.list.AddFolder("inner", "", "inner");
            // Expanding here runs this handler again for "inner" before the outer call goes on.
            // The outer insertion point must then move past "g", so that "after inner" follows the
            // grandchild instead of splitting it from its folder.
            k.list.SetExpanded(k.list.LastIndex(), true);
            k.list.Add("after inner", "a-last");
        } else if (key == "inner") {
            k.list.Add("grandchild", "g");
        }
    });
    k.list.SetExpanded(0, true);
    QStringList keys;
    for (qint64 r = 0; r < k.list.ListCount(); ++r)
        keys << k.list.GetR(r);
    EXPECT_EQ(keys, (QStringList{"a", "inner", "g", "a-last", "t"}));
}

TEST(MediumList, FolderOpenedAboveAnOpenFolderPutsItsRowsBetween) {
    // Rows join in the middle of the list, then the list is read, edited and shortened at
    // either side of where they joined.
    Keyed k;
    // Start is a b t. Opening B gives a b b1 b2 b3 t with "t" at row 5; opening A then inserts
    // rows 1 to 3 and pushes "t" to row 8, with the selection following it.
    k.list.AddFolder("A", "", "a");
    k.list.AddFolder("B", "", "b");
    k.list.Add("Top", "t");
    k.list.bind("ExpandRow", [&](qint64 row) {
        const QString key = k.list.GetR(row);
        for (int i = 1; i <= 3; ++i)
            k.list.Add(key + QString::number(i), key + QString::number(i));
    });
    const auto keys = [&] {
        QStringList out;
        for (qint64 r = 0; r < k.list.ListCount(); ++r)
            out << k.list.GetR(r);
        return out.join(' ');
    };
    k.list.SetExpanded(1, true);
    k.list.SetListIndex(5); // "t"
    k.list.SetExpanded(0, true);
    EXPECT_EQ(keys(), "a a1 a2 a3 b b1 b2 b3 t");
    // LastIndex() names the row added last, a3 at row 3, although five rows now lie below it.
    EXPECT_EQ(k.list.LastIndex(), 3);
    EXPECT_EQ(k.list.ListIndex(), 8);
    EXPECT_EQ(k.list.Get(), "t");
    // Going from row to item and back must agree for a row below the inserted ones.
    EXPECT_EQ(k.list.rowOf(k.list.itemAtRow(6)), 6);

    // Changes just the text in column 0; the key "a2" in the last column stays, as the key list
    // below shows.
    k.list.SetCell(2, 0, "second of A");
    k.list.Add("End", "e");
    // Outside an ExpandRow handler, Add appends at the end again, so the new row is 9.
    EXPECT_EQ(k.list.LastIndex(), 9);
    // Row 5 is b1. Removing it and then closing B, which drops b2 and b3, moves the selected "t"
    // from 8 to 7 to 5.
    k.list.RemoveRow(5);
    k.list.SetExpanded(4, false); // B
    EXPECT_EQ(keys(), "a a1 a2 a3 b t e");
    EXPECT_EQ(k.list.Cell(2, 0), "second of A");
    EXPECT_EQ(k.list.ListIndex(), 5);
    k.list.SetExpanded(0, false);
    EXPECT_EQ(keys(), "a b t e");
    // Reopening runs the handler afresh, so b1 is back even though it was removed on its own
    // earlier.
    k.list.SetExpanded(1, true);
    EXPECT_EQ(keys(), "a b b1 b2 b3 t e");
}

TEST(MediumList, RowsGivenWholeKeepTheirOwnCells) {
    // Rows of several widths, cells written later and empty cells: no row sees another's text.
    MediumList list;
    list.SetColumnCount(4);
    // The two flags are folder and bold, in that order: row 0 has both, row 2 is bold without
    // being a folder.
    list.AddRow({"one", "", "1", "k1"}, true, true);
    list.AddRow({"two", QString(), QString(), "k2"}, false, false);
    // Two cells for four columns; the remaining ones must read as empty, not as text from a
    // neighbouring row.
    list.AddRow({"three", "x"}, false, true);
    list.AddRow({"four", "", "", "k4"}, false, false);
    list.SetCell(1, 1, "written");
    // Bold set on one cell of a plain row must not spread to the rest of that row.
    list.SetCellBold(3, 0, true);
    const QStringList expected[] = {
        {"one", "", "1", "k1"}, {"two", "written", "", "k2"}, {"three", "x", "", ""}, {"four", "", "", "k4"}};
    for (qint64 r = 0; r < 4; ++r)
        for (qint64 c = 0; c < 4; ++c)
            EXPECT_EQ(list.Cell(r, c), expected[r][c]) << r << "," << c;
    EXPECT_TRUE(list.RowIsFolder(0));
    EXPECT_FALSE(list.RowIsFolder(1));
    EXPECT_TRUE(list.CellBold(0, 0));
    EXPECT_FALSE(list.CellBold(1, 0));
    EXPECT_TRUE(list.CellBold(2, 0));
    EXPECT_TRUE(list.CellBold(3, 0));
    EXPECT_FALSE(list.CellBold(3, 1));
}

TEST(MediumList, ExpandedRowsAgreeWithEachRowAskedAlone) {
    // Open folders at several depths, closed ones between them, rows after them at the top
    // level, and rows still waiting for the folder whose handler adds them.
    Keyed k;
    k.list.AddFolder("A", "", "a");
    k.list.AddFolder("B", "", "b");
    k.list.Add("Top", "t");
    k.list.AddFolder("C", "", "c");
    // Asks every row by itself and serves as the reference that ExpandedRows() must match.
    const auto each = [&] {
        std::vector<qint64> out;
        for (qint64 r = 0; r < k.list.ListCount(); ++r)
            if (k.list.Expanded(r)) out.push_back(r);
        return out;
    };
    std::vector<std::vector<qint64>> duringExpansion;
    k.list.bind("ExpandRow", [&](qint64 row) {
        const QString key = k.list.GetR(row);
        for (int i = 1; i <= 3; ++i)
            k.list.AddFolder(key + QString::number(i), "", key + QString::number(i));
        k.list.Add(key + "-row", key + "-row");
        // Taken while the handler is still running, when the list is between its old and new
        // state; both ways of asking must agree even then.
        duringExpansion.push_back(k.list.ExpandedRows());
        EXPECT_EQ(duringExpansion.back(), each());
    });
    k.list.SetExpanded(0, true); // a: a1 a2 a3 a-row
    // The order is now a a1 a2 a21 a22 a23 a2-row a3 a-row b t c, which puts "b" at row 9.
    k.list.SetExpanded(2, true); // a2: a21 a22 a23 a2-row, before a3
    ASSERT_EQ(k.list.GetR(9), "b");
    k.list.SetExpanded(9, true);
    ASSERT_EQ(k.list.GetR(10), "b1");
    k.list.SetExpanded(10, true);
    // "c" has stayed the last row through all the insertions above it. Open folders are now a, a2,
    // b, b1 and c.
    k.list.SetExpanded(k.list.ListCount() - 1, true); // c
    EXPECT_EQ(k.list.ExpandedRows(), each());
    EXPECT_EQ(k.list.ExpandedRows().size(), 5u);
    k.list.SetExpanded(2, false); // a2 closes, a and its other rows stay
    EXPECT_EQ(k.list.ExpandedRows(), each());
    EXPECT_EQ(k.list.ExpandedRows().size(), 4u);
    // One entry for each of the five expansions; closing a2 must not run the handler.
    EXPECT_EQ(duringExpansion.size(), 5u);
}
