// The preference pages against the real control program: a saved page lands in the server's
// preference files and comes back when the page is shown again; a stopped server takes nothing.
// The approved addresses go the same way through their dialog, and the Database page's three
// commands run on the server's engine.
#include "PageFixture.h"

#include "support/DatabaseTemplate.h"
#include "ui/prefs/IPFilterDialog.h"
#include "ui/prefs/PrefRecords.h"

#include <QFileInfo>
#include <QPointer>

#include <signal.h>

using namespace pagetest;

namespace {

class PagesEndToEnd : public PageTest {
protected:
    void TearDown() override {
        // Never leave a control program or an engine behind.
        if (VVuzevav::Server.contains(1)) {
            if (!server(1)->Status.isEmpty()) {
                server(1)->Stop(QString());
                testenv::waitFor([&] { return server(1)->Status.isEmpty(); }, 60000);
            }
            for (qint64 pid : {controlPid, enginePid}) {
                if (pid > 0) {
                    EXPECT_TRUE(testenv::waitFor([&] { return !running(pid); }, 60000))
                        << "process " << pid << " still runs";
                }
            }
            // What the engine kept outside the data folder goes too.
            testenv::removeDatabaseHome(server(1)->GetDataPath());
        }
        if (IPFilterDialog* d = IPFilterDialog::Existing()) d->close();
        PageTest::TearDown();
    }
    static QString program() { return testenv::binDir() + "/Components/VControl/VControl.exe"; }
    // Server 1 started through the main window's Start button, as a user does; returns once its
    // engine runs.
    // dataPath: the configuration's DataPath ("" = the default folder).
    void startServer(const QString& dataPath = {}) {
        BuilderModule::ComponentsFolder = testenv::binDir() + "/Components";
        if (dataPath.isEmpty()) {
            configure(1);
        } else {
            mwtest::writeConfiguration("S001", "Server 1", testenv::freeBasePort(), dataPath);
            VVuzevav::ReadConfigurations(false);
        }
        open();
        ASSERT_NO_FATAL_FAILURE(startAgain());
    }
    // The main window's Start button pressed on the stopped server 1; returns once its engine runs.
    void startAgain() {
        clickButton(window->StartButton());
        ASSERT_TRUE(testenv::waitFor([&] { return server(1)->Status == "active"; }, 90000))
            << testenv::debugLog();
        controlPid = server(1)->VControlPID;
        // The engine's process file: its number on the first line.
        enginePid = fileBytes(server(1)->GetDataPath() + "/database/postmaster.pid")
                        .split('\n')
                        .value(0)
                        .toLongLong();
        EXPECT_GT(enginePid, 0);
    }
    // The main window's Stop button; returns once the control program and its engine have ended.
    void stopServer() {
        clickButton(window->StartButton());
        ASSERT_TRUE(testenv::waitFor([&] { return server(1)->Status.isEmpty(); }, 60000));
        for (qint64 pid : {controlPid, enginePid})
            ASSERT_TRUE(testenv::waitFor([&] { return !running(pid); }, 60000)) << "process " << pid;
    }
    // Whether process pid still runs (an ended one that is not yet reaped counts as ended).
    static bool running(qint64 pid) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) return false;
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        return close < 0 || text.mid(close + 2, 1) != "Z";
    }
    // Waits until the page's request was answered.
    static bool answered(PrefPage* page) {
        return page && testenv::waitFor([&] { return !page->Request().Pending(); }, 20000);
    }
    static QByteArray fileBytes(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static QStringList rows(IPFilterDialog* d) {
        QStringList out;
        for (qint64 r = 0; r < d->IPList()->ListCount(); ++r)
            out << d->IPList()->Cell(r, 0);
        return out;
    }

    qint64 controlPid = 0;
    qint64 enginePid = 0;
};

