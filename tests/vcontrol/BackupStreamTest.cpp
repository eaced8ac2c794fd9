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
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <memory>
#include <optional>
#include <sys/stat.h>

using namespace vctest;

namespace {

// Hidden entries are included because partial backups have names that start with a dot. The sort
// goes by character code, which puts such a name before "notes.txt"; the comparisons below rely on
// that order.
QStringList everything(const QString& folder) {
    QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

// The room a tree takes on a file system of 4 KB blocks.
qint64 treeRoom(const QString& folder) {
    qint64 total = 0;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        // Sizes are rounded up to whole blocks: 1 byte takes 4096, 4097 bytes take 8192, and an
        // empty file takes nothing but still lies in a folder that is counted as one block.
        total += it.fileInfo().isDir() ? 4096 : (it.fileInfo().size() + 4095) / 4096 * 4096;
    }
    return total;
}

// Adds up the bytes in the files, without rounding and without the folders, for comparison with
// the size of an archive.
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
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    {
        SqlClient c(h.basePort());
        ASSERT_TRUE(c.ok()) << c.error().toStdString();
        // A statement without rows gives an empty string, while a failed one gives text that
        // starts with "ERROR", so comparing with QString() checks for success.
        ASSERT_EQ(c.query(QStringLiteral("CREATE TABLE t AS SELECT g AS v, repeat('row ' || g, 20) AS text "
                                         "FROM generate_series(1, 20000) g")),
                  QString());
    }
    // A folder the program creates for the backup is private.
    const QString folder = h.scratch() + QStringLiteral("/new/backups");
    m->send("kCRB", folder.toUtf8());
    // The same message reports success and failure, so its arrival proves nothing yet. CreatedPath
    // gives the archive's path, or an empty string when no backup was made.
    auto line = m->expect("backup.log", 120000);
    ASSERT_TRUE(line);
    const QString file = CreatedPath(*line);
    ASSERT_TRUE(QFileInfo(file).isFile()) << line->data.constData();
    // Qt keeps the rights in hex digits for owner, user, group and others. The mask drops the
    // owner digit, which would repeat the user's rights, and leaves what is 0700 for the folder
    // and 0600 for the file in octal.
    EXPECT_EQ(QFileInfo(folder).permissions() & 0x0777, QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    EXPECT_EQ(QFileInfo(file).permissions() & 0x0777, QFile::ReadUser | QFile::WriteUser);
    // The four bytes from offset 8 hold the form of the archive, highest byte first: 2 for the
    // compressed form, 1 for the plain one. The length is passed explicitly because the literal
    // starts with null bytes, where a C string would end.
    EXPECT_EQ(readFile(file).mid(8, 4), QByteArray("\0\0\0\x02", 4));
    // Far smaller than the cluster it holds.
    const qint64 cluster =
        treeSize(QFileInfo(h.dataFolder() + QStringLiteral("/database")).canonicalFilePath());
    EXPECT_LT(QFileInfo(file).size() * 4, cluster) << QFileInfo(file).size() << " vs " << cluster;
    EXPECT_EQ(everything(folder), QStringList{QFileInfo(file).fileName()});
    QString error;
    EXPECT_TRUE(VControl::BackupArchive::verify(file, error)) << error.toStdString();

    // Count, sum and a hash over all texts stand for the whole table. The sum is 20000 * 20001 / 2
    // = 200010000. The ORDER BY makes the hash independent of the order in which the rows are
    // stored.
    const QString digest = SqlClient(h.basePort())
                               .query(QStringLiteral("SELECT count(*) || ' ' || sum(v) || ' ' || "
                                                     "md5(string_agg(text, ',' ORDER BY v)) FROM t"));
    EXPECT_TRUE(digest.startsWith(QStringLiteral("20000 200010000 "))) << digest.toStdString();
    // The live table must differ from the archive before the restore; otherwise an equal digest
    // afterwards would prove nothing.
    ASSERT_EQ(SqlClient(h.basePort()).query(QStringLiteral("DELETE FROM t WHERE v > 10")), QString());
    m->send("kREB", file.toUtf8());
    // kBAC reports that the restore was made. The test then waits for "count", as it does after a
    // launch, before it opens a new connection to the database.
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
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    // This table is in the running cluster but not in the template, so it shows later which of the
    // two is in place.
    SqlClient(h.basePort()).query(QStringLiteral("CREATE TABLE only_now (x int)"));
    // The template cluster as the earlier releases archived it: every file, uncompressed.
    const QString old = h.scratch() + QStringLiteral("/old.vbk");
    QString error;
    // postmaster.pid is left out because it describes a running server process, which means
    // nothing in a cluster that is restored elsewhere.
    ASSERT_TRUE(VControl::BackupArchive::write(cluster, old, {QStringLiteral("postmaster.pid")}, error,
                                               VControl::BackupArchive::Form::Plain))
        << error.toStdString();
    ASSERT_EQ(readFile(old).mid(8, 4), QByteArray("\0\0\0\x01", 4));
    m->send("kREB", old.toUtf8());
    ASSERT_TRUE(m->expect("kBAC", 120000)) << h.serverLog().toStdString();
    ASSERT_TRUE(m->expect("count", 60000));
    SqlClient c(h.basePort());
    ASSERT_TRUE(c.ok()) << c.error().toStdString();
    // The query has to fail: a restore replaces the whole cluster and does not merge the archive
    // into it.
    EXPECT_TRUE(c.query(QStringLiteral("SELECT count(*) FROM only_now")).startsWith(QStringLiteral("ERROR")));
}

// One set of data meets three disk sizes around the archive's 30 MB. The check made in advance
// must be a low estimate: it lets the 16 MB disk through, where the write then fails, and refuses
// only the 4 MB one. Measuring by the unpacked 180 MB would wrongly refuse the 64 MB disk as well.
TEST(BackupStream, ABackupIsRefusedOnlyWhenItSurelyCannotFitAndAFullDiskStopsItCleanly) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    // About 110 MB that pack into little, and 25 MB of random bytes that do not pack at all: the
    // archive takes about 30 MB of a cluster of about 180 MB.
    SqlClient c(h.basePort());
    ASSERT_EQ(c.query(QStringLiteral("CREATE TABLE roomy AS SELECT g, repeat('x', 400) AS t "
                                     "FROM generate_series(1, 250000) g")),
              QString());
    // Each row joins 40 hashes of 32 hex digits, and decoding turns these 1280 digits into 640
    // bytes; 40000 rows make about 25 MB. Left as hex text, the data would pack to about half. The
    // use of g inside the inner query makes it run anew for each row.
    ASSERT_EQ(
        c.query(QStringLiteral("CREATE TABLE dense AS SELECT g, (SELECT decode(string_agg(md5(random()::text "
                               "|| g || '.' || i), ''), 'hex') FROM generate_series(1, 40) i) AS b "
                               "FROM generate_series(1, 40000) g")),
        QString());
    struct Case {
        const char* name;
        const char* size;
        // A regular expression that is searched for in the message. The two failures end with $,
        // so nothing may follow the reason.
        const char* says;
    } cases[] = {
        {"fits packed, though far from unpacked", "64m", "Backup created: "},
        {"does not fit: the write stops with the system's reason", "16m",
         R"(Backup failed: the backup file ".*" could not be written: No space left on device$)"},
        {"surely does not fit: refused at once, naming the sizes", "4m",
         R"(Backup failed: not enough free space in ".*": the backup takes about [0-9.]+ MB, [0-9.]+ [KM]B are free$)"},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const QString small = h.scratch() + QStringLiteral("/small%1").arg(++n);
        SmallDisk disk(small, QLatin1String(k.size));
        // The skip leaves the whole test and not just this case, so the remaining sizes are not
        // tried either.
        if (!disk.ok()) GTEST_SKIP() << disk.why();
        // Leftovers of an earlier run there are cleared first, whatever comes of the backup.
        writeFile(small + QStringLiteral("/.AB2C_20250101-000000.vbk.partial-00c0ffee"),
                  QByteArray(1024 * 1024, 'x'));
        m->send("kCRB", small.toUtf8());
        auto line = m->expect("backup.log", 120000);
        ASSERT_TRUE(line);
        const QString text = QString::fromUtf8(line->data);
        EXPECT_TRUE(text.contains(QRegularExpression(QLatin1String(k.says)))) << text.toStdString();
        std::printf("[ measured ] %s: %s\n", k.size, qPrintable(text));
        // Empty when the backup failed. The folder must then be empty too, with neither the old
        // leftover nor a partial file of this run in it.
        const QString file = CreatedPath(*line);
        // The archive alone, or nothing at all.
        EXPECT_EQ(everything(small),
                  file.isEmpty() ? QStringList() : QStringList{QFileInfo(file).fileName()});
        QString error;
        if (!file.isEmpty()) {
            EXPECT_TRUE(VControl::BackupArchive::verify(file, error)) << error.toStdString();
        }
    }
}

