// The monitor's own server code driving the real control program: start, stop, the restore and
// restart sequence, and the database-running check on real process files.
#include "ControlHarness.h"

#include "app/BuilderModule.h"
#include "platform/Registry.h"
#include "server/ProcessCheck.h"
#include "server/RestoreRestartTimerClass.h"
#include "server/VVuzevav.h"
#include "server/WindowHooks.h"
#include "support/Accounts.h"
#include "support/DatabaseTemplate.h"
#include "support/OtherUser.h"
#include "support/ScriptedPrompt.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpServer>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace vctest;

namespace {

struct Recorder : VVuzevav::MainWindowHooks {
    QStringList calls;
    void UpdateStatus() override { calls << QStringLiteral("UpdateStatus"); }
    void UpdateUserList() override { calls << QStringLiteral("UpdateUserList"); }
    void UpdateBackup() override { calls << QStringLiteral("UpdateBackup"); }
    void InvalidateServerList() override {}
    qint64 SelectedServerNum() override { return 1; }
    qint64 users = -1;
    void SetUserCounter(const QString&, qint64 n) override { users = n; }
};

// What a log tells of connections refused on port: its lines about them, and how many
// connections they count (a peer's first refusal has a line of its own; the count of all of a
// peer's, when there were more, follows once listening has ended).
struct Refusals {
    int lines = 0;
    qint64 connections = 0;
};
Refusals refusalsIn(const QString& log, quint16 port) {
    Refusals r;
    const QRegularExpression first(
        QStringLiteral("Connection on port %1 from port \\d+ refused: ").arg(port));
    const QRegularExpression all(
        QStringLiteral("Connections on port %1 refused while it listened: (\\d+) in all").arg(port));
    for (auto m = first.globalMatch(log); m.hasNext(); m.next()) {
        ++r.lines;
        ++r.connections;
    }
    for (auto it = all.globalMatch(log); it.hasNext();) {
        ++r.lines;
        r.connections += it.next().captured(1).toLongLong() - 1;
    }
    return r;
}

class MonitorEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(h.basePort(), 0);
        h.configure();
        ASSERT_TRUE(testenv::seedDatabase(h.dataFolder()));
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
        // The launched programs are detached: end whatever is left of them; their engine then
        // shuts down by itself.
        const qint64 db = h.databasePid();
        for (qint64 pid : launched)
            if (processAlive(pid) &&
                readFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).contains("VControl"))
                ::kill(pid_t(pid), SIGKILL);
        if (db > 0 && !waitProcessGone(db, 10000) && isDatabaseProcess(db)) ::kill(pid_t(db), SIGKILL);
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
            testenv::waitFor([&] { return server->Status == QLatin1String("active"); }, 60000);
        launched << server->VControlPID; // now the number the program reported
        return active;
    }

    // A running server whose table t held 1 and 2 when its backup was made and holds 2 now: the
    // backup's path, "" when any of it failed.
    QString backupThenDeleteARow() {
        if (!startAndWaitActive()) return QString();
        if (!SqlClient(h.basePort())
                 .query(QStringLiteral("CREATE TABLE t (v int); INSERT INTO t VALUES (1), (2)"))
                 .isEmpty() ||
            !server->Send(QStringLiteral("kCRB"), QString()) ||
            !testenv::waitFor([&] { return server->BackupStatus.contains(QStringLiteral("created: ")); },
                              60000))
            return QString();
        const QString backup = server->BackupStatus.section(QStringLiteral("created: "), 1);
        if (!QFileInfo(backup).isFile() ||
            !SqlClient(h.basePort()).query(QStringLiteral("DELETE FROM t WHERE v = 1")).isEmpty())
            return QString();
        return backup;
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

    // Two client connections, one to each of two databases: two users with login and database.
    ASSERT_EQ(SqlClient(h.basePort()).query(QStringLiteral("CREATE DATABASE shop")), QString());
    SqlClient one(h.basePort());
    SqlClient two(h.basePort(), QStringLiteral("shop"));
    ASSERT_TRUE(one.ok() && two.ok());
    ASSERT_TRUE(testenv::waitFor([&] { return window.users == 2; }, 10000)) << server->Userlist.toStdString();
    const QStringList records = server->Userlist.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    ASSERT_EQ(records.size(), 2);
    const QString oneRecord = QStringLiteral("127.0.0.1,%1,vantorel%2,vantorel%3")
                                  .arg(QString::number(one.backendPid()), SessionShown(one), FromShown(one));
    EXPECT_EQ(records.at(0), oneRecord);
    EXPECT_EQ(records.at(1), QStringLiteral("127.0.0.1,%1,shop%2,vantorel%3")
                                 .arg(QString::number(two.backendPid()), SessionShown(two), FromShown(two)));

    // Remove user: that connection ends and the list shows one.
    ASSERT_TRUE(server->Send(QStringLiteral("kRMU"), QString::number(two.backendPid())));
    ASSERT_TRUE(testenv::waitFor([&] { return window.users == 1; }, 10000)) << server->Userlist.toStdString();
    EXPECT_EQ(server->Userlist, oneRecord + QLatin1Char(';'));
    EXPECT_TRUE(two.query(QStringLiteral("SELECT 1")).startsWith(QStringLiteral("ERROR")));

    ASSERT_TRUE(server->Stop(QString()));
    EXPECT_EQ(server->Status, QStringLiteral("closing"));
    EXPECT_TRUE(testenv::waitFor([&] { return server->Status.isEmpty(); }, 60000))
        << server->Status.toStdString();
    EXPECT_EQ(server->UserLimit, 0);
    EXPECT_TRUE(waitProcessGone(server->VControlPID));
    EXPECT_TRUE(waitProcessGone(db));
    EXPECT_FALSE(QFileInfo::exists(h.pidFile()));
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join(QLatin1Char('|')).toStdString();
}

