// The Modules page's work on the server's "Modules" folder: which items are listed and how,
// the buttons that follow the selection, Add, Deactivate, Show folder and Edit, and what each
// does without a folder.
#include "PrefsFixture.h"

#include "../dialogs/DialogTestKit.h"
#include "ui/modules/ModuleManager.h"
#include "ui/prefs/ModulesPage.h"
#include "widgets/Widgets.h"
#include <QApplication>

#include <cerrno>

using prefmodules::Entry;
using prefstest::LogMark;

namespace {

// Runs the module list's functions against a real folder on disk, with a plain list and two
// buttons in place of the page. Tests put items into modulesFolder, load them with fill() and may
// select a row; the list's Change event then sets the state of edit and deactivate. Add and
// Deactivate also take a callback, normally refresh, so the rows seen afterwards come from a new
// fill(). Paths for the file chooser are queued in prompt before Add is called, and prompt also
// collects the messages shown.
class ModulesTest : public prefstest::PrefsTest {
protected:
    void SetUp() override {
        server = addServer();
        // Column 0 holds the shown name. Column 1 has no width and holds the full file name, which
        // keys() and select() use.
        list.SetColumnCount(2);
        list.SetColumnWidths("100%,0");
        // Without this binding the buttons would keep the disabled state set below, whatever row
        // is selected.
        list.bind("Change", [this] { prefmodules::SelectionChanged(&list, &edit, &deactivate); });
        edit.Enable(false);
        deactivate.Enable(false);
    }
    void put(const QString& item) { // "x/" a folder, else a file
        if (item.endsWith('/'))
            QDir().mkpath(QDir(modulesFolder).filePath(item));
        else
            prefstest::writeFile(QDir(modulesFolder).filePath(item), "{}");
    }
    // File names in row order, so comparing the result checks the sorting as well as the content.
    QStringList keys() {
        QStringList out;
        for (qint64 r = 0; r < list.ListCount(); ++r)
            out << list.Cell(r, 1);
        return out;
    }
    void fill() { prefmodules::Fill(&list, server->ID); }
    void select(const QString& key) {
        list.SelectRow(key);
        // A failed ASSERT here leaves only this helper; the calling test carries on.
        ASSERT_EQ(list.Get(1), key);
    }
    std::function<void()> refresh = [this] { fill(); };
    // The module editors open now (closed again by TearDown).
    static QList<ModuleManager*> editors() {
        QList<ModuleManager*> out;
        // Editors are looked up among Qt's top-level widgets, so tests need not keep track of
        // them. One that is already closing can still be in that list and is left out.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* m = qobject_cast<ModuleManager*>(w); m && !m->IsClosing()) out << m;
        return out;
    }
    void TearDown() override {
        // editors() returns its own list, so closing windows does not disturb the loop. This runs
        // before the base class takes down what the tests share.
        for (ModuleManager* m : editors())
            m->close();
        prefstest::PrefsTest::TearDown();
    }

    std::shared_ptr<VVuzevav::ServerClass> server;
    MediumList list;
    Button edit, deactivate;
};

} // namespace

TEST_F(ModulesTest, ListsJsonItemsByTheirNameUpToTheFirstPoint) {
    // Mixes upper and lower case endings, an empty stem, a second point and a folder ending in
    // .json with names that must be left out, such as "a.json.bak" and "noext".
    for (const char* item : {"a.JSON", "Contacts.beta.json", ".json", "Sub.json/", "a.json.bak", "x.txt",
                             "noext", "Deactivated Modules/", "Mixed.JsOn", "Contacts.json"})
        put(QString::fromLatin1(item));
    const QList<Entry> entries = prefmodules::List(modulesFolder);
    // The order ignores case: "a" comes before "Contacts", though a plain character comparison
    // would put the capital first. "Contacts.beta.json" is cut at its first point, so two entries
    // show "Contacts" and only the file name tells them apart.
    const QList<Entry> expected = {{"", ".json"},
                                   {"a", "a.JSON"},
                                   {"Contacts", "Contacts.beta.json"},
                                   {"Contacts", "Contacts.json"},
                                   {"Mixed", "Mixed.JsOn"},
                                   {"Sub", "Sub.json"}};
    // Must stop the test on a mismatch, because the loop indexes entries by the expected size.
    ASSERT_EQ(entries.size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].shown, expected[i].shown) << i;
        EXPECT_EQ(entries[i].fileName, expected[i].fileName) << i;
    }
    fill();
    EXPECT_EQ(keys(), QStringList({".json", "a.JSON", "Contacts.beta.json", "Contacts.json", "Mixed.JsOn",
                                   "Sub.json"}));
    EXPECT_EQ(list.Cell(2, 0), "Contacts");
    EXPECT_EQ(list.ListIndex(), -1);
}

