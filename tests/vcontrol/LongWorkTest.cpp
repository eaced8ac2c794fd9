// The control program's long work (restore, backup, export, import, re-index) against the real
// engine: it never loses data, an interruption is settled at the next start, and the program
// goes on answering while the work runs.
#include "ControlHarness.h"

#include "platform/Registry.h"
#include "support/TestEnv.h"
#include "vcontrol/BackupArchive.h"
#include "vcontrol/Engine.h"

#include <atomic>
#include <gtest/gtest.h>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTimeZone>

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace vctest;

namespace {

QString clusterOf(const ControlHarness& h) {
    return QFileInfo(h.dataFolder() + QStringLiteral("/database")).canonicalFilePath();
}

// Whatever work in progress left beside the cluster.
QStringList besideCluster(const QString& cluster) {
    const QFileInfo info(cluster);
    return QDir(info.absolutePath())
        .entryList({info.fileName() + QStringLiteral(".*")},
                   QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

uint modeOf(const QString& path) {
    struct stat st = {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

// An environment variable for the programs this test starts.
struct ScopedEnv {
    QByteArray name;
    ScopedEnv(const char* n, const QByteArray& value) : name(n) { qputenv(n, value); }
    ~ScopedEnv() { qunsetenv(name.constData()); }
};

// Clients that connect to a database and disconnect again, in a loop, as "pgbench -C -c8" does.
struct ReconnectingClient {
    std::atomic<bool> stop{false};
    std::atomic<int> connected{0};
    std::vector<std::thread> threads;
    ReconnectingClient(quint16 port, const QString& database, int clients = 8) {
        for (int i = 0; i < clients; ++i)
            threads.emplace_back([this, port, database] {
                while (!stop) {
                    SqlClient c(port, database);
                    if (c.ok() && c.query(QStringLiteral("SELECT 1")) == QLatin1String("1")) ++connected;
                }
            });
    }
    ~ReconnectingClient() {
        stop = true;
        for (std::thread& t : threads)
            t.join();
    }
};

// An engine folder like the real one whose "postgres" refuses the server's own start (the one
// with its TCP address) of a cluster holding the file "refuse-real-start"; every other start,
// such as a copy tried apart, runs as the engine does. Readable by the engine's account.
QString EngineThatRefusesTheRealStart() {
    QString why;
    const QString real = VControl::FindEngineFolder(why);
    if (real.isEmpty()) return QString();
    QByteArray folder = QDir::tempPath().toUtf8() + "/vuzevav-engine-XXXXXX";
    if (!::mkdtemp(folder.data())) return QString();
    ::chmod(folder.constData(), 0755);
    const QString dir = QString::fromUtf8(folder);
    for (const QFileInfo& tool : QDir(real).entryInfoList(QDir::Files))
        if (tool.fileName() != QLatin1String("postgres"))
            QFile::link(tool.absoluteFilePath(), dir + QLatin1Char('/') + tool.fileName());
    QFile script(dir + QStringLiteral("/postgres"));
    if (!script.open(QIODevice::WriteOnly)) return QString();
    script.write("#!/bin/sh\n"
                 "d=; prev=\n"
                 "for a in \"$@\"; do [ \"$prev\" = -D ] && d=$a; prev=$a; done\n"
                 "case \" $* \" in *listen_addresses=127.0.0.1*)\n"
                 "  if [ -e \"$d/refuse-real-start\" ]; then echo 'refused for the test' >&2; exit 1; fi;;\n"
                 "esac\n"
                 "exec '" +
                 real.toUtf8() + "/postgres' \"$@\"\n");
    script.close();
    ::chmod(QFile::encodeName(script.fileName()).constData(), 0755);
    return dir;
}

} // namespace

TEST(LongWork, RestoreThatCannotBeUsedKeepsTheRunningDatabaseAndSaysWhy) {
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 60000));
    SqlClient client(h.ownerConninfo());
    ASSERT_EQ(client.query(QStringLiteral("CREATE TABLE t (v int); INSERT INTO t VALUES (42)")), QString());
    const qint64 engine = h.databasePid();
    const QString cluster = clusterOf(h);

    for (const UnusableBackup& c : unusableBackups()) {
        SCOPED_TRACE(c.name);
        const QString archive = writeArchive(h.scratch() + QStringLiteral("/case.vbk"), c.files);
        m->send("kREB", archive.toUtf8());
        ASSERT_TRUE(m->expect("kBAF", 60000)) << h.serverLog().toStdString();
        // Refused before anything of the running database was touched: same engine, same
        // session, same data.
        EXPECT_EQ(h.databasePid(), engine);
        EXPECT_EQ(client.query(QStringLiteral("SELECT v FROM t")), QStringLiteral("42"));
        const QString backupLog =
            QString::fromUtf8(readFile(h.dataFolder() + QStringLiteral("/Logs/Vantorel_Backup_Log.txt")));
        EXPECT_TRUE(backupLog.contains(c.reason)) << backupLog.toStdString();
        EXPECT_FALSE(backupLog.contains(QStringLiteral("Backup restored"))) << backupLog.toStdString();
        EXPECT_EQ(besideCluster(cluster), QStringList());
    }
    EXPECT_FALSE(h.serverLog().contains(QStringLiteral("Database stopped"))) << h.serverLog().toStdString();

    // Nothing to repair by hand: the next start runs on the same data.
    m->send("kQIT");
    ASSERT_TRUE(m->expect("kQIT"));
    ASSERT_TRUE(h.waitFinished());
    EXPECT_EQ(h.process().exitCode(), 0);
    MonitorLink* again = h.launch();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->expect("count", 60000)) << h.errorOutput().toStdString();
    EXPECT_EQ(Owner(h).query(QStringLiteral("SELECT v FROM t")), QStringLiteral("42"));
}

TEST(LongWork, InterruptedWorkIsSettledAtTheNextStart) {
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 60000));
    ASSERT_EQ(Owner(h).query(QStringLiteral("CREATE TABLE t (v text); INSERT INTO t VALUES ('old')")),
              QString());
    // An import that was closing databases when it was killed: its note names them, and the
    // database it was loading (an earlier version's journal named only what it had closed).
    ASSERT_EQ(Owner(h).query(QStringLiteral("CREATE DATABASE closed")), QString());
    ASSERT_EQ(Owner(h).query(QStringLiteral("CREATE DATABASE older")), QString());
    ASSERT_EQ(Owner(h).query(QStringLiteral("CREATE DATABASE vantorel_load_1a2b")), QString());
    // A line without the database's id (written before it was made, or by an earlier version)
    // stands for one the cluster's owner owns: the import makes its databases so. A client's by
    // that name is not the import's.
    ASSERT_EQ(Owner(h).query(QStringLiteral("CREATE DATABASE vantorel_load_c0de OWNER vantorel")), QString());
    // A user's database whose name only starts like an import's work is not the import's.
    ASSERT_EQ(Owner(h).query(QStringLiteral("CREATE DATABASE vantorel_old_reports")), QString());
    ASSERT_EQ(Owner(h).query(QStringLiteral("ALTER DATABASE closed ALLOW_CONNECTIONS false")), QString());
    ASSERT_EQ(Owner(h).query(QStringLiteral("ALTER DATABASE older ALLOW_CONNECTIONS false")), QString());
    writeFile(h.dataFolder() + QStringLiteral("/Export/.import-note"),
              "closed closed\ndatabase vantorel_load_1a2b\ndatabase vantorel_load_c0de\n");
    writeFile(h.dataFolder() + QStringLiteral("/Export/.import-journal"), "older\n");
    writeFile(h.dataFolder() + QStringLiteral("/Export/.database.load-x1y2z3/0.dump"), "half");

    // Killed while a restore extracts: its copy stays beside the cluster.
    const QString big = h.scratch() + QStringLiteral("/big.vbk");
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("VZBACKUP");
        ASSERT_TRUE(f.resize(qint64(1) << 30));
    }
    const QString cluster = clusterOf(h);
    m->send("kREB", big.toUtf8());
    ASSERT_TRUE(testenv::waitFor([&] { return !besideCluster(cluster).isEmpty(); }, 10000));
    const qint64 engine = h.databasePid();
    h.process().kill();
    ASSERT_TRUE(h.waitFinished());
    ASSERT_TRUE(waitProcessGone(engine, 10000));
    EXPECT_EQ(besideCluster(cluster).filter(QStringLiteral(".restore-")).size(), 1)
        << besideCluster(cluster).join(' ').toStdString();

    // And as if a restore had died after setting the cluster aside, before the new one was
    // proven: the unproven copy is in the cluster's place, a copy to discard beside it.
    const QString aside = cluster + QStringLiteral(".old-5e7a51de");
    ASSERT_TRUE(QDir().rename(cluster, aside));
    writeFile(cluster + QStringLiteral("/PG_VERSION"), "15\n");
    writeFile(cluster + QStringLiteral(".discard-77/base/1/1"), "x");

    MonitorLink* again = h.launch();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->expect("count", 60000))
        << h.errorOutput().toStdString() << h.serverLog().toStdString();
    ASSERT_TRUE(h.waitLeftoversSettled()) << h.serverLog().toStdString();
    // The old data is back; nothing is left to repair by hand.
    EXPECT_EQ(Owner(h).query(QStringLiteral("SELECT v FROM t")), QStringLiteral("old"));
    EXPECT_EQ(besideCluster(cluster), QStringList());
    for (const char* db : {"closed", "older"})
        EXPECT_EQ(Owner(h, QLatin1String(db)).query(QStringLiteral("SELECT 1")), QStringLiteral("1")) << db;
    EXPECT_EQ(
        Owner(h).query(QStringLiteral("SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database "
                                      "WHERE datname LIKE 'vantorel\\_%'")),
        QStringLiteral("vantorel_load_c0de,vantorel_old_reports"));
    EXPECT_EQ(QDir(h.dataFolder() + QStringLiteral("/Export"))
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList());
    const QString log = h.serverLog();
    EXPECT_TRUE(log.contains(QStringLiteral("An interrupted restore was undone"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Database \"closed\", closed by an interrupted import")))
        << log.toStdString();
}