TEST_F(MonitorEndToEnd, RestoreAndRestartAgainstTheRealProgram) {
    VVuzevav::RestoreRestartTimerClass::PeriodMs = 200;
    const QString backup = backupThenDeleteARow();
    ASSERT_FALSE(backup.isEmpty());
    const qint64 firstProgram = server->VControlPID;

    // What the main window's restore command does once the user has confirmed.
    server->RestoreInProgress = true;
    server->RestorePath = backup;
    server->BackupStatus = QStringLiteral("Restore: Disconnecting database");
    ASSERT_TRUE(server->Stop(QStringLiteral("short")));

    ASSERT_TRUE(testenv::waitFor(
        [&] { return server->BackupStatus == QStringLiteral("Restore and restart completed"); }, 90000))
        << server->BackupStatus.toStdString();
    launched << server->VControlPID;
    EXPECT_TRUE(waitProcessGone(firstProgram)) << "the first program ended with the full stop";
    EXPECT_TRUE(testenv::waitFor([&] { return server->Status == QLatin1String("active"); }, 60000));
    launched << server->VControlPID;
    EXPECT_NE(server->VControlPID, firstProgram);
    EXPECT_FALSE(server->RestoreInProgress);
    EXPECT_EQ(
        SqlClient(h.basePort()).query(QStringLiteral("SELECT string_agg(v::text, ',' ORDER BY v) FROM t")),
        QStringLiteral("1,2"));
    EXPECT_TRUE(isDatabaseProcess(h.databasePid()));
}

TEST_F(MonitorEndToEnd, FailedRestoreKeepsTheDataAndTheServerActive) {
    ASSERT_TRUE(startAndWaitActive());
    ASSERT_EQ(
        SqlClient(h.basePort()).query(QStringLiteral("CREATE TABLE t (v int); INSERT INTO t VALUES (7)")),
        QString());
    const QString bogus = h.scratch() + QStringLiteral("/bogus.vbk");
    writeFile(bogus, "not a backup at all, though long enough to be read as one");
    const qint64 program = server->VControlPID;
    server->RestoreInProgress = true;
    server->RestorePath = bogus;
    ASSERT_TRUE(server->Stop(QStringLiteral("short")));
    EXPECT_EQ(server->Status, QStringLiteral("closing"));
    ASSERT_TRUE(testenv::waitFor(
        [&] {
            return server->BackupStatus ==
                   QStringLiteral("Restore of backup failed. Please contact our customer support.");
        },
        60000))
        << server->BackupStatus.toStdString();
    // The database runs again and the server is active, as after a start.
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status == QLatin1String("active"); }, 60000))
        << server->Status.toStdString();
    EXPECT_FALSE(server->RestoreInProgress);
    EXPECT_EQ(server->UserLimit, 25);
    EXPECT_EQ(server->VControlPID, program);
    EXPECT_EQ(server->BackupStatus,
              QStringLiteral("Restore of backup failed. Please contact our customer support."));
    EXPECT_EQ(SqlClient(h.basePort()).query(QStringLiteral("SELECT v FROM t")), QStringLiteral("7"));
    EXPECT_TRUE(isDatabaseProcess(h.databasePid()));
    // And it can be stopped as usual.
    ASSERT_TRUE(server->Stop(QString()));
    EXPECT_TRUE(testenv::waitFor([&] { return server->Status.isEmpty(); }, 60000));
    EXPECT_TRUE(waitProcessGone(program));
}