TEST_F(ModulesTest, NoServerNoFoldersOrNoModulesFolderGiveAnEmptyList) {
    // With a module present, the empty list for "NONE" comes from the unknown ID and not from an
    // empty folder.
    put("a.json");
    prefmodules::Fill(&list, QStringLiteral("NONE"));
    EXPECT_EQ(list.ListCount(), 0);
    auto unlocated = std::make_shared<VVuzevav::ServerClass>();
    unlocated->ID = QStringLiteral("UNLO");
    VVuzevav::Server.append(unlocated); // folders never located
    prefmodules::Fill(&list, QStringLiteral("unlo"));
    EXPECT_EQ(list.ListCount(), 0);
    QDir(modulesFolder).removeRecursively();
    fill();
    EXPECT_EQ(list.ListCount(), 0);
    // QDir takes an empty path as the current directory, so List must not return that directory's
    // items here.
    EXPECT_TRUE(prefmodules::List(QString()).isEmpty());
}

TEST_F(ModulesTest, EditAndDeactivateFollowTheSelectionAndARefillClearsIt) {
    put("a.json");
    put("b.json");
    fill();
    EXPECT_TRUE(edit.Disabled);
    select("b.json");
    EXPECT_FALSE(edit.Disabled);
    EXPECT_FALSE(deactivate.Disabled);
    // Refilled while b.json is selected: the selection has to go and the buttons have to follow
    // it, or they would act on no row.
    fill();
    EXPECT_EQ(list.ListIndex(), -1);
    EXPECT_TRUE(edit.Disabled);
    EXPECT_TRUE(deactivate.Disabled);
}

TEST_F(ModulesTest, AddMovesTheChosenFileListsItAndConfirms) {
    dialogtest::Tree outside({"New.json", "notes.txt"});
    fill();
    prompt.paths.enqueue(outside.path("New.json"));
    prefmodules::Add(server->ID, refresh);
    EXPECT_TRUE(QFileInfo::exists(QDir(modulesFolder).filePath("New.json")));
    // The source is gone, so the file was moved and not copied.
    EXPECT_FALSE(QFileInfo::exists(outside.path("New.json")));
    EXPECT_EQ(keys(), QStringList({"New.json"}));
    EXPECT_EQ(prompt.messages,
              QStringList({"The module has been added. Please restart the server to activate it."}));
    EXPECT_EQ(prompt.chooserFilters, QStringList({"vantorel/module (*.json)"}));

    // Another name is moved all the same and not listed.
    prompt.messages.clear();
    prompt.paths.enqueue(outside.path("notes.txt"));
    prefmodules::Add(server->ID, refresh);
    EXPECT_TRUE(QFileInfo::exists(QDir(modulesFolder).filePath("notes.txt")));
    EXPECT_EQ(keys(), QStringList({"New.json"}));
    // The messages were cleared before this Add, so the single one belongs to notes.txt.
    EXPECT_EQ(prompt.messages.size(), 1);
}

TEST_F(ModulesTest, AddCancelledDoesNothing) {
    put("a.json");
    // No path is queued, which counts as a cancelled chooser. The callback fails the test if it is
    // run at all.
    prefmodules::Add(server->ID, [&] { ADD_FAILURE() << "refreshed"; });
    EXPECT_EQ(prompt.chooserTitles.size(), 1);
    EXPECT_TRUE(prompt.messages.isEmpty());
}

TEST_F(ModulesTest, AddOfAnExistingNameShowsTheErrorAndKeepsBothFiles) {
    put("Contacts.json");
    // put() writes "{}" to every file; distinct contents show afterwards which file is at which
    // path.
    prefstest::writeFile(QDir(modulesFolder).filePath("Contacts.json"), "installed");
    dialogtest::Tree outside({"Contacts.json"});
    prefstest::writeFile(outside.path("Contacts.json"), "new");
    prompt.paths.enqueue(outside.path("Contacts.json"));
    prefmodules::Add(server->ID, refresh);
    // The whole list is compared, so no confirmation may follow the error.
    EXPECT_EQ(prompt.messages, QStringList({"Error 17"}));
    EXPECT_EQ(prefstest::readFile(outside.path("Contacts.json")), "new");
    EXPECT_EQ(prefstest::readFile(QDir(modulesFolder).filePath("Contacts.json")), "installed");
    // A file chosen from the folder itself meets its own name.
    prompt.messages.clear();
    prompt.paths.enqueue(QDir(modulesFolder).filePath("Contacts.json"));
    prefmodules::Add(server->ID, refresh);
    EXPECT_EQ(prompt.messages, QStringList({"Error 17"}));
    EXPECT_EQ(prefstest::readFile(QDir(modulesFolder).filePath("Contacts.json")), "installed");
}