TEST(LongWork, ImportReplacesEveryDatabaseOrNoneWhileAClientReconnects) {
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 60000));
    for (const char* sql : {"CREATE DATABASE bench", "CREATE DATABASE big", "CREATE TABLE p (v int)",
                            "CREATE ROLE leaving", "CREATE DATABASE zeta OWNER leaving"})
        ASSERT_EQ(Owner(h).query(QLatin1String(sql)), QString()) << sql;
    ASSERT_EQ(Owner(h, QStringLiteral("big")).query(QStringLiteral("CREATE TABLE b (v int)")), QString());
    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"))) << h.serverLog().toStdString();
    // Changes after the export, in two databases.
    ASSERT_EQ(Owner(h, QStringLiteral("bench")).query(QStringLiteral("CREATE TABLE later (x int)")),
              QString());
    ASSERT_EQ(Owner(h).query(QStringLiteral("INSERT INTO p VALUES (1)")), QString());
    auto changesKept = [&] {
        return Owner(h, QStringLiteral("bench")).query(QStringLiteral("SELECT count(*) FROM later")) ==
                   QLatin1String("0") &&
               Owner(h).query(QStringLiteral("SELECT count(*) FROM p")) == QLatin1String("1");
    };

    // The owner of one database is gone: that database cannot take its place, so none does.
    ASSERT_EQ(Owner(h).query(QStringLiteral("ALTER DATABASE zeta OWNER TO vantorel")), QString());
    ASSERT_EQ(Owner(h).query(QStringLiteral("DROP ROLE leaving")), QString());
    {
        ReconnectingClient looping(h.basePort(), QStringLiteral("big"));
        ASSERT_TRUE(testenv::waitFor([&] { return looping.connected > 5; }, 10000));
        m->send("kLOA");
        ASSERT_TRUE(h.waitForLog(QStringLiteral("Import failed"))) << h.serverLog().toStdString();
    }
    EXPECT_TRUE(changesKept());
    EXPECT_TRUE(
        h.serverLog().contains(QStringLiteral("Import failed, the data is as it was: database \"zeta\": its "
                                              "owner \"leaving\" is no role of this server")))
        << h.serverLog().toStdString();
    // Every database takes connections again, no work database is left.
    EXPECT_EQ(
        Owner(h).query(QStringLiteral("SELECT string_agg(datname, ',' ORDER BY datname) FROM "
                                      "pg_database WHERE NOT datallowconn OR datname LIKE 'vantorel\\_%'")),
        QStringLiteral("template0"));

    // With the owner back, every database is replaced, the one a client keeps reconnecting to too.
    ASSERT_EQ(Owner(h).query(QStringLiteral("CREATE ROLE leaving")), QString());
    {
        ReconnectingClient looping(h.basePort(), QStringLiteral("big"));
        ASSERT_TRUE(testenv::waitFor([&] { return looping.connected > 5; }, 10000));
        m->send("kLOA");
        ASSERT_TRUE(h.waitForLog(QStringLiteral("Database imported"))) << h.serverLog().toStdString();
        const int before = looping.connected;
        EXPECT_TRUE(testenv::waitFor([&] { return looping.connected > before + 5; }, 10000))
            << "the client gets in again after the import";
    }
    EXPECT_TRUE(Owner(h, QStringLiteral("bench"))
                    .query(QStringLiteral("SELECT count(*) FROM later"))
                    .startsWith(QStringLiteral("ERROR")));
    EXPECT_EQ(Owner(h).query(QStringLiteral("SELECT count(*) FROM p")), QStringLiteral("0"));
    EXPECT_EQ(Owner(h, QStringLiteral("big")).query(QStringLiteral("SELECT count(*) FROM b")),
              QStringLiteral("0"));
    EXPECT_EQ(Owner(h).query(QStringLiteral("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE "
                                            "datname = 'zeta'")),
              QStringLiteral("leaving"));
}