TEST_F(MonitorEndToEnd, RestoreOfACopyThatCannotBeUsedLeavesTheServerActiveOnItsOldData) {
    ASSERT_TRUE(startAndWaitActive());
    ASSERT_EQ(
        SqlClient(h.basePort()).query(QStringLiteral("CREATE TABLE t (v int); INSERT INTO t VALUES (7)")),
        QString());
    const qint64 program = server->VControlPID;
    const QString cluster = QFileInfo(h.dataFolder() + QStringLiteral("/database")).canonicalFilePath();
    const QString failedLine =
        QStringLiteral("Restore of backup failed. Please contact our customer support.");
    for (const UnusableBackup& c : unusableBackups()) {
        SCOPED_TRACE(c.name);
        const QString archive = writeArchive(h.scratch() + QStringLiteral("/unusable.vbk"), c.files);
        server->RestoreInProgress = true;
        server->RestorePath = archive;
        server->BackupStatus = QStringLiteral("Restore: Disconnecting database");
        ASSERT_TRUE(server->Stop(QStringLiteral("short")));
        ASSERT_TRUE(testenv::waitFor([&] { return server->BackupStatus == failedLine; }, 60000))
            << server->BackupStatus.toStdString();
        // Active again, on the same program and the old data; nothing left beside the cluster.
        ASSERT_TRUE(testenv::waitFor([&] { return server->Status == QLatin1String("active"); }, 60000))
            << server->Status.toStdString();
        EXPECT_EQ(server->VControlPID, program);
        EXPECT_EQ(server->BackupStatus, failedLine);
        EXPECT_EQ(SqlClient(h.basePort()).query(QStringLiteral("SELECT v FROM t")), QStringLiteral("7"));
        EXPECT_TRUE(isDatabaseProcess(h.databasePid()));
        EXPECT_EQ(QDir(QFileInfo(cluster).absolutePath())
                      .entryList({QFileInfo(cluster).fileName() + QStringLiteral(".*")},
                                 QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList());
        EXPECT_TRUE(
            QString::fromUtf8(readFile(h.dataFolder() + QStringLiteral("/Logs/Vantorel_Backup_Log.txt")))
                .contains(c.reason));
    }
    ASSERT_TRUE(server->Stop(QString()));
    EXPECT_TRUE(testenv::waitFor([&] { return server->Status.isEmpty(); }, 60000));
    EXPECT_TRUE(waitProcessGone(program));
}

TEST_F(MonitorEndToEnd, DatabaseRunningCheckByTheIdentityOfTheProcess) {
    const QString database = h.dataFolder() + QStringLiteral("/database");
    // A live process that is no engine, and the number of one that has ended: both stale.
    QProcess sleeper;
    sleeper.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(sleeper.waitForStarted(5000));
    QProcess gone;
    gone.start(QStringLiteral("true"), {});
    ASSERT_TRUE(gone.waitForStarted(5000));
    const qint64 goneId = gone.processId();
    ASSERT_TRUE(gone.waitForFinished(5000));
    for (qint64 pid : {qint64(sleeper.processId()), goneId}) {
        writeFile(h.pidFile(), QByteArray::number(pid) + "\n" + database.toUtf8() + "\n");
        // As the engine leaves it: a file of the cluster folder's owner.
        struct stat folder = {};
        ASSERT_EQ(::stat(QFile::encodeName(database).constData(), &folder), 0);
        ASSERT_EQ(::chown(QFile::encodeName(h.pidFile()).constData(), folder.st_uid, folder.st_gid), 0);
        EXPECT_FALSE(server->Active(true));
        // A stale file is deleted; run as root the cluster is the engine's account's, which no
        // write of root's reaches: the control program removes it with that account's rights.
        EXPECT_EQ(QFileInfo::exists(h.pidFile()), ::geteuid() == 0) << "a stale file is deleted";
    }
    sleeper.kill();
    sleeper.waitForFinished(5000);

    // The running engine of this cluster refuses a second start, with the message.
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

    // The same engine named for another cluster is no engine of this one.
    const QByteArray real = readFile(h.pidFile());
    QList<QByteArray> lines = real.split('\n');
    lines[1] = h.scratch().toUtf8();
    const QString other = h.scratch() + QStringLiteral("/other/database");
    writeFile(other + QStringLiteral("/postmaster.pid"), lines.join('\n'));
    EXPECT_FALSE(Process::EngineOfClusterRuns(other + QStringLiteral("/postmaster.pid"), other));
    EXPECT_TRUE(Process::EngineOfClusterRuns(h.pidFile(), database));
}

TEST_F(MonitorEndToEnd, SecondMonitorRunTakesOverARunningAutoStartServer) {
    ASSERT_TRUE(startAndWaitActive());
    const qint64 program = server->VControlPID;
    const qint64 db = h.databasePid();
    ASSERT_TRUE(isDatabaseProcess(db));

    // The first monitor run ends without stopping its server, which is marked for auto-start.
    server->Release();
    VVuzevav::Server.clear();
    platform::Registry::setValue(VVuzevav::ConfigurationsKey + QLatin1Char('\\') + h.id,
                                 QStringLiteral("AutoStart"), QStringLiteral("True"));

    // The second run's start-up: read the configurations, then the first connections.
    VVuzevav::ReadConfigurations(false, VVuzevav::AutoStart::AfterConnectionAttempt);
    ASSERT_EQ(VVuzevav::Server.upperBound(), 1);
    server = VVuzevav::Server[1]; // released by TearDown
    VVuzevav::TryVControlConnection();
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status == QLatin1String("active"); }, 10000))
        << server->Status.toStdString();
    EXPECT_TRUE(server->VControlReconnected);
    EXPECT_EQ(server->VControlPID, program); // the same control program
    EXPECT_EQ(server->Connector, nullptr);   // nothing launched
    EXPECT_EQ(h.databasePid(), db);
    testenv::waitFor([] { return false; }, 300);
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join(QLatin1Char('|')).toStdString();
}

