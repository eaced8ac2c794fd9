// The General page as a user meets it: loading a configuration, change tracking, the data
// folder choice, the checks and what a save writes.
#include "PageFixture.h"

#include "app/Loc.h"
#include "platform/AutoStart.h"

#include <QCoreApplication>
#include <QFileInfo>

using platform::Registry;
using namespace pagetest;

namespace {

class GeneralPageTest : public PageTest {
protected:
    void openGeneral() {
        openWindow(QString());
        choose("general");
        ASSERT_NE(general(), nullptr);
    }
    QString key() const { return mwtest::kConfigs + "\\S001"; }
    void expectUnusablePage(bool configured);
    bool saveOn() { return !panel()->GeneralSaveButton()->Disabled; }
    bool cancelOn() { return !panel()->GeneralCancelButton()->Disabled; }
    QString dataFolder() {
        return QDir::toNativeSeparators(QDir::cleanPath(testenv::documents() + "/Vantorel/S001/Data"));
    }
};

TEST_F(GeneralPageTest, OpensWithTheConfigurationAndSaveAndCancelOff) {
    configure(1);
    server(1)->autostart = true;
    mwtest::makeDataFolder("S001");
    open();
    ui::ShowPreferences(1);
    choose("general");
    PrefPanel* w = panel();
    EXPECT_EQ(page(), 1);
    EXPECT_EQ(w->GeneralIDEdit()->text(), "S001");
    EXPECT_EQ(w->GeneralNameEdit()->text(), "Server 1");
    EXPECT_EQ(w->GeneralPortEdit()->text(), QString::number(server(1)->BasePort));
    EXPECT_TRUE(w->GeneralAutoStart()->isChecked());
    EXPECT_EQ(w->GeneralDataPathTx()->text(), dataFolder());
    EXPECT_EQ(general()->OldDataPathString, dataFolder());
    EXPECT_TRUE(general()->DataPath.isEmpty());
    // Filling the fields raised their change events; the page still opens unchanged.
    EXPECT_FALSE(saveOn());
    EXPECT_FALSE(cancelOn());
    EXPECT_FALSE(general()->AnyChanges());
}

TEST_F(GeneralPageTest, SaveAndCancelFollowTheDifferenceFromTheLoadedValues) {
    openGeneral();
    PrefPanel* w = panel();
    const QString port = w->GeneralPortEdit()->text();
    struct Step {
        const char* what;
        QLineEdit* field;
        QString text;
        bool changed;
    };
    const Step steps[] = {
        {"another name", w->GeneralNameEdit(), "Other", true},
        {"the name typed back", w->GeneralNameEdit(), "Server 1", false},
        {"only the letter case differs", w->GeneralNameEdit(), "SERVER 1", false},
        {"port with a leading zero", w->GeneralPortEdit(), "0" + port, false},
        {"port followed by letters", w->GeneralPortEdit(), port + "abc", false},
        {"port with a fraction", w->GeneralPortEdit(), port + ".5", true},
        {"empty port", w->GeneralPortEdit(), "", true},
        {"port typed back", w->GeneralPortEdit(), port, false},
    };
    for (const Step& s : steps) {
        retype(s.field, s.text);
        EXPECT_EQ(s.field->text(), s.text) << s.what;
        EXPECT_EQ(saveOn(), s.changed) << s.what;
        EXPECT_EQ(cancelOn(), s.changed) << s.what;
    }
    clickBox(w->GeneralAutoStart());
    EXPECT_TRUE(saveOn());
    clickBox(w->GeneralAutoStart());
    EXPECT_FALSE(saveOn());

    // Cancel puts the loaded values back.
    retype(w->GeneralNameEdit(), "Changed");
    retype(w->GeneralPortEdit(), "30001");
    clickBox(w->GeneralAutoStart());
    clickButton(w->GeneralCancelButton());
    EXPECT_EQ(w->GeneralNameEdit()->text(), "Server 1");
    EXPECT_EQ(w->GeneralPortEdit()->text(), port);
    EXPECT_FALSE(w->GeneralAutoStart()->isChecked());
    EXPECT_FALSE(saveOn());
    EXPECT_FALSE(cancelOn());
    // Nothing was written.
    EXPECT_EQ(Registry::text(key(), "Name"), "Server 1");
}

TEST_F(GeneralPageTest, DataFolderChoice) {
    openGeneral();
    PrefPanel* w = panel();
    dialogtest::Tree tree({"db/Database/", "bad/Database/Modules/", "files/readme.txt", "empty/"});
    const auto nativ = [](const QString& p) { return QDir::toNativeSeparators(p); };

    // Cancelled: nothing changes.
    clickButton(w->GeneralSelectFolderButton());
    EXPECT_EQ(prompt.chooserTitles.size(), 1);
    EXPECT_FALSE(saveOn());

    // "Modules" inside "Database": refused.
    prompt.paths.enqueue(tree.path("bad"));
    clickButton(w->GeneralSelectFolderButton());
    EXPECT_EQ(prompt.messages, QStringList{Loc::AddServerDialogModulesFolderError()});
    EXPECT_EQ(w->GeneralDataPathTx()->text(), dataFolder());
    EXPECT_FALSE(saveOn());

    // A folder named "Database" stands for its parent.
    prompt.messages.clear();
    prompt.paths.enqueue(tree.path("db/Database"));
    clickButton(w->GeneralSelectFolderButton());
    EXPECT_TRUE(prompt.messages.isEmpty());
    EXPECT_EQ(w->GeneralDataPathTx()->text(), nativ(tree.path("db")));
    EXPECT_EQ(general()->NewDataPath, nativ(tree.path("db")));
    EXPECT_TRUE(saveOn());
    EXPECT_TRUE(cancelOn());

    // Cancel forgets the folder.
    clickButton(w->GeneralCancelButton());
    EXPECT_EQ(w->GeneralDataPathTx()->text(), dataFolder());
    EXPECT_TRUE(general()->NewDataPath.isEmpty());
    EXPECT_FALSE(saveOn());

    // Items but no "Database": the notice, then the folder is taken.
    prompt.paths.enqueue(tree.path("files"));
    clickButton(w->GeneralSelectFolderButton());
    EXPECT_EQ(prompt.messages, QStringList{"The selected folders does not contain a database."});
    EXPECT_EQ(w->GeneralDataPathTx()->text(), nativ(tree.path("files")));
    EXPECT_TRUE(saveOn());

    // The folder already configured still counts as a change.
    clickButton(w->GeneralCancelButton());
    prompt.paths.enqueue(testenv::documents() + "/Vantorel/S001/Data");
    prompt.messages.clear();
    clickButton(w->GeneralSelectFolderButton());
    EXPECT_EQ(prompt.messages.size(), 1); // Logs and Modules, no "Database": the notice
    EXPECT_EQ(w->GeneralDataPathTx()->text(), dataFolder());
    EXPECT_TRUE(saveOn());
}

// The folder label is a link: a click opens the folder it shows, the one loaded or the one just
// chosen; a folder that no longer exists opens nothing.
TEST_F(GeneralPageTest, FolderLabelOpensTheFolderItShows) {
    openGeneral();
    PrefPanel* w = panel();
    dialogtest::OpenRecorder opened;
    dialogtest::click(w->GeneralDataPathTx());
    EXPECT_EQ(opened.folders(), QStringList{QDir::cleanPath(testenv::documents() + "/Vantorel/S001/Data")});

    dialogtest::Tree tree({"chosen/"});
    prompt.paths.enqueue(tree.path("chosen"));
    clickButton(w->GeneralSelectFolderButton());
    opened.opened.clear();
    dialogtest::click(w->GeneralDataPathTx());
    EXPECT_EQ(opened.folders(), QStringList{tree.path("chosen")});

    ASSERT_TRUE(QDir(tree.path("chosen")).removeRecursively());
    opened.opened.clear();
    dialogtest::click(w->GeneralDataPathTx());
    EXPECT_TRUE(opened.opened.isEmpty());
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|");
}

TEST_F(GeneralPageTest, SaveRefusesAnEmptyNameThenAPortOutOfRange) {
    openGeneral();
    PrefPanel* w = panel();
    const QString before = Registry::text(key(), "BasePort");
    // An empty name with a bad port: only the name is mentioned.
    retype(w->GeneralNameEdit(), "");
    retype(w->GeneralPortEdit(), "5");
    clickButton(w->GeneralSaveButton());
    EXPECT_EQ(prompt.messages, QStringList{"Please enter a server name."});
    EXPECT_FALSE(general()->Save());
    retype(w->GeneralNameEdit(), "Renamed");
    struct Case {
        const char* port;
        bool accepted;
    };
    const Case cases[] = {{"9999", false}, {"44001", false},   {"", false},
                          {"abc", false},  {"10,000", false},  {"10000", true},
                          {"44000", true}, {"12345abc", true}, {"-20000", false}};
    for (const Case& c : cases) {
        prompt.messages.clear();
        retype(w->GeneralPortEdit(), c.port);
        EXPECT_EQ(general()->Save(), c.accepted) << c.port;
        if (c.accepted) {
            EXPECT_TRUE(prompt.messages.isEmpty()) << c.port;
        } else {
            EXPECT_EQ(prompt.messages, QStringList{"The internal port must be between 10,000 and 44,000."})
                << c.port;
            EXPECT_TRUE(saveOn()) << c.port;
        }
    }
    EXPECT_EQ(Registry::text(key(), "BasePort"), "12345");
    EXPECT_NE(before, "12345");
}

TEST_F(GeneralPageTest, SaveWritesTheRecordTheServerTheListAndTheAutoStartEntry) {
    platform::AutoStart::remove();
    openGeneral();
    PrefPanel* w = panel();
    const QString titleBefore = w->windowTitle();
    dialogtest::Tree tree({"newdata/"});
    retype(w->GeneralNameEdit(), "Renamed");
    retype(w->GeneralPortEdit(), "20000.7");
    clickBox(w->GeneralAutoStart());
    prompt.paths.enqueue(tree.path("newdata"));
    clickButton(w->GeneralSelectFolderButton());
    const QString chosen = QDir::toNativeSeparators(tree.path("newdata"));
    QDir().mkpath(tree.path("newdata/Logs"));
    clickButton(w->GeneralSaveButton());
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|");

    // The record: every value, in order.
    EXPECT_EQ(Registry::valueNames(key()), (QStringList{"", "Name", "BasePort", "DataPath", "AutoStart"}));
    EXPECT_EQ(Registry::value(key(), ""), QVariant("S001"));
    EXPECT_EQ(Registry::value(key(), "Name"), QVariant("Renamed"));
    EXPECT_EQ(Registry::value(key(), "BasePort"), QVariant(qint64(20000)));
    EXPECT_EQ(Registry::value(key(), "DataPath"), QVariant(chosen));
    EXPECT_EQ(Registry::value(key(), "AutoStart"), QVariant("True"));
    // The server object, its folders, the list entry; the window keeps its title.
    EXPECT_EQ(server(1)->Name, "Renamed");
    EXPECT_EQ(server(1)->BasePort, 20000);
    EXPECT_EQ(server(1)->DataPath, chosen);
    EXPECT_TRUE(server(1)->autostart);
    EXPECT_EQ(QDir::cleanPath(server(1)->LogsFolder), tree.path("newdata/Logs"));
    EXPECT_EQ(window->ServerButtons.at(1)->Caption, "Renamed");
    EXPECT_EQ(w->windowTitle(), titleBefore);
    // The port field still shows its fraction: the page still differs.
    EXPECT_TRUE(saveOn());
    EXPECT_TRUE(general()->NewDataPath.isEmpty());
    EXPECT_EQ(general()->OldDataPathString, chosen);
    // The login entry names this program.
    ASSERT_TRUE(platform::AutoStart::exists());
    QFile entry(platform::AutoStart::entryPath());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    EXPECT_TRUE(
        entry.readAll().contains("\nExec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\"\n"));

    // Cancel after the save shows the folder saved.
    clickButton(w->GeneralCancelButton());
    EXPECT_EQ(w->GeneralDataPathTx()->text(), chosen);

    // Another configuration that starts with the monitor keeps the entry.
    mwtest::writeConfiguration("OTHR", "Other", testenv::freeBasePort());
    Registry::setValue(mwtest::kConfigs + "\\OTHR", "AutoStart", QStringLiteral("true"));
    clickBox(w->GeneralAutoStart());
    ASSERT_TRUE(general()->Save());
    EXPECT_EQ(Registry::text(key(), "AutoStart"), "False");
    EXPECT_FALSE(server(1)->autostart);
    EXPECT_TRUE(platform::AutoStart::exists());
    // None left: the entry goes; saving again with none is no failure.
    Registry::deleteKey(mwtest::kConfigs + "\\OTHR");
    ASSERT_TRUE(general()->Save());
    EXPECT_FALSE(platform::AutoStart::exists());
    ASSERT_TRUE(general()->Save());
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|");
}

// The login entry can be neither written nor removed (a folder stands where it goes): each save
// says so, and the rest of the save stands.
TEST_F(GeneralPageTest, AnAutoStartEntryThatCannotBeChangedAsksForAdminRights) {
    platform::AutoStart::remove();
    openGeneral();
    PrefPanel* w = panel();
    const QString entry = platform::AutoStart::entryPath();
    ASSERT_TRUE(QDir().mkpath(entry + "/blocked"));
    struct Unblock {
        QString path;
        ~Unblock() { QDir(path).removeRecursively(); }
    } unblock{entry};
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "auto-start ticked" : "auto-start cleared");
        prompt.messages.clear();
        clickBox(w->GeneralAutoStart());
        ASSERT_EQ(w->GeneralAutoStart()->isChecked(), on);
        clickButton(w->GeneralSaveButton());
        EXPECT_EQ(prompt.messages, QStringList{"Please start with Admin rights!"});
        EXPECT_EQ(Registry::text(key(), "AutoStart"), on ? "True" : "False");
        EXPECT_EQ(server(1)->autostart, on);
        EXPECT_FALSE(saveOn());
        EXPECT_TRUE(QFileInfo(entry).isDir());
    }
    // Once the entry can be written, the saves are quiet again.
    QDir(entry).removeRecursively();
    prompt.messages.clear();
    clickBox(w->GeneralAutoStart());
    clickButton(w->GeneralSaveButton());
    EXPECT_TRUE(platform::AutoStart::exists());
    clickBox(w->GeneralAutoStart());
    clickButton(w->GeneralSaveButton());
    EXPECT_FALSE(platform::AutoStart::exists());
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|");
}