TEST(LongWork, ImportKeepsEachDatabasesOwnerRightsAndSettings) {
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 60000));
    for (const char* sql :
         {"CREATE ROLE app LOGIN", "CREATE ROLE other LOGIN", "CREATE DATABASE appdb OWNER app",
          "REVOKE CONNECT ON DATABASE appdb FROM PUBLIC", "ALTER DATABASE appdb SET work_mem = '7MB'"})
        ASSERT_EQ(Owner(h).query(QLatin1String(sql)), QString()) << sql;
    auto properties = [&] {
        return Owner(h).query(
            QStringLiteral("SELECT pg_get_userbyid(d.datdba) || ' ' || has_database_privilege('other', "
                           "d.oid, 'CONNECT') || "
                           "' ' || has_database_privilege('app', d.oid, 'CONNECT') || ' ' || "
                           "coalesce((SELECT array_to_string(setconfig, ';') FROM pg_db_role_setting s "
                           "WHERE s.setdatabase = d.oid AND s.setrole = 0), '') FROM pg_database d WHERE "
                           "datname = 'appdb'"));
    };
    const QString before = properties();
    ASSERT_EQ(before, QStringLiteral("app false true work_mem=7MB"));
    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"))) << h.serverLog().toStdString();
    m->send("kLOA");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database imported"))) << h.serverLog().toStdString();
    EXPECT_EQ(properties(), before);
}

