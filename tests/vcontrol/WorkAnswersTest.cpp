// Every piece of long work answers, and says truly how it ended: right after a restore new work
// is taken, work cut short by the program's end still answers, and a cancelled re-index says it
// was cancelled and how far it came, wherever the stop found it.
#include "ControlHarness.h"

#include "ImportClients.h"

#include "support/TestEnv.h"
#include "vcontrol/Sessions.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFileInfo>

#include <csignal>

using namespace vctest;

namespace {

// The first of these keywords to arrive ("" when none did in time).
QByteArray firstOf(MonitorLink& m, const QList<QByteArray>& keywords, int timeoutMs) {
    QByteArray got;
    testenv::waitFor(
        [&] {
            for (const QByteArray& k : keywords)
                if (m.expect(k, 0)) got = k;
            return !got.isEmpty();
        },
        timeoutMs);
    return got;
}

// The process id of the child of parent running program ("comm" name), 0 when there is none.
qint64 childRunning(qint64 parent, const QByteArray& program) {
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number) continue;
        const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        const qsizetype open = stat.indexOf('('), close = stat.lastIndexOf(')');
        if (open < 0 || close < open) continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (stat.mid(open + 1, close - open - 1) == program && fields.value(1).toLongLong() == parent)
            return pid;
    }
    return 0;
}

// An environment variable for the programs this test starts.
struct ScopedEnv {
    QByteArray name;
    ScopedEnv(const char* n, const QByteArray& value) : name(n) { qputenv(n, value); }
    ~ScopedEnv() { qunsetenv(name.constData()); }
};

} // namespace

TEST(WorkAnswers, BackupAndRestoreAreTakenAsSoonAsARestoreAnswered) {
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 120000)) << h.errorOutput().toStdString();
    const QString folder = h.scratch() + QStringLiteral("/picked");
    m->send("kCRB", folder.toUtf8());
    auto made = m->expect("backup.log", 120000);
    ASSERT_TRUE(made && made->data.contains("Backup created: ")) << h.serverLog().toStdString();
    const QByteArray backup = made->data.mid(made->data.indexOf("created: ") + 9);

    m->send("kREB", backup);
    ASSERT_EQ(firstOf(*m, {"kBAC", "kBAF"}, 120000), "kBAC") << h.serverLog().toStdString();
    // The old database is still being removed: new work does not wait for that.
    m->send("kCRB", folder.toUtf8());
    auto next = m->expect("backup.log", 120000);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->data.contains("Backup created: ")) << next->data.constData();
    m->send("kREB", backup);
    EXPECT_EQ(firstOf(*m, {"kBAC", "kBAF"}, 120000), "kBAC") << h.serverLog().toStdString();
    EXPECT_FALSE(h.serverLog().contains(QStringLiteral("already running"))) << h.serverLog().toStdString();
}

TEST(WorkAnswers, BackupCutShortByTheProgramsEndStillAnswers) {
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 120000)) << h.errorOutput().toStdString();
    m->send("kCRB", h.scratch().toUtf8());
    // The backup's tool is held still, so the backup is surely under way when the engine ends.
    qint64 tool = 0;
    ASSERT_TRUE(testenv::waitFor(
        [&] { return (tool = childRunning(h.process().processId(), "pg_basebackup")) > 0; }, 60000));
    ASSERT_EQ(::kill(pid_t(tool), SIGSTOP), 0);
    ASSERT_EQ(::kill(pid_t(h.databasePid()), SIGKILL), 0);

    // The program ends (its engine is gone) and the backup's answer is still given.
    EXPECT_TRUE(m->expect("kQIT", 60000));
    auto line = m->expect("backup.log", 60000);
    ASSERT_TRUE(line) << h.serverLog().toStdString();
    EXPECT_TRUE(line->data.contains("Backup failed: ")) << line->data.constData();
    ASSERT_TRUE(h.waitFinished(60000));
    EXPECT_EQ(h.process().exitCode(), 5);
    EXPECT_TRUE(QString::fromUtf8(readFile(h.dataFolder() + QStringLiteral("/Logs/Vantorel_Backup_Log.txt")))
                    .contains(QStringLiteral("Backup failed: ")));
    EXPECT_TRUE(waitProcessGone(tool, 10000));
}

