// Selecting servers on the drawn list and what the detail pane then shows.
#include "MainWindowFixture.h"

#include "modules/DataModule.h"
#include "platform/Registry.h"

using namespace mwtest;

namespace {
const QList<QWidget*> paneOf(MainWindow* w) {
    return {w->ServerNameLabel(), w->ServerIDLabel(), w->ServerStatusCanvas(), w->ServerStatusTx(),
            w->StartButton(),     w->CountTx(),       w->UserList(),           w->KillUserButton(),
            w->BackupSeparator(), w->BackupStatusTx()};
}
bool paneShown(MainWindow* w) {
    for (QWidget* c : paneOf(w))
        if (!c->isVisible()) return false;
    return true;
}
bool paneHidden(MainWindow* w) {
    for (QWidget* c : paneOf(w))
        if (c->isVisible()) return false;
    return true;
}
} // namespace

TEST_F(MainWindowTest, FirstRunSelectsTheFirstServerAndShowsIt) {
    configure(3);
    open();
    EXPECT_EQ(window->SelectedServerNum(), 1);
    EXPECT_TRUE(paneShown(window));
    EXPECT_FALSE(window->KillVantorelButton()->isVisible());
    EXPECT_EQ(window->ServerNameLabel()->text(), QStringLiteral("Server 1"));
    EXPECT_EQ(window->ServerIDLabel()->text(), QStringLiteral("S001"));
    EXPECT_TRUE(window->ServerButtons.at(1)->Selected);
    EXPECT_FALSE(window->ServerButtons.at(2)->Selected);
    // Showing a server remembers it.
    EXPECT_EQ(platform::Registry::text(kWindowKey, "LastSelectedServer"), QStringLiteral("S001"));
}

TEST_F(MainWindowTest, TheLastSelectedServerComesBackInAnyLetterCase) {
    configure(3);
    platform::Registry::setValue(kWindowKey, "LastSelectedServer", QStringLiteral("s002"));
    open();
    EXPECT_EQ(window->SelectedServerNum(), 2);
    EXPECT_EQ(window->ServerNameLabel()->text(), QStringLiteral("Server 2"));
}

TEST_F(MainWindowTest, EntriesStackFromTheTopAndNamesShowDecoded) {
    writeConfiguration("U001", QString::fromUtf8("Zürich Straße"), testenv::freeBasePort());
    writeConfiguration("U002", "Beta", testenv::freeBasePort());
    VVuzevav::ReadConfigurations(false);
    open();
    ASSERT_EQ(window->ServerButtons.upperBound(), 2);
    EXPECT_EQ(window->ServerButtons.at(1)->Caption, QString::fromUtf8("Zürich Straße"));
    EXPECT_EQ(window->ServerButtons.at(2)->Top, 38);
    EXPECT_EQ(window->ServerButtons.at(2)->Height, 26);
    EXPECT_EQ(window->ServerButtons.at(1)->Width, 189);
    EXPECT_EQ(window->ServerNameLabel()->text(), QString::fromUtf8("Zürich Straße"));
    // Rebuilding twice leaves one entry per server.
    window->CreateServerList();
    window->CreateServerList();
    EXPECT_EQ(window->ServerButtons.upperBound(), 2);
    EXPECT_EQ(window->ServerButtons.at(2)->ID, QStringLiteral("U002"));
}

TEST_F(MainWindowTest, HitTestHonoursTheEdgesOfEveryEntry) {
    configure(3);
    open();
    struct Case {
        int x, y;
        qint64 entry;
    };
    for (const Case& c : std::vector<Case>{{50, 11, 0},
                                           {50, 12, 1},
                                           {50, 38, 1}, // the shared row belongs to the upper entry
                                           {50, 39, 2},
                                           {189, 20, 1},
                                           {0, 20, 1},
                                           {50, 90, 3},
                                           {50, 91, 0},
                                           {50, 400, 0}})
        EXPECT_EQ(window->HitButton(c.x, c.y), c.entry) << c.x << "," << c.y;
}

TEST_F(MainWindowTest, ClickingAnEntrySelectsItAndAClickBelowClearsTheSelection) {
    configure(3);
    open();
    click(list(), entry(3));
    EXPECT_EQ(window->SelectedServerNum(), 3);
    EXPECT_EQ(window->ServerNameLabel()->text(), QStringLiteral("Server 3"));
    EXPECT_FALSE(window->ServerButtons.at(1)->Selected);
    EXPECT_TRUE(window->ServerButtons.at(3)->Selected);
    EXPECT_EQ(platform::Registry::text(kWindowKey, "LastSelectedServer"), QStringLiteral("S003"));

    // Clicking the selected entry again keeps it.
    click(list(), entry(3));
    EXPECT_EQ(window->SelectedServerNum(), 3);
    EXPECT_TRUE(window->ServerButtons.at(3)->Selected);

    // Press and release below the last entry: nothing selected, the pane goes, the name stays.
    click(list(), {90, 300});
    EXPECT_EQ(window->SelectedServerNum(), 0);
    EXPECT_FALSE(window->ServerButtons.at(3)->Selected);
    EXPECT_TRUE(paneHidden(window));
    EXPECT_EQ(window->ServerNameLabel()->text(), QStringLiteral("Server 3"));
    EXPECT_EQ(platform::Registry::text(kWindowKey, "LastSelectedServer"), QStringLiteral("S003"));

    // The band above the first entry clears it as well; a press there released outside too.
    click(list(), entry(2));
    press(list(), {90, 5});
    release(list(), {400, 300}); // outside the canvas
    EXPECT_EQ(window->SelectedServerNum(), 0);
}

