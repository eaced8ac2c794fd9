// The module editor as a user meets it: opening modules from a Modules folder, the tree, the
// buttons, reordering with the keyboard, copy and paste between editors.
#include "ModuleEditorKit.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMenuBar>

using namespace modtest;

namespace {

// Nine top-level entries that cover the kinds of rows: groups that open and groups that do not, a
// group without a caption ("update"), a text and an empty text. "f1" exists under both "field" and
// "list", because fields take their label from the list.
const QByteArray Sample = R"({
  "minfo": {"name": "Sample", "protected": "false"},
  "app": {"sysversion": "7"},
  "field": {"f1": {"name": {"de": "own"}}, "f2": {"x": "1"}, "count": "3"},
  "list": {"f1": {"name": {"de": "Liste eins", "en": "List one"}}, "l2": {"caption": {"de": "Kopf"}}},
  "navigation": {"a": "1"},
  "style": {"field": {"s1": {"name": {"de": "Stil eins"}}}, "odd": {"q": "1"}},
  "update": {"x": "1"},
  "version": "3",
  "empty": ""
})";

} // namespace

// Checks everything a newly opened editor shows before any input: title, size, label, rows and
// button states. The file of the same name in the other folder holds a single key "other", so
// reading from the wrong folder would change the rows.
TEST_F(EditorTest, OpensTheModuleOfTheGivenFolderAsATree) {
    write("sample.json", Sample);
    write("sample.json", R"({"other": "1"})", otherFolder());
    QPointer<ModuleManager> m = open("sample.json");
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->isVisible());
    EXPECT_FALSE(m->isModal());
    EXPECT_EQ(m->windowTitle(), QStringLiteral("Modules manager"));
    EXPECT_FALSE(m->isWindowModified());
    EXPECT_EQ(m->size(), QSize(396, 460));
    EXPECT_EQ(m->minimumSize(), QSize(396, 304));
    EXPECT_EQ(m->palette().color(QPalette::Window), QColor(Qt::white));
    EXPECT_EQ(m->ModuleNameTx()->text(), QStringLiteral("sample.json"));
    EXPECT_TRUE(m->ModuleNameTx()->font().bold());
    EXPECT_EQ(m->FileName, QStringLiteral("sample.json"));
    EXPECT_TRUE(m->Path.isEmpty());
    EXPECT_TRUE(m->Name.isEmpty());
    EXPECT_FALSE(m->IsVmod);
    EXPECT_FALSE(m->Modified);

    // "minfo", "app" and "navigation" are bold groups but no folders, so their contents cannot be
    // opened here. "update" is a folder with an empty label, and the plain texts show their key as
    // label and their text in the value column.
    const std::vector<Row> expected = {
        {"Module info", true, false, "", "minfo"},
        {"Module settings", true, false, "", "app"},
        {"Fields", true, true, "", "field"},
        {"Lists", true, true, "", "list"},
        {"Navigation bar", true, false, "", "navigation"},
        {"Style sheets", true, true, "", "style"},
        {"", true, true, "", "update"},
        {"version", false, false, "3", "version"},
        {"empty", false, false, "", "empty"},
    };
    // Nine rows and no children: all groups start closed.
    EXPECT_EQ(rows(m), expected);
    for (qint64 r = 0; r < m->ObjectList()->ListCount(); ++r)
        EXPECT_FALSE(m->ObjectList()->Expanded(r));
    EXPECT_EQ(m->ObjectList()->ListIndex(), -1);

    // Save, Remove and Copy start greyed; Paste, Export and Cancel are usable.
    EXPECT_TRUE(m->SaveBut()->Disabled);
    EXPECT_TRUE(m->DeleteBut()->Disabled);
    EXPECT_TRUE(m->CopyBut()->Disabled);
    EXPECT_FALSE(m->PasteBut()->Disabled);
    EXPECT_FALSE(m->ExportBut()->Disabled);
    EXPECT_FALSE(m->CancelBut()->Disabled);
    EXPECT_EQ(m->SaveBut()->Caption, QStringLiteral("Save"));
    EXPECT_EQ(m->CancelBut()->Caption, QStringLiteral("Cancel"));
    EXPECT_EQ(m->DeleteBut()->Caption, QStringLiteral("Remove"));
    EXPECT_EQ(m->CopyBut()->Caption, QStringLiteral("Copy"));
    EXPECT_EQ(m->PasteBut()->Caption, QStringLiteral("Paste"));
    EXPECT_EQ(m->ExportBut()->Caption, QStringLiteral("Export"));
    EXPECT_TRUE(prompt.messages.isEmpty());

    // A press on greyed Save does nothing.
    press(m->SaveBut());
    // A save closes the window, so an editor that is still there shows that the press had no
    // effect.
    EXPECT_FALSE(gone(m));
    EXPECT_TRUE(prompt.messages.isEmpty());
}

