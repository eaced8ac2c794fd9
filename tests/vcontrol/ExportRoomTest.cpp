// An export on a disk that is nearly full never takes the running database's room: with the folder
// "Export" on the database's disk, it is refused before it writes anything when the databases'
// sizes (which bound their dumps from above) and the running database's reserve do not fit, saying
// what it needs and what is free; and when the disk fills meanwhile it stops while the reserve is
// still free, removes what it wrote and leaves the dump it would have replaced. On a small file
// system of its own, against the real control program, engine and dump tool.
#include "ControlHarness.h"
#include "ImportClients.h"
#include "SmallDisk.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <unistd.h>

using namespace vctest;

namespace {

// Makes path a file that leaves leave bytes free on its disk (none when leave is 0 or less).
bool leaveFree(const QString& path, qint64 leave) {
    QFile::remove(path);
    if (leave <= 0) return true;
    const qint64 take = freeBytes(QFileInfo(path).absolutePath()) - leave;
    if (take <= 0) return true;
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ::posix_fallocate(fd, 0, take) == 0;
    ::close(fd);
    return ok;
}

} // namespace

TEST(ExportRoom, AnExportChecksItsRoomFirstAndKeepsTheRunningDatabasesReserve) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    // "rows": some 50 MB of rows that compress to about half.
    ASSERT_EQ(Owner(h).query(QStringLiteral("CREATE DATABASE rows OWNER vantorel")), QString());
    {
        SqlClient rows(h.basePort(), QStringLiteral("rows"));
        run(rows,
            {QStringLiteral("CREATE TABLE filler AS SELECT g, md5(random()::text) || md5(random()::text) "
                            "AS v FROM generate_series(1, 500000) g")});
    }

    // The cluster moves onto a small disk of its own, and the folder "Export" onto the same disk.
    QString home;
    std::string why;
    auto disk = MoveOntoSmallDisk(h, m, 600 * MB, home, why);
    ASSERT_TRUE(disk) << why;
    if (!disk->ok()) GTEST_SKIP() << disk->why();
    const QString exports = h.dataFolder() + QStringLiteral("/Export");
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/export")));
    ASSERT_TRUE(QFile::setPermissions(home + QStringLiteral("/export"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    auto exportsOnDisk =
        std::make_unique<SmallDisk>(SmallDisk::Alias(home + QStringLiteral("/export"), exports));
    ASSERT_TRUE(exportsOnDisk->ok()) << exportsOnDisk->why();
    m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 60000)) << h.serverLog().toStdString();
    const qint64 reserve = 64 * MB; // a twentieth of this disk is less

    // Leaves free bytes on the disk, then exports; once the export has begun to write, the disk
    // fills up to fillTo when that is set. Answers the line the export ended with and the least
    // free room seen meanwhile.
    const QString filler = home + QStringLiteral("/filler"), later = home + QStringLiteral("/filled-later");
    auto exportWith = [&](qint64 leave, qint64 fillTo, qint64& lowest) -> std::optional<QString> {
        QFile::remove(later);
        if (!leaveFree(filler, leave)) return std::nullopt;
        lowest = freeBytes(home);
        const qsizetype from = h.serverLog().size();
        m->send("kDMP");
        bool filled = fillTo <= 0;
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            if (clock.elapsed() > kEventWaitMs) return std::nullopt;
            lowest = std::min(lowest, freeBytes(home));
            if (!filled && !QDir(exports)
                                .entryList({QStringLiteral(".database.dump-*")}, QDir::Dirs | QDir::Hidden)
                                .isEmpty()) {
                filled = true;
                if (!leaveFree(later, fillTo)) return std::nullopt;
            }
            const QString log = h.serverLog().mid(from);
            for (const QString& end :
                 {QStringLiteral("] Database exported"), QStringLiteral("] Export failed")})
                if (const qsizetype at = log.indexOf(end); at >= 0)
                    return log.mid(at + 2).section(QLatin1Char('\n'), 0, 0).trimmed();
            m->drain(2);
        }
    };
    const QString dump = exports + QStringLiteral("/database.dump");
    auto dumpStamp = [&] {
        const QFileInfo f(dump);
        return QStringLiteral("%1 bytes, %2").arg(f.size()).arg(f.lastModified().toMSecsSinceEpoch());
    };
    // Nothing of a cut-off export is left beside the dump.
    auto nothingLeft = [&] {
        return QDir(exports).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot) ==
               QStringList{QStringLiteral("database.dump")};
    };

    // With room: the dump that the exports below would replace.
    qint64 lowest = 0;
    auto ended = exportWith(0, 0, lowest);
    ASSERT_TRUE(ended.has_value());
    ASSERT_TRUE(ended->startsWith(QStringLiteral("Database exported"))) << ended->toStdString();
    const QString before = dumpStamp();
    std::printf("[ measured ] the dump takes %.1f MB\n", double(QFileInfo(dump).size()) / MB);

    // Room for the dump itself but not for the databases' sizes beside the reserve: refused
    // before anything is written, saying what it needs and what is free.
    ended = exportWith(reserve + 20 * MB, 0, lowest);
    ASSERT_TRUE(ended.has_value());
    std::printf("[ measured ] %s; the least free room seen: %.1f MB\n", qPrintable(*ended),
                double(lowest) / MB);
    EXPECT_TRUE(ended->contains(QRegularExpression(QStringLiteral(
        "^Export failed: not enough free space for the dump in the folder \"Export\": the databases take "
        "[0-9.]+ MB on the disk, which bounds their dumps from above, 64.0 MB stay free for the running "
        "database beside it, and [0-9.]+ MB are free$"))))
        << ended->toStdString();
    EXPECT_GE(lowest, reserve + 19 * MB);
    EXPECT_EQ(dumpStamp(), before);
    EXPECT_TRUE(nothingLeft())
        << QDir(exports).entryList(QDir::AllEntries | QDir::Hidden).join(' ').toStdString();

    // Room enough when it begins, but the disk fills while it writes: it stops while the reserve is
    // still free (looked at every 20 ms), removes what it wrote and keeps the dump there was.
    ended = exportWith(reserve + 300 * MB, reserve + 8 * MB, lowest);
    ASSERT_TRUE(ended.has_value());
    std::printf("[ measured ] %s; the least free room seen: %.1f MB\n", qPrintable(*ended),
                double(lowest) / MB);
    EXPECT_TRUE(
        ended->startsWith(QStringLiteral("Export failed: the disk of the database ran short of room while "
                                         "the dump was written: ")) ||
        ended->startsWith(QStringLiteral("Export failed: not enough free space for the dump")))
        << ended->toStdString();
    EXPECT_FALSE(ended->contains(QStringLiteral("backup file"))) << ended->toStdString();
    EXPECT_GE(lowest, reserve - 16 * MB);
    EXPECT_EQ(dumpStamp(), before);
    EXPECT_TRUE(nothingLeft())
        << QDir(exports).entryList(QDir::AllEntries | QDir::Hidden).join(' ').toStdString();
    EXPECT_TRUE(isDatabaseProcess(h.databasePid()));

    // With room again, it is made.
    ended = exportWith(0, 0, lowest);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->startsWith(QStringLiteral("Database exported"))) << ended->toStdString();

    m->send("kQIT");
    ASSERT_TRUE(m->expect("kQIT", 60000));
    ASSERT_TRUE(h.waitFinished(60000));
    QFile::remove(filler);
    QFile::remove(later);
    exportsOnDisk.reset();
    disk.reset();
}