TEST_F(MainWindowTest, PressingOnePlaceAndReleasingAnotherChangesNoSelection) {
    configure(3);
    open();
    click(list(), entry(1));
    // Entry 2 to entry 3.
    mouse(list(), QEvent::MouseMove, entry(2));
    press(list(), entry(2));
    EXPECT_TRUE(window->ServerButtons.at(2)->Pressed);
    release(list(), entry(3));
    EXPECT_EQ(window->SelectedServerNum(), 1);
    EXPECT_FALSE(window->ServerButtons.at(2)->Pressed);
    EXPECT_FALSE(window->ServerButtons.at(2)->Active);
    EXPECT_FALSE(window->ServerButtons.at(3)->Selected);
    // Below the last entry to an entry.
    press(list(), {90, 300});
    release(list(), entry(2));
    EXPECT_EQ(window->SelectedServerNum(), 1);
    // An entry to outside the list.
    press(list(), entry(2));
    release(list(), {-40, 20});
    EXPECT_EQ(window->SelectedServerNum(), 1);
    // Press on entry 2, leave and come back, release on entry 2: selected.
    press(list(), entry(2));
    release(list(), entry(2));
    EXPECT_EQ(window->SelectedServerNum(), 2);
    EXPECT_TRUE(window->ServerButtons.at(2)->Selected);
    EXPECT_FALSE(window->ServerButtons.at(1)->Selected);
}

TEST_F(MainWindowTest, HoverFollowsThePointerAndLeavesWithIt) {
    configure(3);
    open();
    mouse(list(), QEvent::MouseMove, entry(1));
    EXPECT_TRUE(window->ButtonActive(1));
    mouse(list(), QEvent::MouseMove, entry(2));
    EXPECT_FALSE(window->ButtonActive(1));
    EXPECT_TRUE(window->ButtonActive(2));
    EXPECT_EQ(window->LastMove, 2);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(list(), &leave);
    EXPECT_FALSE(window->ButtonActive(2));
    EXPECT_EQ(window->LastMove, 0);
    // Numbers outside the list are no entries.
    for (qint64 n : {-1, 0, 4}) {
        EXPECT_FALSE(window->ButtonActive(n));
        window->DrawButton(n); // nothing to repaint, nothing reported
    }
    EXPECT_TRUE(testenv::debugLog().isEmpty()) << testenv::debugLog().toStdString();
}

TEST_F(MainWindowTest, ServerListPaintsBackgroundBorderAndSelectedEntry) {
    configure(2);
    open();
    QWidget* canvas = list();
    EXPECT_EQ(pixel(canvas, 100, 5), 0xF5F8F8u);
    EXPECT_EQ(pixel(canvas, 189, 5), 0xE4E6E6u);
    EXPECT_EQ(pixel(canvas, 100, 300), 0xF5F8F8u);
    // Entry 1 is selected and draws its own background.
    EXPECT_EQ(pixel(canvas, 5, 14), NavButtonClass::BackSelected);
}

TEST_F(MainWindowTest, SelectServerByIdAndTheEntryPointsOfTheDialogs) {
    configure(3);
    open();
    window->ServerButtons.at(1)->Selected = false; // as right after a rebuild
    window->SelectServer("s003");
    EXPECT_EQ(window->SelectedServerNum(), 3);
    EXPECT_TRUE(window->ServerButtons.at(3)->Selected);
    window->SelectServer("NONE");
    EXPECT_EQ(window->SelectedServerNum(), 3);

    // The add-server dialog rebuilds the list and selects by number.
    ui::MainWindowCreateServerList();
    ui::MainWindowSelectServer(2);
    EXPECT_EQ(window->SelectedServerNum(), 2);
    EXPECT_EQ(window->ServerNameLabel()->text(), QStringLiteral("Server 2"));
    int selectedLooks = 0;
    for (auto& e : window->ServerButtons)
        selectedLooks += e->Selected ? 1 : 0;
    EXPECT_EQ(selectedLooks, 1);
    EXPECT_EQ(ui::MainWindowWidget(), window);
}