TEST_F(EditorTest, ListHasFourColumnsOnlyTheFirstShown) {
    write("sample.json", Sample);
    QPointer<ModuleManager> m = open("sample.json");
    MediumList* list = m->ObjectList();
    EXPECT_EQ(list->ColumnCount(), 4);
    EXPECT_FALSE(list->isColumnHidden(0));
    for (int c = 1; c < 4; ++c)
        EXPECT_TRUE(list->isColumnHidden(c)) << c;
    EXPECT_TRUE(list->isHeaderHidden());
    EXPECT_EQ(list->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(list->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);

    // Several rows can be selected; the commands act on the one row the list reports.
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    clickRow(m, "version");
    // Added from code to the row already clicked, which gives two selected rows without a
    // Ctrl+click.
    list->itemAtRow(rowOf(m, "list"))->setSelected(true);
    EXPECT_EQ(list->selectedItems().size(), 2);
    const QString reported = selectedPath(m);
    // The test does not fix which of the two rows the list reports. It remembers the one it got
    // and expects Remove to take exactly that row.
    EXPECT_TRUE(reported == "version" || reported == "list");
    press(m->DeleteBut());
    EXPECT_EQ(rowOf(m, reported), -1);
    // Nine rows less the one reported; the other selected row must survive.
    EXPECT_EQ(rows(m).size(), 8u);
}

// Captions are looked up by the whole key with case ignored and nothing else forgiven: "LIST"
// matches, but " field" with a space and the plural "fields" give an empty caption. "update" has
// none either.
TEST_F(EditorTest, GroupCaptionsFollowTheTableIgnoringCase) {
    const struct {
        const char* key;
        const char* caption;
    } cases[] = {{"field", "Fields"},
                 {"LIST", "Lists"},
                 {"doc", "Documents"},
                 {"print", "Print forms"},
                 {"report", "Reports"},
                 {"Style", "Style sheets"},
                 {"vlist", "Value lists"},
                 {"count", "Counters"},
                 {"navigation", "Navigation bar"},
                 {"app", "Module settings"},
                 {"MInfo", "Module info"},
                 {"text", "Text"},
                 {"graphic", "Graphics"},
                 {"color", "Colors"},
                 {"update", ""},
                 {"", ""},
                 {" field", ""},
                 {"fields", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(ModuleManager::GroupToText(QString::fromLatin1(c.key)), QString::fromLatin1(c.caption))
            << c.key;
}

// A caption belongs to a group and not to a name: "app" and "navigation" are texts here, so they
// show their key, are not bold and carry their value.
TEST_F(EditorTest, GroupRowsKeepFileOrderAndCaseAndTextEntriesShowTheirKey) {
    write("m.json",
          R"({"MINFO": {"a": "1"}, "Field": {"k": {"n": "1"}}, "app": "plain", "navigation": "x"})");
    QPointer<ModuleManager> m = open("m.json");
    const std::vector<Row> expected = {
        {"Module info", true, false, "", "MINFO"},
        {"Fields", true, true, "", "Field"},
        {"app", false, false, "plain", "app"},
        {"navigation", false, false, "x", "navigation"},
    };
    EXPECT_EQ(rows(m), expected);
}

// The language is "de", set by the fixture. A name in that language comes first, then a caption in
// it; a text in another language is no substitute and leaves the label empty. So "l2" shows its
// caption "Kopf", "l3" its name, and "l4" nothing. "field.f1" ignores its own name "own" and takes
// "Liste eins" from the list.
TEST_F(EditorTest, ChildLabelsComeFromTheModuleInTheUserLanguageOnly) {
    write("m.json", R"({
      "field": {"f1": {"name": {"de": "own"}}, "f2": {"x": "1"}, "f3": {"y": "1"}, "n": "4"},
      "list": {"f1": {"name": {"de": "Liste eins"}}, "f3": {"name": "Alle"},
               "l2": {"name": {"en": "only english"}, "caption": {"de": "Kopf"}},
               "l3": {"name": {"de": "Name"}, "caption": {"de": "Kopf"}},
               "l4": {"name": {"en": "x"}, "caption": {"fr": "y"}}},
      "style": {"field": {"s1": {"name": {"de": "Stil eins"}}, "s2": {"caption": {"de": "K"}}, "t": "v"},
                "odd": {"q": "1"}, "plain": "text"},
      "doc": {}
    })");
    QPointer<ModuleManager> m = open("m.json");
    expand(m, "field");
    expand(m, "list");
    // "style" has to be opened before "style.field", because the inner row does not exist in the
    // list until then.
    expand(m, "style");
    expand(m, "style.field");
    expand(m, "doc");
    const std::vector<Row> expected = {
        {"Fields", true, true, "", "field"},
        // A field is labelled by the list of the same key alone.
        {"Liste eins", false, false, "", "field.f1"},
        {"", false, false, "", "field.f2"},
        {"Alle", false, false, "", "field.f3"},
        {"n", false, false, "4", "field.n"},
        {"Lists", true, true, "", "list"},
        {"Liste eins", false, false, "", "list.f1"},
        {"Alle", false, false, "", "list.f3"},
        {"Kopf", false, false, "", "list.l2"},
        {"Name", false, false, "", "list.l3"},
        {"", false, false, "", "list.l4"},
        {"Style sheets", true, true, "", "style"},
        // Children of "style" are folders captioned like groups.
        {"Fields", false, true, "", "style.field"},
        {"Stil eins", false, false, "", "style.field.s1"},
        {"K", false, false, "", "style.field.s2"},
        {"t", false, false, "v", "style.field.t"},
        {"", false, true, "", "style.odd"},
        {"plain", false, false, "text", "style.plain"},
        {"Documents", true, true, "", "doc"},
    };
    EXPECT_EQ(rows(m), expected);
    // "doc" has no children but still counts as a folder and can be open.
    EXPECT_TRUE(m->ObjectList()->Expanded(rowOf(m, "doc")));
    EXPECT_FALSE(m->Modified);

    // Closing and opening again reads the module anew.
    m->ObjectList()->SetExpanded(rowOf(m, "list"), false);
    // Changes the tree behind the view without a refill, so the new order can appear only if
    // opening the group reads the module again.
    m->mStack->Move("list.l3", -1);
    expand(m, "list");
    // Takes the five rows right below "list": "l3" now stands before "l2".
    EXPECT_EQ(paths(m).mid(rowOf(m, "list") + 1, 5),
              QStringList({"list.f1", "list.f3", "list.l3", "list.l2", "list.l4"}));
}

// Only the word "true", in any case tried here, protects a module; "1", "false", an empty text and
// a missing group do not. Each module goes through the label, the guard itself, Copy, Export and
// Remove in turn.
TEST_F(EditorTest, ProtectionMarksTheLabelAndGuardsCopyExportAndInfoRemoval) {
    const struct {
        const char* module;
        bool protectedModule;
    } cases[] = {{R"({"minfo": {"protected": "TRUE"}, "field": {"k": {"n": "1"}}})", true},
                 {R"({"minfo": {"protected": "true"}, "field": {"k": {"n": "1"}}})", true},
                 {R"({"minfo": {"protected": "1"}, "field": {"k": {"n": "1"}}})", false},
                 {R"({"minfo": {"protected": "false"}, "field": {"k": {"n": "1"}}})", false},
                 {R"({"minfo": {"protected": ""}, "field": {"k": {"n": "1"}}})", false},
                 {R"({"field": {"k": {"n": "1"}}})", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        prompt.messages.clear();
        write("p.vmod", c.module);
        QPointer<ModuleManager> m = open("p.vmod");
        EXPECT_EQ(m->ModuleNameTx()->text(),
                  c.protectedModule ? QStringLiteral("p.vmod (geschützt)") : QStringLiteral("p.vmod"));
        // The guard both answers and reports: asking it directly on a protected module already
        // puts one message on the prompt, which is why the list is checked and emptied right
        // afterwards.
        EXPECT_EQ(m->DieOnProtection(), c.protectedModule);
        const QStringList protectedMessage = {
            QStringLiteral("This action is not allowed because the module is protected.")};
        EXPECT_EQ(prompt.messages, c.protectedModule ? protectedMessage : QStringList());
        prompt.messages.clear();

        // Copy asks the guard first, for every row.
        clickRow(m, "field");
        press(m->CopyBut());
        EXPECT_EQ(prompt.messages, c.protectedModule ? protectedMessage : QStringList());
        // The guard stops Copy before anything reaches the clipboard, so the key stays empty for a
        // protected module.
        EXPECT_EQ(DataModule::ClipboardDesignerKey, c.protectedModule ? QString() : QStringLiteral("field"));
        prompt.messages.clear();
        // The clipboard is shared by all editors. A leftover "field" would falsify the check for
        // an empty key in a later protected case.
        DataModule::ClipboardDesignerKey.clear();

        press(m->ExportBut());
        EXPECT_EQ(prompt.messages, c.protectedModule ? protectedMessage : QStringList());
        prompt.messages.clear();

        // Removing the info group needs an unprotected module; other rows go either way.
        if (rowOf(m, "minfo") >= 0) {
            // The last module has no info group, so this part is skipped for it.
            clickRow(m, "minfo");
            press(m->DeleteBut());
            // The row must still be there exactly when the module is protected; the next check
            // expects the change mark in the opposite case.
            EXPECT_EQ(rowOf(m, "minfo") >= 0, c.protectedModule);
            EXPECT_EQ(m->Modified, !c.protectedModule);
        }
        // The same button on another row works in both cases, so protection does not block Remove
        // in general.
        clickRow(m, "field");
        press(m->DeleteBut());
        EXPECT_EQ(rowOf(m, "field"), -1);
        m->Modified = false;
        delete m;
    }
}

// The code in the message tells the causes apart: 60200 for a file that is not found, 3 for text
// that is not JSON, and 4 for valid JSON whose top level is an array instead of an object. An
// empty name and a name leading out of the folder are answered like a missing file.
TEST_F(EditorTest, AnUnreadableModuleIsReportedWithItsCodeAndTheEditorCloses) {
    write("bad.json", "{ not json");
    write("list.json", "[1, 2]");
    const struct {
        const char* name;
        const char* message;
    } cases[] = {{"missing.json", "Das Modul konnte nicht geöffnet werden (Fehler 60200)"},
                 {"", "Das Modul konnte nicht geöffnet werden (Fehler 60200)"},
                 {"../bad.json", "Das Modul konnte nicht geöffnet werden (Fehler 60200)"},
                 {"bad.json", "Das Modul konnte nicht geöffnet werden (Fehler 3)"},
                 {"list.json", "Das Modul konnte nicht geöffnet werden (Fehler 4)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompt.messages.clear();
        QPointer<ModuleManager> m = open(QString::fromUtf8(c.name));
        // Exactly one message and no question: an editor that never got a module has nothing to
        // save.
        EXPECT_EQ(prompt.messages, QStringList{QString::fromUtf8(c.message)});
        EXPECT_TRUE(prompt.questions.isEmpty());
        // The pointer may still be set when open() returns; the window goes once the deferred
        // deletions have run.
        EXPECT_TRUE(gone(m));
    }
    // A missing Modules folder is a missing file as well.
    prompt.messages.clear();
    QPointer<ModuleManager> m = ui::ShowModuleEditor(folder() + "/nowhere", "bad.json");
    EXPECT_EQ(prompt.messages, QStringList{"Das Modul konnte nicht geöffnet werden (Fehler 60200)"});
    EXPECT_TRUE(gone(m));
}

// Pins the layout at the opening size, the minimum height and a larger size. The list keeps 20
// pixels left and right and is 139 lower than the window: 460 gives 321, 304 gives 165, 700 gives
// 561. The middle buttons sit 85 above the bottom edge and the lower pair 42. Remove, Copy and
// Paste stay at the left, while Export and Save follow the right edge: Export is at 296 for a
// width of 396 and at 500 for 600. The label keeps its width of 356.
TEST_F(EditorTest, ControlsKeepTheirPlacesAsTheWindowIsResized) {
    write("m.json", Sample);
    QPointer<ModuleManager> m = open("m.json");
    const struct {
        QSize size;
        QRect list, label, save, cancel, remove, copy, paste, exportBut;
    } cases[] = {
        {{396, 460},
         {20, 42, 356, 321},
         {20, 15, 356, 20},
         {276, 418, 100, 22},
         {20, 418, 100, 22},
         {20, 375, 80, 22},
         {112, 375, 80, 22},
         {204, 375, 80, 22},
         {296, 375, 80, 22}},
        {{396, 304},
         {20, 42, 356, 165},
         {20, 15, 356, 20},
         {276, 262, 100, 22},
         {20, 262, 100, 22},
         {20, 219, 80, 22},
         {112, 219, 80, 22},
         {204, 219, 80, 22},
         {296, 219, 80, 22}},
        {{600, 700},
         {20, 42, 560, 561},
         {20, 15, 356, 20},
         {480, 658, 100, 22},
         {20, 658, 100, 22},
         {20, 615, 80, 22},
         {112, 615, 80, 22},
         {204, 615, 80, 22},
         {500, 615, 80, 22}},
    };
    for (const auto& c : cases) {
        m->resize(c.size);
        // Lets pending resize and layout events run before the geometry is read.
        QApplication::processEvents();
        SCOPED_TRACE(c.size.width());
        EXPECT_EQ(m->ObjectList()->geometry(), c.list);
        EXPECT_EQ(m->ModuleNameTx()->geometry(), c.label);
        EXPECT_EQ(m->SaveBut()->geometry(), c.save);
        EXPECT_EQ(m->CancelBut()->geometry(), c.cancel);
        EXPECT_EQ(m->DeleteBut()->geometry(), c.remove);
        EXPECT_EQ(m->CopyBut()->geometry(), c.copy);
        EXPECT_EQ(m->PasteBut()->geometry(), c.paste);
        EXPECT_EQ(m->ExportBut()->geometry(), c.exportBut);
    }
    // Not lower than 304, not narrower than it opens.
    m->resize(300, 200);
    // Both values asked for are below the minimum, so the window stops at the minimum size
    // instead.
    EXPECT_EQ(m->size(), QSize(396, 304));
}

// Remove and Copy are enabled by the selection and greyed again when it goes. Paste and Export do
// not depend on it.
TEST_F(EditorTest, RemoveAndCopyFollowTheSelection) {
    write("m.json", Sample);
    QPointer<ModuleManager> m = open("m.json");
    clickRow(m, "version");
    EXPECT_EQ(selectedPath(m), QStringLiteral("version"));
    EXPECT_FALSE(m->DeleteBut()->Disabled);
    EXPECT_FALSE(m->CopyBut()->Disabled);
    // Index -1 clears the selection, as after a removal.
    m->ObjectList()->SetListIndex(-1);
    EXPECT_TRUE(m->DeleteBut()->Disabled);
    EXPECT_TRUE(m->CopyBut()->Disabled);
    EXPECT_FALSE(m->PasteBut()->Disabled);
    EXPECT_FALSE(m->ExportBut()->Disabled);
}

// Uses one editor from start to end: first a removal that is refused, then one deep in the tree,
// then a whole group, and finally the Delete key.
TEST_F(EditorTest, RemoveTakesTheSelectedItemButNeverTheSettingsGroup) {
    write("m.json", Sample);
    QPointer<ModuleManager> m = open("m.json");
    expand(m, "style");
    expand(m, "style.field");

    clickRow(m, "app");
    press(m->DeleteBut());
    // The settings group is refused silently: no message, no mark, and the row stays, although the
    // button is enabled for it.
    EXPECT_GE(rowOf(m, "app"), 0);
    EXPECT_FALSE(m->Modified);
    EXPECT_TRUE(prompt.messages.isEmpty());

    clickRow(m, "style.field.s1");
    press(m->DeleteBut());
    EXPECT_EQ(rowOf(m, "style.field.s1"), -1);
    EXPECT_GE(rowOf(m, "style.field"), 0);
    // The refill after a removal keeps the surrounding groups open, even when the last look at
    // them was through the removed child.
    EXPECT_TRUE(m->ObjectList()->Expanded(rowOf(m, "style.field")));
    // No neighbouring row takes over the selection, so a second press on Remove cannot delete
    // something the user did not pick.
    EXPECT_EQ(m->ObjectList()->ListIndex(), -1);
    EXPECT_TRUE(m->Modified);
    EXPECT_TRUE(m->isWindowModified());
    EXPECT_FALSE(m->SaveBut()->Disabled);

    clickRow(m, "field");
    press(m->DeleteBut());
    // "field" was the third row; "list" has moved up into its place.
    EXPECT_EQ(paths(m).first(3), QStringList({"minfo", "app", "list"}));
    EXPECT_FALSE(m->mStack->HasKey("field"));
    // No Delete key.
    clickRow(m, "list");
    // The modifier has to be given, because key() would otherwise send Ctrl+Delete.
    key(m, Qt::Key_Delete, Qt::NoModifier);
    EXPECT_GE(rowOf(m, "list"), 0);
}

// Moves are among siblings of the same parent and never change a path. The window, its selection
// and its open groups are carried through a series of moves, and the last order is compared with
// the saved file.
TEST_F(EditorTest, CtrlUpAndDownMoveTheSelectedItemAmongItsSiblings) {
    write(
        "m.json",
        R"({"a": "1", "g": {"x": {"n": "1"}, "y": {"n": "2"}, "z": {"n": "3"}}, "style": {"s": {"t": "1"}}, "b": "2"})");
    QPointer<ModuleManager> m = open("m.json");
    // The three groups are opened so that the expected lists show nested rows travelling along
    // with their parent.
    expand(m, "g");
    expand(m, "style");
    expand(m, "style.s");

    clickRow(m, "g.y");
    // "y" changes places with "x", so the group reads y, x, z; the selection stays with the item
    // and not with the row number.
    key(m, Qt::Key_Up);
    EXPECT_EQ(paths(m), QStringList({"a", "g", "g.y", "g.x", "g.z", "style", "style.s", "style.s.t", "b"}));
    EXPECT_EQ(selectedPath(m), QStringLiteral("g.y"));
    EXPECT_TRUE(m->Modified);
    EXPECT_FALSE(m->SaveBut()->Disabled);

    // At the top already: nothing moves, but the window counts as changed.
    m->Modified = false;
    // Shift held together with Ctrl does not turn the move off.
    key(m, Qt::Key_Up, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(paths(m).mid(2, 3), QStringList({"g.y", "g.x", "g.z"}));
    EXPECT_TRUE(m->Modified);

    // An open style sheet moves with its rows and stays open.
    clickRow(m, "style");
    // The step is one sibling and not one visible row: "style" jumps over the open group "g" and
    // its three children at once.
    key(m, Qt::Key_Up);
    EXPECT_EQ(paths(m), QStringList({"a", "style", "style.s", "style.s.t", "g", "g.y", "g.x", "g.z", "b"}));
    key(m, Qt::Key_Down);
    // Two steps down from second place: first past "g", then past "b", which makes "style" the
    // last item.
    key(m, Qt::Key_Down);
    EXPECT_EQ(paths(m), QStringList({"a", "g", "g.y", "g.x", "g.z", "b", "style", "style.s", "style.s.t"}));
    EXPECT_EQ(selectedPath(m), QStringLiteral("style"));

    // Without Ctrl the arrows only move the selection.
    key(m, Qt::Key_Up, Qt::NoModifier);
    // "b" is the row directly above "style", so the arrow did what it does in an ordinary list.
    EXPECT_EQ(selectedPath(m), QStringLiteral("b"));
    EXPECT_EQ(paths(m).last(), QStringLiteral("style.s.t"));

    // With no row selected the key is taken and nothing changes.
    m->ObjectList()->SetListIndex(-1);
    m->Modified = false;
    EXPECT_TRUE(m->ObjectList_KeyDown(QString(QChar(30))) == false); // no Ctrl known here
    // Built by hand instead of through key(), because the test needs the event afterwards to see
    // whether it was accepted.
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::ControlModifier);
    QApplication::sendEvent(m->ObjectList(), &down);
    EXPECT_TRUE(down.isAccepted());
    EXPECT_FALSE(m->Modified);

    // The order reaches the file.
    press(m->SaveBut()); // greyed: still the earlier marks are off
    clickRow(m, "b");
    // Moves "b" below "style" again, which marks the editor as changed and makes Save usable.
    key(m, Qt::Key_Down);
    press(m->SaveBut());
    EXPECT_TRUE(gone(m));
    EXPECT_EQ(readJson("m.json").keys().size(), 4);
    // The written text is searched because a parsed QJsonObject would have lost the order.
    EXPECT_TRUE(read("m.json").indexOf("\"style\"") < read("m.json").indexOf("\"b\""));
}

// Every case starts with "a", "style" and "style.s" open and "style.s" selected. The tree is then
// changed directly, behind the view, and ReOpen() has to match the old state to the new rows by
// path, ignoring case. What no longer exists is dropped without a replacement.
TEST_F(EditorTest, ReOpenRestoresOpenRowsAndSelectionByPath) {
    write("m.json",
          R"({"a": {"k": {"n": "1"}}, "style": {"s": {"t": {"u": "1"}}, "r": {"v": "1"}}, "z": "1"})");
    struct Case {
        const char* name;
        std::function<void(ModuleManager*)> change;
        QStringList rowsAfter;
        QString selectedAfter;
    };
    const std::vector<Case> cases = {
        {"no change, nothing selected",
         [](ModuleManager* m) { m->ObjectList()->SetListIndex(-1); },
         {"a", "a.k", "style", "style.s", "style.s.t", "style.r", "z"},
         ""},
        {"selected item removed",
         [](ModuleManager* m) { m->mStack->Remove("style.s"); },
         {"a", "a.k", "style", "style.r", "z"},
         ""},
        {"selected item moved",
         [](ModuleManager* m) { m->mStack->Move("style.s", 1); },
         {"a", "a.k", "style", "style.r", "style.s", "style.s.t", "z"},
         "style.s"},
        {"open group replaced under the same path",
         [](ModuleManager* m) { m->mStack->AddStack("a", 0, QStringLiteral("q.1(1)")); },
         {"a", "a.q", "style", "style.s", "style.s.t", "style.r", "z"},
         "style.s"},
        {"paths differ in case only",
         [](ModuleManager* m) {
             // Taken out and kept here so that the same group can come back under a key that
             // differs in case only.
             const StackPtr style = m->mStack->GetStack("style");
             m->mStack->Remove("style");
             m->mStack->AddStack("STYLE", 0, style);
             // The group added again stands last, behind "z"; one step up returns it to the place
             // the expected rows show.
             m->mStack->Move("STYLE", -1);
         },
         {"a", "a.k", "STYLE", "STYLE.s", "STYLE.s.t", "STYLE.r", "z"},
         "STYLE.s"},
        {"everything removed", [](ModuleManager* m) { m->mStack->Clear(); }, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QPointer<ModuleManager> m = open("m.json");
        expand(m, "a");
        expand(m, "style");
        expand(m, "style.s");
        clickRow(m, "style.s");
        c.change(m);
        // Editing mStack directly sets no mark, and a refill with false adds none, so the editor
        // must still look unchanged and Save stay greyed.
        m->ReOpen(false);
        EXPECT_EQ(paths(m), c.rowsAfter);
        EXPECT_EQ(selectedPath(m), c.selectedAfter);
        EXPECT_FALSE(m->Modified);
        EXPECT_FALSE(m->isWindowModified());
        EXPECT_TRUE(m->SaveBut()->Disabled);
        // The argument decides about the mark alone; rows, open groups and selection come out the
        // same with true.
        m->ReOpen(true);
        EXPECT_EQ(paths(m), c.rowsAfter);
        EXPECT_TRUE(m->Modified);
        EXPECT_TRUE(m->isWindowModified());
        EXPECT_FALSE(m->SaveBut()->Disabled);
        // Marks stay through a refill that does not mark.
        m->ReOpen(false);
        // false means "do not mark", not "clear the mark": a change made earlier must not be
        // forgotten by a later refill.
        EXPECT_TRUE(m->Modified);
        m->Modified = false;
        delete m;
    }
}

// Opening a file twice gives two windows with a tree each; neither an edit nor a save in one
// reaches the other.
TEST_F(EditorTest, TwoEditorsOnOneFileAreIndependent) {
    write("m.json", Sample);
    QPointer<ModuleManager> first = open("m.json");
    QPointer<ModuleManager> second = open("m.json");
    ASSERT_NE(first.data(), second.data());
    EXPECT_NE(first->mStack.get(), second->mStack.get());
    clickRow(first, "version");
    press(first->DeleteBut());
    EXPECT_EQ(rowOf(first, "version"), -1);
    EXPECT_GE(rowOf(second, "version"), 0);
    press(first->SaveBut());
    EXPECT_TRUE(gone(first));
    EXPECT_FALSE(readJson("m.json").contains("version"));
    // The file has lost "version" by now, but the second editor goes on showing what it read when
    // it was opened.
    EXPECT_GE(rowOf(second, "version"), 0);
    EXPECT_FALSE(second->Modified);
}

// Follows one copied item through two editors, then a whole group into a third. The clipboard
// keeps the item's full path, and Paste puts it at that same path in the target, whatever is
// selected there. Only when the path exists already does Paste ask first.
TEST_F(EditorTest, CopyAndPasteCarryAnItemBetweenEditorsThroughTheModuleClipboard) {
    write(
        "from.json",
        R"({"minfo": {"name": "x"}, "app": {"v": "1"}, "field": {"a": {"name": "A", "e": ""}, "b": {"name": "B"}}, "t": "1"})");
    write("to.json", R"({"field": {"old": {"name": "O"}}, "list": {"k": "v"}})");
    // A marker in the system clipboard. It must still be there after Copy, because modules travel
    // through a clipboard of their own.
    QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
    QPointer<ModuleManager> from = open("from.json");
    QPointer<ModuleManager> to = open("to.json");

    // Text rows, "app" and "minfo" copy nothing.
    for (const char* path : {"app", "minfo", "t"}) {
        clickRow(from, path);
        press(from->CopyBut());
        // The two groups are refused and a plain text has nothing to carry, yet the Copy button
        // can be pressed for each of them.
        EXPECT_TRUE(DataModule::ClipboardDesignerKey.isEmpty()) << path;
    }
    expand(from, "field");
    clickRow(from, "field.a");
    press(from->CopyBut());
    EXPECT_EQ(DataModule::ClipboardDesignerKey, QStringLiteral("field.a"));
    EXPECT_FALSE(DataModule::ClipBoardDesigner.isEmpty());
    EXPECT_FALSE(from->Modified);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));

    // Into a module without the path: no question, appended to the group.
    expand(to, "field");
    press(to->PasteBut());
    EXPECT_TRUE(prompt.questions.isEmpty());
    // The new item goes to the end of the existing group, after "field.old" and before the next
    // group.
    EXPECT_EQ(paths(to), QStringList({"field", "field.old", "field.a", "list"}));
    EXPECT_TRUE(to->Modified);
    EXPECT_EQ(to->mStack->Get("field.a.name"), QStringLiteral("A"));
    // The item travels whole, its empty text too.
    EXPECT_TRUE(to->mStack->HasKey("field.a.e"));
    EXPECT_EQ(to->mStack->Get("field.a.e"), QString());

    // The path exists now: the question comes; Cancel and Escape change nothing.
    for (platform::Answer answer : {platform::Answer::Cancel, platform::Answer::Dismissed}) {
        // Makes the target differ from the clipboard, so a replacement would be visible: "A" would
        // be back in place of "changed".
        to->mStack->Set("field.a.name", "changed");
        prompt.questions.clear();
        prompt.answers.enqueue(answer);
        // The earlier paste left the mark set; cleared here, it can show whether a refused paste
        // sets it again.
        to->Modified = false;
        press(to->PasteBut());
        ASSERT_EQ(prompt.questions.size(), 1);
        const platform::Question& q = prompt.questions.first();
        EXPECT_TRUE(q.title.isEmpty());
        EXPECT_EQ(q.message, QStringLiteral("modm.past.exis"));
        EXPECT_EQ(q.actionCaption, QStringLiteral("genl.repl"));
        EXPECT_EQ(q.cancelCaption, QStringLiteral("genl.canc"));
        EXPECT_TRUE(q.alternateCaption.isEmpty());
        EXPECT_EQ(q.icon, platform::Icon::Caution);
        EXPECT_EQ(to->mStack->Get("field.a.name"), QStringLiteral("changed"));
        EXPECT_FALSE(to->Modified);
    }
    prompt.answers.enqueue(platform::Answer::Action);
    press(to->PasteBut());
    // With the replacement confirmed, the clipboard's "A" takes the place of "changed".
    EXPECT_EQ(to->mStack->Get("field.a.name"), QStringLiteral("A"));
    EXPECT_TRUE(to->Modified);

    // The clipboard outlives the editor it came from; a whole group replaces in place.
    clickRow(from, "field");
    press(from->CopyBut());
    // Copying left this editor unmodified, so closing it asks nothing and needs no queued answer.
    from->close();
    EXPECT_TRUE(gone(from));
    // The editor "to" was never saved, so this one reads the file as first written, with
    // "field.old" and "list".
    QPointer<ModuleManager> later = open("to.json");
    prompt.answers.enqueue(platform::Answer::Action);
    press(later->PasteBut());
    // "field" keeps its place before "list"; a removal followed by an append would have put it
    // last.
    EXPECT_EQ(paths(later), QStringList({"field", "list"}));
    expand(later, "field");
    // The whole group was replaced and not merged: "field.old" is gone.
    EXPECT_EQ(paths(later), QStringList({"field", "field.a", "field.b", "list"}));
    // Protected modules take pastes without a word.
    later->mStack->Set("minfo.protected", "true");
    prompt.messages.clear();
    // Still needed, because "field" exists and the replace question comes regardless of
    // protection.
    prompt.answers.enqueue(platform::Answer::Action);
    press(later->PasteBut());
    EXPECT_TRUE(prompt.messages.isEmpty());
}

// The keys contain "=" and "(", which the definition text cannot hold as part of a key. They
// survive because the clipboard also keeps the item as a tree, and the test follows them through
// Copy, Paste and Save into the file.
TEST_F(EditorTest, PastedItemsKeepKeysTheDefinitionTextCannotCarry) {
    write("from.json", R"({"field": {"a=b": {"name": "x"}, "c(d": {"name": "y"}, "plain": {"name": "z"}}})");
    write("to.json", R"({"list": {"k": "v"}})");
    QPointer<ModuleManager> from = open("from.json");
    QPointer<ModuleManager> to = open("to.json");
    clickRow(from, "field");
    press(from->CopyBut());
    press(to->PasteBut());
    expand(to, "field");
    // "field" did not exist in the target, so it is added after "list".
    EXPECT_EQ(paths(to), QStringList({"list", "field", "field.a=b", "field.c(d", "field.plain"}));
    press(to->SaveBut());
    // Save has to have closed the window before the file is read, otherwise the checks below would
    // look at the old text.
    ASSERT_TRUE(gone(to));
    const QJsonObject field = readJson("to.json").value("field").toObject();
    EXPECT_EQ(field.value("a=b").toObject().value("name").toString(), QStringLiteral("x"));
    EXPECT_EQ(field.value("c(d").toObject().value("name").toString(), QStringLiteral("y"));
    EXPECT_EQ(field.keys().size(), 3);

    // Each paste places a fresh copy: changing one does not change the clipboard or the other.
    QPointer<ModuleManager> again = open("to.json");
    // The file saved above contains "field" now, so this paste has to confirm a replacement.
    prompt.answers.enqueue(platform::Answer::Action);
    press(again->PasteBut());
    again->mStack->Set("field.a=b.name", "changed");
    // Paths in the clipboard's tree start below the copied item: "a=b.name" here is
    // "field.a=b.name" in the module.
    EXPECT_EQ(DataModule::ClipboardDesignerTree->Get("a=b.name"), QStringLiteral("x"));
}

// Takes the module away from an open editor and runs the commands on it. Export is the one that
// reports the missing module; the others must cope with a null mStack without a message.
TEST_F(EditorTest, ExportRefusesAnEditorWithoutAModule) {
    write("m.json", Sample);
    QPointer<ModuleManager> m = open("m.json");
    m->mStack.reset();
    press(m->ExportBut());
    EXPECT_EQ(prompt.messages, QStringList{"The module could not be exported."});
    // Every other command answers such a window quietly.
    prompt.messages.clear();
    press(m->PasteBut());
    EXPECT_FALSE(m->DieOnProtection());
    m->ReOpen(false);
    // A refill without a module leaves an empty list and does not keep the old rows.
    EXPECT_EQ(m->ObjectList()->ListCount(), 0);
    EXPECT_TRUE(prompt.messages.isEmpty());
}

// The clipboard is empty at the start, so the paste command finds nothing to insert. The names in
// other case or unknown return false as well, and none of the calls may mark the editor.
TEST_F(EditorTest, MenuCommandsAreRegisteredByNameOnly) {
    write("m.json", Sample);
    QPointer<ModuleManager> m = open("m.json");
    EXPECT_FALSE(m->RunMenuHandler("EditPasteStack"));
    EXPECT_FALSE(m->RunMenuHandler("editcopystack"));
    EXPECT_FALSE(m->RunMenuHandler("NoSuchItem"));
    EXPECT_FALSE(m->Modified);
    m->OpenModule("/etc/passwd");
    m->Event_EnableMenuItems();
    EXPECT_FALSE(m->Modified);
    // The nine rows of the sample are still shown, so OpenModule() with another path did not
    // replace the module in this window.
    EXPECT_EQ(rows(m).size(), 9u);
    // The editor has no menu bar through which a shortcut could reach them.
    EXPECT_TRUE(m->findChildren<QMenuBar*>().isEmpty());
}