TEST_F(GeneralPageTest, RegistryRefusingTheWriteIsToldAndTheSaveGoesOn) {
    openGeneral();
    PrefPanel* w = panel();
    retype(w->GeneralNameEdit(), "Renamed");
    {
        // No file of the registry's size can be written.
        testenv::FileSizeLimit limit(64);
        if (!limit.active()) GTEST_SKIP() << "no file size limit here";
        EXPECT_TRUE(general()->Save());
    }
    EXPECT_EQ(prompt.messages, QStringList{"Error: Can't write configuration to registry."});
    EXPECT_EQ(Registry::text(key(), "Name"), "Server 1");
    EXPECT_EQ(server(1)->Name, "Renamed");
    EXPECT_EQ(window->ServerButtons.at(1)->Caption, "Renamed");
    EXPECT_FALSE(saveOn());
}

// The page of a configuration that does not exist: cleared, inputs off, nothing written.
void GeneralPageTest::expectUnusablePage(bool configured) {
    panel()->GeneralNameEdit()->setText("left over");
    choose("general");
    PrefPanel* w = panel();
    ASSERT_NE(general(), nullptr);
    EXPECT_FALSE(general()->Known());
    EXPECT_EQ(w->GeneralIDEdit()->text(), "");
    EXPECT_EQ(w->GeneralNameEdit()->text(), "");
    EXPECT_FALSE(w->GeneralNameEdit()->isEnabled());
    EXPECT_FALSE(w->GeneralPortEdit()->isEnabled());
    EXPECT_FALSE(w->GeneralAutoStart()->isEnabled());
    EXPECT_TRUE(w->GeneralSelectFolderButton()->Disabled);
    EXPECT_FALSE(saveOn());
    EXPECT_FALSE(general()->AnyChanges());
    EXPECT_FALSE(general()->Save());
    EXPECT_EQ(Registry::keyExists(key()), configured);
    EXPECT_EQ(Registry::text(key(), "Name"), configured ? "Server 1" : "");
    EXPECT_TRUE(Registry::valueNames(mwtest::kConfigs).isEmpty());
    EXPECT_TRUE(prompt.messages.isEmpty());
}