TEST_F(PagesEndToEnd, SavedPagesReachThePreferenceFilesAndComeBack) {
    if (!QFileInfo(program()).isExecutable())
        GTEST_SKIP() << "the control program is not built: " << program();
    ASSERT_NO_FATAL_FAILURE(startServer());
    const QString prefs = testenv::documents() + "/Vantorel/S001/Data/Preferences";

    ui::ShowPreferences(1);
    choose("backup");
    ASSERT_TRUE(answered(panel()->PrefBackup()));
    PrefPanel* w = panel();
    w->BackupCyclePop()->Set("daily");
    w->BackupKeepPop()->Set("30");
    clickButton(w->BackupSaveButton());
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|");
    const QByteArray backupRecord = backup({"daily", "30", "default", "1", "0;12;"}).toUtf8();
    EXPECT_TRUE(testenv::waitFor([&] { return fileBytes(prefs + "/backup.rec") == backupRecord; }, 20000))
        << fileBytes(prefs + "/backup.rec").toStdString();

    // Shown again: the page asks anew and shows what was saved.
    choose("general");
    w->BackupCyclePop()->Set("multi");
    choose("backup");
    ASSERT_TRUE(answered(panel()->PrefBackup()));
    EXPECT_EQ(w->BackupCyclePop()->Get(), "daily");
    EXPECT_EQ(w->BackupKeepPop()->Get(), "30");
    EXPECT_EQ(backupPage()->Preset, QString::fromUtf8(backupRecord));
    EXPECT_FALSE(backupPage()->Modified);

    // The Server page the same way.
    choose("server");
    ASSERT_TRUE(answered(panel()->PrefServer()));
    clickBox(w->ServerExternalAccessCheck());
    retype(w->ServerExternalPortEdit(), "7800");
    clickButton(w->ServerSaveButton());
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|");
    const QString written = serverSetup({w->ServerInternalAccessCheck()->isChecked() ? "WG_TCP" : "", "",
                                         w->ServerInternalAccessCheck()->isChecked() ? "7744" : "", "WG_TCP",
                                         "", "7800", "0", "0", "0"});
    EXPECT_TRUE(
        testenv::waitFor([&] { return fileBytes(prefs + "/serversetup.rec") == written.toUtf8(); }, 20000))
        << fileBytes(prefs + "/serversetup.rec").toStdString();
    choose("general");
    choose("server");
    ASSERT_TRUE(answered(panel()->PrefServer()));
    EXPECT_TRUE(w->ServerExternalAccessCheck()->isChecked());
    EXPECT_EQ(w->ServerExternalPortEdit()->text(), "7800");

    // Stopped: the page says so and takes no edits; a save sends nothing and says why.
    clickBox(w->ServerPasswordQualityCheck());
    clickButton(window->StartButton());
    ASSERT_TRUE(testenv::waitFor([&] { return server(1)->Status.isEmpty(); }, 60000));
    EXPECT_EQ(w->ServerLoadingTx()->text(), prefs::StoppedText());
    EXPECT_TRUE(w->ServerSaveButton()->Disabled);
    EXPECT_FALSE(serverPage()->Save());
    EXPECT_EQ(prompt.messages, QStringList{"Please start the server first."});
    EXPECT_TRUE(serverPage()->Modified);
    EXPECT_EQ(fileBytes(prefs + "/serversetup.rec"), written.toUtf8());
}

