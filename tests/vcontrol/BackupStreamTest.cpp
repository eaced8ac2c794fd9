// Backups of the real engine through the real control program: streamed into compressed
// archives, honest about full disks, tidy after interrupted runs, and able to restore the
// archives of earlier releases.
#include "ControlHarness.h"
#include "SmallDisk.h"
#include "vcontrol/BackupArchive.h"

#include "support/DatabaseTemplate.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <sys/stat.h>

using namespace vctest;

namespace {

QString createdPath(const VVuzevav::Message& m) {
    const QString text = QString::fromUtf8(m.data);
    const qsizetype at = text.indexOf(QStringLiteral("created: "));
    return at < 0 ? QString() : text.mid(at + 9);
}

QStringList everything(const QString& folder) {
    QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

qint64 treeSize(const QString& folder) {
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

} // namespace

TEST(BackupStream, BackupIsACompressedArchiveThatRestoresTheData) {
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count"));
    {
        SqlClient c(h.basePort());
        ASSERT_TRUE(c.ok()) << c.error().toStdString();
        ASSERT_EQ(c.query(QStringLiteral("CREATE TABLE t AS SELECT g AS v, repeat('row ' || g, 20) AS text "
                                         "FROM generate_series(1, 20000) g")),
                  QString());
    }
    // A folder the program creates for the backup is private.
    const QString folder = h.scratch() + QStringLiteral("/new/backups");
    m->send("kCRB", folder.toUtf8());
    auto line = m->expect("backup.log", 120000);
    ASSERT_TRUE(line);
    const QString file = createdPath(*line);
    ASSERT_TRUE(QFileInfo(file).isFile()) << line->data.constData();
    EXPECT_EQ(QFileInfo(folder).permissions() & 0x0777, QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    EXPECT_EQ(QFileInfo(file).permissions() & 0x0777, QFile::ReadUser | QFile::WriteUser);
    EXPECT_EQ(readFile(file).mid(8, 4), QByteArray("\0\0\0\x02", 4));
    // Far smaller than the cluster it holds.
    const qint64 cluster =
        treeSize(QFileInfo(h.dataFolder() + QStringLiteral("/database")).canonicalFilePath());
    EXPECT_LT(QFileInfo(file).size() * 4, cluster) << QFileInfo(file).size() << " vs " << cluster;
    EXPECT_EQ(everything(folder), QStringList{QFileInfo(file).fileName()});
    QString error;
    EXPECT_TRUE(VControl::BackupArchive::verify(file, error)) << error.toStdString();

    const QString digest = SqlClient(h.basePort())
                               .query(QStringLiteral("SELECT count(*) || ' ' || sum(v) || ' ' || "
                                                     "md5(string_agg(text, ',' ORDER BY v)) FROM t"));
    EXPECT_TRUE(digest.startsWith(QStringLiteral("20000 200010000 "))) << digest.toStdString();
    ASSERT_EQ(SqlClient(h.basePort()).query(QStringLiteral("DELETE FROM t WHERE v > 10")), QString());
    m->send("kREB", file.toUtf8());
    ASSERT_TRUE(m->expect("kBAC", 120000)) << h.serverLog().toStdString();
    ASSERT_TRUE(m->expect("count", 60000));
    SqlClient c(h.basePort());
    EXPECT_EQ(c.query(QStringLiteral(
                  "SELECT count(*) || ' ' || sum(v) || ' ' || md5(string_agg(text, ',' ORDER BY v)) "
                  "FROM t")),
              digest);
}

TEST(BackupStream, AnArchiveOfTheEarlierPlainFormStillRestores) {
    const QString cluster = testenv::databaseTemplate();
    ASSERT_FALSE(cluster.isEmpty());
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count"));
    SqlClient(h.basePort()).query(QStringLiteral("CREATE TABLE only_now (x int)"));
    // The template cluster as the earlier releases archived it: every file, uncompressed.
    const QString old = h.scratch() + QStringLiteral("/old.vbk");
    QString error;
    ASSERT_TRUE(VControl::BackupArchive::write(cluster, old, {QStringLiteral("postmaster.pid")}, error,
                                               VControl::BackupArchive::Form::Plain))
        << error.toStdString();
    ASSERT_EQ(readFile(old).mid(8, 4), QByteArray("\0\0\0\x01", 4));
    m->send("kREB", old.toUtf8());
    ASSERT_TRUE(m->expect("kBAC", 120000)) << h.serverLog().toStdString();
    ASSERT_TRUE(m->expect("count", 60000));
    SqlClient c(h.basePort());
    ASSERT_TRUE(c.ok()) << c.error().toStdString();
    EXPECT_TRUE(c.query(QStringLiteral("SELECT count(*) FROM only_now")).startsWith(QStringLiteral("ERROR")));
}

TEST(BackupStream, ABackupIntoTooSmallADiskSaysWhatItNeedsAndWhatIsFree) {
    ControlHarness h;
    h.configure();
    const QString small = h.scratch() + QStringLiteral("/small");
    SmallDisk disk(small, QStringLiteral("20m"));
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count"));
    // Leftovers of an earlier run there are cleared first, even when the backup cannot be made.
    writeFile(small + QStringLiteral("/.AB2C_20250101-000000.vbk.partial-00c0ffee"),
              QByteArray(1024 * 1024, 'x'));
    m->send("kCRB", small.toUtf8());
    auto line = m->expect("backup.log", 60000);
    ASSERT_TRUE(line);
    const QString text = QString::fromUtf8(line->data);
    EXPECT_TRUE(text.contains(QStringLiteral("Backup failed: not enough free space in \"%1\"").arg(small)))
        << text.toStdString();
    EXPECT_TRUE(
        text.contains(QRegularExpression(QStringLiteral("needs up to [0-9.]+ MB, [0-9.]+ MB are free"))))
        << text.toStdString();
    EXPECT_EQ(everything(small), QStringList());
}

TEST(BackupStream, AKilledBackupLeavesAPartialFileThatTheNextBackupRemoves) {
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count"));
    // Enough data for the backup to take a moment.
    ASSERT_EQ(
        SqlClient(h.basePort())
            .query(QStringLiteral("CREATE TABLE noise AS SELECT md5(random()::text) || md5(g::text) AS v "
                                  "FROM generate_series(1, 400000) g")),
        QString());
    const QString folder = h.scratch() + QStringLiteral("/backups");
    QDir().mkpath(folder);
    writeFile(folder + QStringLiteral("/notes.txt"), "mine");
    m->send("kCRB", folder.toUtf8());
    auto partial = [&] {
        for (const QString& name : everything(folder))
            if (VControl::BackupArchive::isPartialName(name)) return name;
        return QString();
    };
    QElapsedTimer clock;
    clock.start();
    while (partial().isEmpty() && clock.elapsed() < 60000)
        QThread::usleep(200);
    const QString left = partial();
    ASSERT_FALSE(left.isEmpty()) << "no backup was seen under way";
    const qint64 db = h.databasePid();
    h.process().kill(); // kill -9 in the middle of the backup
    ASSERT_TRUE(h.waitFinished());
    // The engine ends once the backup it was sending is gone.
    EXPECT_TRUE(waitProcessGone(db, 30000));
    ASSERT_EQ(everything(folder), (QStringList{left, QStringLiteral("notes.txt")}));

    // The next start and backup into that folder clear it; nothing else goes.
    MonitorLink* again = h.launch();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->expect("count", 60000)) << h.errorOutput().toStdString();
    again->send("kCRB", folder.toUtf8());
    auto line = again->expect("backup.log", 120000);
    ASSERT_TRUE(line);
    const QString file = createdPath(*line);
    ASSERT_FALSE(file.isEmpty()) << line->data.constData();
    EXPECT_EQ(everything(folder), (QStringList{QFileInfo(file).fileName(), QStringLiteral("notes.txt")}));
}
