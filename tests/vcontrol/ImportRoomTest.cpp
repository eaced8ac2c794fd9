// An import on a disk that is nearly full never takes the server down: it is refused before it
// starts when what it needs and the running database's reserve do not fit, and one that runs short
// all the same (its dump said little of how large its data is) stops while the reserve is still
// free, drops what it made and leaves the server running. On a small file system of its own,
// against the real control program and engine.
#include "ControlHarness.h"
#include "ImportClients.h"
#include "SmallDisk.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <memory>
#include <optional>

using namespace vctest;

TEST(ImportRoom, AnImportKeepsTheRunningDatabasesRoomOnItsDisk) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    // "big": some 150 MB of rows whose dump, compressed, is small.
    ASSERT_EQ(Owner(h).query(QStringLiteral("CREATE DATABASE big OWNER vantorel")), QString());
    {
        SqlClient big(h.basePort(), QStringLiteral("big"));
        run(big, {QStringLiteral("CREATE TABLE filler AS SELECT g, repeat(md5(g::text), 30) AS v FROM "
                                 "generate_series(1, 150000) g")});
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("CREATE TABLE marker (v text)"),
                     QStringLiteral("INSERT INTO marker VALUES ('before')")});
    }
    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"))) << h.serverLog().toStdString();
    {
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("UPDATE marker SET v = 'after'")});
    }

    // The cluster moves onto a small disk of its own.
    QString home;
    std::string why;
    auto disk = MoveOntoSmallDisk(h, m, 900 * MB, home, why);
    ASSERT_TRUE(disk) << why;
    if (!disk->ok()) GTEST_SKIP() << disk->why();
    m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 60000)) << h.serverLog().toStdString();

    // Leaves free bytes on the disk (a file of the rest), then imports; answers whether it imported
    // and the least free room seen meanwhile.
    const QString filler = home + QStringLiteral("/filler");
    auto importWith = [&](qint64 leave, qint64& lowest) -> std::optional<bool> {
        QFile::remove(filler);
        if (leave > 0) {
            QFile f(filler);
            if (!f.open(QIODevice::WriteOnly)) return std::nullopt;
            const QByteArray block(MB, 'f');
            while (freeBytes(home) - leave >= block.size())
                f.write(block);
            f.write(block.constData(), std::max<qint64>(freeBytes(home) - leave, 0));
        }
        lowest = freeBytes(home);
        const ImportRun import(h, m);
        QElapsedTimer clock;
        clock.start();
        while (!import.ended()) {
            if (clock.elapsed() > kEventWaitMs) return std::nullopt;
            lowest = std::min(lowest, freeBytes(home));
            m->drain(2);
        }
        return import.succeeded();
    };
    auto lastFailure = [&] {
        const QString log = h.serverLog();
        const qsizetype at = log.lastIndexOf(QStringLiteral("Import failed"));
        return at < 0 ? QString() : log.mid(at).section(QLatin1Char('\n'), 0, 0).trimmed();
    };
    auto serverAnswers = [&] {
        SqlClient client(h.basePort());
        EXPECT_EQ(client.query(QStringLiteral("SELECT v FROM marker")), QStringLiteral("after"));
        EXPECT_TRUE(isDatabaseProcess(h.databasePid()));
        EXPECT_EQ(
            Owner(h, QStringLiteral("template1"))
                .query(QStringLiteral("SELECT count(*) FROM pg_database WHERE datname LIKE 'vantorel\\_%'")),
            QStringLiteral("0"));
    };

    // Room for the databases but not for them, the engine's log meanwhile and the running
    // database's reserve: refused before anything is made, saying what it needs and what is free.
    qint64 lowest = 0;
    auto imported = importWith(200 * MB, lowest);
    ASSERT_TRUE(imported.has_value());
    EXPECT_FALSE(*imported);
    std::printf("[ measured ] %s\n", qPrintable(lastFailure()));
    EXPECT_TRUE(lastFailure().contains(QRegularExpression(QStringLiteral(
        "^Import failed, the data is as it was: not enough free space beside the database: the "
        "import takes about [0-9.]+ MB while it loads and [0-9.]+ MB stay free for the running "
        "database, [0-9.]+ MB are free$"))))
        << h.serverLog().toStdString();
    EXPECT_GE(lowest, 190 * MB);
    serverAnswers();

    // Without "big" here, its dump is all the import knows of it: with 150 MB free it seems to fit,
    // and "big" runs short of room while it loads. The load stops before the reserve is used up,
    // what it made goes, and the server runs on.
    ASSERT_EQ(Owner(h).query(QStringLiteral("DROP DATABASE big")), QString());
    imported = importWith(150 * MB, lowest);
    ASSERT_TRUE(imported.has_value());
    EXPECT_FALSE(*imported);
    std::printf("[ measured ] %s; the least free room seen: %.1f MB\n", qPrintable(lastFailure()),
                double(lowest) / MB);
    EXPECT_TRUE(lastFailure().startsWith(
        QStringLiteral("Import failed, the data is as it was: database \"big\": the disk of the database ran "
                       "short of room while it loaded: ")))
        << h.serverLog().toStdString();
    EXPECT_GE(lowest, 16 * MB);
    serverAnswers();
    EXPECT_EQ(Owner(h).query(QStringLiteral("SELECT count(*) FROM pg_database WHERE datname = 'big'")),
              QStringLiteral("0"));
    EXPECT_GE(freeBytes(home), 64 * MB);

    // With room, the same import is made.
    imported = importWith(0, lowest);
    ASSERT_TRUE(imported.has_value());
    EXPECT_TRUE(*imported) << h.serverLog().toStdString();
    EXPECT_EQ(
        SqlClient(h.basePort(), QStringLiteral("big")).query(QStringLiteral("SELECT count(*) FROM filler")),
        QStringLiteral("150000"));

    m->send("kQIT");
    ASSERT_TRUE(m->expect("kQIT", 60000));
    ASSERT_TRUE(h.waitFinished(60000));
    QFile::remove(filler);
    disk.reset();
}