TEST_F(MainWindowTest, IdLinkWithoutItsDataFolderSaysSoAndModulesFolderNeedsOne) {
    writeConfiguration("L001", "Linked", testenv::freeBasePort(), testenv::home() + "/missing-folder");
    writeConfiguration("L002", "Default", testenv::freeBasePort());
    VVuzevav::ReadConfigurations(false);
    open();
    // Pressed on the label, released elsewhere: the link still acts, and finds no folder.
    press(window->ServerIDLabel(), {5, 5});
    release(window->ServerIDLabel(), {400, 400});
    EXPECT_EQ(prompt.messages, QStringList{"Data folder of this server not found."});
    EXPECT_EQ(window->ModulesFolder(), QString());
    // Logs of a server whose data folder was never found: nothing happens, nothing is said.
    window->ShowServerLog();
    window->ShowBackupLog();
    EXPECT_EQ(prompt.messages.size(), 1);

    // The default folder with a "Modules" folder: found for the selected server only.
    const QString data = makeDataFolder("L002");
    click(list(), entry(2));
    EXPECT_EQ(QDir(window->ModulesFolder()), QDir(data + "/Modules"));
    EXPECT_EQ(QDir(DataModule::ModulesFolder()), QDir(data + "/Modules"));
    QDir(data + "/Modules").removeRecursively();
    EXPECT_EQ(window->ModulesFolder(), QString());
    click(list(), {90, 300});
    EXPECT_EQ(window->ModulesFolder(), QString());
}

TEST_F(MainWindowTest, PaintingTheListDrawsOnlyTheEntriesInTheAreaBeingPainted) {
    configure(400);
    open();
    QWidget* canvas = window->ServerListCanvas();
    ASSERT_EQ(window->ServerButtons.upperBound(), 400);
    struct Case {
        const char* name;
        QRect area;
        qint64 most; // entries drawn at most
        qint64 least;
    } cases[] = {
        // Entry n covers rows 12 + 26 * (n - 1) and the 26 below (its frame line included).
        {"one entry's rows", QRect(0, 12 + 26 * 5 + 2, canvas->width(), 20), 1, 1},
        {"the rows between two entries", QRect(0, 12 + 26 * 5 + 20, canvas->width(), 12), 2, 2},
        {"the whole visible list", canvas->rect(), canvas->height() / 26 + 2, canvas->height() / 26 - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NavButtonClass::DrawnEntries = 0;
        canvas->grab(c.area);
        EXPECT_LE(NavButtonClass::DrawnEntries, c.most);
        EXPECT_GE(NavButtonClass::DrawnEntries, c.least);
    }
}

namespace {
void turnWheel(QWidget* w, QPoint at, int notches) {
    QWheelEvent e(QPointF(at), QPointF(w->mapToGlobal(at)), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
}
} // namespace

TEST_F(MainWindowTest, TheWheelBringsEveryServerOfALongListIntoReach) {
    configure(60);
    open();
    QWidget* canvas = list();
    const int height = canvas->height();
    const qint64 longest = 12 + 26 * 60 + 12 - height; // the list's end meets the canvas's end
    ASSERT_GT(longest, 0);
    EXPECT_EQ(window->ServerListScroll(), 0);

    // Three entries a notch, towards the end of the list.
    turnWheel(canvas, {90, 100}, -1);
    EXPECT_EQ(window->ServerListScroll(), 78);
    // An entry is clicked where it is shown now.
    click(canvas, QPoint(90, entry(5).y() - 78));
    EXPECT_EQ(window->SelectedServerNum(), 5);
    EXPECT_EQ(window->ServerNameLabel()->text(), QStringLiteral("Server 5"));

    // Never past the end: the last server can be reached and chosen.
    turnWheel(canvas, {90, 100}, -100);
    EXPECT_EQ(window->ServerListScroll(), longest);
    click(canvas, QPoint(90, entry(60).y() - int(longest)));
    EXPECT_EQ(window->SelectedServerNum(), 60);
    EXPECT_EQ(platform::Registry::text(kWindowKey, "LastSelectedServer"), QStringLiteral("S060"));
    // What is drawn is the scrolled list: the last entry's rows are painted, the first's not.
    NavButtonClass::DrawnEntries = 0;
    canvas->grab(QRect(0, height - 20, canvas->width(), 10));
    EXPECT_EQ(NavButtonClass::DrawnEntries, 1);

    // And never before the start.
    turnWheel(canvas, {90, 100}, 100);
    EXPECT_EQ(window->ServerListScroll(), 0);
    click(canvas, entry(2));
    EXPECT_EQ(window->SelectedServerNum(), 2);
}

TEST_F(MainWindowTest, AListThatFitsDoesNotScroll) {
    configure(3);
    open();
    turnWheel(list(), {90, 50}, -5);
    EXPECT_EQ(window->ServerListScroll(), 0);
    click(list(), entry(3));
    EXPECT_EQ(window->SelectedServerNum(), 3);
}

TEST_F(MainWindowTest, TheLastSelectedServerOpensInView) {
    configure(60);
    platform::Registry::setValue(kWindowKey, "LastSelectedServer", QStringLiteral("S055"));
    open();
    EXPECT_EQ(window->SelectedServerNum(), 55);
    const qint64 top = window->ServerButtons.at(55)->Top - window->ServerListScroll();
    EXPECT_GE(top, 0);
    EXPECT_LE(top + 26, list()->height());
}