TEST(LongWork, FilesAndFoldersTheProgramWritesArePrivate) {
    ControlHarness h;
    h.configure();
    // Made readable by an earlier version.
    writeFile(h.dataFolder() + QStringLiteral("/Logs/Vantorel_Server_Log.txt"), "[old] line\r\n");
    ::chmod(QFile::encodeName(h.dataFolder() + QStringLiteral("/Logs")).constData(), 0755);
    ::chmod(QFile::encodeName(h.dataFolder() + QStringLiteral("/Logs/Vantorel_Server_Log.txt")).constData(),
            0644);
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 60000));
    m->send("kCRB");
    auto line = m->expect("backup.log", 60000);
    ASSERT_TRUE(line);
    const QString backup = QString::fromUtf8(line->data).section(QStringLiteral("created: "), 1);
    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"))) << h.serverLog().toStdString();

    const QString data = h.dataFolder();
    const QString logs = data + QStringLiteral("/Logs");
    for (const QString& folder : {logs, data + QStringLiteral("/Export"), QFileInfo(backup).absolutePath(),
                                  data + QStringLiteral("/Modules")})
        EXPECT_EQ(modeOf(folder), 0700u) << folder.toStdString();
    QStringList files = {data + QStringLiteral("/Export/database.dump"), backup};
    for (const QString& name : QDir(logs).entryList(QDir::Files))
        files << logs + QLatin1Char('/') + name;
    EXPECT_EQ(QDir(logs).entryList(QDir::Files).size(), 3); // server, backup and database logs
    for (const QString& file : files)
        EXPECT_EQ(modeOf(file), 0600u) << file.toStdString();
}