TEST_F(GeneralPageTest, RemovedConfigurationIsNeitherShownNorWritten) {
    configure(1);
    open();
    ui::ShowPreferences(1);
    Registry::deleteKey(key());
    window->SetSelectedServerNum(0);
    VVuzevav::ReadConfigurations(true);
    ui::MainWindowCreateServerList();
    ASSERT_EQ(VVuzevav::ServerNum("S001"), 0);
    expectUnusablePage(false);
}

TEST_F(GeneralPageTest, NoServerChosenWritesNothingUnderConfigurations) {
    configure(1);
    open();
    PrefPanel::Instance()->Set(0, QString());
    ASSERT_TRUE(panel()->ServerID().isEmpty());
    expectUnusablePage(true);
}

TEST_F(GeneralPageTest, AConfigurationRemovedWhileThePageIsOpenIsNotCreatedAgain) {
    openGeneral();
    retype(panel()->GeneralNameEdit(), "Renamed");
    Registry::deleteKey(key());
    window->SetSelectedServerNum(0);
    VVuzevav::ReadConfigurations(true);
    ui::MainWindowCreateServerList();
    clickButton(panel()->GeneralSaveButton());
    EXPECT_FALSE(Registry::keyExists(key()));
    // A later page for a configured server is usable again.
    configure(1);
    ui::ShowPreferences(1);
    choose("general");
    EXPECT_TRUE(panel()->GeneralNameEdit()->isEnabled());
    EXPECT_FALSE(panel()->GeneralSelectFolderButton()->Disabled);
    EXPECT_EQ(panel()->GeneralNameEdit()->text(), "Server 1");
}

} // namespace

