// Backups and restores of a server that is busy: clients writing (pgbench) while the backup runs
// and the engine checkpoints, and a stop that arrives in the middle of a restore.
#include "ControlHarness.h"

#include "support/DatabaseTemplate.h"
#include "support/TestEnv.h"
#include "vcontrol/BackupArchive.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <memory>
#include <optional>

using namespace vctest;

namespace {

const QString kPgbench = QStringLiteral("/usr/lib/postgresql/15/bin/pgbench");

// pgbench as a client of the server: the initial account over TCP, in its own database.
std::unique_ptr<QProcess> pgbench(const ControlHarness& h, const QStringList& args) {
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PGPASSWORD"), QStringLiteral("ruvik"));
    p->setProcessEnvironment(env);
    p->setProcessChannelMode(QProcess::MergedChannels);
    p->start(kPgbench,
             QStringList{QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                         QString::number(h.basePort()), QStringLiteral("-U"), QStringLiteral("vantorel")} +
                 args + QStringList{QStringLiteral("vantorel")});
    return p;
}

// Fills the initial account's database with pgbench's tables (server-side generation, no vacuum).
::testing::AssertionResult fill(const ControlHarness& h, int scale) {
    auto init = pgbench(h, {QStringLiteral("-i"), QStringLiteral("-q"), QStringLiteral("-I"),
                            QStringLiteral("dtGp"), QStringLiteral("-s"), QString::number(scale)});
    if (!init->waitForFinished(150000) || init->exitStatus() != QProcess::NormalExit || init->exitCode() != 0)
        return ::testing::AssertionFailure() << "pgbench -i failed: " << init->readAll().toStdString();
    return ::testing::AssertionSuccess();
}

// What pgbench's transactions keep true in any consistent state of its tables: every balance
// moved is recorded once in the history, and no account is lost.
QString pgbenchState() {
    return QStringLiteral("SELECT (SELECT count(*) FROM pgbench_accounts) || ' accounts, ' || "
                          "((SELECT sum(abalance) FROM pgbench_accounts) = (SELECT coalesce(sum(delta), 0) "
                          "FROM pgbench_history) "
                          "AND (SELECT sum(tbalance) FROM pgbench_tellers) = (SELECT coalesce(sum(delta), 0) "
                          "FROM pgbench_history) "
                          "AND (SELECT sum(bbalance) FROM pgbench_branches) = (SELECT coalesce(sum(delta), "
                          "0) FROM pgbench_history)) "
                          "|| ' balanced'");
}

} // namespace

TEST(BusyServerBackup, ABackupKeepsTheLogItNeedsThroughCheckpointsUnderLoadAndRestoresWhole) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    ASSERT_TRUE(fill(h, 15));
    // Clients write for the whole backup; they are ended once it has.
    auto load = pgbench(
        h, {QStringLiteral("-n"), QStringLiteral("-c8"), QStringLiteral("-j4"), QStringLiteral("-T300")});
    ASSERT_TRUE(load->waitForStarted());
    testenv::waitFor([] { return false; }, 1000);

    const QString folder = h.scratch() + QStringLiteral("/backups");
    SqlClient owner(h.ownerConninfo());
    ASSERT_TRUE(owner.ok()) << owner.error().toStdString();
    const QString streaming = QStringLiteral(
        "SELECT count(*) FROM pg_stat_progress_basebackup WHERE phase = 'streaming database files'");
    // While the files are sent, the log moves on to new segments and checkpoints remove the old
    // ones: the segments from the backup's start must still be there when it ends. A backup that
    // ended before a checkpoint could run during it (a busy machine may take as long over one) is
    // made again, a few times at most.
    int checkpointsDuring = 0;
    QString file;
    for (int attempt = 0; attempt < 3 && checkpointsDuring == 0; ++attempt) {
        m->send("kCRB", folder.toUtf8());
        std::optional<VVuzevav::Message> line;
        QElapsedTimer clock;
        clock.start();
        while (!line && clock.elapsed() < 150000) {
            if (owner.query(streaming) == QLatin1String("1")) {
                ASSERT_FALSE(
                    owner.query(QStringLiteral("SELECT pg_switch_wal()")).startsWith(QLatin1String("ERROR")));
                ASSERT_EQ(owner.query(QStringLiteral("CHECKPOINT")), QString());
                if (owner.query(streaming) == QLatin1String("1")) ++checkpointsDuring;
            }
            line = m->expect("backup.log", 50);
        }
        ASSERT_TRUE(line) << "no backup line";
        file = CreatedPath(*line);
        ASSERT_TRUE(QFileInfo(file).isFile()) << line->data.constData();
    }
    load->terminate();
    load->waitForFinished(10000);
    ASSERT_GT(checkpointsDuring, 0) << "each backup ended before a checkpoint could run during it";
    std::printf("[ measured ] %d checkpoints during the backup\n", checkpointsDuring);
    // Nothing of the backup holds the engine's log any longer.
    EXPECT_EQ(owner.query(QStringLiteral("SELECT count(*) FROM pg_replication_slots")), QStringLiteral("0"));

    m->send("kREB", file.toUtf8());
    ASSERT_TRUE(m->expect("kBAC", 150000)) << h.serverLog().toStdString();
    ASSERT_TRUE(m->expect("count", 60000));
    SqlClient c(h.basePort());
    ASSERT_TRUE(c.ok()) << c.error().toStdString();
    EXPECT_EQ(c.query(pgbenchState()), QStringLiteral("1500000 accounts, true balanced"));
    EXPECT_NE(c.query(QStringLiteral("SELECT count(*) FROM pgbench_history")), QStringLiteral("0"));
}