TEST_F(MonitorEndToEnd, ControlProgramThatGivesUpAtOnceLeavesNoStuckStart) {
    // Its data folder would lie below a plain file: the program gives up before it connects.
    const QString fileInTheWay = h.scratch() + QStringLiteral("/plainfile");
    writeFile(fileInTheWay, "x");
    h.configure(fileInTheWay + QStringLiteral("/Data"));
    server->DataPath = fileInTheWay + QStringLiteral("/Data");
    ASSERT_TRUE(server->Start());
    EXPECT_EQ(server->Status, QStringLiteral("pending"));
    const qint64 program = server->VControlPID;
    launched << program;
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status.isEmpty(); }, 10000)) << "still pending";
    EXPECT_TRUE(waitProcessGone(program));
    ASSERT_EQ(prompt.messages.size(), 1) << prompt.messages.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(prompt.messages.first().contains(QStringLiteral("VControl ended before it connected")));
    // Its own reason, as it wrote it.
    EXPECT_TRUE(prompt.messages.first().contains(QStringLiteral("could not be created")))
        << prompt.messages.first().toStdString();
    EXPECT_EQ(server->Connector, nullptr);
    EXPECT_EQ(server->VControlPID, 0);
    EXPECT_FALSE(QFileInfo::exists(fileInTheWay + QStringLiteral("/Data")));

    // Nothing more is reported later, and a corrected configuration starts as usual.
    testenv::waitFor([] { return false; }, 500);
    EXPECT_EQ(prompt.messages.size(), 1);
    h.configure();
    server->DataPath.clear();
    prompt.messages.clear();
    ASSERT_TRUE(startAndWaitActive());
    EXPECT_FALSE(server->Connector->WatchingLaunch());
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join(QLatin1Char('|')).toStdString();
}

