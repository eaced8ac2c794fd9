// The preferences window as a user meets it: opening, targeting, the status gate, the save
// question when a page is left, closing and the quit check.
#include "support/TestEnv.h"
#include "ui/modules/ModuleEditorKit.h"
#include "ui/prefs/PrefPanelFixture.h"

#include "app/HandleModule.h"
#include "ui/QuitCheck.h"

#include <QTemporaryDir>
#include <QTimer>

using platform::Answer;
using namespace preftest;

namespace {

class NavigationTest : public PrefPanelTest {
protected:
    // Two servers; the preferences window open on server n.
    void openOn(qint64 n, const QString& status = QStringLiteral("active")) {
        configure(2);
        open();
        server(n)->Status = status;
        ui::ShowPreferences(n);
        ASSERT_NE(panel(), nullptr);
    }
};

TEST_F(NavigationTest, FreshWindowShowsThePromptOnly) {
    PrefPanel* p = PrefPanel::Instance();
    EXPECT_EQ(p->windowTitle(), "Preferences");
    EXPECT_EQ(p->Headline()->text(), "Preferences");
    EXPECT_EQ(p->MainPanel()->Value(), 0);
    EXPECT_EQ(p->NavigationList()->ListIndex(), -1);
    EXPECT_EQ(p->LastPage, 0);
    EXPECT_TRUE(p->ServerID().isEmpty());
    EXPECT_TRUE(HandleModule::PrefPanelVisible);
    ASSERT_EQ(p->NavigationList()->ListCount(), 5);
    const QStringList texts = {"General", "Modules", "Server", "Database", "Backup"};
    const QStringList keys = {"general", "module", "server", "database", "backup"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(p->NavigationList()->Cell(i, 0), texts[i]);
        EXPECT_EQ(p->NavigationList()->GetR(i), keys[i]);
    }
    // One window at a time.
    EXPECT_EQ(PrefPanel::Instance(), p);
    EXPECT_EQ(PrefPanel::Existing(), p);
    // The frame: 630 x 420 below the menu bar, not resizable, no maximize box.
    EXPECT_EQ(p->findChild<QWidget*>("PrefPanelContent")->size(), QSize(630, 420));
    EXPECT_TRUE(p->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(p->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(p->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(p->minimumSize(), p->maximumSize());
}

TEST_F(NavigationTest, ClosedWindowComesBackFresh) {
    configure(1);
    open();
    server(1)->Status = "active";
    ui::ShowPreferences(1);
    choose("general");
    ASSERT_EQ(page(), 1);
    panel()->close();
    EXPECT_FALSE(HandleModule::PrefPanelVisible);
    EXPECT_EQ(PrefPanel::Existing(), nullptr);
    PrefPanel* again = PrefPanel::Instance();
    EXPECT_EQ(again->MainPanel()->Value(), 0);
    EXPECT_EQ(again->NavigationList()->ListIndex(), -1);
    EXPECT_TRUE(again->ServerID().isEmpty());
    EXPECT_EQ(again->windowTitle(), "Preferences");
}

TEST_F(NavigationTest, SetTitlesTheWindowAndKeepsOrTakesTheServer) {
    configure(2);
    open();
    VVuzevav::Server.at(2)->Name = "Caf&eacute; & Bar";
    ui::ShowPreferences(2);
    PrefPanel* p = panel();
    EXPECT_EQ(p->windowTitle(), "Preferences " + BuilderModule::DecodeHTML("Caf&eacute; & Bar") + " (S002)");
    EXPECT_EQ(p->Headline()->text(), p->windowTitle());
    EXPECT_EQ(p->ServerID(), "S002");
    EXPECT_TRUE(p->isVisible());
    // 0: the bare title, the server kept.
    p->Set(0, {});
    EXPECT_EQ(p->windowTitle(), "Preferences");
    EXPECT_EQ(p->Headline()->text(), "Preferences");
    EXPECT_EQ(p->ServerID(), "S002");
    // Beyond the list: reported, nothing changes.
    p->Set(1, {});
    EXPECT_EQ(p->ServerID(), "S001");
    p->hide();
    p->Set(3, {});
    p->Set(-1, {});
    EXPECT_EQ(reports("PrefPanel.Set"), 2);
    EXPECT_EQ(p->windowTitle(), "Preferences Server 1 (S001)");
    EXPECT_EQ(p->ServerID(), "S001");
    EXPECT_FALSE(p->isVisible());
    // A page key selects its row.
    server(1)->Status = "active";
    p->Set(1, "SERVER");
    EXPECT_EQ(row(), 2);
    EXPECT_EQ(page(), 6);
}

TEST_F(NavigationTest, StatusGateAsATable) {
    configure(1);
    open();
    ui::ShowPreferences(1);
    const QStringList statuses = {"", "pending", "closing", "Active", "ACTIVE"};
    const QStringList keys = {"server", "database", "backup"};
    const QList<int> pages = {6, 4, 5};
    for (const QString& status : statuses) {
        for (int k = 0; k < keys.size(); ++k) {
            SCOPED_TRACE((status + "/" + keys[k]).toStdString());
            server(1)->Status = status;
            prompt.messages.clear();
            const int made = log.made;
            choose(keys[k]);
            const bool active = status.compare("active", Qt::CaseInsensitive) == 0;
            if (active) {
                EXPECT_TRUE(prompt.messages.isEmpty());
                EXPECT_EQ(page(), pages[k]);
                EXPECT_EQ(panel()->LastPage, pages[k]);
                EXPECT_EQ(log.made, made + (keys[k] == "database" ? 0 : 1));
                EXPECT_EQ(row(), panel()->NavigationList()->ListIndex());
            } else {
                EXPECT_EQ(prompt.messages, QStringList{"Please start the server first."});
                EXPECT_EQ(page(), 0);
                EXPECT_EQ(row(), -1);
                EXPECT_EQ(panel()->LastPage, 0);
                EXPECT_EQ(log.made, made);
            }
            panel()->NavigationList()->SetListIndex(-1);
        }
    }
    // General and Modules need no running server.
    server(1)->Status = "";
    prompt.messages.clear();
    choose("general");
    EXPECT_EQ(page(), 1);
    choose("module");
    EXPECT_EQ(page(), 3);
    EXPECT_TRUE(prompt.messages.isEmpty());
}

TEST_F(NavigationTest, UnknownServerCountsAsNotActive) {
    configure(1);
    open();
    PrefPanel* p = PrefPanel::Instance(); // never targeted: no server
    server(1)->Status = "active";
    choose("server");
    EXPECT_EQ(prompt.messages, QStringList{"Please start the server first."});
    EXPECT_EQ(page(), 0);
    EXPECT_EQ(row(), -1);
    EXPECT_EQ(p->LastPage, 0);
    EXPECT_EQ(log.made, 0);
    EXPECT_EQ(reports("PrefPanel.NavigationList.Change"), 0);
}

TEST_F(NavigationTest, LeavingAnUnchangedPageAsksNothing) {
    openOn(1);
    for (const char* key : {"general", "server", "backup", "module", "database", "general"}) {
        choose(key);
    }
    EXPECT_TRUE(prompt.questions.isEmpty());
    EXPECT_EQ(log.made, 4);
    EXPECT_EQ(log.dropped, 3); // the last General page is still held
    EXPECT_NE(panel()->PrefGeneral(), nullptr);
    EXPECT_EQ(panel()->PrefServer(), nullptr);
    EXPECT_EQ(panel()->PrefBackup(), nullptr);
}

TEST_F(NavigationTest, SaveQuestionAnswers) {
    struct Case {
        const char* name;
        QList<Answer> answers;
        QList<bool> saves;
        int expectSaves;
        bool leaves;
    };
    const QList<Case> cases = {
        {"Cancel", {Answer::Cancel}, {}, 0, true},
        {"Escape", {Answer::Dismissed}, {}, 0, true},
        {"Save True", {Answer::Action}, {true}, 1, true},
        {"Save False", {Answer::Action}, {false}, 1, false},
    };
    openOn(1);
    for (const Case& c : cases) {
        for (const char* from : {"general", "server", "backup"}) {
            SCOPED_TRACE(std::string(c.name) + " from " + from);
            changes = false;
            panel()->NavigationList()->SetListIndex(-1);
            changes = true;
            saveAnswers = c.saves;
            choose(from);
            const qint64 shown = page();
            const qint64 fromRow = row();
            const int saves = log.saves;
            prompt.questions.clear();
            for (Answer a : c.answers)
                prompt.answers.enqueue(a);
            choose("module");
            ASSERT_EQ(prompt.questions.size(), 1);
            const platform::Question& q = prompt.questions.first();
            EXPECT_TRUE(q.title.isEmpty());
            EXPECT_EQ(q.message, "Do you want to save your changes?");
            EXPECT_EQ(q.actionCaption, "Save");
            EXPECT_EQ(q.cancelCaption, "Cancel");
            EXPECT_TRUE(q.alternateCaption.isEmpty());
            EXPECT_EQ(q.icon, platform::Icon::Question);
            EXPECT_EQ(log.saves, saves + c.expectSaves);
            if (c.leaves) {
                EXPECT_EQ(page(), 3);
                EXPECT_EQ(row(), 1);
                EXPECT_EQ(panel()->LastPage, 3);
            } else {
                // The page stays, with its controller; the list is back on its row, so the next
                // choice of the same row asks again.
                EXPECT_EQ(page(), shown);
                EXPECT_EQ(row(), fromRow);
                EXPECT_EQ(panel()->LastPage, shown);
                prompt.questions.clear();
                prompt.answers.enqueue(Answer::Cancel);
                choose("module");
                EXPECT_EQ(prompt.questions.size(), 1);
                EXPECT_EQ(page(), 3);
            }
            changes = false;
        }
    }
}

TEST_F(NavigationTest, LeavingModulesOrDatabaseNeverAsks) {
    openOn(1);
    changes = true;
    choose("module");
    choose("database");
    choose("module");
    panel()->NavigationList()->SetListIndex(-1);
    EXPECT_TRUE(prompt.questions.isEmpty());
    EXPECT_EQ(log.made, 0);
}

TEST_F(NavigationTest, ClosingAsksOnceOrTwiceThenCloses) {
    openOn(1);
    changes = true;
    choose("backup");
    prompt.answers.enqueue(Answer::Action);
    panel()->close();
    EXPECT_EQ(prompt.questions.size(), 1);
    EXPECT_EQ(log.saves, 1);
    EXPECT_EQ(PrefPanel::Existing(), nullptr);
    EXPECT_FALSE(HandleModule::PrefPanelVisible);

    prompt.questions.clear();
    ui::ShowPreferences(1);
    saveAnswers = {false, false};
    choose("backup");
    prompt.answers.enqueue(Answer::Action);
    prompt.answers.enqueue(Answer::Action);
    QPointer<PrefPanel> p = panel();
    p->close();
    EXPECT_EQ(prompt.questions.size(), 2);
    EXPECT_EQ(log.saves, 3);
    EXPECT_EQ(PrefPanel::Existing(), nullptr);
    EXPECT_FALSE(HandleModule::PrefPanelVisible);
    EXPECT_TRUE(testenv::waitFor([&] { return p.isNull(); }));
}

TEST_F(NavigationTest, QuitAsksAboutAModifiedPageFirst) {
    openOn(1);
    changes = true;
    choose("general");
    prompt.answers.enqueue(Answer::Cancel);
    window->menuBar1()->choose("MenuFileQuit");
    EXPECT_EQ(prompt.questions.size(), 1);
    EXPECT_EQ(PrefPanel::Existing(), nullptr);
    EXPECT_TRUE(MainWindow::ApplicationQuitting);
}

// A window that keeps itself open (as a module editor with unsaved work may) stops the quit, and
// a stopped quit has closed no window.
TEST_F(NavigationTest, AQuitStoppedByAnotherWindowClosesNoWindow) {
    class Stubborn : public QWidget {
    protected:
        void closeEvent(QCloseEvent* e) override { e->ignore(); }
    };
    configure(1);
    open();
    ui::ShowPreferences(1);
    Stubborn stubborn;
    stubborn.show();
    ui::QuitCheck::Join(&stubborn);
    window->menuBar1()->choose("MenuFileQuit");
    EXPECT_FALSE(MainWindow::ApplicationQuitting);
    // A stopped quit closes nothing: the preferences window (joined first) is still there.
    ASSERT_NE(PrefPanel::Existing(), nullptr);
    EXPECT_TRUE(PrefPanel::Existing()->isVisible());
    EXPECT_TRUE(stubborn.isVisible());
    // The main window's close box as well.
    window->close();
    EXPECT_FALSE(MainWindow::ApplicationQuitting);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(MainWindow::Existing(), window);
    stubborn.hide();
}

// The preferences window's own menu bar binds no handler: its Quit item falls back on the same
// check, then ends the program. A modified page is asked about first; the page's Cancel drops its
// changes only once the quit goes ahead, so a module editor whose question is cancelled leaves the
// preferences window as it was.
TEST_F(NavigationTest, QuitFromThePreferencesWindowsOwnMenuBarAsksFirst) {
    // Quit chosen inside the program's event loop: whether it ended the loop with 0.
    auto quitFromPreferencesBar = [] {
        QPointer<MenuBar1> bar = PrefPanel::Existing()->menuBar1();
        QTimer notEnded;
        notEnded.setSingleShot(true);
        QObject::connect(&notEnded, &QTimer::timeout, [] { QCoreApplication::exit(7); });
        QTimer::singleShot(0, &notEnded, [&] {
            bar->choose("MenuFileQuit");
            // Not at once: the pass of the loop that ran the choice would still run a zero
            // timer, and its exit code would replace the one the choice gave.
            notEnded.start(500);
        });
        const int code = QCoreApplication::exec();
        MainWindow::ApplicationQuitting = false; // set by the loop's end, whatever ended it
        return code == 0;
    };
    const QString pageQuestion = "Do you want to save your changes?";
    const QString editorQuestion = "Do you want to save changes?";

    openOn(1);
    changes = true;
    choose("general");
    // A module editor with unsaved work, opened after the preferences window.
    QTemporaryDir modules;
    const QByteArray module = R"({"app": {"sysversion": "7"}, "t": "1"})";
    {
        QFile f(QDir(modules.path()).filePath("m.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(module);
    }
    QPointer<ModuleManager> editor = ui::ShowModuleEditor(modules.path(), "m.json");
    ASSERT_TRUE(editor);
    struct Discard {
        QPointer<ModuleManager>& editor;
        ~Discard() {
            if (!editor) return;
            editor->Modified = false;
            delete editor.data();
        }
    } discard{editor};
    modtest::clickRow(editor, "t");
    modtest::press(editor->DeleteBut());
    ASSERT_TRUE(editor->Modified);

    // Cancel to both: the page's answer (not to save) waits for the other windows; the editor
    // keeps the program, so every window stays as it was, the page with its changes.
    prompt.answers << Answer::Cancel << Answer::Cancel;
    EXPECT_FALSE(quitFromPreferencesBar());
    ASSERT_EQ(prompt.questions.size(), 2);
    EXPECT_EQ(prompt.questions[0].message, pageQuestion);
    EXPECT_EQ(prompt.questions[1].message, editorQuestion);
    EXPECT_EQ(log.saves, 0);
    ASSERT_NE(PrefPanel::Existing(), nullptr);
    EXPECT_TRUE(PrefPanel::Existing()->isVisible());
    EXPECT_EQ(page(), 1);
    ASSERT_NE(panel()->PrefGeneral(), nullptr);
    EXPECT_TRUE(panel()->PrefGeneral()->HasChanges());
    EXPECT_TRUE(HandleModule::PrefPanelVisible);
    EXPECT_FALSE(modtest::gone(editor));
    EXPECT_TRUE(editor->isVisible());
    EXPECT_TRUE(editor->Modified);
    EXPECT_TRUE(window->isVisible());

    // Again: the page saved, the editor discarded, and the program ends with 0. The windows that
    // can be asked without closing are asked first.
    prompt.questions.clear();
    prompt.answers << Answer::Action << Answer::Alternate;
    EXPECT_TRUE(quitFromPreferencesBar());
    ASSERT_EQ(prompt.questions.size(), 2);
    EXPECT_EQ(prompt.questions[0].message, pageQuestion);
    EXPECT_EQ(prompt.questions[1].message, editorQuestion);
    EXPECT_EQ(log.saves, 1);
    EXPECT_EQ(PrefPanel::Existing(), nullptr);
    EXPECT_TRUE(modtest::gone(editor));
    QFile f(QDir(modules.path()).filePath("m.json"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), module);
}

TEST_F(NavigationTest, RetargetingAsksThenShowsTheEmptyPage) {
    openOn(1);
    changes = true;
    choose("backup");
    ASSERT_EQ(page(), 5);
    prompt.answers.enqueue(Answer::Action);
    // The user selects server 2 in the main window.
    mwtest::click(list(), entry(2));
    EXPECT_EQ(prompt.questions.size(), 1);
    EXPECT_EQ(log.saves, 1);
    EXPECT_EQ(page(), 0);
    EXPECT_EQ(row(), -1);
    EXPECT_EQ(panel()->windowTitle(), "Preferences Server 2 (S002)");
    EXPECT_EQ(panel()->ServerID(), "S002");
}

TEST_F(NavigationTest, SelectingAServerWithTheWindowClosedOpensNothing) {
    configure(2);
    open();
    mwtest::click(list(), entry(2));
    mwtest::click(list(), entry(1));
    EXPECT_EQ(PrefPanel::Existing(), nullptr);
}

} // namespace