TEST(BusyServerBackup, AStopDuringTheRestoreOfABigArchiveIsAnsweredAtOnceAndKeepsTheData) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    ASSERT_EQ(SqlClient(h.basePort()).query(QStringLiteral("CREATE TABLE kept AS SELECT 'as it was' AS v")),
              QString());
    // A cluster with 1 GB of bytes that do not pack beside it: a big archive to check and extract.
    const QString archive = h.scratch() + QStringLiteral("/big.vbk");
    {
        const QString cluster = testenv::databaseTemplate();
        ASSERT_FALSE(cluster.isEmpty());
        QString error;
        VControl::BackupArchive::Writer w;
        ASSERT_TRUE(w.open(archive, error)) << error.toStdString();
        const QDir root(cluster);
        QDirIterator it(cluster, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString rel = root.relativeFilePath(path);
            if (rel == QLatin1String("postmaster.pid")) continue;
            if (it.fileInfo().isDir()) {
                ASSERT_TRUE(w.addFolder(rel, error)) << error.toStdString();
                continue;
            }
            const QByteArray bytes = readFile(path);
            ASSERT_TRUE(w.beginFile(rel, quint64(bytes.size()), error) &&
                        w.write(bytes.constData(), bytes.size(), error))
                << error.toStdString();
        }
        QByteArray noise(16 * 1024 * 1024, Qt::Uninitialized);
        ASSERT_TRUE(w.beginFile(QStringLiteral("noise"), quint64(64) * quint64(noise.size()), error));
        for (int i = 0; i < 64; ++i) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
            ASSERT_TRUE(w.write(noise.constData(), noise.size(), error)) << error.toStdString();
        }
        ASSERT_TRUE(w.commit(error)) << error.toStdString();
    }

    m->send("kREB", archive.toUtf8());
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Restore of \"%1\" started").arg(archive), 30000));
    testenv::waitFor([] { return false; }, 1000); // well into the work on the archive
    QElapsedTimer clock;
    clock.start();
    m->send("kQIT");
    ASSERT_TRUE(m->expect("kQIT", 60000));
    const qint64 answeredMs = clock.elapsed();
    std::printf("[ measured ] kQIT answered %lld ms after it was sent during a restore\n", answeredMs);
    EXPECT_LE(answeredMs, 5000);
    ASSERT_TRUE(h.waitFinished(30000));
    EXPECT_EQ(h.process().exitCode(), 0);
    EXPECT_TRUE(h.serverLog().contains(QStringLiteral("failed: cancelled as the server stops")))
        << h.serverLog().toStdString();

    MonitorLink* again = h.launch();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->expect("count", 60000)) << h.serverLog().toStdString();
    EXPECT_EQ(SqlClient(h.basePort()).query(QStringLiteral("SELECT v FROM kept")),
              QStringLiteral("as it was"));
}