// Another program listens on the server's base port, where the database engine would: the start
// ends and the user is told which port is taken and what to do, not the engine's exit code.
TEST_F(MonitorEndToEnd, ABasePortHeldByAnotherProgramIsNamed) {
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress(QHostAddress::LocalHost), h.basePort()));
    ASSERT_TRUE(server->Start());
    launched << server->VControlPID;
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status.isEmpty(); }, 120000)) << "still pending";
    const QString taken =
        QStringLiteral("Port %1 is already in use by another program: the database cannot start "
                       "on it. Choose another port for this server or stop that program.")
            .arg(h.basePort());
    ASSERT_EQ(prompt.messages.size(), 1) << prompt.messages.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(prompt.messages.first(),
              QStringLiteral("VControl ended before it connected to the monitor.\n") + taken);
    // The server's log says the same; the engine's own lines stay in its log.
    EXPECT_TRUE(h.serverLog().contains(QStringLiteral("The database could not be started: ") + taken))
        << h.serverLog().toStdString();
    EXPECT_TRUE(readFile(h.dataFolder() + QStringLiteral("/Logs/Vantorel_Database_Log.txt"))
                    .contains("Address already in use"));
    EXPECT_EQ(h.databasePid(), 0);

    // The port free again, the server starts.
    other.close();
    prompt.messages.clear();
    ASSERT_TRUE(startAndWaitActive()) << server->Status.toStdString();
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join(QLatin1Char('|')).toStdString();
}

TEST_F(MonitorEndToEnd, ProgramThatNeverConnectsIsAskedToEndAfterTheLimit) {
    // A program in the control program's place that starts, says why it waits, and never calls.
    const QString components = h.scratch() + QStringLiteral("/Components");
    const QString fake = components + QStringLiteral("/VControl/VControl.exe");
    writeFile(fake,
              "#!/bin/sh\necho 'VControl: waiting for something that never comes' >&2\nexec sleep 120\n");
    QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    BuilderModule::ComponentsFolder = components;
    const int limitBefore = VVuzevav::ConnectorClass::LaunchLimitMs;
    VVuzevav::ConnectorClass::LaunchLimitMs = 1500;
    QDir().mkpath(h.dataFolder() + QStringLiteral("/Logs"));

    ASSERT_TRUE(server->Start());
    const qint64 program = server->VControlPID;
    launched << program;
    EXPECT_TRUE(server->Connector->WatchingLaunch());
    testenv::waitFor([] { return false; }, 700);
    EXPECT_EQ(server->Status, QStringLiteral("pending")) << "still within the limit";
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status.isEmpty(); }, 10000));
    VVuzevav::ConnectorClass::LaunchLimitMs = limitBefore;
    EXPECT_TRUE(waitProcessGone(program)) << "the program was asked to end";
    ASSERT_EQ(prompt.messages.size(), 1);
    EXPECT_TRUE(
        prompt.messages.first().contains(QStringLiteral("did not connect to the monitor within 2 seconds")))
        << prompt.messages.first().toStdString();
    EXPECT_TRUE(prompt.messages.first().endsWith(QStringLiteral("\nwaiting for something that never comes")))
        << prompt.messages.first().toStdString();
    const QByteArray log = readFile(h.dataFolder() + QStringLiteral("/Logs/Vantorel_Log.txt"));
    EXPECT_TRUE(log.contains("did not connect to the monitor within 2 seconds and was asked to end. #6]"))
        << log.toStdString();
    EXPECT_TRUE(log.contains("waiting for something that never comes")) << log.toStdString();
}