TEST(LongWork, LongWorkLeavesTheProgramAnsweringAndGivesUpOnAHeldLock) {
    ScopedEnv lockTimeout("VCONTROL_LOCK_TIMEOUT_MS", "3000");
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 60000));
    ASSERT_EQ(Owner(h).query(QStringLiteral("CREATE TABLE t (v int); INSERT INTO t VALUES (1)")), QString());
    SqlClient holder(h.ownerConninfo());
    ASSERT_EQ(holder.query(QStringLiteral("SET application_name = 'lock holder'; BEGIN; "
                                          "LOCK TABLE t IN ACCESS EXCLUSIVE MODE")),
              QString());
    SqlClient other(h.ownerConninfo());
    ASSERT_TRUE(other.ok());
    const QByteArray holderPid = QByteArray::number(holder.backendPid());

    for (const char* command : {"kRIX", "kDMP"}) {
        SCOPED_TRACE(command);
        const int finishedBefore =
            h.serverLog().count(QStringLiteral("held by process ") + QString::fromLatin1(holderPid));
        m->send(command);
        testenv::waitFor([] { return false; }, 300); // the work is waiting for the lock now
        QElapsedTimer clock;
        clock.start();
        // Records, a later monitor with its user list, a second long command: all at once.
        // Bounds stay under the 3 s lock limit, so every answer came while the work waited.
        m->send("kRPR", "%backup");
        EXPECT_TRUE(m->expect("kRPR", 2500));
        auto later = h.connectLater(2500);
        ASSERT_TRUE(later);
        EXPECT_TRUE(later->expect("userlist", 2500));
        m->send("kLOA");
        m->send("kCRB");
        auto refused = m->expect("backup.log", 2500);
        ASSERT_TRUE(refused);
        EXPECT_TRUE(refused->data.contains("Backup failed: ") && refused->data.contains("is already running"))
            << refused->data.constData();
        EXPECT_LE(clock.elapsed(), 2500);
        EXPECT_TRUE(
            h.waitForLog(QStringLiteral("Import refused: "), 2500, command == QByteArray("kRIX") ? 1 : 2));
        // The wait is bounded (the holder never lets go), and the message names who holds the lock.
        // The limit is 3 s; the rest is the other databases' work on a busy machine.
        ASSERT_TRUE(h.waitForLog(QStringLiteral("held by process ") + QString::fromLatin1(holderPid), 40000,
                                 finishedBefore + 1))
            << h.serverLog().toStdString();
        std::printf("[ measured ] %s gave up on the held lock %lld ms after the records were asked\n",
                    command, qint64(clock.elapsed()));
    }
    const QString log = h.serverLog();
    EXPECT_TRUE(log.contains(QStringLiteral("Re-index failed: postgres: gave up waiting for a lock")))
        << log.toStdString();
    EXPECT_TRUE(
        log.contains(QStringLiteral("Export failed: database \"postgres\": gave up waiting for a lock")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("application \"lock holder\"")) &&
                log.contains(QStringLiteral("LOCK TABLE t IN ACCESS EXCLUSIVE MODE")))
        << log.toStdString();
    // The dump tool's own reason is told: its error line (it bounds its lock wait with a statement
    // time limit), not the query it shows after it.
    const QString exportLine =
        log.mid(log.indexOf(QStringLiteral("Export failed: "))).section(QLatin1Char('\n'), 0, 0);
    EXPECT_TRUE(
        exportLine.contains(QStringLiteral("error: query failed: ERROR:  canceling statement due to")))
        << exportLine.toStdString();
    EXPECT_FALSE(exportLine.contains(QStringLiteral("Query was")) ||
                 exportLine.contains(QStringLiteral("pg_dump: pg_dump")))
        << exportLine.toStdString();

    // A stop while the work waits cancels it: the wait does not run out its limit.
    m->send("kRIX");
    testenv::waitFor([] { return false; }, 300);
    QElapsedTimer clock;
    clock.start();
    m->send("kQIT");
    ASSERT_TRUE(m->expect("kQIT", 30000));
    const qint64 stopMs = clock.elapsed();
    ASSERT_TRUE(h.waitFinished());
    const QString after = h.serverLog();
    // Cancelled in its wait on the lock, or before it reached that database on a busy machine.
    EXPECT_TRUE(after.contains(QStringLiteral("Re-index cancelled as the server stops")))
        << after.toStdString();
    EXPECT_FALSE(after.contains(QStringLiteral("failed: postgres: cancelled"))) << after.toStdString();
    EXPECT_EQ(after.count(QStringLiteral("Re-index failed: postgres: gave up waiting for a lock")), 1)
        << after.toStdString();
    EXPECT_EQ(h.process().exitCode(), 0);
    std::printf("[ measured ] kQIT answered %lld ms after it was sent during a re-index\n", qint64(stopMs));
}