// Until its transaction ends, nothing can log in: the re-index's session for its list waits at
// its start, so the stop surely comes before any database was listed.
TEST(WorkAnswers, ReindexCancelledBeforeItsListSaysSo) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m) << h.errorOutput().toStdString();
    SqlClient holder(h.ownerConninfo());
    ASSERT_EQ(
        holder.query(QStringLiteral("BEGIN; LOCK TABLE pg_catalog.pg_database IN ACCESS EXCLUSIVE MODE")),
        QString());
    m->sendRaw(VVuzevav::EncodeFrame("kRIX", {}) + VVuzevav::EncodeFrame("kQIT", {}));
    ASSERT_TRUE(h.waitForLog(QStringLiteral("The stop waits for a re-index to be cancelled")))
        << h.serverLog().toStdString();
    // (A re-index cancelled before it even began to log in has ended already, and the stop
    // that followed has ended this session too.)
    holder.query(QStringLiteral("ROLLBACK"));
    ASSERT_TRUE(m->expect("kQIT"));
    ASSERT_TRUE(h.waitFinished());
    EXPECT_EQ(h.process().exitCode(), 0);
    const QString log = h.serverLog();
    EXPECT_TRUE(
        log.contains(QStringLiteral("Re-index cancelled as the server stops, before any database was done")))
        << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Re-index failed"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Re-index finished"))) << log.toStdString();
}

// A client's lock holds the re-index in the last database of its list; the stop cancels it
// there, and the line tells how many databases were done before.
TEST(WorkAnswers, ReindexCancelledInADatabaseSaysHowManyWereDone) {
    ScopedEnv lockTimeout("VCONTROL_LOCK_TIMEOUT_MS", "600000"); // only the stop ends the wait
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m) << h.errorOutput().toStdString();
    SqlClient owner = Owner(h);
    // The re-index takes the databases in name order (not the program's own); "vantorel" (the
    // client's) comes last.
    const QString clients = QStringLiteral(
        "FROM pg_catalog.pg_database WHERE datallowconn AND datname NOT LIKE 'vantorel-control-%'");
    const QString listed = owner.query(QStringLiteral("SELECT count(*) ") + clients);
    const QString before = owner.query(QStringLiteral("SELECT count(*) ") + clients +
                                       QStringLiteral(" AND datname < 'vantorel'"));
    ASSERT_EQ(owner.query(QStringLiteral("SELECT max(datname) ") + clients), QStringLiteral("vantorel"));
    SqlClient client(h.basePort());
    ASSERT_EQ(client.query(QStringLiteral("CREATE TABLE held (v int PRIMARY KEY); BEGIN; "
                                          "LOCK TABLE held IN ACCESS EXCLUSIVE MODE")),
              QString());
    m->send("kRIX");
    const QString waiting =
        QStringLiteral("SELECT count(*) FROM pg_catalog.pg_stat_activity WHERE datname = "
                       "'vantorel' AND application_name = '%1' AND wait_event_type = 'Lock'")
            .arg(QLatin1String(VControl::kOwnApplicationName));
    ASSERT_TRUE(testenv::waitFor([&] { return owner.query(waiting) == QLatin1String("1"); }, kEventWaitMs))
        << h.serverLog().toStdString();
    m->send("kQIT");
    ASSERT_TRUE(m->expect("kQIT"));
    ASSERT_TRUE(h.waitFinished());
    EXPECT_EQ(h.process().exitCode(), 0);
    const QString log = h.serverLog();
    EXPECT_TRUE(log.contains(QStringLiteral("Re-index cancelled as the server stops: %1 of %2 databases done")
                                 .arg(before, listed)))
        << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Re-index failed"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Re-index finished"))) << log.toStdString();
}