// The monitor quits after it asked for the restore and before the answer came: the control
// program restores, starts the restored database by itself, and the next run of the monitor finds
// the server active on it.
TEST_F(MonitorEndToEnd, MonitorQuittingBetweenRestoreAndItsAnswerLeavesTheRestoredServerToTheNextRun) {
    const QString backup = backupThenDeleteARow();
    ASSERT_FALSE(backup.isEmpty());
    const qint64 program = server->VControlPID;

    server->RestoreInProgress = true;
    server->RestorePath = backup;
    server->BackupStatus = QStringLiteral("Restore: Disconnecting database");
    ASSERT_TRUE(server->Stop(QStringLiteral("short")));
    ASSERT_TRUE(testenv::waitFor(
        [&] { return server->BackupStatus == QStringLiteral("Restore in progress"); }, 60000))
        << server->BackupStatus.toStdString();
    // "kREB" is out, its answer not handled: the monitor quits now, its connections closing.
    ASSERT_TRUE(server->RestoreInProgress);
    server->Release();
    VVuzevav::Server.clear();

    // The next run of the monitor reaches the same program and sees the server active.
    VVuzevav::ReadConfigurations(false, VVuzevav::AutoStart::AfterConnectionAttempt);
    ASSERT_EQ(VVuzevav::Server.upperBound(), 1);
    server = VVuzevav::Server[1];
    VVuzevav::TryVControlConnection();
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status == QLatin1String("active"); }, 120000))
        << server->Status.toStdString() << "\n"
        << h.serverLog().toStdString();
    EXPECT_TRUE(server->VControlReconnected);
    EXPECT_EQ(server->VControlPID, program);
    EXPECT_EQ(server->Connector, nullptr); // nothing launched
    EXPECT_TRUE(isDatabaseProcess(h.databasePid()));
    EXPECT_EQ(
        SqlClient(h.basePort()).query(QStringLiteral("SELECT string_agg(v::text, ',' ORDER BY v) FROM t")),
        QStringLiteral("1,2"));
    const QString log = h.serverLog();
    const qsizetype gone =
        log.indexOf(QStringLiteral("has gone; the database starts again once the restore has ended"));
    EXPECT_GE(gone, 0) << log.toStdString();
    EXPECT_LT(gone, log.indexOf(QStringLiteral("Backup restored: "))) << log.toStdString();
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join(QLatin1Char('|')).toStdString();

    // It is this monitor's server now: the full stop ends it.
    ASSERT_TRUE(server->Stop(QString()));
    EXPECT_TRUE(testenv::waitFor([&] { return server->Status.isEmpty(); }, 60000));
    EXPECT_TRUE(waitProcessGone(program));
}

// Start finds the server's own control program on its port for monitors, its database stopped for
// another monitor's restore: the program is taken over, as at start-up, never reported as another
// program; the server becomes active once that monitor has gone.
TEST_F(MonitorEndToEnd, StartTakesOverTheServersOwnControlProgramWhoseDatabaseIsStoppedForARestore) {
    ASSERT_TRUE(startAndWaitActive());
    const qint64 program = server->VControlPID;

    auto other = h.connectLater();
    ASSERT_TRUE(other);
    other->sendRaw(QByteArray(1, '\0'));
    other->send("kQIT", "short");
    ASSERT_TRUE(other->expect("kQIT"));
    // This monitor was told that the server stopped.
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status.isEmpty(); }, 60000))
        << server->Status.toStdString();
    ASSERT_FALSE(server->Connected());

    ASSERT_TRUE(server->Start()) << prompt.messages.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(server->Status, QStringLiteral("pending"));
    ASSERT_TRUE(testenv::waitFor([&] { return server->Connected(); }, 30000));
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join(QLatin1Char('|')).toStdString();
    testenv::waitFor([] { return false; }, 300);
    EXPECT_EQ(server->Status, QStringLiteral("pending")) << "its database is still stopped";

    // The other monitor quits without a restore: the database runs again and this one sees it.
    other->socket()->disconnectFromHost();
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status == QLatin1String("active"); }, 120000))
        << server->Status.toStdString() << "\n"
        << h.serverLog().toStdString();
    EXPECT_EQ(server->VControlPID, program);
    EXPECT_TRUE(isDatabaseProcess(h.databasePid()));
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(h.serverLog().contains(QStringLiteral("has gone before it asked for a restore")));

    ASSERT_TRUE(server->Stop(QString()));
    EXPECT_TRUE(testenv::waitFor([&] { return server->Status.isEmpty(); }, 60000));
    EXPECT_TRUE(waitProcessGone(program));
}

// The monitor quits after the restore's answer, once it has sent the full stop and before its
// restart: the control program has ended with its database, and the next run starts the server
// on the restored data.
TEST_F(MonitorEndToEnd, MonitorQuittingBeforeTheRestartAfterARestoreLeavesAServerTheNextRunStarts) {
    const QString backup = backupThenDeleteARow();
    ASSERT_FALSE(backup.isEmpty());
    const qint64 program = server->VControlPID;

    server->RestoreInProgress = true;
    server->RestorePath = backup;
    ASSERT_TRUE(server->Stop(QStringLiteral("short")));
    // "kBAC" handled: the full stop is sent and the restart waits for its first tick (5 s).
    ASSERT_TRUE(testenv::waitFor(
        [&] { return server->BackupStatus == QStringLiteral("Restarting database"); }, 120000))
        << server->BackupStatus.toStdString();
    server->Release();
    VVuzevav::Server.clear();
    ASSERT_TRUE(waitProcessGone(program)) << h.serverLog().toStdString();

    VVuzevav::ReadConfigurations(false, VVuzevav::AutoStart::AfterConnectionAttempt);
    ASSERT_EQ(VVuzevav::Server.upperBound(), 1);
    server = VVuzevav::Server[1];
    VVuzevav::TryVControlConnection();
    ASSERT_TRUE(testenv::waitFor([] { return VVuzevav::ConnectionAttemptsSettled(); }, 30000));
    EXPECT_TRUE(server->Status.isEmpty()) << server->Status.toStdString();
    ASSERT_TRUE(startAndWaitActive()) << prompt.messages.join(QLatin1Char('|')).toStdString();
    EXPECT_NE(server->VControlPID, program);
    EXPECT_EQ(
        SqlClient(h.basePort()).query(QStringLiteral("SELECT string_agg(v::text, ',' ORDER BY v) FROM t")),
        QStringLiteral("1,2"));
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join(QLatin1Char('|')).toStdString();
}

// While the control program it launched starts, another user's program connects to the port the
// monitor listens on for it, again and again: each connection is refused, and the monitor tells
// each peer once, with a count, in its debug log (and on its standard error) and in the server's
// log; the control program is then taken as usual.
TEST_F(MonitorEndToEnd, AFloodOfAnotherUsersConnectionsDuringALaunchIsToldOncePerPeer) {
    QString why;
    if (!testenv::canRunAsOtherUser(&why)) GTEST_SKIP() << why.toStdString();
    const QString logs = h.dataFolder() + QStringLiteral("/Logs");
    ASSERT_TRUE(QDir().mkpath(logs));
    ::chmod(QFile::encodeName(logs).constData(), 0700);
    server->FindFolders();
    const qsizetype debugBefore = testenv::debugLog().size();
    const QString serverLog = logs + QStringLiteral("/Vantorel_Log.txt");
    const qsizetype serverBefore = readFile(serverLog).size();

    // Held still, the program calls only once the flood is over, however long a loaded machine
    // takes for it.
    const int limitBefore = VVuzevav::ConnectorClass::LaunchLimitMs;
    VVuzevav::ConnectorClass::LaunchLimitMs = 300000;
    const auto limitBack = qScopeGuard([&] { VVuzevav::ConnectorClass::LaunchLimitMs = limitBefore; });
    ASSERT_TRUE(server->Start());
    launched << server->VControlPID;
    ASSERT_EQ(::kill(pid_t(server->VControlPID), SIGSTOP), 0);
    const quint16 port = quint16(h.basePort() + 2);
    constexpr int kClosedAtOnce = 500, kKeptOpen = 20;
    const QByteArray said = VVuzevav::EncodeFrame("pid", "1") + VVuzevav::EncodeFrame("count", "999");
    int made = testenv::sendAndCloseAsOtherUser(port, kClosedAtOnce, said, 120000);
    testenv::OtherUserConnections open(port, kKeptOpen, said, false);
    made += open.connected();
    EXPECT_EQ(made, kClosedAtOnce + kKeptOpen);
    ASSERT_GT(made, 0);
    ASSERT_TRUE(server->Connector);
    EXPECT_TRUE(testenv::waitFor([&] { return server->Connector->RefusedConnections() >= made; }, 60000))
        << server->Connector->RefusedConnections();
    EXPECT_EQ(server->Status, QStringLiteral("pending"));
    ASSERT_EQ(::kill(pid_t(server->VControlPID), SIGCONT), 0);
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status == QLatin1String("active"); }, 60000))
        << server->Status.toStdString() << prompt.messages.join(QLatin1Char('|')).toStdString();
    launched << server->VControlPID;

    // At most two peers: the other user, and connections gone before they could be checked.
    for (const auto& [name, text] :
         {std::pair{"debug log", testenv::debugLog().mid(debugBefore)},
          std::pair{"server's log", QString::fromUtf8(readFile(serverLog).mid(serverBefore))}}) {
        SCOPED_TRACE(name);
        const Refusals told = refusalsIn(text, port);
        EXPECT_EQ(told.connections, made) << text.left(3000).toStdString();
        EXPECT_LE(told.lines, 4) << text.left(3000).toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral(" from user %1 (it does not belong to this user)")
                                      .arg(testenv::accountNamed("nobody").uid)))
            << text.left(3000).toStdString();
    }
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join(QLatin1Char('|')).toStdString();
}

// After a restore the monitor stops the control program and starts the server again once that
// program has let go of its port for monitors. Another user's program takes the port as soon as it
// is free: it is no control program that ends, and the restart says at once, as a start would,
// that the port is taken, rather than waiting for it to end.
TEST_F(MonitorEndToEnd, AnotherUsersListenerOnTheControlPortAfterARestoreIsNamedAtOnce) {
    QString why;
    if (!testenv::canRunAsOtherUser(&why)) GTEST_SKIP() << why.toStdString();
    VVuzevav::RestoreRestartTimerClass::PeriodMs = 200; // 120 ticks: 24 s before it would give up
    const QString backup = backupThenDeleteARow();
    ASSERT_FALSE(backup.isEmpty());
    const qint64 program = server->VControlPID;
    const quint16 controlPort = quint16(h.basePort() + 3);
    testenv::ImpostorListener stranger(controlPort, testenv::ImpostorListener::As::OtherUser, 120000);
    ASSERT_FALSE(stranger.listening());

    server->RestoreInProgress = true;
    server->RestorePath = backup;
    ASSERT_TRUE(server->Stop(QStringLiteral("short")));
    ASSERT_TRUE(testenv::waitFor([&] { return stranger.listening(); }, 120000))
        << server->BackupStatus.toStdString() << "\n"
        << h.serverLog().toStdString();
    EXPECT_TRUE(waitProcessGone(program));
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(testenv::waitFor(
        [&] { return server->BackupStatus != QStringLiteral("Restarting database"); }, 60000));
    const qint64 took = clock.elapsed();
    EXPECT_EQ(server->BackupStatus, VVuzevav::RestartRefusedText());
    EXPECT_LT(took, 10000) << "told after " << took << " ms";
    ASSERT_EQ(prompt.messages.size(), 1) << prompt.messages.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(
        prompt.messages.first(),
        QStringLiteral("Port %1 is already in use by another program: the server cannot be started on it.")
            .arg(controlPort));
    EXPECT_FALSE(server->RestoreInProgress);
    EXPECT_TRUE(server->Status.isEmpty());
    EXPECT_EQ(server->Connector, nullptr);
    EXPECT_EQ(stranger.accepted(), 0) << "nothing connected to it";
    std::cout << "the taken port was told " << took << " ms after the stranger took it\n";
}

// A second monitor watches the same server while the first restores a backup: the control program
// stops for the restore and ends, the first starts a new one. The second finds it again, as at its
// own start, and shows the server running.
TEST_F(MonitorEndToEnd, ASecondMonitorFindsTheControlProgramAgainAfterARestoreMadeFromTheFirst) {
    VVuzevav::RestoreRestartTimerClass::PeriodMs = 200;
    const QString backup = backupThenDeleteARow();
    ASSERT_FALSE(backup.isEmpty());
    const qint64 firstProgram = server->VControlPID;
    auto second = std::make_shared<VVuzevav::ServerClass>();
    second->ID = h.id;
    second->Name = QStringLiteral("Alpha");
    second->BasePort = h.basePort();
    second->ServerNum = 2;
    const auto releaseSecond = qScopeGuard([&] { second->Release(); });
    second->TryToConnect();
    ASSERT_TRUE(testenv::waitFor([&] { return second->Status == QLatin1String("active"); }, 30000));
    EXPECT_EQ(second->VControlPID, firstProgram);

    server->RestoreInProgress = true;
    server->RestorePath = backup;
    ASSERT_TRUE(server->Stop(QStringLiteral("short")));
    ASSERT_TRUE(testenv::waitFor([&] { return second->Status.isEmpty(); }, 60000)) << "told it stopped";
    ASSERT_TRUE(testenv::waitFor(
        [&] { return server->BackupStatus == QStringLiteral("Restore and restart completed"); }, 120000))
        << server->BackupStatus.toStdString();
    launched << server->VControlPID;
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status == QLatin1String("active"); }, 60000));
    launched << server->VControlPID;
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(testenv::waitFor([&] { return second->Status == QLatin1String("active"); }, 60000))
        << "the second monitor shows \"" << second->Status.toStdString() << "\", "
        << (second->Connected() ? "connected" : "not connected");
    EXPECT_EQ(second->VControlPID, server->VControlPID);
    EXPECT_NE(second->VControlPID, firstProgram);
    EXPECT_EQ(second->UserLimit, 25);
    std::cout << "the second monitor showed it running " << clock.elapsed() << " ms after the first\n";
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join(QLatin1Char('|')).toStdString();
}