TEST_F(PagesEndToEnd, ApprovedAddressesReachTheServerAndComeBackOnce) {
    if (!QFileInfo(program()).isExecutable())
        GTEST_SKIP() << "the control program is not built: " << program();
    ASSERT_NO_FATAL_FAILURE(startServer());
    const QString prefs = server(1)->GetDataPath() + "/Preferences";

    // The Server page: the filter turned on opens the dialog, which asks the server for its list.
    ui::ShowPreferences(1);
    choose("server");
    ASSERT_TRUE(answered(panel()->PrefServer()));
    PrefPanel* w = panel();
    EXPECT_FALSE(w->ServerFilterCheck()->isChecked()); // a new server approves every address
    EXPECT_TRUE(w->ServerFilterButton()->Disabled);
    clickBox(w->ServerFilterCheck());
    ASSERT_FALSE(w->ServerFilterButton()->Disabled);
    clickButton(w->ServerFilterButton());
    QPointer<IPFilterDialog> d = IPFilterDialog::Existing();
    ASSERT_TRUE(d);
    ASSERT_TRUE(testenv::waitFor([&] { return d && !d->Pending(); }, 20000));
    EXPECT_EQ(rows(d), QStringList()); // nothing stored yet

    // Two addresses typed over the placeholder; the second is saved without Enter.
    for (const char* address : {"192.168.10.20", "10.0.0.7"}) {
        clickButton(d->AddButton());
        ASSERT_NE(d->IPList()->CellEditor(), nullptr);
        input::type(d->IPList()->CellEditor(), address);
    }
    clickButton(d->SaveButton());
    EXPECT_TRUE(testenv::waitFor([&] { return d.isNull(); }, 5000));
    const QByteArray record("1\x1c"
                            "192.168.10.20\x1c"
                            "10.0.0.7\x1c");
    EXPECT_TRUE(testenv::waitFor([&] { return fileBytes(prefs + "/ipfilter.rec") == record; }, 20000))
        << fileBytes(prefs + "/ipfilter.rec").toStdString();

    // The page keeps the filter on.
    clickButton(w->ServerSaveButton());
    EXPECT_FALSE(serverPage()->Modified);
    EXPECT_TRUE(testenv::waitFor([&] { return fileBytes(prefs + "/serversetup.rec").size() > 0; }, 20000));
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|");

    // Shown again, the page asks anew; the dialog opened again shows each address once.
    choose("general");
    choose("server");
    ASSERT_TRUE(answered(panel()->PrefServer()));
    EXPECT_TRUE(w->ServerFilterCheck()->isChecked());
    ASSERT_FALSE(w->ServerFilterButton()->Disabled);
    clickButton(w->ServerFilterButton());
    d = IPFilterDialog::Existing();
    ASSERT_TRUE(d);
    ASSERT_TRUE(testenv::waitFor([&] { return d && !d->Pending(); }, 20000));
    EXPECT_EQ(rows(d), QStringList({"192.168.10.20", "10.0.0.7"}));
    testenv::waitFor([] { return false; }, 500); // a second answer would have come by now
    ASSERT_TRUE(d);
    EXPECT_EQ(rows(d), QStringList({"192.168.10.20", "10.0.0.7"}));

    // Cancelled, the server's list stays as it was.
    clickButton(d->CancelButton());
    EXPECT_TRUE(testenv::waitFor([&] { return d.isNull(); }, 5000));
    EXPECT_EQ(fileBytes(prefs + "/ipfilter.rec"), record);
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|");
    EXPECT_TRUE(prompt.questions.isEmpty());

    clickButton(window->StartButton());
    EXPECT_TRUE(testenv::waitFor([&] { return server(1)->Status.isEmpty(); }, 60000));
}