// The server's log is the only place that shows what long work came to: each result line is
// written whole, however soon alike ones follow (two within a moment were once summed up as
// "(1 more like ...)", and the second one's reason was lost).
TEST(WorkAnswers, EachResultOfAReindexAnExportAndAnImportIsWrittenWhole) {
    ScopedEnv lockTimeout("VCONTROL_LOCK_TIMEOUT_MS", "300");
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m) << h.errorOutput().toStdString();
    // Two databases of a client's, a table in each held by the client: a re-index and an export
    // give up on each of them.
    SqlClient owner = Owner(h);
    for (const char* name : {"one", "two"}) {
        ASSERT_EQ(owner.query(QStringLiteral("CREATE DATABASE %1 OWNER vantorel").arg(QLatin1String(name))),
                  QString());
        SqlClient c(h.basePort(), QLatin1String(name));
        ASSERT_EQ(c.query(QStringLiteral("CREATE TABLE held (v int PRIMARY KEY)")), QString());
    }
    SqlClient holdOne(h.basePort(), QStringLiteral("one")), holdTwo(h.basePort(), QStringLiteral("two"));
    for (SqlClient* hold : {&holdOne, &holdTwo})
        ASSERT_EQ(hold->query(QStringLiteral("BEGIN; LOCK TABLE held IN ACCESS EXCLUSIVE MODE")), QString());
    // Whether the log holds a line that begins with head and goes on to say why.
    auto told = [&](const QString& head, const QString& why) {
        for (const QString& line : h.serverLog().split(QLatin1Char('\n')))
            if (line.contains(QStringLiteral("] ") + head) && line.contains(why)) return true;
        return false;
    };
    const QString lock = QStringLiteral("gave up waiting for a lock");
    // (Whether the dump tool's failure is told as a lock wait depends on whether the holder
    // was still found; either way the line names the tool.)
    const QString dumpTool = QStringLiteral("pg_dump");

    m->send("kRIX");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Re-index finished"))) << h.serverLog().toStdString();
    for (const char* name : {"one", "two"})
        EXPECT_TRUE(told(QStringLiteral("Re-index failed: %1: ").arg(QLatin1String(name)), lock))
            << name << "\n"
            << h.serverLog().toStdString();

    // The export gives up on "one"; once that is let go, at once again on "two".
    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Export failed"))) << h.serverLog().toStdString();
    holdOne.query(QStringLiteral("ROLLBACK"));
    m->send("kDMP");
    ASSERT_TRUE(testenv::waitFor(
        [&] { return told(QStringLiteral("Export failed: database \"two\": "), dumpTool); }, kEventWaitMs))
        << h.serverLog().toStdString();
    EXPECT_TRUE(told(QStringLiteral("Export failed: database \"one\": "), dumpTool))
        << h.serverLog().toStdString();

    // No dump, then a damaged one: two imports that fail at once, each for its own reason.
    const ImportRun first(h, m);
    ASSERT_TRUE(testenv::waitFor([&] { return first.ended(); }, kEventWaitMs)) << h.serverLog().toStdString();
    writeFile(h.dataFolder() + QStringLiteral("/Export/database.dump"), "VZBACKUP this is no dump");
    const ImportRun second(h, m);
    ASSERT_TRUE(testenv::waitFor([&] { return second.ended(); }, kEventWaitMs))
        << h.serverLog().toStdString();
    const QString log = h.serverLog();
    const QString failed = QStringLiteral("Import failed, the data is as it was: ");
    EXPECT_TRUE(told(failed, QStringLiteral("there is no dump in the folder \"Export\"")))
        << log.toStdString();
    EXPECT_EQ(log.count(QStringLiteral("] ") + failed), 2) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("more like"))) << log.toStdString();
}
