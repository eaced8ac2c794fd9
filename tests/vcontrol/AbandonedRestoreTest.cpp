// A monitor that stops the database for a restore and then goes away, at each moment of the
// restore: the control program never leaves the database stopped without it. It runs again, the
// restored one after a restore that succeeded, else the one there was, and a monitor that
// connects later sees it running.
#include "ControlHarness.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QFileInfo>

#include <ostream>

using namespace vctest;

namespace {

enum class Moment {
    BeforeTheRestore,  // "kQIT" "short" answered, no "kREB" sent
    DuringTheRestore,  // "kREB" sent, its answer not yet come
    AfterTheRestore,   // "kBAC" came, the full stop not sent
    WhileTheStopWaits, // the short stop waits for running work to be cancelled
};

struct Case {
    const char* name;
    Moment moment;
    const char* data; // what the table holds once the database runs again
    const char* logged;
};

// Shown by name in the test's listing.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// The monitor's end, as the system makes it when the monitor quits: whatever it sent arrives
// first.
void quitMonitor(MonitorLink* m) {
    m->socket()->flush();
    m->socket()->disconnectFromHost();
    if (m->socket()->state() != QAbstractSocket::UnconnectedState) m->socket()->waitForDisconnected(10000);
}

// One monitor leaves at moment c; a later one must find the database running.
void leaveAt(const Case& c) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    ASSERT_EQ(SqlClient(h.basePort())
                  .query(QStringLiteral("CREATE TABLE t (v int); INSERT INTO t VALUES (1), (2)")),
              QString());
    m->send("kCRB");
    const auto line = m->expect("backup.log");
    ASSERT_TRUE(line);
    const QString backup = CreatedPath(*line);
    ASSERT_TRUE(QFileInfo(backup).isFile()) << line->data.constData();
    ASSERT_EQ(SqlClient(h.basePort()).query(QStringLiteral("UPDATE t SET v = v * 10")), QString());
    const qint64 program = h.process().processId();

    switch (c.moment) {
    case Moment::BeforeTheRestore:
        m->send("kQIT", "short");
        ASSERT_TRUE(m->expect("kQIT"));
        break;
    case Moment::DuringTheRestore:
        m->send("kQIT", "short");
        ASSERT_TRUE(m->expect("kQIT"));
        m->send("kREB", backup.toUtf8()); // goes out before the connection ends
        break;
    case Moment::AfterTheRestore:
        m->send("kQIT", "short");
        ASSERT_TRUE(m->expect("kQIT"));
        m->send("kREB", backup.toUtf8());
        ASSERT_TRUE(m->expect("kBAC"));
        break;
    case Moment::WhileTheStopWaits: {
        // A restore that reads a large file before it refuses it is the work the stop waits for.
        const QString big = h.scratch() + QStringLiteral("/big.vbk");
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("VZBACKUP");
        ASSERT_TRUE(f.resize(qint64(4) << 30));
        f.close();
        m->send("kREB", big.toUtf8());
        ASSERT_TRUE(h.waitForLog(QStringLiteral("big.vbk\" started")));
        m->send("kQIT", "short");
        ASSERT_TRUE(h.waitForLog(QStringLiteral("Stop requested (short)")));
        break;
    }
    }
    quitMonitor(m);

    // A monitor that comes now is told of the running database, whenever it comes.
    auto later = h.connectLater();
    ASSERT_TRUE(later);
    later->sendRaw(QByteArray(1, '\0'));
    ASSERT_TRUE(later->expect("count")) << h.serverLog().toStdString();
    EXPECT_EQ(h.process().state(), QProcess::Running);
    EXPECT_EQ(h.process().processId(), program);
    EXPECT_TRUE(isDatabaseProcess(h.databasePid()));
    EXPECT_EQ(
        SqlClient(h.basePort()).query(QStringLiteral("SELECT string_agg(v::text, ',' ORDER BY v) FROM t")),
        QLatin1String(c.data));
    const QString log = h.serverLog();
    EXPECT_TRUE(log.contains(QLatin1String(c.logged))) << log.toStdString();
    if (c.moment == Moment::DuringTheRestore) {
        // The monitor had gone before the restore ended: it was between the request and the
        // answer.
        const qsizetype gone =
            log.indexOf(QStringLiteral("has gone; the database starts again once the restore has ended"));
        EXPECT_GE(gone, 0) << log.toStdString();
        EXPECT_LT(gone, log.indexOf(QStringLiteral("Backup restored: "))) << log.toStdString();
    }

    // And it still answers its monitors: the full stop ends it.
    later->send("kQIT");
    EXPECT_TRUE(later->expect("kQIT"));
    EXPECT_TRUE(h.waitFinished());
    EXPECT_EQ(h.process().exitCode(), 0);
}

} // namespace

const Case kCases[] = {
    {"GoneBeforeItAskedForTheRestore", Moment::BeforeTheRestore, "10,20",
     "has gone before it asked for a restore; the database starts again."},
    {"GoneBetweenTheRestoreRequestAndItsAnswer", Moment::DuringTheRestore, "1,2",
     "The monitor that asked for the restore has gone; the restored database starts."},
    {"GoneAfterTheAnswerBeforeTheRestart", Moment::AfterTheRestore, "1,2",
     "has gone before it restarted the server; the restored database starts again."},
    // Whether the work ends before the monitor is seen to go or after, the database runs.
    {"GoneWhileTheStopWaitsForWork", Moment::WhileTheStopWaits, "10,20",
     "The monitor that asked for a short stop has gone before"},
};

class AbandonedRestore : public ::testing::TestWithParam<Case> {};

TEST_P(AbandonedRestore, TheDatabaseRunsAgainWhenTheMonitorThatStoppedItIsGone) {
    leaveAt(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Moments, AbandonedRestore, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });
