// The real control program, started as a child process against a test monitor on loopback.
#include "ControlHarness.h"

#include "platform/Registry.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <csignal>
#include <unistd.h>

using namespace vctest;

namespace {

QByteArray backupRecord(const QByteArray& interval, const QByteArray& copies, const QByteArray& target,
                        const QByteArray& keepFirst, const QByteArray& hours = "0;12;") {
    return interval + '\x1c' + copies + '\x1c' + target + '\x1c' + keepFirst + '\x1c' + hours;
}

// The path a "backup.log" line names after "created: ".
QString createdPath(const VVuzevav::Message& m) {
    const QString text = QString::fromUtf8(m.data);
    const qsizetype at = text.indexOf(QStringLiteral("created: "));
    return at < 0 ? QString() : text.mid(at + 9);
}

} // namespace

TEST(ControlProgram, LaunchReportsPidAndCountAndRunsTheDatabase) {
    ControlHarness h;
    ASSERT_NE(h.basePort(), 0);
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);

    auto pid = m->expect("pid");
    ASSERT_TRUE(pid);
    EXPECT_EQ(pid->data.toLongLong(), h.process().processId());
    auto count = m->expect("count");
    ASSERT_TRUE(count);
    EXPECT_EQ(count->data, "25");
    auto users = m->expect("userlist");
    ASSERT_TRUE(users);
    EXPECT_TRUE(users->data.isEmpty());

    // The database runs as its own process and names itself in postmaster.pid.
    const qint64 db = h.databasePid();
    EXPECT_GT(db, 0);
    EXPECT_NE(db, h.process().processId());
    EXPECT_TRUE(isDatabaseProcess(db));

    // A new server gets its folders, a new database with its initial account and its logs.
    for (const char* sub : {"Logs", "Modules", "database"})
        EXPECT_TRUE(QFileInfo(h.dataFolder() + QLatin1Char('/') + QLatin1String(sub)).isDir()) << sub;
    const QByteArray account = readFile(h.dataFolder() + QStringLiteral("/database/accounts"));
    EXPECT_TRUE(account.startsWith("vantorel\t")) << account.constData();
    EXPECT_FALSE(account.contains("ruvik")) << "the password is kept only as a salted hash";
    EXPECT_TRUE(h.serverLog().contains(QStringLiteral("Database started"))) << h.serverLog().toStdString();
}

TEST(ControlProgram, UserLimitSettingIsReportedWithCount) {
    ControlHarness h;
    h.configure({}, qint64(40));
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    auto count = m->expect("count");
    ASSERT_TRUE(count);
    EXPECT_EQ(count->data, "40");
}

TEST(ControlProgram, CustomDataFolderIsCreatedWithItsFolders) {
    ControlHarness h;
    const QString custom = h.scratch() + QStringLiteral("/elsewhere/server data");
    h.configure(custom);
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count"));
    EXPECT_TRUE(QFileInfo(custom + QStringLiteral("/database/postmaster.pid")).isFile());
    EXPECT_TRUE(QFileInfo(custom + QStringLiteral("/Logs/Vantorel_Server_Log.txt")).isFile());
    EXPECT_FALSE(QFileInfo::exists(testenv::documents() + QStringLiteral("/Vantorel")));
}

TEST(ControlProgram, BadLaunchesExitWithAMessageAndCreateNothing) {
    const QString fileInTheWay = testenv::home() + QStringLiteral("/scratch/plainfile");
    struct Case {
        const char* name;
        QStringList args;    // empty: ID and version
        QString dataPath;    // configured DataPath
        bool configured;     // whether the ID has a configuration
        const char* message; // part of the stderr text
    } cases[] = {
        {"no arguments", {QStringLiteral("")}, {}, true, "usage"},
        {"unknown ID", {QStringLiteral("ZZZZ"), QStringLiteral("8080200")}, {}, true, "ZZZZ"},
        {"ID that walks out of its key",
         {QStringLiteral("AB2C\\..\\X"), QStringLiteral("8080200")},
         {},
         true,
         "not valid"},
        {"ID that walks out of its folder",
         {QStringLiteral("../AB2C"), QStringLiteral("8080200")},
         {},
         true,
         "not valid"},
        {"version not seven digits", {QStringLiteral("AB2C"), QStringLiteral("8080")}, {}, true, "usage"},
        {"relative data folder", {}, QStringLiteral("relative/data"), true, "absolute"},
        {"data folder below a file",
         {},
         fileInTheWay + QStringLiteral("/Data"),
         true,
         "could not be created"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControlHarness h;
        writeFile(fileInTheWay, "x");
        if (c.configured) h.configure(c.dataPath);
        QStringList args = c.args;
        if (args == QStringList{QStringLiteral("")}) args = {QStringLiteral("AB2C")}; // one argument only
        h.start(args);
        ASSERT_TRUE(h.waitFinished());
        EXPECT_NE(h.process().exitCode(), 0);
        EXPECT_TRUE(h.errorOutput().contains(QLatin1String(c.message), Qt::CaseInsensitive))
            << h.errorOutput().toStdString();
        EXPECT_FALSE(QFileInfo::exists(testenv::documents() + QStringLiteral("/Vantorel")));
        EXPECT_FALSE(QFileInfo::exists(testenv::home() + QStringLiteral("/relative")));
        EXPECT_FALSE(QFileInfo::exists(QDir::currentPath() + QStringLiteral("/relative")));
    }
}

TEST(ControlProgram, PreferenceRecordsAreStoredAndSurviveARestart) {
    ControlHarness h;
    h.configure();
    const QByteArray backup = backupRecord("daily", "7", "default", "0");
    const QByteArray setup = QByteArray("1\x1cWG_TCP\x1d\x1d") + "7744\x1d\x1d\x1d\x1d"
                                                                 "0\x1d"
                                                                 "0\x1d"
                                                                 "1\x1d";
    {
        MonitorLink* m = h.launch();
        ASSERT_TRUE(m);
        ASSERT_TRUE(m->expect("count"));
        // Nothing stored yet: the empty record.
        m->send("kRPR", "%ipfilter");
        auto empty = m->expect("kRPR");
        ASSERT_TRUE(empty);
        EXPECT_EQ(empty->data, QByteArray("%ipfilter\x02"));

        m->send("kWPR", "%backup\x02" + backup +
                            "\x02"
                            "0");
        m->send("kWPR", "%SERVERSETUP\x02" + setup +
                            "\x02"
                            "0"); // keys ignore case
        m->send("kWPR", "%ipfilter\x02\x02"
                        "0"); // an empty record is a record
        m->send("kWPR", "%../../evil\x02"
                        "x\x02"
                        "0"); // unknown key: ignored
        m->send("kRPR", "%backup");
        auto got = m->expect("kRPR");
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data, "%backup\x02" + backup);
        m->send("kQIT");
        ASSERT_TRUE(m->expect("kQIT"));
        ASSERT_TRUE(h.waitFinished());
    }
    EXPECT_FALSE(QFileInfo::exists(h.dataFolder() + QStringLiteral("/evil")));
    EXPECT_TRUE(h.serverLog().contains(QStringLiteral("Unknown preference ignored")))
        << h.serverLog().toStdString();

    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count"));
    m->send("kRPR", "%serversetup");
    auto s = m->expect("kRPR");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->data, "%serversetup\x02" + setup);
    m->send("kRPR", "%Backup");
    auto b = m->expect("kRPR");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->data, "%backup\x02" + backup);
    // An unknown key gets no answer.
    m->send("kRPR", "%../../evil");
    m->send("kRPR", "%ipfilter");
    auto f = m->expect("kRPR");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, QByteArray("%ipfilter\x02"));
}

TEST(ControlProgram, BackupShortStopAndRestoreBringTheDataBack) {
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count"));
    const QString table = h.dataFolder() + QStringLiteral("/database/base/table1");
    writeFile(table, QByteArray("first version\0\x01\xff", 16));

    m->send("kCRB");
    auto line = m->expect("backup.log");
    ASSERT_TRUE(line);
    const QString file = createdPath(*line);
    EXPECT_TRUE(file.startsWith(testenv::documents() + QStringLiteral("/Vantorel/AB2C/Backup/AB2C_")))
        << file.toStdString();
    ASSERT_TRUE(QFileInfo(file).isFile());
    EXPECT_TRUE(QString::fromUtf8(readFile(h.dataFolder() + QStringLiteral("/Logs/Vantorel_Backup_Log.txt")))
                    .contains(file));

    writeFile(table, "second version");
    writeFile(h.dataFolder() + QStringLiteral("/database/added"), "later");

    // Short stop: the database ends, the connection stays.
    const qint64 db = h.databasePid();
    m->send("kQIT", "short");
    ASSERT_TRUE(m->expect("kQIT"));
    EXPECT_TRUE(waitProcessGone(db));
    EXPECT_FALSE(QFileInfo::exists(h.pidFile()));
    EXPECT_TRUE(m->connected());
    EXPECT_EQ(h.process().state(), QProcess::Running);

    // A damaged copy fails and keeps the current data.
    const QString damaged = h.scratch() + QStringLiteral("/damaged.vbk");
    QByteArray bytes = readFile(file);
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x40);
    writeFile(damaged, bytes);
    for (const QString& bad :
         {damaged, h.scratch() + QStringLiteral("/missing.vbk"), QStringLiteral("relative.vbk"), QString()}) {
        SCOPED_TRACE(bad.toStdString());
        m->send("kREB", bad.toUtf8());
        EXPECT_TRUE(m->expect("kBAF"));
        EXPECT_EQ(readFile(table), "second version");
        EXPECT_EQ(readFile(h.dataFolder() + QStringLiteral("/database/added")), "later");
    }

    m->send("kREB", file.toUtf8());
    ASSERT_TRUE(m->expect("kBAC"));
    EXPECT_EQ(readFile(table), QByteArray("first version\0\x01\xff", 16));
    EXPECT_FALSE(QFileInfo::exists(h.dataFolder() + QStringLiteral("/database/added")));
    EXPECT_TRUE(QFileInfo(h.dataFolder() + QStringLiteral("/database/accounts")).isFile());
    // No restore leftovers beside the data.
    EXPECT_EQ(QDir(h.dataFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).filter(QStringLiteral(".")),
              QStringList());

    // The full stop ends the program.
    m->send("kQIT");
    ASSERT_TRUE(m->expect("kQIT"));
    ASSERT_TRUE(h.waitFinished());
    EXPECT_EQ(h.process().exitCode(), 0);
}

TEST(ControlProgram, RestoreWhileRunningRestartsTheDatabase) {
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count"));
    const QString table = h.dataFolder() + QStringLiteral("/database/t");
    writeFile(table, "v1");
    const QString folder = h.scratch() + QStringLiteral("/picked");
    m->send("kCRB", folder.toUtf8());
    auto line = m->expect("backup.log");
    ASSERT_TRUE(line);
    writeFile(table, "v2");
    const qint64 before = h.databasePid();
    m->send("kREB", createdPath(*line).toUtf8());
    ASSERT_TRUE(m->expect("kBAC"));
    EXPECT_EQ(readFile(table), "v1");
    EXPECT_TRUE(m->expect("count"));
    const qint64 after = h.databasePid();
    EXPECT_NE(after, before);
    EXPECT_TRUE(isDatabaseProcess(after));
}

TEST(ControlProgram, BackupTargetsAndOldCopies) {
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count"));

    // The record's target, with three copies kept and no first-of-month exception.
    const QString target = h.scratch() + QStringLiteral("/scheduled target");
    for (const char* old :
         {"AB2C_20250101-000000.vbk", "AB2C_20250102-000000.vbk", "AB2C_20250103-000000.vbk",
          "AB2C_20250104-000000.vbk", "OTHER_20240101-000000.vbk", "notes.txt"})
        writeFile(target + QLatin1Char('/') + QLatin1String(old), "old");
    m->send("kWPR", "%backup\x02" + backupRecord("multi", "3", target.toUtf8(), "0") +
                        "\x02"
                        "0");
    m->send("kCRB");
    auto line = m->expect("backup.log");
    ASSERT_TRUE(line);
    const QString made = createdPath(*line);
    EXPECT_EQ(QFileInfo(made).absolutePath(), target);
    QStringList all = QDir(target).entryList(QDir::Files);
    all.sort();
    EXPECT_EQ(all, (QStringList{QStringLiteral("AB2C_20250103-000000.vbk"),
                                QStringLiteral("AB2C_20250104-000000.vbk"), QFileInfo(made).fileName(),
                                QStringLiteral("OTHER_20240101-000000.vbk"), QStringLiteral("notes.txt")}));

    // With keep-first on, each month's first backup stays and does not count.
    m->send("kWPR", "%backup\x02" + backupRecord("multi", "1", target.toUtf8(), "1") +
                        "\x02"
                        "0");
    m->send("kCRB");
    auto second = m->expect("backup.log");
    ASSERT_TRUE(second);
    QStringList left = QDir(target).entryList({QStringLiteral("AB2C_*")}, QDir::Files);
    left.sort();
    // January 2025 keeps its first remaining backup, this month its first; of the others only
    // the newest stays.
    EXPECT_EQ(left, (QStringList{QStringLiteral("AB2C_20250103-000000.vbk"), QFileInfo(made).fileName(),
                                 QFileInfo(createdPath(*second)).fileName()}));

    // A monitor that connects later is told of that backup, not of the removals.
    auto later = h.connectLater();
    ASSERT_TRUE(later);
    auto told = later->expect("backup.log");
    ASSERT_TRUE(told);
    EXPECT_EQ(createdPath(*told), createdPath(*second));

    // A folder picked for one backup is never pruned.
    const QString picked = h.scratch() + QStringLiteral("/picked");
    writeFile(picked + QStringLiteral("/AB2C_20200101-000000.vbk"), "mine");
    writeFile(picked + QStringLiteral("/AB2C_20200202-000000.vbk"), "mine");
    m->send("kCRB", picked.toUtf8());
    auto third = m->expect("backup.log");
    ASSERT_TRUE(third);
    EXPECT_EQ(QFileInfo(createdPath(*third)).absolutePath(), picked);
    EXPECT_EQ(QDir(picked).entryList(QDir::Files).size(), 3);

    // "default" means the folder "Backup" beside the data folder.
    m->send("kWPR", "%backup\x02" + backupRecord("none", "14", "DEFAULT", "1") +
                        "\x02"
                        "0");
    m->send("kCRB");
    auto fourth = m->expect("backup.log");
    ASSERT_TRUE(fourth);
    EXPECT_EQ(QFileInfo(createdPath(*fourth)).absolutePath(),
              QFileInfo(h.dataFolder()).absolutePath() + QStringLiteral("/Backup"));

    // A backup that cannot be written says so on the backup line.
    const QString blocked = h.scratch() + QStringLiteral("/plainfile");
    writeFile(blocked, "x");
    m->send("kCRB", (blocked + QStringLiteral("/sub")).toUtf8());
    auto failed = m->expect("backup.log");
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->data.contains("Backup failed")) << failed->data.constData();
}

TEST(ControlProgram, QuitEndsTheProgramAndTheDatabase) {
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count"));
    const qint64 db = h.databasePid();
    ASSERT_TRUE(isDatabaseProcess(db));
    m->send("kqit"); // keywords ignore case
    ASSERT_TRUE(m->expect("kQIT"));
    ASSERT_TRUE(h.waitFinished());
    EXPECT_EQ(h.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(h.process().exitCode(), 0);
    EXPECT_TRUE(waitProcessGone(db));
    EXPECT_FALSE(QFileInfo::exists(h.pidFile()));
    EXPECT_TRUE(m->waitClosed());
}

TEST(ControlProgram, TerminationRequestStopsCleanly) {
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count"));
    const qint64 db = h.databasePid();
    h.process().terminate();
    EXPECT_TRUE(m->expect("kQIT"));
    ASSERT_TRUE(h.waitFinished());
    EXPECT_EQ(h.process().exitCode(), 0);
    EXPECT_TRUE(waitProcessGone(db));
    EXPECT_FALSE(QFileInfo::exists(h.pidFile()));
}

TEST(ControlProgram, DeathLeavesAStaleFileThatTheNextStartReplaces) {
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count"));
    const qint64 db = h.databasePid();
    h.process().kill();
    ASSERT_TRUE(h.waitFinished());
    EXPECT_TRUE(waitProcessGone(db)) << "the database dies with its control program";
    EXPECT_EQ(h.databasePid(), db) << "the stale file stays behind";

    MonitorLink* again = h.launch();
    ASSERT_TRUE(again) << h.errorOutput().toStdString();
    ASSERT_TRUE(again->expect("count"));
    EXPECT_NE(h.databasePid(), db);
    EXPECT_TRUE(isDatabaseProcess(h.databasePid()));
}

TEST(ControlProgram, LiveDatabaseFileRefusesTheStart) {
    ControlHarness h;
    h.configure();
    // This test process stands for a database that still runs.
    const QByteArray mine = QByteArray::number(qint64(::getpid())) + "\n";
    writeFile(h.pidFile(), mine);
    h.start();
    ASSERT_TRUE(h.waitFinished());
    EXPECT_NE(h.process().exitCode(), 0);
    EXPECT_TRUE(h.errorOutput().contains(QStringLiteral("already running"))) << h.errorOutput().toStdString();
    EXPECT_EQ(readFile(h.pidFile()), mine);
}

TEST(ControlProgram, BadInputIsSurvived) {
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count"));
    // Empty frames, unknown keywords, a frame without 0x01, a write without its separators,
    // a frame split across writes.
    m->sendRaw(QByteArray("\0\0", 2));
    m->send("hello", "world");
    m->sendRaw(QByteArray("kRIX\0", 5));
    m->send("kWPR", "%backup");
    m->send("kRMU", "nobody");
    m->sendRaw("kRP");
    testenv::waitFor([] { return false; }, 100);
    m->sendRaw(QByteArray("R\x01%backup\0", 11));
    auto answer = m->expect("kRPR");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, QByteArray("%backup\x02"));
    EXPECT_TRUE(h.serverLog().contains(QStringLiteral("Unknown command ignored: hello")));

    // A second monitor is served too; answers go to the one that asked, news to both.
    auto later = h.connectLater();
    ASSERT_TRUE(later);
    ASSERT_TRUE(later->expect("pid"));
    ASSERT_TRUE(later->expect("count"));
    later->send("kRPR", "%ipfilter");
    ASSERT_TRUE(later->expect("kRPR"));
    m->send("kCRB");
    EXPECT_TRUE(m->expect("backup.log"));
    EXPECT_TRUE(later->expect("backup.log"));
    for (const auto& msg : m->drain())
        EXPECT_NE(msg.keyword, "kRPR") << "the other monitor's answer leaked";

    // A frame that never ends: that connection is dropped, the program and the others go on.
    QByteArray flood(1024 * 1024, 'x');
    for (int i = 0; i < 17 && m->connected(); ++i) {
        m->sendRaw(flood);
        m->socket()->waitForBytesWritten(2000);
    }
    EXPECT_TRUE(m->waitClosed(8000));
    EXPECT_EQ(h.process().state(), QProcess::Running);
    later->send("kRPR", "%backup");
    EXPECT_TRUE(later->expect("kRPR"));
}

TEST(ControlProgram, DumpLoadAndReindexWorkOnTheData) {
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count"));
    const QString table = h.dataFolder() + QStringLiteral("/database/t");
    writeFile(table, "dumped");
    m->send("kDMP");
    m->send("kRIX");
    m->send("kRPR", "%backup"); // commands are handled in order: this answer follows them
    ASSERT_TRUE(m->expect("kRPR"));
    EXPECT_TRUE(QFileInfo(h.dataFolder() + QStringLiteral("/Export/database.dump")).isFile());
    writeFile(table, "changed");
    m->send("kLOA");
    m->send("kRPR", "%backup");
    ASSERT_TRUE(m->expect("kRPR"));
    EXPECT_EQ(readFile(table), "dumped");
    EXPECT_TRUE(isDatabaseProcess(h.databasePid()));
    const QString log = h.serverLog();
    EXPECT_TRUE(log.contains(QStringLiteral("Database exported"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Re-index finished"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Database imported"))) << log.toStdString();
}

TEST(ControlProgram, RunsWithoutTheLaunchingMonitorAndServesALaterOne) {
    ControlHarness h;
    h.configure();
    h.releaseMonitorPort(); // nobody listens on BasePort + 2
    h.start();
    std::unique_ptr<MonitorLink> later;
    ASSERT_TRUE(testenv::waitFor([&] { return (later = h.connectLater(200)) != nullptr; }, 8000));
    auto pid = later->expect("pid");
    ASSERT_TRUE(pid);
    EXPECT_EQ(pid->data.toLongLong(), h.process().processId());
    EXPECT_TRUE(later->expect("count"));
    EXPECT_TRUE(h.serverLog().contains(QStringLiteral("was not reached"))) << h.serverLog().toStdString();
    later->send("kQIT");
    EXPECT_TRUE(later->expect("kQIT"));
    EXPECT_TRUE(h.waitFinished());
}