// A data folder outside the monitor's base folder: a backup made from the main window lands in the
// folder the Backup page shows, before the schedule is first saved and after.
TEST_F(PagesEndToEnd, BackupsGoToTheFolderTheBackupPageShows) {
    if (!QFileInfo(program()).isExecutable())
        GTEST_SKIP() << "the control program is not built: " << program();
    const QString data = testenv::home() + "/srv/x/Data";
    ASSERT_NO_FATAL_FAILURE(startServer(data));
    const auto backups = [](const QString& folder) {
        return QDir(folder).entryList({"S001_*.vbk"}, QDir::Files).size();
    };
    // Backup > Create, as a user chooses it; true once a new backup is in folder and the program
    // has answered with its line (until then it is busy with it, and refuses another).
    const auto createdIn = [&](const QString& folder) {
        const qsizetype before = backups(folder);
        window->menuBar1()->choose("MenuBackupCreate");
        return testenv::waitFor(
            [&] {
                return backups(folder) > before &&
                       server(1)->BackupStatus.contains("Backup created: " + folder + "/");
            },
            60000);
    };

    ui::ShowPreferences(1);
    choose("backup");
    ASSERT_TRUE(answered(panel()->PrefBackup()));
    PrefPanel* w = panel();
    // No schedule stored yet.
    EXPECT_EQ(w->BackupTargetTx()->text(), data + "/Backup");
    EXPECT_TRUE(createdIn(w->BackupTargetTx()->text())) << server(1)->BackupStatus.toStdString();

    // Saved with the default target, then shown again.
    w->BackupKeepPop()->Set("30");
    clickButton(w->BackupSaveButton());
    EXPECT_TRUE(
        testenv::waitFor([&] { return QFileInfo(data + "/Preferences/backup.rec").size() > 0; }, 20000));
    choose("general");
    choose("backup");
    ASSERT_TRUE(answered(panel()->PrefBackup()));
    EXPECT_EQ(backupPage()->MyPath, "default");
    EXPECT_EQ(w->BackupTargetTx()->text(), testenv::documents() + "/Vantorel/S001/Backup");
    EXPECT_TRUE(createdIn(w->BackupTargetTx()->text())) << server(1)->BackupStatus.toStdString();

    // Nothing went beside the data folder.
    EXPECT_FALSE(QFileInfo::exists(testenv::home() + "/srv/x/Backup"));
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|");
}

// A page never saved names "Backup" in the data folder. Its first Save writes the target "default",
// the server's folder of the base folder: from that moment the label names that folder, the rest of
// the page shows what was saved (as the page shown again does), and the next backup lands there.
TEST_F(PagesEndToEnd, RightAfterTheFirstSaveTheLabelNamesTheFolderOfTheNextBackup) {
    if (!QFileInfo(program()).isExecutable())
        GTEST_SKIP() << "the control program is not built: " << program();
    ASSERT_NO_FATAL_FAILURE(startServer());
    const QString data = server(1)->GetDataPath();
    const QString serverFolderBackup = testenv::documents() + "/Vantorel/S001/Backup";
    ASSERT_NE(data + "/Backup", serverFolderBackup);

    ui::ShowPreferences(1);
    choose("backup");
    ASSERT_TRUE(answered(panel()->PrefBackup()));
    PrefPanel* w = panel();
    EXPECT_EQ(w->BackupTargetTx()->text(), data + "/Backup");
    // What the page shows: interval, copies, first of month, the hour boxes, the target.
    const auto shown = [&] {
        QString hours;
        for (int i = 0; i < 8; ++i)
            hours += w->BackupTime(i)->isChecked() ? 'x' : '.';
        return QStringList{w->BackupCyclePop()->Get(), w->BackupKeepPop()->Get(),
                           w->BackupKeepFirstBackupOfMonth()->isChecked() ? "first kept" : "first not kept",
                           hours, w->BackupTargetTx()->text()};
    };

    // Only an hour changes (06 ticked); the interval stays.
    clickBox(w->BackupTime(2));
    clickButton(w->BackupSaveButton());
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|");
    const QString recordFile = data + "/Preferences/backup.rec";
    ASSERT_TRUE(testenv::waitFor([&] { return QFileInfo(recordFile).size() > 0; }, 20000));
    EXPECT_EQ(fileBytes(recordFile), backup({"multi", "14", "default", "1", "0;6;12;"}).toUtf8());
    const QStringList afterSave = shown();
    EXPECT_EQ(w->BackupTargetTx()->text(), serverFolderBackup);

    // Backup > Create: the new backup is in the folder the label names (and opens), not elsewhere.
    const auto vbk = [](const QString& folder) {
        return QDir(folder).entryList({"S001_*.vbk"}, QDir::Files);
    };
    const qsizetype before = vbk(data + "/Backup").size() + vbk(serverFolderBackup).size();
    window->menuBar1()->choose("MenuBackupCreate");
    ASSERT_TRUE(testenv::waitFor(
        [&] { return vbk(data + "/Backup").size() + vbk(serverFolderBackup).size() > before; }, 120000))
        << server(1)->BackupStatus.toStdString();
    EXPECT_EQ(vbk(w->BackupTargetTx()->text()).size(), 1) << w->BackupTargetTx()->text();
    EXPECT_TRUE(vbk(data + "/Backup").isEmpty()) << vbk(data + "/Backup").join(", ");
    EXPECT_TRUE(QFileInfo(w->BackupTargetTx()->text()).isDir());

    // Shown again, the page looks as it did right after the save.
    choose("general");
    choose("backup");
    ASSERT_TRUE(answered(panel()->PrefBackup()));
    EXPECT_EQ(shown(), afterSave);
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|");
}

