// Every piece of long work answers, and says truly how it ended: right after a restore new work
// is taken, work cut short by the program's end still answers, and a cancelled re-index does
// not claim to have finished.
#include "ControlHarness.h"

#include "support/TestEnv.h"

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

TEST(WorkAnswers, ReindexCancelledBeforeItsListSaysSo) {
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 120000)) << h.errorOutput().toStdString();
    // In one write: the stop is handled before the re-index could have read its list.
    m->sendRaw(VVuzevav::EncodeFrame("kRIX", {}) + VVuzevav::EncodeFrame("kQIT", {}));
    ASSERT_TRUE(m->expect("kQIT", 60000));
    ASSERT_TRUE(h.waitFinished(60000));
    EXPECT_EQ(h.process().exitCode(), 0);
    const QString log = h.serverLog();
    EXPECT_TRUE(log.contains(QStringLiteral("Re-index failed: cancelled as the server stops")))
        << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Re-index finished"))) << log.toStdString();
}
