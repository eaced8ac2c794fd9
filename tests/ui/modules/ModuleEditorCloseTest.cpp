// Saving and closing the module editor: every way of closing against every answer to the
// question, failed saves, where the module is written, the update entry and reloading.
#include "ModuleEditorKit.h"
#include "ui/main/MainWindow.h"

using namespace modtest;

namespace {

// The top-level text "t" is the disposable entry: tests delete its row to make the editor
// modified, then look for "t" in the saved file to learn whether a write happened. "app" comes
// before "field" and "t" last, so a move can be seen in the written order.
const QByteArray Module =
    R"({"app": {"sysversion": "7"}, "field": {"a": {"n": "1"}, "b": {"n": "2"}}, "t": "1"})";

// CancelButton presses the editor's own button, while CloseBox goes through QWidget::close(),
// which is what a window's close box triggers. Both have to end in the same question and the same
// outcomes.
enum class Start { CancelButton, CloseBox };
// Unchanged is no answer but the control case: nothing is edited, so no question may come. The
// values are printed as numbers in the traces, so a failure at "reply 3" means Cancel.
enum class Reply { Unchanged, Save, Discard, Cancel, Escape };

} // namespace

// Runs 2 ways of closing against 5 replies, ten passes in all. Each pass writes the file, opens an
// editor, edits it unless the reply is Unchanged, closes it, and then compares the question, the
// window and the bytes on disk.
TEST_F(EditorTest, EveryWayOfClosingAsksOnlyWhenChangedAndKeepsChangesUnlessToldOtherwise) {
    for (Start start : {Start::CancelButton, Start::CloseBox}) {
        for (Reply reply : {Reply::Unchanged, Reply::Save, Reply::Discard, Reply::Cancel, Reply::Escape}) {
            SCOPED_TRACE(testing::Message() << "start " << int(start) << " reply " << int(reply));
            // Written anew in each pass, because the Save pass leaves a file without "t" and the
            // next pass needs that row to delete.
            write("m.json", Module);
            const QByteArray before = read("m.json");
            // The prompt lives as long as the test and keeps adding to its list, so the counts
            // below hold only if each pass starts from an empty one.
            prompt.questions.clear();
            QPointer<ModuleManager> m = open("m.json");
            if (reply != Reply::Unchanged) {
                clickRow(m, "t");
                press(m->DeleteBut());
                // An assertion that ends the test, because without the mark no question would come
                // and the checks on the replies would prove nothing.
                ASSERT_TRUE(m->Modified);
            }
            switch (reply) {
            case Reply::Save:
                prompt.answers.enqueue(platform::Answer::Action);
                break;
            case Reply::Discard:
                prompt.answers.enqueue(platform::Answer::Alternate);
                break;
            case Reply::Cancel:
                prompt.answers.enqueue(platform::Answer::Cancel);
                break;
            default:
                break; // no answer queued: Escape or the question's close box
            }
            if (start == Start::CancelButton)
                press(m->CancelBut());
            else
                m->close();

            // Cancel and a dismissed question count as one outcome: the window stays and no change
            // is lost.
            const bool staysOpen = reply == Reply::Cancel || reply == Reply::Escape;
            EXPECT_EQ(prompt.questions.size(), reply == Reply::Unchanged ? 0 : 1);
            if (!prompt.questions.isEmpty()) {
                const platform::Question& q = prompt.questions.first();
                EXPECT_EQ(q.icon, platform::Icon::Question);
                EXPECT_TRUE(q.title.isEmpty());
                EXPECT_EQ(q.message, QStringLiteral("Do you want to save changes?"));
                EXPECT_EQ(q.explanation, QStringLiteral("If you don't save, your changes will be lost."));
                EXPECT_EQ(q.actionCaption, QStringLiteral("Save"));
                EXPECT_EQ(q.alternateCaption, QStringLiteral("Discard"));
                EXPECT_FALSE(q.cancelCaption.isEmpty());
            }
            // gone() first runs the pending deletions, so this tells a window that was really
            // destroyed from one that is merely hidden.
            EXPECT_EQ(gone(m), !staysOpen);
            // Compares whole bytes. For every reply but Save, Unchanged included, closing must not
            // even reformat the file.
            EXPECT_EQ(read("m.json") == before, reply != Reply::Save);
            if (reply == Reply::Save) {
                EXPECT_FALSE(readJson("m.json").contains("t"));
            }
            if (staysOpen) {
                EXPECT_TRUE(m->isVisible());
                EXPECT_TRUE(m->Modified);
                EXPECT_TRUE(m->isWindowModified());
                EXPECT_FALSE(m->SaveBut()->Disabled);
                // Closing again asks again.
                prompt.answers.enqueue(platform::Answer::Alternate);
                // The second close is answered with Discard, so the pass ends without an open
                // editor and the file must still hold its first bytes.
                m->close();
                // Two, because the list was not cleared after the first question of this pass.
                EXPECT_EQ(prompt.questions.size(), 2);
                EXPECT_TRUE(gone(m));
                EXPECT_EQ(read("m.json"), before);
            }
        }
    }
}