TEST(LongWork, StopDuringAnImportCancelsItAndLeavesEveryDatabaseAsBefore) {
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 60000));
    for (const char* sql : {"CREATE DATABASE one", "CREATE DATABASE two", "CREATE TABLE p (v int)"})
        ASSERT_EQ(Owner(h).query(QLatin1String(sql)), QString()) << sql;
    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"))) << h.serverLog().toStdString();
    for (const char* db : {"one", "two"})
        ASSERT_EQ(Owner(h, QLatin1String(db)).query(QStringLiteral("CREATE TABLE later (x int)")), QString());
    ASSERT_EQ(Owner(h).query(QStringLiteral("INSERT INTO p VALUES (1)")), QString());

    m->send("kLOA");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Import started")));
    testenv::waitFor([] { return false; }, 500); // loading now
    QElapsedTimer clock;
    clock.start();
    m->send("kQIT");
    ASSERT_TRUE(m->expect("kQIT", 10000));
    std::printf("[ measured ] kQIT answered %lld ms after it was sent during an import\n",
                qint64(clock.elapsed()));
    ASSERT_TRUE(h.waitFinished());
    EXPECT_EQ(h.process().exitCode(), 0);
    EXPECT_TRUE(h.serverLog().contains(QStringLiteral("Import failed, the data is as it was: ")))
        << h.serverLog().toStdString();

    MonitorLink* again = h.launch();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->expect("count", 60000)) << h.errorOutput().toStdString();
    // All three databases as before the import (it was cancelled), none half.
    EXPECT_EQ(Owner(h).query(QStringLiteral("SELECT count(*) FROM p")), QStringLiteral("1"));
    for (const char* db : {"one", "two"})
        EXPECT_EQ(Owner(h, QLatin1String(db)).query(QStringLiteral("SELECT count(*) FROM later")),
                  QStringLiteral("0"))
            << db;
    EXPECT_EQ(
        Owner(h).query(QStringLiteral("SELECT count(*) FROM pg_database WHERE datname LIKE 'vantorel\\_%' "
                                      "OR (NOT datallowconn AND datname <> 'template0')")),
        QStringLiteral("0"));
}