TEST_F(ModulesTest, DeactivateMakesTheFolderMovesRefreshesAndConfirms) {
    put("a.json");
    put("b.json");
    fill();
    select("a.json");
    prefmodules::Deactivate(&list, server->ID, refresh);
    const QString deactivated = QDir(modulesFolder).filePath("Deactivated Modules");
    EXPECT_TRUE(QFileInfo::exists(deactivated + "/a.json"));
    EXPECT_FALSE(QFileInfo::exists(QDir(modulesFolder).filePath("a.json")));
    // The new "Deactivated Modules" folder sits beside b.json but is not listed, as its name does
    // not end in .json.
    EXPECT_EQ(keys(), QStringList({"b.json"}));
    // The refresh cleared the selection, which disabled both buttons again.
    EXPECT_TRUE(edit.Disabled);
    EXPECT_TRUE(deactivate.Disabled);
    EXPECT_EQ(
        prompt.messages,
        QStringList({"Module has been moved to the \"Deactivated Modules\" folder. To activate the changes, "
                     "please restart the server."}));
    // The folder that exists now is used as it is.
    select("b.json");
    prefmodules::Deactivate(&list, server->ID, refresh);
    EXPECT_TRUE(QFileInfo::exists(deactivated + "/a.json"));
    EXPECT_TRUE(QFileInfo::exists(deactivated + "/b.json"));
    EXPECT_TRUE(keys().isEmpty());
}

TEST_F(ModulesTest, DeactivateOntoAnExistingNameShowsOnlyTheError) {
    put("a.json");
    put("Deactivated Modules/a.json");
    fill();
    select("a.json");
    prefmodules::Deactivate(&list, server->ID, refresh);
    EXPECT_EQ(prompt.messages, QStringList({"Error 17"}));
    EXPECT_EQ(keys(), QStringList({"a.json"})); // refreshed, still listed
    EXPECT_EQ(list.ListIndex(), -1);
    EXPECT_TRUE(QFileInfo::exists(QDir(modulesFolder).filePath("a.json")));
}

TEST_F(ModulesTest, DeactivateOrEditWithoutASelectedRowDoNothing) {
    put("a.json");
    fill();
    // Set before the calls, so since() returns only what they log.
    LogMark mark;
    prefmodules::Deactivate(&list, server->ID, [&] { ADD_FAILURE() << "refreshed"; });
    prefmodules::Edit(&list, server->ID);
    EXPECT_TRUE(prompt.messages.isEmpty());
    EXPECT_EQ(mark.since(), "");
    EXPECT_TRUE(editors().isEmpty());
    // The missing selection must be noticed before the target folder is created.
    EXPECT_FALSE(QFileInfo::exists(QDir(modulesFolder).filePath("Deactivated Modules")));
}

TEST_F(ModulesTest, EditOpensTheSelectedFileOfTheServersFolder) {
    put("Contacts.json");
    put("Contacts.old.json");
    fill();
    // Both rows show "Contacts", so opening the right file depends on the hidden file name.
    select("Contacts.old.json");
    prefmodules::Edit(&list, server->ID);
    prefmodules::Edit(&list, server->ID); // every Edit opens a further editor
    const QList<ModuleManager*> open = editors();
    ASSERT_EQ(open.size(), 2);
    for (ModuleManager* m : open) {
        EXPECT_EQ(m->FileName, "Contacts.old.json");
        // Both paths are cleaned so that a trailing or doubled slash makes no difference.
        EXPECT_EQ(QDir::cleanPath(m->ModulesFolder()), QDir::cleanPath(modulesFolder));
        EXPECT_TRUE(m->isVisible());
    }
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("; ");
}

TEST_F(ModulesTest, ShowFolderOpensTheServersFolder) {
    // Has to exist before ShowFolder is called in order to record the opening.
    dialogtest::OpenRecorder opened;
    prefmodules::ShowFolder(server->ID);
    EXPECT_EQ(opened.folders(), QStringList({QDir::cleanPath(modulesFolder)}));
}

// Without a Modules folder every action fails before it does anything (the page's handler
// reports it); no chooser, no message, no file moved.
TEST_F(ModulesTest, ActionsWithoutAFolderDoNothing) {
    put("a.json");
    fill();
    // Selected while the folder still exists; with no row selected, Deactivate and Edit would
    // return quietly instead of throwing.
    select("a.json");
    const QString moved = modulesFolder + "-away";
    // Renamed and not deleted, so that a.json can be checked at the end.
    ASSERT_TRUE(QDir().rename(modulesFolder, moved));
    dialogtest::OpenRecorder opened;
    dialogtest::Tree outside({"New.json"});
    prompt.paths.enqueue(outside.path("New.json"));
    // Covers a known server whose folder is gone and an ID that matches no server. The second pass
    // still needs the selected row, so a refresh in the first pass would spoil it by clearing the
    // selection.
    for (const QString& id : {server->ID, QStringLiteral("NONE")}) {
        EXPECT_THROW(prefmodules::Add(id, refresh), platform::NilObjectException);
        EXPECT_THROW(prefmodules::Deactivate(&list, id, refresh), platform::NilObjectException);
        EXPECT_THROW(prefmodules::Edit(&list, id), platform::NilObjectException);
        EXPECT_THROW(prefmodules::ShowFolder(id), platform::NilObjectException);
    }
    // A path was queued, so an opened chooser would have had an answer; the empty list shows that
    // Add failed before asking.
    EXPECT_TRUE(prompt.chooserTitles.isEmpty());
    EXPECT_TRUE(prompt.messages.isEmpty());
    EXPECT_TRUE(opened.opened.isEmpty());
    EXPECT_TRUE(QFileInfo::exists(outside.path("New.json")));
    EXPECT_TRUE(QFileInfo::exists(moved + "/a.json"));
}