namespace {

TEST_F(GeneralPageTest, SaveWritesTheSubKeyThatHoldsTheConfiguration) {
    // The record's ID is its default value; the sub-key may be named otherwise.
    const QString legacy = mwtest::kConfigs + "\\Legacy Name";
    Registry::setValue(legacy, QString(), QStringLiteral("L001"));
    Registry::setValue(legacy, "Name", QStringLiteral("Old"));
    Registry::setValue(legacy, "BasePort", qint64(testenv::freeBasePort()));
    Registry::setValue(legacy, "DataPath", QString());
    VVuzevav::ReadConfigurations(false);
    const qint64 n = VVuzevav::ServerNum("L001");
    ASSERT_GE(n, 1);
    open();
    ui::ShowPreferences(n);
    choose("general");
    retype(panel()->GeneralNameEdit(), "New");
    ASSERT_TRUE(general()->Save());
    EXPECT_EQ(Registry::text(legacy, "Name"), "New");
    EXPECT_FALSE(Registry::keyExists(mwtest::kConfigs + "\\L001"));
}

} // namespace

namespace {

// Two configurations must not share ports: each uses its base port and the three after it.
TEST_F(GeneralPageTest, SaveRefusesABasePortWhosePortsOverlapAnotherConfiguration) {
    configure(2);
    server(2)->BasePort = 20000;
    mwtest::makeDataFolder("S001");
    open();
    ui::ShowPreferences(1);
    choose("general");
    PrefPanel* w = panel();
    const QString refused =
        "The ports %1 to %2 are already used by the server Server 2 (S002). Please choose another port.";
    struct Case {
        qint64 port;
        bool accepted;
    };
    const Case cases[] = {{19996, true},  {19997, false}, {20000, false},
                          {20002, false}, {20003, false}, {20004, true}};
    for (const Case& c : cases) {
        prompt.messages.clear();
        retype(w->GeneralPortEdit(), QString::number(c.port));
        EXPECT_EQ(general()->Save(), c.accepted) << c.port;
        if (c.accepted) {
            EXPECT_TRUE(prompt.messages.isEmpty()) << c.port;
            EXPECT_EQ(Registry::text(key(), "BasePort"), QString::number(c.port));
        } else {
            EXPECT_EQ(prompt.messages, QStringList{QString(refused).arg(c.port).arg(c.port + 3)}) << c.port;
            EXPECT_NE(Registry::text(key(), "BasePort"), QString::number(c.port));
            EXPECT_TRUE(saveOn()) << c.port;
        }
    }
    // The server's own ports are no clash: saving its current port again is fine.
    retype(w->GeneralPortEdit(), "30000");
    ASSERT_TRUE(general()->Save());
    retype(w->GeneralPortEdit(), "30001");
    EXPECT_TRUE(general()->Save());
}

TEST_F(GeneralPageTest, SavingAConfigurationRemovedMeanwhileSaysSoAndLeavesThePage) {
    openGeneral();
    retype(panel()->GeneralNameEdit(), "Renamed");
    Registry::deleteKey(key());
    window->SetSelectedServerNum(0);
    VVuzevav::ReadConfigurations(true);
    ui::MainWindowCreateServerList();
    clickButton(panel()->GeneralSaveButton());
    EXPECT_EQ(prompt.messages, QStringList{"The server S001 no longer exists. Nothing was saved."});
    EXPECT_TRUE(prompt.questions.isEmpty()); // no save question on the way out
    EXPECT_EQ(page(), 0);
    EXPECT_EQ(row(), -1);
    EXPECT_EQ(general(), nullptr);
    EXPECT_FALSE(Registry::keyExists(key()));
}

// The folder label shows this server's folder: the one found, else the configured one (nothing
// for the default folder), never the folder of the server shown before.
TEST_F(GeneralPageTest, AMissingDataFolderNeverShowsThePreviousServersFolder) {
    configure(3);
    mwtest::makeDataFolder("S001");
    server(1)->FindFolders();
    server(2)->DataPath = "/nonexistent/vantorel/S002";
    open();
    ui::ShowPreferences(1);
    choose("general");
    ASSERT_EQ(panel()->GeneralDataPathTx()->text(), dataFolder());

    ui::ShowPreferences(2);
    choose("general");
    EXPECT_EQ(panel()->GeneralDataPathTx()->text(), QDir::toNativeSeparators("/nonexistent/vantorel/S002"));
    EXPECT_EQ(general()->OldDataPathString, QDir::toNativeSeparators("/nonexistent/vantorel/S002"));
    EXPECT_FALSE(general()->AnyChanges());

    ui::ShowPreferences(1);
    choose("general");
    ui::ShowPreferences(3); // the default folder, which does not exist
    choose("general");
    EXPECT_EQ(panel()->GeneralDataPathTx()->text(), "");
    EXPECT_EQ(general()->OldDataPathString, "");
}

} // namespace
