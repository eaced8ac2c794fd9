// Menu enabling and the menu commands: backups, removal of a server, quitting (Restore From in
// RestoreFromTest.cpp).
#include "MainWindowFixture.h"

#include "../dialogs/DialogTestKit.h"
#include "app/Loc.h"

#include <QTemporaryDir>
#include <QTimer>

using namespace mwtest;

namespace {
// These need a selected server but take no account of its status.
const QStringList kSelectionItems = {"MenuFilePreferences", "MenuFileRemoveServer", "MenuFileServerLog",
                                     "MenuBackupOpenLog"};
// These need a selected server whose status is "active" in any letter case.
const QStringList kActiveItems = {"MenuBackupCreate", "MenuBackupCreateAs", "MenuBackupRestoreFrom"};

// Refreshes the enabling before it looks, so the answer fits the current selection and status. A
// test that must prove the items change by themselves cannot use this.
bool enabled(MainWindow* w, const QString& name) {
    w->menuBar1()->refreshEnabling(); // as before a menu opens
    return w->menuBar1()->item(name)->isEnabled();
}
} // namespace

TEST_F(MainWindowTest, MenuItemsFollowSelectionAndStatus) {
    configure(1);
    open();
    struct Case {
        const char* status;
        bool active;
    };
    // The empty status is a stopped server. The three spellings of "active" show that letter case
    // makes no difference, while "pending" and "closing" count as not active.
    for (const Case& c : std::vector<Case>{{"", false},
                                           {"pending", false},
                                           {"closing", false},
                                           {"active", true},
                                           {"ACTIVE", true},
                                           {"Active", true}}) {
        setStatus(1, QString::fromLatin1(c.status));
        for (const QString& item : kSelectionItems)
            EXPECT_TRUE(enabled(window, item)) << c.status << " " << item;
        for (const QString& item : kActiveItems)
            EXPECT_EQ(enabled(window, item), c.active) << c.status << " " << item;
    }
    // Without a selection only the items that always work stay on.
    click(list(), {90, 300});
    // With one server the list's only entry spans y 12 to 38, so the click at y 300 lands on empty
    // space and clears the selection.
    for (const QString& item : kSelectionItems + kActiveItems)
        EXPECT_FALSE(enabled(window, item)) << item;
    for (const char* item :
         {"MenuFileAddServer", "MenuFileQuit", "MenuHelpAbout", "MenuHelpManual", "MenuEditCopy"})
        EXPECT_TRUE(enabled(window, item)) << item;
}

// The items are read directly here, not through enabled(), whose refresh would hide an update that
// never came.
TEST_F(MainWindowTest, AStatusChangeUpdatesTheItemsWithoutOpeningAMenu) {
    configure(1);
    open();
    // A status change reaches the window through its hooks only; the shortcut must see it.
    server(1)->Status = "active";
    VVuzevav::MainWindow()->UpdateStatus();
    EXPECT_TRUE(window->MenuBackupCreate()->isEnabled());
    server(1)->Status = "closing";
    VVuzevav::MainWindow()->UpdateStatus();
    EXPECT_FALSE(window->MenuBackupCreate()->isEnabled());
    // A disabled item chosen by its shortcut does nothing.
    testenv::ScriptedPeer peer;
    // The peer is connected so that a wrongly sent command would have somewhere to arrive. Without
    // a connection, an empty list of frames would prove nothing.
    connect(1, peer);
    window->menuBar1()->choose("MenuBackupCreate");
    testenv::waitFor([] { return false; }, 50);
    // The condition of the wait above never holds, so it simply gives a stray frame 50 ms to
    // arrive.
    EXPECT_TRUE(peer.received.isEmpty());
}

// Both commands send the same "kCRB" frame: an empty payload for Create, the chosen folder for
// Create As.
TEST_F(MainWindowTest, BackupCommandsSendCreateBackup) {
    configure(1);
    open();
    testenv::ScriptedPeer peer;
    connect(1, peer);
    setStatus(1, "active", 5);
    EXPECT_TRUE(window->_MenuBackupCreate_Action());
    ASSERT_TRUE(peer.waitForFrames(1));
    EXPECT_EQ(peer.received[0], (testenv::PeerFrame{"kCRB", ""}));

    // Create As, cancelled: nothing sent, still handled.
    EXPECT_TRUE(window->_MenuBackupCreateAs_Action());
    // No path was queued for the call above, which the scripted prompt treats as a cancelled
    // chooser. Now one is queued, so the next call has a folder to send.
    QTemporaryDir target;
    prompt.paths.enqueue(target.path());
    window->menuBar1()->choose("MenuBackupCreateAs");
    ASSERT_TRUE(peer.waitForFrames(2));
    // Had the cancelled call sent a frame, it would stand at index 1 in place of this one.
    EXPECT_EQ(peer.received[1],
              (testenv::PeerFrame{"kCRB", QDir::toNativeSeparators(target.path()).toUtf8()}));
    // The second frame has already come. This leaves time for an unwanted third before the count
    // is checked.
    testenv::waitFor([] { return false; }, 50);
    EXPECT_EQ(peer.received.size(), 2);
}

