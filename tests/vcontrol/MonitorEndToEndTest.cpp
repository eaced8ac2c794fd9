// The monitor's own server code driving the real control program: start, stop, the restore and
// restart sequence, and the database-running check on real process files.
#include "ControlHarness.h"

#include "app/BuilderModule.h"
#include "server/RestoreRestartTimerClass.h"
#include "server/VVuzevav.h"
#include "server/WindowHooks.h"
#include "support/ScriptedPrompt.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFileInfo>

#include <csignal>

using namespace vctest;

namespace {

struct Recorder : VVuzevav::MainWindowHooks {
    QStringList calls;
    void UpdateStatus() override { calls << QStringLiteral("UpdateStatus"); }
    void UpdateUserList() override { calls << QStringLiteral("UpdateUserList"); }
    void UpdateBackup() override { calls << QStringLiteral("UpdateBackup"); }
    void InvalidateServerList() override {}
    qint64 SelectedServerNum() override { return 1; }
    void SetUserCounter(const QString&, qint64) override {}
};

class MonitorEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(h.basePort(), 0);
        h.configure();
        h.releaseMonitorPort();
        VVuzevav::InstallMainWindow(&window);
        BuilderModule::ComponentsFolder = testenv::binDir() + QStringLiteral("/Components");
        server = std::make_shared<VVuzevav::ServerClass>();
        server->ID = h.id;
        server->Name = QStringLiteral("Alpha");
        server->BasePort = h.basePort();
        server->ServerNum = 1;
        VVuzevav::Server.clear();
        VVuzevav::Server.append(server);
    }
    void TearDown() override {
        // The launched programs are detached: end whatever is left of them.
        for (qint64 pid : launched)
            if (processAlive(pid) &&
                readFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).contains("VControl"))
                ::kill(pid_t(pid), SIGKILL);
        const qint64 db = h.databasePid();
        if (db > 0 && isDatabaseProcess(db)) ::kill(pid_t(db), SIGKILL);
        for (qint64 pid : launched)
            waitProcessGone(pid, 3000);
        server->Release();
        VVuzevav::Server.clear();
        VVuzevav::InstallMainWindow(nullptr);
        BuilderModule::ComponentsFolder.clear();
        VVuzevav::RestoreRestartTimerClass::PeriodMs = periodBefore;
        testenv::waitFor([] { return false; }, 20);
    }

    bool startAndWaitActive() {
        if (!server->Start()) return false;
        if (server->Status != QLatin1String("pending")) return false;
        launched << server->VControlPID;
        const bool active =
            testenv::waitFor([&] { return server->Status == QLatin1String("active"); }, 10000);
        launched << server->VControlPID; // now the number the program reported
        return active;
    }

    ControlHarness h;
    Recorder window;
    testenv::ScriptedPrompt prompt;
    std::shared_ptr<VVuzevav::ServerClass> server;
    QList<qint64> launched;
    const int periodBefore = VVuzevav::RestoreRestartTimerClass::PeriodMs;
};

} // namespace

TEST_F(MonitorEndToEnd, StartBecomesActiveAndStopEndsEverything) {
    ASSERT_TRUE(startAndWaitActive()) << server->Status.toStdString();
    EXPECT_EQ(server->UserLimit, 25);
    EXPECT_TRUE(server->Userlist.isEmpty());
    const qint64 db = h.databasePid();
    EXPECT_TRUE(isDatabaseProcess(db));
    // Its folders exist now, so the monitor finds its logs.
    server->FindFolders();
    EXPECT_EQ(server->LogsFolder, h.dataFolder() + QStringLiteral("/Logs"));

    ASSERT_TRUE(server->Stop(QString()));
    EXPECT_EQ(server->Status, QStringLiteral("closing"));
    EXPECT_TRUE(testenv::waitFor([&] { return server->Status.isEmpty(); }, 8000))
        << server->Status.toStdString();
    EXPECT_EQ(server->UserLimit, 0);
    EXPECT_TRUE(waitProcessGone(server->VControlPID));
    EXPECT_TRUE(waitProcessGone(db));
    EXPECT_FALSE(QFileInfo::exists(h.pidFile()));
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join(QLatin1Char('|')).toStdString();
}

TEST_F(MonitorEndToEnd, RestoreAndRestartAgainstTheRealProgram) {
    VVuzevav::RestoreRestartTimerClass::PeriodMs = 200;
    ASSERT_TRUE(startAndWaitActive());
    const QString table = h.dataFolder() + QStringLiteral("/database/t");
    writeFile(table, "saved");
    ASSERT_TRUE(server->Send(QStringLiteral("kCRB"), QString()));
    ASSERT_TRUE(testenv::waitFor([&] { return server->BackupStatus.contains(QStringLiteral("created: ")); }));
    const QString backup = server->BackupStatus.section(QStringLiteral("created: "), 1);
    ASSERT_TRUE(QFileInfo(backup).isFile()) << backup.toStdString();
    writeFile(table, "changed");
    const qint64 firstProgram = server->VControlPID;

    // What the main window's restore command does once the user has confirmed.
    server->RestoreInProgress = true;
    server->RestorePath = backup;
    server->BackupStatus = QStringLiteral("Restore: Disconnecting database");
    ASSERT_TRUE(server->Stop(QStringLiteral("short")));

    ASSERT_TRUE(testenv::waitFor(
        [&] { return server->BackupStatus == QStringLiteral("Restore and restart completed"); }, 15000))
        << server->BackupStatus.toStdString();
    launched << server->VControlPID;
    EXPECT_TRUE(waitProcessGone(firstProgram)) << "the first program ended with the full stop";
    EXPECT_TRUE(testenv::waitFor([&] { return server->Status == QLatin1String("active"); }, 10000));
    launched << server->VControlPID;
    EXPECT_NE(server->VControlPID, firstProgram);
    EXPECT_FALSE(server->RestoreInProgress);
    EXPECT_EQ(readFile(table), "saved");
    EXPECT_TRUE(isDatabaseProcess(h.databasePid()));
}

TEST_F(MonitorEndToEnd, FailedRestoreKeepsTheDataAndSaysSo) {
    ASSERT_TRUE(startAndWaitActive());
    const QString table = h.dataFolder() + QStringLiteral("/database/t");
    writeFile(table, "current");
    const QString bogus = h.scratch() + QStringLiteral("/bogus.vbk");
    writeFile(bogus, "not a backup at all, though long enough to be read as one");
    server->RestoreInProgress = true;
    server->RestorePath = bogus;
    ASSERT_TRUE(server->Stop(QStringLiteral("short")));
    ASSERT_TRUE(testenv::waitFor([&] {
        return server->BackupStatus ==
               QStringLiteral("Restore of backup failed. Please contact our customer support.");
    })) << server->BackupStatus.toStdString();
    EXPECT_EQ(readFile(table), "current");
    EXPECT_TRUE(processAlive(server->VControlPID)) << "the program stays connected after a failed restore";
}

TEST_F(MonitorEndToEnd, DatabaseRunningCheckOnRealProcessFiles) {
    // A stale file: the number of a process that has ended and been reaped.
    QProcess gone;
    gone.start(QStringLiteral("true"), {});
    ASSERT_TRUE(gone.waitForStarted(5000));
    const qint64 goneId = gone.processId();
    ASSERT_TRUE(gone.waitForFinished(5000));
    ASSERT_GT(goneId, 0);
    writeFile(h.pidFile(), QByteArray::number(goneId) + "\n");
    EXPECT_FALSE(server->Active(false));
    EXPECT_FALSE(QFileInfo::exists(h.pidFile())) << "a stale file is deleted";

    // A live one: the database of the running program refuses a second start.
    ASSERT_TRUE(startAndWaitActive());
    const qint64 db = h.databasePid();
    ASSERT_TRUE(isDatabaseProcess(db));
    EXPECT_TRUE(server->Active(false));
    const qint64 program = server->VControlPID;
    EXPECT_FALSE(server->Start());
    ASSERT_EQ(prompt.messages.size(), 1);
    EXPECT_TRUE(prompt.messages.first().contains(QStringLiteral("Database is already running")));
    EXPECT_EQ(server->VControlPID, program);
    EXPECT_EQ(h.databasePid(), db);
    EXPECT_TRUE(QFileInfo::exists(h.pidFile()));
}