TEST(BackupStream, AKilledBackupLeavesAPartialFileThatTheNextBackupRemoves) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    // Enough data for the backup to take a moment.
    ASSERT_EQ(
        SqlClient(h.basePort())
            .query(QStringLiteral("CREATE TABLE noise AS SELECT md5(random()::text) || md5(g::text) AS v "
                                  "FROM generate_series(1, 400000) g")),
        QString());
    const QString folder = h.scratch() + QStringLiteral("/backups");
    QDir().mkpath(folder);
    // A file that is not a backup, which must survive both the killed backup and the clearing.
    writeFile(folder + QStringLiteral("/notes.txt"), "mine");
    m->send("kCRB", folder.toUtf8());
    // Gives the name of a partial file in the folder, or an empty string while there is none.
    auto partial = [&] {
        for (const QString& name : everything(folder))
            if (VControl::BackupArchive::isPartialName(name)) return name;
        return QString();
    };
    QElapsedTimer clock;
    clock.start();
    // The partial file exists only while the backup runs, so the folder is looked at every 200
    // microseconds; longer pauses could miss it. After 60 seconds the loop gives up and the
    // assertion below reports it.
    while (partial().isEmpty() && clock.elapsed() < 60000)
        QThread::usleep(200);
    const QString left = partial();
    ASSERT_FALSE(left.isEmpty()) << "no backup was seen under way";
    // Read before the kill, because the engine is a process of its own and the test must still be
    // able to wait for its end afterwards.
    const qint64 db = h.databasePid();
    // The program cannot catch this signal, so it has no chance to remove the partial file itself.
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
    const QString file = CreatedPath(*line);
    ASSERT_FALSE(file.isEmpty()) << line->data.constData();
    EXPECT_EQ(everything(folder), (QStringList{QFileInfo(file).fileName(), QStringLiteral("notes.txt")}));
}