// When the engine's log says it was asked to shut down, and when it had ended (ms since the epoch,
// 0 when not found) after since.
struct EngineShutdown {
    qint64 asked = 0, ended = 0;
    QString checkpoint; // what the engine's checkpoints said meanwhile
};
EngineShutdown ShutdownSince(const ControlHarness& h, qint64 since) {
    EngineShutdown out;
    const QByteArray log = readFile(h.dataFolder() + QStringLiteral("/Logs/Vantorel_Database_Log.txt"));
    for (const QByteArray& line : log.split('\n')) {
        // "2026-12-18 01:13:05.123 UTC [123] LOG:  received fast shutdown request"
        QDateTime at = QDateTime::fromString(QString::fromLatin1(line.left(23)),
                                             QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        if (!at.isValid() || !line.mid(23).startsWith(" UTC")) continue;
        at.setTimeZone(QTimeZone::utc());
        const qint64 ms = at.toMSecsSinceEpoch();
        if (ms < since - 1000) continue;
        if (line.contains("received fast shutdown request") && !out.asked) out.asked = ms;
        if (line.contains("database system is shut down") && out.asked) out.ended = ms;
        if (line.contains("checkpoint complete: ") && out.asked && !out.ended)
            out.checkpoint += QString::fromUtf8(line.mid(line.indexOf("checkpoint complete: "))).trimmed() +
                              QLatin1Char(' ');
    }
    return out;
}

// A stop while the databases change places: the import ends, all or nothing, and the program's own
// part of the stop (until the engine is asked to shut down, and after it has ended) stays short;
// the rest is the engine writing out what was just loaded.
TEST(LongWork, AStopDuringTheSwapWaitsForTheEngineAlone) {
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 60000));
    ASSERT_EQ(Owner(h).query(QStringLiteral("CREATE TABLE bulk AS SELECT g, md5(g::text) AS h FROM "
                                            "generate_series(1, 1000000) g")),
              QString());
    ASSERT_EQ(Owner(h).query(QStringLiteral("CREATE DATABASE one")), QString());
    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"))) << h.serverLog().toStdString();

    const QString note = h.dataFolder() + QStringLiteral("/Export/.import-note");
    m->send("kLOA");
    ASSERT_TRUE(testenv::waitFor([&] { return readFile(note).contains("\nclosed "); }, kEventWaitMs))
        << h.serverLog().toStdString();
    const qint64 asked = QDateTime::currentMSecsSinceEpoch();
    m->send("kQIT");
    ASSERT_TRUE(m->expect("kQIT", 60000));
    const qint64 answered = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(h.waitFinished());
    const qint64 ended = QDateTime::currentMSecsSinceEpoch();
    EXPECT_EQ(h.process().exitCode(), 0);
    const EngineShutdown engine = ShutdownSince(h, asked);
    ASSERT_TRUE(engine.asked && engine.ended) << h.serverLog().toStdString();
    const qint64 own = (engine.asked - asked) + std::max<qint64>(ended - engine.ended, 0);
    std::printf(
        "[ measured ] kQIT during the swap: answered after %lld ms, the program ended after %lld ms; "
        "the engine shut down in %lld ms (asked %lld ms after kQIT); the program's own part %lld ms\n",
        answered - asked, ended - asked, engine.ended - engine.asked, engine.asked - asked, own);
    std::printf("[ measured ] the engine meanwhile: %s\n", qPrintable(engine.checkpoint));
    // Generous for a loaded machine; the figure above is what counts.
    EXPECT_LT(own, 2500);

    // All or nothing.
    MonitorLink* again = h.launch();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->expect("count", 60000)) << h.errorOutput().toStdString();
    ASSERT_TRUE(h.waitLeftoversSettled()) << h.serverLog().toStdString();
    const QString log = h.serverLog();
    EXPECT_TRUE(log.contains(QStringLiteral("Database imported")) ||
                log.contains(QStringLiteral("Import failed, the data is as it was: ")))
        << log.toStdString();
    EXPECT_EQ(Owner(h).query(QStringLiteral("SELECT count(*) FROM bulk")), QStringLiteral("1000000"));
    EXPECT_EQ(
        Owner(h).query(QStringLiteral("SELECT count(*) FROM pg_database WHERE datname LIKE 'vantorel\\_%' "
                                      "OR (NOT datallowconn AND datname <> 'template0')")),
        QStringLiteral("0"));
}

