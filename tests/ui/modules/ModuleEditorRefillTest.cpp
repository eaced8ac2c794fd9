// The module editor's refill on a large module: Remove, a move and a plain refill rebuild the
// tree of 100,000 rows and give it back as the user left it.
#include "ModuleEditorKit.h"

#include <QScrollBar>

using namespace modtest;

namespace {

constexpr int Fields = 100'000;

QString fieldKey(int i) {
    return QStringLiteral("f%1").arg(i, 6, 10, QLatin1Char('0'));
}

QByteArray bigModule() {
    QByteArray json = R"({"minfo": {"name": "big"}, "field": {)";
    for (int i = 0; i < Fields; ++i)
        json += (i ? "," : "") + ('"' + fieldKey(i).toUtf8() + R"(": {"type": "text"})");
    json += R"(}, "style": {"a": {"x": "1"}, "b": {"y": "1"}, "c": {"z": "1"}}, "version": "3"})";
    return json;
}

// The paths of the open rows, top down, asked of the view itself (by index, in one walk).
void addOpenPaths(QTreeView* view, const QModelIndex& parent, QStringList& out) {
    const QAbstractItemModel* model = view->model();
    for (int r = 0; r < model->rowCount(parent); ++r) {
        const QModelIndex index = model->index(r, 0, parent);
        if (!view->isExpanded(index)) continue;
        out << index.siblingAtColumn(3).data().toString();
        addOpenPaths(view, index, out);
    }
}
QStringList openPaths(ModuleManager* m) {
    QStringList out;
    addOpenPaths(m->ObjectList(), QModelIndex(), out);
    return out;
}

int scrollValue(ModuleManager* m) {
    QApplication::processEvents(); // the view lays its rows out as the user would see them
    return m->ObjectList()->verticalScrollBar()->value();
}

} // namespace

TEST_F(EditorTest, RefillOfALargeModuleKeepsOpenGroupsSelectionAndScrollPosition) {
    write("big.json", bigModule());
    struct Case {
        const char* name;
        std::function<void(ModuleManager*)> change;
        QString selectedAfter;
        int rowsAfter;
        QString above; // the row above the selected one afterwards
    };
    const QString selected = QStringLiteral("field.") + fieldKey(Fields / 2);
    const QString previous = QStringLiteral("field.") + fieldKey(Fields / 2 - 1);
    const QString next = QStringLiteral("field.") + fieldKey(Fields / 2 + 1);
    const std::vector<Case> cases = {
        {"refill without a change", [](ModuleManager* m) { m->ReOpen(false); }, selected, Fields + 8,
         previous},
        {"selected row moved down (Ctrl+Down)", [](ModuleManager* m) { key(m, Qt::Key_Down); }, selected,
         Fields + 8, next},
        {"selected row removed", [](ModuleManager* m) { press(m->DeleteBut()); }, QString(), Fields + 7, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QPointer<ModuleManager> m = open("big.json");
        MediumList* list = m->ObjectList();
        expand(m, "field");
        expand(m, "style");
        expand(m, "style.b");
        clickRow(m, selected);
        // The selected row in the middle of the view, rows above and below it.
        list->scrollToItem(list->itemAtRow(rowOf(m, selected)), QAbstractItemView::PositionAtCenter);
        const int scroll = scrollValue(m);
        ASSERT_GT(scroll, 0);
        const QStringList open = openPaths(m);
        ASSERT_EQ(open, (QStringList{"field", "style", "style.b"}));

        c.change(m);

        EXPECT_EQ(list->ListCount(), c.rowsAfter);
        EXPECT_EQ(openPaths(m), open);
        EXPECT_EQ(selectedPath(m), c.selectedAfter);
        EXPECT_EQ(scrollValue(m), scroll);
        if (!c.above.isEmpty()) {
            EXPECT_EQ(list->Cell(list->ListIndex() - 1, 3), c.above);
        }
        m->Modified = false;
        delete m;
    }
}