// A restore extracts the archive beside the live cluster, so both need room at once, and 64 MB
// must stay free for the running database on top. The test gives it first too little room and then
// enough.
TEST(BackupStream, ARestoreLeavesTheRunningDatabaseItsRoomAndSaysWhatItNeeds) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    ASSERT_EQ(
        SqlClient(h.basePort())
            .query(QStringLiteral("CREATE TABLE t AS SELECT g, md5(g::text) AS v FROM generate_series(1, "
                                  "300000) g")),
        QString());
    m->send("kCRB", h.scratch().toUtf8());
    auto line = m->expect("backup.log", 120000);
    ASSERT_TRUE(line);
    const QString archive = CreatedPath(*line);
    ASSERT_TRUE(QFileInfo(archive).isFile()) << line->data.constData();
    // What the backup takes once extracted.
    QString error;
    const QString probe = h.scratch() + QStringLiteral("/probe");
    QDir().mkpath(probe);
    // A trial extraction measures the room that the restore will need, so the limits below follow
    // the real data and not a fixed guess.
    ASSERT_TRUE(VControl::BackupArchive::extract(archive, probe, error)) << error.toStdString();
    const qint64 expanded = treeRoom(probe);
    QDir(probe).removeRecursively();
    // From here on the live table has 10 rows and the archive 300000, so a simple count tells
    // which data is in place.
    ASSERT_EQ(SqlClient(h.basePort()).query(QStringLiteral("DELETE FROM t WHERE g > 10")), QString());

    // The cluster moves onto a small disk of its own; a restore extracts beside it.
    m->send("kQIT");
    ASSERT_TRUE(m->expect("kQIT", 30000));
    ASSERT_TRUE(h.waitFinished(30000));
    // Links are resolved so that the small disk goes where the files really are, and not where a
    // link to them stands.
    const QString cluster = QFileInfo(h.dataFolder() + QStringLiteral("/database")).canonicalFilePath();
    const QString home = QFileInfo(cluster).absolutePath();
    const QString saved = h.scratch() + QStringLiteral("/saved");
    // The -a option keeps modes, times and links; PostgreSQL refuses to start on a data folder
    // whose rights are too open. The exit code is checked as well, since waitForFinished only
    // tells that cp has ended.
    auto copy = [](const QString& from, const QString& to) {
        QProcess cp;
        cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), from, to});
        return cp.waitForFinished(60000) && cp.exitStatus() == QProcess::NormalExit && cp.exitCode() == 0;
    };
    // The copy is made while the engine is stopped, so the files agree with one another. It has to
    // come before the small disk is set up over this folder, and the copy back after it.
    ASSERT_TRUE(copy(cluster, saved));
    auto disk = std::make_unique<SmallDisk>(home, QStringLiteral("400m"));
    if (!disk->ok()) GTEST_SKIP() << disk->why();
    ASSERT_TRUE(copy(saved, cluster));
    m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 60000)) << h.serverLog().toStdString();

    // Leaves free bytes on the disk (a file of the rest), then restores; answers whether it was
    // made and the least free room seen on the way.
    const QString filler = home + QStringLiteral("/filler");
    auto restoreWith = [&](qint64 leave, qint64& lowest) -> std::optional<bool> {
        // The filler of the call before goes first, so that its room counts as free again when the
        // new one is measured.
        QFile::remove(filler);
        QFile f(filler);
        if (!f.open(QIODevice::WriteOnly) || !f.resize(0)) return std::nullopt;
        const QByteArray block(1024 * 1024, 'f');
        // Whole blocks are written until less than one block is too much, then the rest. With
        // 102.5 MB free and 100 to leave, that is two blocks and then half a megabyte.
        while (freeBytes(home) - leave >= block.size())
            f.write(block);
        f.write(block.constData(), freeBytes(home) - leave);
        // Closing writes out what QFile still buffers, so the free room read next includes it.
        f.close();
        lowest = freeBytes(home);
        m->send("kREB", archive.toUtf8());
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 150000) {
            lowest = std::min(lowest, freeBytes(home));
            // The waits are short so that the free room is sampled often between them; a single
            // long wait would miss the lowest point. The result is empty when neither answer comes
            // within the time.
            if (m->expect("kBAC", 5)) return true;
            if (m->expect("kBAF", 5)) return false;
        }
        return std::nullopt;
    };
    constexpr qint64 MB = 1 << 20;
    // Room for the files but not for the running database's reserve beside them: refused
    // before anything is written, saying what is needed and what is free.
    qint64 lowest = 0;
    // The files themselves would fit, but only 32 MB would remain beside them, less than the
    // reserve of 64 MB.
    auto made = restoreWith(expanded + 32 * MB, lowest);
    ASSERT_TRUE(made.has_value());
    EXPECT_FALSE(*made);
    // The limit is 8 MB below what was left free, which allows for what the running database
    // writes by itself. An extraction that had begun would take far more than that.
    EXPECT_GE(lowest, expanded + 24 * MB) << lowest / MB << " MB were left at the least";
    const QString log = h.serverLog();
    const qsizetype at = log.lastIndexOf(QStringLiteral("Restore of"));
    std::printf("[ measured ] %s\n", qPrintable(log.mid(at, log.indexOf(QLatin1Char('\n'), at) - at)));
    EXPECT_TRUE(log.contains(
        QRegularExpression(QStringLiteral("Restore of \".*\" failed: not enough free space.*[0-9.]+ MB "
                                          ".*[0-9.]+ MB stay free .*[0-9.]+ MB are free"))))
        << log.toStdString();
    SqlClient c(h.basePort());
    // The refused restore must leave the database running with its own 10 rows.
    EXPECT_EQ(c.query(QStringLiteral("SELECT count(*) FROM t")), QStringLiteral("10"));
    // The same restore with room for both is made, and leaves the reserve free meanwhile.
    made = restoreWith(expanded + 64 * MB + 48 * MB, lowest);
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(*made) << h.serverLog().toStdString();
    EXPECT_GE(lowest, 64 * MB) << lowest / MB << " MB were left at the least";
    ASSERT_TRUE(m->expect("count", 60000));
    EXPECT_EQ(SqlClient(h.basePort()).query(QStringLiteral("SELECT count(*) FROM t")),
              QStringLiteral("300000"));

    // The program has to end before the small disk is taken away, because the cluster it works on
    // lies there.
    m->send("kQIT");
    ASSERT_TRUE(m->expect("kQIT", 30000));
    ASSERT_TRUE(h.waitFinished(30000));
    QFile::remove(filler);
    disk.reset();
}
