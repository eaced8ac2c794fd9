// The data-folder choice shared by the add-server dialog and the General page, on real folders.
#include "ui/dialogs/DataFolderChoice.h"
#include "DialogTestKit.h"
#include "support/ScriptedPrompt.h"

#include "app/Loc.h"

#include <gtest/gtest.h>

using dialogtest::OpenRecorder;
using dialogtest::Tree;

// Each row builds a fresh tree and names the single class expected for its root. Together the rows
// fix that the name match ignores case, that a database folder outranks unrelated items beside it,
// and that Modules counts only directly inside the database folder, not next to it.
TEST(DataFolderChoice, ClassifiesWhatTheFolderHolds) {
    using K = ui::DataFolderContents;
    const struct {
        QStringList items;
        K expected;
    } cases[] = {
        {{}, K::Empty},
        {{"notes.txt"}, K::Other},
        {{".hidden"}, K::Other},
        {{"Backups/"}, K::Other},
        {{"Database/"}, K::WithDatabase},
        {{"database/", "other.txt"}, K::WithDatabase},
        {{"DATABASE"}, K::WithDatabase}, // a file named so holds nothing
        {{"Database/base/"}, K::WithDatabase},
        {{"Database/Modules/"}, K::ModulesInsideDatabase},
        {{"dataBASE/modules"}, K::ModulesInsideDatabase}, // a file counts as an item too
        {{"Modules/", "Database/"}, K::WithDatabase},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The joined item list
    // tells which row failed, and an empty message means the empty folder.
    for (const auto& c : cases) {
        Tree tree(c.items);
        EXPECT_EQ(ui::ClassifyDataFolder(tree.path()), c.expected) << c.items.join(",").toStdString();
    }
}

TEST(DataFolderChoice, FolderNamedDatabaseStandsForItsParent) {
    // Databases guards against a prefix match: only the whole name, in whatever case, is replaced
    // by its parent.
    Tree tree({"Data/Database/", "Data/dAtAbAsE/", "Data/Databases/"});
    EXPECT_EQ(ui::DataFolderFromPick(tree.path("Data/Database")), tree.path("Data"));
    EXPECT_EQ(ui::DataFolderFromPick(tree.path("Data/dAtAbAsE")), tree.path("Data"));
    EXPECT_EQ(ui::DataFolderFromPick(tree.path("Data/Databases")), tree.path("Data/Databases"));
    EXPECT_EQ(ui::DataFolderFromPick(tree.path("Data/Database/")), tree.path("Data"));
    // Without an existing parent the picked folder itself is kept.
    EXPECT_EQ(ui::DataFolderFromPick(tree.path("gone/Database")), tree.path("gone/Database"));
}

TEST(DataFolderChoice, CancelRefuseNoticeAndAccept) {
    const QString notice = QStringLiteral("A notice of the caller");
    Tree empty;
    Tree other({"readme.txt"});
    Tree withDatabase({"Database/postmaster.pid"});
    Tree modulesInside({"Database/Modules/"});
    // Same content as modulesInside, but the pick below is the Database folder itself, so the
    // refusal appears only if the pick is first turned into its parent.
    Tree pickedDatabase({"Database/Modules/"}); // the checks run on the parent of the pick

    const struct {
        QString picked;
        QString accepted;
        QStringList messages;
    } cases[] = {
        {QString(), QString(), {}},
        {empty.path(), empty.path(), {}},
        {withDatabase.path(), withDatabase.path(), {}},
        {other.path(), other.path(), {notice}},
        {modulesInside.path(), QString(), {Loc::AddServerDialogModulesFolderError()}},
        {pickedDatabase.path("Database"), QString(), {Loc::AddServerDialogModulesFolderError()}},
    };
    for (const auto& c : cases) {
        testenv::ScriptedPrompt prompt;
        // A cancelled chooser is played by leaving the queue empty. One recorded title per case
        // shows that the chooser is not opened again, not even after a refusal.
        if (!c.picked.isEmpty()) prompt.paths.enqueue(c.picked);
        EXPECT_EQ(ui::ChooseDataFolder(notice), c.accepted) << c.picked.toStdString();
        EXPECT_EQ(prompt.messages, c.messages) << c.picked.toStdString();
        EXPECT_EQ(prompt.chooserTitles, QStringList{QString()});
    }
}

TEST(DataFolderChoice, LinkOpensOnlyAnExistingFolder) {
    Tree tree({"Data/", "file.txt"});
    // The recorder must exist before the first call: while it lives, file links go to it and no
    // real file manager opens.
    OpenRecorder recorder;
    EXPECT_FALSE(ui::OpenFolderLink(QString()));
    EXPECT_FALSE(ui::OpenFolderLink(tree.path("missing")));
    EXPECT_FALSE(ui::OpenFolderLink(tree.path("file.txt")));
    EXPECT_TRUE(recorder.opened.isEmpty());

    EXPECT_TRUE(ui::OpenFolderLink(tree.path("Data")));
    EXPECT_EQ(recorder.folders(), QStringList{tree.path("Data")});
}