// A module opened from a .vmod file is saved as .json under the same base name and in the same
// folder, and the .vmod file keeps its bytes. The equally named file in the other folder is a
// decoy: a save that followed the selected server would overwrite its "{}".
TEST_F(EditorTest, SaveWritesIntoTheFolderTheModuleCameFromAndCloses) {
    write("m.vmod", Module);
    write("m.json", "{}", otherFolder()); // the server selected in the main window now
    QPointer<ModuleManager> m = open("m.vmod");
    clickRow(m, "field");
    // key() holds Ctrl by default, so this is the reorder command. "field" steps below "t", and
    // the order app, field, t becomes app, t, field.
    key(m, Qt::Key_Down);
    press(m->SaveBut());
    EXPECT_TRUE(prompt.questions.isEmpty());
    EXPECT_TRUE(gone(m));
    EXPECT_EQ(read("m.vmod"), Module); // the older file stays
    const QJsonObject saved = readJson("m.json");
    EXPECT_EQ(saved.keys().size(), 3);
    // The order is read from the raw bytes because QJsonObject sorts its keys and so cannot show
    // in which order the file lists them.
    EXPECT_TRUE(read("m.json").indexOf("\"t\"") < read("m.json").indexOf("\"field\""));
    EXPECT_EQ(read("m.json", otherFolder()), QByteArray("{}"));
    EXPECT_FALSE(QFile::exists(QDir(otherFolder()).filePath("m.vmod")));
}