// The Server page stays open while the server stops and runs again, twice. Stopped, it says so and
// takes no edits; running again, it asks for its record by itself and takes edits; an edit made
// before the next stop is kept over it, is not painted over by the record that comes back, and is
// saved.
TEST_F(PagesEndToEnd, AnOpenPageFollowsTheServerStoppingAndRunningAgain) {
    if (!QFileInfo(program()).isExecutable())
        GTEST_SKIP() << "the control program is not built: " << program();
    ASSERT_NO_FATAL_FAILURE(startServer());
    const QString recordFile = server(1)->GetDataPath() + "/Preferences/serversetup.rec";
    ui::ShowPreferences(1);
    choose("server");
    ASSERT_TRUE(answered(panel()->PrefServer()));
    PrefPanel* w = panel();
    PrefServerClass* page = serverPage();
    const auto text = [&] { return w->ServerLoadingTx()->text(); };
    EXPECT_EQ(text(), "");

    ASSERT_NO_FATAL_FAILURE(stopServer());
    EXPECT_EQ(text(), prefs::StoppedText());
    EXPECT_FALSE(w->ServerPasswordQualityCheck()->isEnabled());
    EXPECT_TRUE(w->ServerSaveButton()->Disabled);

    ASSERT_NO_FATAL_FAILURE(startAgain());
    ASSERT_TRUE(testenv::waitFor([&] { return text().isEmpty(); }, 20000)) << text();
    EXPECT_EQ(serverPage(), page); // the page chosen before: not chosen again
    EXPECT_EQ(page->Preset, PrefRecords::DefaultServerSetupRecord());
    ASSERT_TRUE(w->ServerPasswordQualityCheck()->isEnabled());
    clickBox(w->ServerPasswordQualityCheck());
    EXPECT_TRUE(page->HasChanges());
    EXPECT_FALSE(w->ServerSaveButton()->Disabled);

    // Stopped with the edit unsaved: it stays on the page, and nothing can be saved now.
    ASSERT_NO_FATAL_FAILURE(stopServer());
    EXPECT_EQ(text(), prefs::StoppedText());
    EXPECT_TRUE(w->ServerPasswordQualityCheck()->isChecked());
    EXPECT_TRUE(w->ServerSaveButton()->Disabled);
    EXPECT_FALSE(page->Save()); // as leaving the page would ask it to
    EXPECT_EQ(prompt.messages, QStringList{"Please start the server first."});
    prompt.messages.clear();
    EXPECT_FALSE(QFileInfo::exists(recordFile));

    ASSERT_NO_FATAL_FAILURE(startAgain());
    ASSERT_TRUE(testenv::waitFor([&] { return text().isEmpty(); }, 20000)) << text();
    EXPECT_TRUE(w->ServerPasswordQualityCheck()->isChecked());
    EXPECT_TRUE(page->HasChanges());
    clickButton(w->ServerSaveButton());
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|");
    const QByteArray saved = serverSetup({"WG_TCP", "", "7744", "", "", "", "0", "0", "1"}).toUtf8();
    EXPECT_TRUE(testenv::waitFor([&] { return fileBytes(recordFile) == saved; }, 20000))
        << fileBytes(recordFile).toStdString();
    EXPECT_FALSE(page->HasChanges());
}