TEST_F(MainWindowTest, ActionsWithoutASelectionFailQuietlyAndReport) {
    configure(1);
    open();
    click(list(), {90, 300});
    // Called directly, past the menu whose item is disabled, so the action itself has to cope with
    // the missing selection. It returns false and leaves its name in the debug log, with no
    // message for the user.
    EXPECT_FALSE(window->_MenuBackupCreate_Action());
    EXPECT_TRUE(testenv::debugLog().contains("MainWindow.MenuBackupCreate"))
        << testenv::debugLog().toStdString();
    EXPECT_TRUE(prompt.messages.isEmpty());
}

TEST_F(MainWindowTest, RemoveServerIsRefusedWhileItRunsAndAsksFirst) {
    configure(2);
    open();
    // Any of these statuses blocks the removal, not just "active", and letter case does not
    // matter.
    for (const char* status : {"active", "Active", "pending", "closing"}) {
        setStatus(1, QString::fromLatin1(status));
        // Cleared in each round, since the comparison below expects exactly one message in the
        // whole list.
        prompt.messages.clear();
        EXPECT_FALSE(window->_MenuFileRemoveServer_Action()) << status;
        EXPECT_EQ(prompt.messages, QStringList{"Please stop the server first."}) << status;
        // The refusal comes before the question, so the user is not asked about something that
        // cannot be done.
        EXPECT_TRUE(prompt.questions.isEmpty()) << status;
    }
    setStatus(1, "");
    prompt.messages.clear();
    answer({platform::Answer::Cancel});
    // True means the command was handled, and a cancelled question counts as handled. The refusals
    // above return false.
    EXPECT_TRUE(window->_MenuFileRemoveServer_Action());
    ASSERT_EQ(prompt.questions.size(), 1);
    EXPECT_EQ(prompt.questions[0].message, QStringLiteral("Do you really want to remove this server?"));
    EXPECT_EQ(prompt.questions[0].actionCaption, QStringLiteral("Remove"));
    EXPECT_EQ(prompt.questions[0].cancelCaption, QStringLiteral("Cancel"));
    EXPECT_TRUE(prompt.messages.isEmpty());
    // Cancel leaves both the stored record and the list in memory as they were.
    EXPECT_TRUE(platform::Registry::keyExists(kConfigs + "\\S001"));
    EXPECT_EQ(VVuzevav::Server.upperBound(), 2);
}

TEST_F(MainWindowTest, RemovingAServerDeletesItsKeyAndRebuildsTheList) {
    configure(3);
    const QString data = makeDataFolder("S002");
    VVuzevav::ReadConfigurations(true);
    open();
    // Entry 2 has its middle at y = 12 + 26 + 13 = 51.
    click(list(), entry(2));
    answer({platform::Answer::Action});
    EXPECT_TRUE(window->_MenuFileRemoveServer_Action());
    EXPECT_FALSE(platform::Registry::keyExists(kConfigs + "\\S002"));
    EXPECT_TRUE(platform::Registry::keyExists(kConfigs + "\\S003"));
    EXPECT_EQ(prompt.messages, QStringList{"The server configuration was removed. Please remove the database "
                                           "folder manually."});
    // Servers are numbered from 1, so 0 means that none is selected. The removal does not pass the
    // selection on to a neighbour.
    EXPECT_EQ(window->SelectedServerNum(), 0);
    ASSERT_EQ(window->ServerButtons.upperBound(), 2);
    EXPECT_EQ(window->ServerButtons.at(2)->ID, QStringLiteral("S003"));
    // S003 has moved up from third to second place: its top is now 12 + 26 = 38, where the third
    // entry would start at 64.
    EXPECT_EQ(window->ServerButtons.at(2)->Top, 38);
    for (auto& e : window->ServerButtons)
        EXPECT_FALSE(e->Selected);
    EXPECT_FALSE(window->ServerNameLabel()->isVisible());
    EXPECT_FALSE(window->MenuFileRemoveServer()->isEnabled());
    // The folder stays on disk.
    EXPECT_TRUE(QFileInfo(data).isDir());
}

TEST_F(MainWindowTest, RemovalThatTheRegistryRefusesStopsWithItsMessage) {
    configure(2);
    open();
    // A store that cannot be read as one (also for root, unlike file permissions).
    const QByteArray store = qgetenv("VUZEVAV_REGISTRY_FILE");
    // The file exists but does not hold a registry, so deleting the key fails after the user has
    // agreed to it.
    qputenv("VUZEVAV_REGISTRY_FILE", "/proc/self/status");
    answer({platform::Answer::Action});
    const bool result = window->_MenuFileRemoveServer_Action();
    // Put back before any check: keyExists() below and the tests that follow must read the real
    // store again.
    qputenv("VUZEVAV_REGISTRY_FILE", store);
    EXPECT_FALSE(result);
    // The list holds the error alone, so the message that confirms a removal was not shown.
    EXPECT_EQ(prompt.messages, QStringList{"Error: Can't delete this item from registry."});
    // Nothing after the failure: no reload, no confirmation, the selection kept.
    EXPECT_EQ(window->SelectedServerNum(), 1);
    EXPECT_EQ(VVuzevav::Server.upperBound(), 2);
    EXPECT_TRUE(platform::Registry::keyExists(kConfigs + "\\S001"));
    EXPECT_TRUE(window->ServerNameLabel()->isVisible());
}