TEST(LongWork, RestoredCopyThatFailsItsStartGivesWayToTheOldDatabase) {
    ControlHarness h;
    h.configure();
    const QString engine = EngineThatRefusesTheRealStart();
    ASSERT_FALSE(engine.isEmpty());
    const auto removeEngine = qScopeGuard([&] { QDir(engine).removeRecursively(); });
    platform::Registry::setValue(QStringLiteral("HKEY_CURRENT_USER\\Software\\Vantorel\\Settings"),
                                 QStringLiteral("DatabaseEngineFolder"), engine);
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 60000));
    ASSERT_EQ(Owner(h).query(QStringLiteral("CREATE TABLE t (v text); INSERT INTO t VALUES ('backed up')")),
              QString());
    m->send("kCRB", h.scratch().toUtf8());
    auto line = m->expect("backup.log", 60000);
    ASSERT_TRUE(line);
    const QString backup = QString::fromUtf8(line->data).section(QStringLiteral("created: "), 1);
    // A copy that starts when tried apart but not as the server.
    const QString tree = h.scratch() + QStringLiteral("/tree");
    QDir().mkpath(tree);
    QString error;
    ASSERT_TRUE(VControl::BackupArchive::extract(backup, tree, error)) << error.toStdString();
    writeFile(tree + QStringLiteral("/refuse-real-start"), QByteArray());
    const QString changed = h.scratch() + QStringLiteral("/changed.vbk");
    ASSERT_TRUE(VControl::BackupArchive::write(tree, changed, {}, error)) << error.toStdString();
    ASSERT_EQ(Owner(h).query(QStringLiteral("UPDATE t SET v = 'current'")), QString());
    const QString cluster = clusterOf(h);

    m->send("kREB", changed.toUtf8());
    ASSERT_TRUE(m->expect("kBAF", 120000)) << h.serverLog().toStdString();
    ASSERT_TRUE(m->expect("count", 60000)) << h.serverLog().toStdString();
    // The old database is back and running; nothing is left beside it.
    EXPECT_EQ(Owner(h).query(QStringLiteral("SELECT v FROM t")), QStringLiteral("current"));
    EXPECT_TRUE(isDatabaseProcess(h.databasePid()));
    EXPECT_TRUE(testenv::waitFor([&] { return besideCluster(cluster).isEmpty(); }, 10000))
        << besideCluster(cluster).join(' ').toStdString();
    const QString log = h.serverLog();
    EXPECT_TRUE(log.contains(QStringLiteral("the restored database does not start (")) &&
                log.contains(QStringLiteral("); the database is as it was")))
        << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Backup restored"))) << log.toStdString();
}