// The Backup page waits for its record when the control program dies (here: held, then killed). It
// says the server is not running; once the server is started again the page fills by itself, takes
// edits and saves them.
TEST_F(PagesEndToEnd, APageThatSaidNotRunningFillsOnceTheServerRunsAgain) {
    if (!QFileInfo(program()).isExecutable())
        GTEST_SKIP() << "the control program is not built: " << program();
    ASSERT_NO_FATAL_FAILURE(startServer());
    const QString data = server(1)->GetDataPath();
    ui::ShowPreferences(1);
    PrefPanel* w = panel();
    const auto text = [&] { return w->BackupLoadingTx()->text(); };

    ASSERT_EQ(::kill(pid_t(controlPid), SIGSTOP), 0);
    choose("backup");
    PrefBackupClass* page = backupPage();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(page->Request().Pending());
    ASSERT_EQ(::kill(pid_t(controlPid), SIGKILL), 0);
    ASSERT_TRUE(testenv::waitFor([&] { return server(1)->Status.isEmpty(); }, 20000));
    EXPECT_EQ(text(), prefs::StoppedText());
    EXPECT_FALSE(w->BackupCyclePop()->isEnabled());
    // Its engine, left alone, is stopped as an administrator would.
    ASSERT_TRUE(testenv::waitFor([&] { return !running(controlPid); }, 20000));
    ASSERT_EQ(::kill(pid_t(enginePid), SIGINT), 0);
    ASSERT_TRUE(testenv::waitFor([&] { return !running(enginePid); }, 60000));

    ASSERT_NO_FATAL_FAILURE(startAgain());
    ASSERT_TRUE(testenv::waitFor([&] { return text().isEmpty(); }, 20000)) << text();
    EXPECT_EQ(backupPage(), page);
    EXPECT_TRUE(page->Loaded);
    EXPECT_EQ(w->BackupTargetTx()->text(), data + "/Backup");
    ASSERT_TRUE(w->BackupCyclePop()->isEnabled());
    w->BackupCyclePop()->Set("daily");
    EXPECT_TRUE(page->HasChanges());
    clickButton(w->BackupSaveButton());
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|");
    EXPECT_TRUE(testenv::waitFor(
        [&] {
            return fileBytes(data + "/Preferences/backup.rec") ==
                   backup({"daily", "14", "default", "1", "0;12;"}).toUtf8();
        },
        20000))
        << fileBytes(data + "/Preferences/backup.rec").toStdString();
    EXPECT_EQ(w->BackupTargetTx()->text(), testenv::documents() + "/Vantorel/S001/Backup");
}