TEST_F(MainWindowTest, ClosingTheWindowQuitsTheApplicationWithZero) {
    configure(1);
    open();
    // Closing deletes the window. The QPointer then turns null, where a plain pointer would
    // dangle.
    QPointer<MainWindow> w = window;
    // Queued so that the close runs inside exec() below; a quit asked for before the loop starts
    // would not end it.
    QTimer::singleShot(0, w, [w] { w->close(); });
    QTimer guard;
    // If the close does not end the loop, this does after five seconds, and the code 7 fails the
    // test instead of letting it hang.
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    guard.start(5000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    // The deletion may still be waiting for the event loop when exec() returns.
    testenv::waitFor([&] { return w.isNull(); }, 1000);
    EXPECT_EQ(MainWindow::Existing(), nullptr);
}

TEST_F(MainWindowTest, QuitFromTheMenuEndsTheApplicationWithZero) {
    configure(1);
    open();
    QTimer::singleShot(0, window, [this] { window->menuBar1()->choose("MenuFileQuit"); });
    QTimer guard;
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    guard.start(5000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    // TearDown() sets this flag back to false for the next test.
    EXPECT_TRUE(MainWindow::ApplicationQuitting);
    // Closing while the application quits asks for no second quit: nothing is left running.
    EXPECT_FALSE(window->Event_CancelClose(true));
}

TEST_F(MainWindowTest, LogLinksOpenOnlyALogFileThatExists) {
    configure(1);
    const QString logs = makeDataFolder("S001") + "/Logs";
    VVuzevav::ReadConfigurations(true);
    open();
    // Records what would be opened, so the test needs no desktop.
    dialogtest::OpenRecorder desktop;
    // Missing: nothing is opened; each says that its file is not there.
    window->ShowServerLog();
    press(window->BackupStatusTx(), {5, 5});
    release(window->BackupStatusTx(), {5, 5});
    EXPECT_TRUE(desktop.opened.isEmpty());
    // One message from each of the two links.
    EXPECT_EQ(prompt.messages.size(), 2);
    prompt.messages.clear();
    // Present: each link opens its own file.
    for (const char* name : {"Vantorel_Server_Log.txt", "Vantorel_Backup_Log.txt"}) {
        // An empty file is enough, as only its existence counts. It is closed at the end of each
        // round.
        QFile f(logs + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    window->ShowServerLog();
    press(window->BackupStatusTx(), {5, 5});
    release(window->BackupStatusTx(), {5, 5});
    // The order shows which link opened which file: the server log first, then the backup line's
    // log.
    EXPECT_EQ(desktop.folders(), (QStringList{QDir::cleanPath(logs + "/Vantorel_Server_Log.txt"),
                                              QDir::cleanPath(logs + "/Vantorel_Backup_Log.txt")}));
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|");
}

TEST_F(MainWindowTest, RemovingAServerDeletesTheKeyItWasReadFromWhenItsNameDiffersFromTheID) {
    // The record of ID "R001" lies under a sub-key of another name.
    const QString key = kConfigs + "\\Old name";
    // The value with the empty name holds the ID. The sub-key's own name is "Old name", so a
    // removal that built the key from the ID would miss this record.
    platform::Registry::setValue(key, QString(), QStringLiteral("R001"));
    platform::Registry::setValue(key, QStringLiteral("Name"), QStringLiteral("Renamed"));
    platform::Registry::setValue(key, QStringLiteral("BasePort"), testenv::freeBasePort());
    writeConfiguration("S002", "Other", testenv::freeBasePort());
    VVuzevav::ReadConfigurations(false);
    ASSERT_EQ(VVuzevav::Server.upperBound(), 2);
    open();
    // The position is looked up by ID, so the test does not depend on the order in which the two
    // records are read.
    click(list(), entry(VVuzevav::ServerNum("R001")));
    ASSERT_EQ(window->SelectedServerNum(), VVuzevav::ServerNum("R001"));
    answer({platform::Answer::Action});
    EXPECT_TRUE(window->_MenuFileRemoveServer_Action());
    EXPECT_FALSE(platform::Registry::keyExists(key));
    // The removal must not leave a key named after the ID either.
    EXPECT_FALSE(platform::Registry::keyExists(kConfigs + "\\R001"));
    EXPECT_TRUE(platform::Registry::keyExists(kConfigs + "\\S002"));
    ASSERT_EQ(VVuzevav::Server.upperBound(), 1);
    EXPECT_EQ(VVuzevav::Server[1]->ID, QStringLiteral("S002"));
}