// Covers both routes into a save, the button and the Save answer of the closing question. Each
// must report the failure once, keep the window and its edits, and succeed later from the same
// window.
TEST_F(EditorTest, AFailedSaveKeepsTheEditorOpenWithItsChanges) {
    for (bool throughQuestion : {false, true}) {
        SCOPED_TRACE(throughQuestion);
        // Each pass has a folder of its own, since it is deleted under the editor. The fixture's
        // folder() stays out of it, which is also why the editor is opened through
        // ui::ShowModuleEditor and not through open().
        QTemporaryDir modules;
        QFile(QDir(modules.path()).filePath("m.json")).open(QIODevice::WriteOnly);
        {
            QFile f(QDir(modules.path()).filePath("m.json"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(Module);
        }
        prompt.messages.clear();
        prompt.questions.clear();
        QPointer<ModuleManager> m = ui::ShowModuleEditor(modules.path(), "m.json");
        clickRow(m, "t");
        press(m->DeleteBut());
        // The folder goes away under the editor; writing elsewhere is no way out.
        ASSERT_TRUE(QDir(modules.path()).removeRecursively());
        // Through the question, the failed write also has to cancel the close that asked for it;
        // through the button there is no question at all.
        if (throughQuestion) {
            prompt.answers.enqueue(platform::Answer::Action);
            m->close();
            EXPECT_EQ(prompt.questions.size(), 1);
        } else {
            press(m->SaveBut());
        }
        // Comparing the whole list proves exactly one message, so neither route may report the
        // same failure twice.
        EXPECT_EQ(prompt.messages, QStringList{"Fehler beim Speichern des Moduls"});
        // Has to end the test on failure, because the following lines use the editor through m.
        ASSERT_FALSE(gone(m));
        EXPECT_TRUE(m->Modified);
        EXPECT_TRUE(m->isWindowModified());
        EXPECT_FALSE(m->SaveBut()->Disabled);
        // The deletion is still in the editor's tree. The later retry can therefore write it
        // without the user repeating the edit.
        EXPECT_FALSE(m->mStack->HasKey("t"));
        // The other folder still exists and could be written to, so an empty listing shows that
        // the save did not fall back to it.
        EXPECT_TRUE(QDir(otherFolder()).entryList(QDir::Files).isEmpty());

        // Once the folder is back, Save writes and closes.
        ASSERT_TRUE(QDir().mkpath(modules.path()));
        // No new edit comes before this press. It works because the failed save left the button
        // enabled and the editor marked as changed.
        press(m->SaveBut());
        EXPECT_TRUE(gone(m));
        QFile f(QDir(modules.path()).filePath("m.json"));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_FALSE(QJsonDocument::fromJson(f.readAll()).object().contains("t"));
    }
}

// The command stores the selected row's path under update.<version>.item.<number>.key, with the
// version taken from app.sysversion. The table covers how the number is chosen and when nothing is
// written.
TEST_F(EditorTest, UpdateEntriesAreNumberedWithoutOverwritingOne) {
    // "answer" is what RunMenuHandler returns: true when app.sysversion is missing, empty or a
    // group, otherwise false, also when no row is selected. With keys 1, 5 and 9 the count is 3
    // and 4 is free, so 4 is used. With 2 and 3 the count is 2, but 3 is taken, so 4 follows. With
    // 9 and 3 the number 3 is taken again and 10 is expected, one above the highest, although 4
    // would be free.
    const struct {
        const char* name;
        const char* module;
        const char* selected;
        bool answer;
        const char* path; // where the entry lands ("" = nothing written)
    } cases[] = {
        {"no version", R"({"app": {"x": "1"}, "field": {}})", "field", true, ""},
        {"empty version", R"({"app": {"sysversion": ""}, "field": {}})", "field", true, ""},
        {"version is a group", R"({"app": {"sysversion": {"a": "1"}}, "field": {}})", "field", true, ""},
        {"no update group", R"({"app": {"sysversion": "7"}, "field": {}})", "field", false,
         "update.7.item.1.key"},
        {"three entries",
         R"({"app": {"sysversion": "7"}, "update": {"7": {"item": {"1": {"key": "a"}, "5": "t", "9": {"key": "c"}}}}, "field": {}})",
         "field", false, "update.7.item.4.key"},
        {"count + 1 taken",
         R"({"app": {"sysversion": "7"}, "update": {"7": {"item": {"2": {"key": "a"}, "3": {"key": "b"}}}}, "field": {}})",
         "field", false, "update.7.item.4.key"},
        {"count + 1 taken, higher below",
         R"({"app": {"sysversion": "7"}, "update": {"7": {"item": {"9": {"key": "a"}, "3": {"key": "b"}}}}, "field": {}})",
         "field", false, "update.7.item.10.key"},
        {"dotted version", R"({"app": {"sysversion": "8.1"}, "field": {}})", "field", false,
         "update.8.1.item.1.key"},
        {"nothing selected", R"({"app": {"sysversion": "7"}, "field": {}})", "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write("u.json", c.module);
        QPointer<ModuleManager> m = open("u.json");
        // An empty "selected" means that no row is clicked, which leaves the freshly opened editor
        // without a selection.
        if (*c.selected) clickRow(m, c.selected);
        // The definition text of the whole tree serves as a snapshot, so the cases that write
        // nothing are checked for a change anywhere and not just under "update".
        const QString before = m->mStack->GetDef();
        EXPECT_EQ(m->RunMenuHandler("EditCreateUpdateItem"), c.answer);
        if (*c.path) {
            EXPECT_EQ(m->mStack->Get(c.path), QString::fromLatin1(c.selected));
            EXPECT_TRUE(m->Modified);
            // Adding the entry changes the tree, yet the row the user had selected must still be
            // the selected one.
            EXPECT_EQ(selectedPath(m), QString::fromLatin1(c.selected));
        } else {
            EXPECT_EQ(m->mStack->GetDef(), before);
            EXPECT_FALSE(m->Modified);
        }
        // The entries already there keep their keys.
        if (QByteArray(c.name).startsWith("count + 1 taken")) {
            // The prefix matches both "taken" cases. In both, key 3 held "b" beforehand, so a new
            // entry written there would show.
            EXPECT_EQ(m->mStack->Get("update.7.item.3.key"), QStringLiteral("b"));
            // Two entries from the file plus the new one.
            EXPECT_EQ(m->mStack->Count("update.7.item"), 3);
        }
        m->Modified = false;
        delete m;
    }
}

// Walks one editor through reload in order: unchanged, Cancel and dismissed, Don't Save, and
// finally Save, which closes the window. Each step relies on the state the one before it left.
TEST_F(EditorTest, ReloadAsksAboutChangesAndReadsTheFileAgain) {
    write("m.json", Module);
    QPointer<ModuleManager> m = open("m.json");
    // Needed before the click, because the rows of a closed group are not listed and clickRow()
    // would not find "field.b".
    expand(m, "field");
    clickRow(m, "field.b");

    // Unchanged: no question; the file as it is now.
    write("m.json", R"({"app": {"sysversion": "7"}, "field": {"b": {"n": "2"}, "c": {"n": "3"}}})");
    EXPECT_FALSE(m->RunMenuHandler("FileReload"));
    EXPECT_TRUE(prompt.questions.isEmpty());
    // "field" is still open after the refill, and the rows follow the new file: "a" and "t" are
    // gone, "c" is there.
    EXPECT_EQ(paths(m), QStringList({"app", "field", "field.b", "field.c"}));
    // The selection is found again by path and not by position: "field.b" was row 3 below
    // "field.a" and is row 2 now.
    EXPECT_EQ(selectedPath(m), QStringLiteral("field.b"));
    EXPECT_FALSE(m->Modified);

    // Changed, then Cancel (or Escape): nothing happens.
    clickRow(m, "field.c");
    press(m->DeleteBut());
    for (platform::Answer a : {platform::Answer::Cancel, platform::Answer::Dismissed}) {
        prompt.answers.enqueue(a);
        EXPECT_FALSE(m->RunMenuHandler("FileReload"));
        // The file still holds "field.c", so its row would be back if the reload had gone ahead.
        EXPECT_EQ(rowOf(m, "field.c"), -1);
        EXPECT_TRUE(m->Modified);
    }
    ASSERT_EQ(prompt.questions.size(), 2);
    const platform::Question& q = prompt.questions.first();
    EXPECT_EQ(q.icon, platform::Icon::Question);
    EXPECT_EQ(q.message, QStringLiteral("Do you want to save changes?"));
    // This question is worded separately from the one asked on closing: the explanation ends in a
    // space here, and the alternate button says "Don't Save" where closing says "Discard". The
    // comparisons are exact, so the two sets of texts must not be merged.
    EXPECT_EQ(q.explanation, QStringLiteral("If you don't save, your changes will be lost. "));
    EXPECT_EQ(q.actionCaption, QStringLiteral("Save"));
    EXPECT_EQ(q.alternateCaption, QStringLiteral("Don't Save"));

    // Don't Save: the file again; the marks stay as they were.
    prompt.answers.enqueue(platform::Answer::Alternate);
    EXPECT_FALSE(m->RunMenuHandler("FileReload"));
    EXPECT_GE(rowOf(m, "field.c"), 0);
    // The tree equals the file again at this point, but reloading does not clear the mark. The
    // editor would still ask on closing.
    EXPECT_TRUE(m->Modified);

    // Save: written, and the window has closed; nothing is reloaded into it.
    clickRow(m, "field.c");
    press(m->DeleteBut());
    prompt.answers.enqueue(platform::Answer::Action);
    EXPECT_FALSE(m->RunMenuHandler("FileReload"));
    // The command ends with its own window closed. The deletion is carried out when gone() settles
    // it, after the handler has returned.
    EXPECT_TRUE(gone(m));
    EXPECT_FALSE(readJson("m.json").value("field").toObject().contains("c"));
}

// RunMenuHandler also returns false for names it does not know, so the result alone proves nothing
// here. The closed window and the saved file do.
TEST_F(EditorTest, MenuSaveAndCloseWindowWorkLikeTheButtons) {
    write("m.json", Module);
    QPointer<ModuleManager> m = open("m.json");
    EXPECT_FALSE(m->RunMenuHandler("FileCloseWindow"));
    EXPECT_TRUE(gone(m));
    m = open("m.json");
    clickRow(m, "t");
    press(m->DeleteBut());
    EXPECT_FALSE(m->RunMenuHandler("MenuSave"));
    EXPECT_TRUE(gone(m));
    EXPECT_FALSE(readJson("m.json").contains("t"));
}

// Three quits in a row on one modified editor: cancelled, stopped by a save that cannot write, and
// finally saved. ApplicationQuitting may become true only at the third.
TEST_F(EditorTest, QuittingAsksAModifiedEditorAndItsCancelStopsTheQuit) {
    write("m.json", Module);
    MainWindow* main = MainWindow::Instance();
    ASSERT_TRUE(main);
    QPointer<ModuleManager> unchanged = open("m.json");
    QPointer<ModuleManager> m = open("m.json");
    clickRow(m, "t");
    press(m->DeleteBut());

    // One answer is enough for two editors, because the unchanged one does not ask.
    prompt.answers.enqueue(platform::Answer::Cancel);
    main->_MenuFileQuit_Action();
    EXPECT_EQ(prompt.questions.size(), 1);
    EXPECT_FALSE(MainWindow::ApplicationQuitting);
    EXPECT_TRUE(main->isVisible());
    // The test ends here if the editor is gone, since it is used directly below and in the two
    // quits to come.
    ASSERT_FALSE(gone(m));
    EXPECT_TRUE(m->Modified);
    EXPECT_TRUE(gone(unchanged)); // asked first, in the order they opened, and closed quietly

    // A Save that cannot write also keeps the quit from happening.
    const QString saved = read("m.json");
    ASSERT_TRUE(QFile::remove(QDir(folder()).filePath("m.json")));
    // Removing the whole folder, not just the file, is what makes the write fail; a missing file
    // alone could simply be created again.
    ASSERT_TRUE(QDir(folder()).removeRecursively());
    prompt.answers.enqueue(platform::Answer::Action);
    main->_MenuFileQuit_Action();
    EXPECT_FALSE(MainWindow::ApplicationQuitting);
    EXPECT_FALSE(gone(m));
    // The editor still refers to the same path, so putting the folder back is enough for the next
    // Save.
    ASSERT_TRUE(QDir().mkpath(folder()));

    prompt.answers.enqueue(platform::Answer::Action);
    main->_MenuFileQuit_Action();
    EXPECT_TRUE(MainWindow::ApplicationQuitting);
    EXPECT_TRUE(gone(m));
    EXPECT_FALSE(readJson("m.json").contains("t"));
    EXPECT_FALSE(saved.isEmpty());
    // A static flag that outlives the test. Left at true, it would tell later tests in this
    // process that the program is quitting.
    MainWindow::ApplicationQuitting = false;
}

// The other two answers to the question a quit asks: Discard closes the editor without writing
// and the quit goes on; Escape (or the question's close box) keeps the editor open with its
// changes, as Cancel does, and the program keeps running.
TEST_F(EditorTest, QuittingWithDiscardGoesOnUnsavedAndEscapeStopsTheQuit) {
    MainWindow* main = MainWindow::Instance();
    ASSERT_TRUE(main);
    // Discard comes first and sets the quitting flag, so the Escape pass depends on the reset at
    // the end of the loop body.
    for (Reply reply : {Reply::Discard, Reply::Escape}) {
        SCOPED_TRACE(testing::Message() << "reply " << int(reply));
        write("m.json", Module);
        const QByteArray before = read("m.json");
        prompt.questions.clear();
        QPointer<ModuleManager> m = open("m.json");
        clickRow(m, "t");
        press(m->DeleteBut());
        ASSERT_TRUE(m->Modified);
        // With Escape nothing is queued, and the scripted prompt then answers as a dismissed
        // question does.
        if (reply == Reply::Discard) prompt.answers.enqueue(platform::Answer::Alternate);
        main->_MenuFileQuit_Action();
        EXPECT_EQ(prompt.questions.size(), 1);
        // Holds for both replies: neither a discarded nor a stopped quit may write the file.
        EXPECT_EQ(read("m.json"), before);
        if (reply == Reply::Discard) {
            EXPECT_TRUE(MainWindow::ApplicationQuitting);
            EXPECT_TRUE(gone(m));
        } else {
            EXPECT_FALSE(MainWindow::ApplicationQuitting);
            EXPECT_TRUE(main->isVisible());
            // Ends the test if the editor is gone, because the checks below read its state.
            ASSERT_FALSE(gone(m));
            EXPECT_TRUE(m->isVisible());
            EXPECT_TRUE(m->Modified);
            EXPECT_FALSE(m->SaveBut()->Disabled);
        }
        MainWindow::ApplicationQuitting = false;
    }
}