// The Database page stays open while the server stops and runs again. Stopped, its three commands
// are greyed and the page says why; a click asks nothing and nothing reaches the log. Running
// again, they open by themselves and run on the engine.
TEST_F(PagesEndToEnd, TheDatabasePageFollowsTheServerStoppingAndRunningAgain) {
    if (!QFileInfo(program()).isExecutable())
        GTEST_SKIP() << "the control program is not built: " << program();
    ASSERT_NO_FATAL_FAILURE(startServer());
    const QString logFile = server(1)->GetDataPath() + "/Logs/Vantorel_Server_Log.txt";
    ui::ShowPreferences(1);
    choose("database");
    PrefPanel* w = panel();
    ASSERT_EQ(page(), 4);
    const QList<Button*> commands = {w->DatabaseReindexButton1(), w->DatabaseReindexButton11(),
                                     w->DatabaseReindexButton()};
    const auto greyed = [&] {
        int n = 0;
        for (Button* b : commands)
            n += b->Disabled ? 1 : 0;
        return n;
    };
    const auto text = [&] { return w->DatabaseStoppedTx()->text(); };
    EXPECT_EQ(greyed(), 0);
    EXPECT_EQ(text(), "");

    ASSERT_NO_FATAL_FAILURE(stopServer());
    EXPECT_EQ(page(), 4);
    EXPECT_EQ(greyed(), 3);
    EXPECT_EQ(text(), prefs::StoppedText());
    const qsizetype stoppedAt = fileBytes(logFile).size();
    prompt.answers.enqueue(platform::Answer::Action);
    for (Button* b : commands)
        clickButton(b);
    EXPECT_TRUE(prompt.questions.isEmpty());
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|");
    prompt.answers.clear();

    ASSERT_NO_FATAL_FAILURE(startAgain());
    ASSERT_TRUE(testenv::waitFor([&] { return greyed() == 0; }, 20000));
    EXPECT_EQ(text(), "");
    const auto log = [&] { return QString::fromUtf8(fileBytes(logFile).mid(stoppedAt)); };
    EXPECT_FALSE(log().contains("Re-index")) << log();
    clickButton(w->DatabaseReindexButton());
    EXPECT_TRUE(testenv::waitFor([&] { return log().contains("Re-index finished"); }, 60000)) << log();
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|");
}

TEST_F(PagesEndToEnd, DatabaseCommandsRunOnTheServersEngine) {
    if (!QFileInfo(program()).isExecutable())
        GTEST_SKIP() << "the control program is not built: " << program();
    ASSERT_NO_FATAL_FAILURE(startServer());
    const QString data = server(1)->GetDataPath();
    const QString logFile = data + "/Logs/Vantorel_Server_Log.txt";
    const qsizetype from = fileBytes(logFile).size();
    const auto log = [&] { return QString::fromUtf8(fileBytes(logFile).mid(from)); };
    const QString dump = data + "/Export/database.dump";

    ui::ShowPreferences(1);
    choose("database");
    PrefPanel* w = panel();
    EXPECT_EQ(page(), 4);

    // Rebuild: every database re-indexed.
    clickButton(w->DatabaseReindexButton());
    EXPECT_TRUE(testenv::waitFor([&] { return log().contains("Re-index finished"); }, 60000)) << log();
    EXPECT_FALSE(log().contains("Re-index failed")) << log();

    // Export: the dump is written into the data folder.
    clickButton(w->DatabaseReindexButton1());
    EXPECT_TRUE(testenv::waitFor([&] { return log().contains("Database exported to"); }, 60000)) << log();
    EXPECT_TRUE(log().contains("Database exported to " + QDir::toNativeSeparators(dump))) << log();
    EXPECT_GT(QFileInfo(dump).size(), 0) << dump;

    // Import: asked first; Continue reads the dump back.
    EXPECT_TRUE(prompt.questions.isEmpty());
    prompt.answers.enqueue(platform::Answer::Action);
    clickButton(w->DatabaseReindexButton11());
    ASSERT_EQ(prompt.questions.size(), 1);
    EXPECT_EQ(prompt.questions[0].message, "All exiting data will be overwritten. Do you want to continue?");
    EXPECT_TRUE(testenv::waitFor([&] { return log().contains("Database imported from"); }, 60000)) << log();
    EXPECT_FALSE(log().contains("Import failed")) << log();
    EXPECT_TRUE(QFileInfo(dump).isFile());
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|");
    EXPECT_EQ(server(1)->Status, "active"); // the server runs on

    clickButton(window->StartButton());
    EXPECT_TRUE(testenv::waitFor([&] { return server(1)->Status.isEmpty(); }, 60000));
}

} // namespace
