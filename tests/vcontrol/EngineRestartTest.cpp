// A start right after the database engine was killed: the processes the killed engine started
// (sessions busy with work, its background workers) end only once they notice, and a new engine
// cannot start on the cluster while any of them still works there. The start waits for them.
#include "ControlHarness.h"

#include "support/TestEnv.h"

#include <libpq-fe.h>

#include <gtest/gtest.h>
#include <QFileInfo>

#include <csignal>
#include <memory>
#include <vector>

using namespace vctest;

namespace {

// A client session of the initial account that keeps its engine process busy for seconds with
// work that never looks at whether its engine still runs.
class BusySession {
public:
    BusySession(quint16 port, int seconds) {
        const QByteArray p = QByteArray::number(port);
        const char* keys[] = {"host", "port", "user", "password", "dbname", "connect_timeout", nullptr};
        const char* values[] = {"127.0.0.1", p.constData(), "vantorel", "ruvik", "vantorel", "10", nullptr};
        conn_ = PQconnectdbParams(keys, values, 0);
        if (PQstatus(conn_) != CONNECTION_OK) return;
        pid_ = PQbackendPID(conn_);
        const QByteArray sql = "DO $$BEGIN WHILE clock_timestamp() < statement_timestamp() + interval '" +
                               QByteArray::number(seconds) + " seconds' LOOP END LOOP; END$$";
        sent_ = PQsendQuery(conn_, sql.constData()) == 1;
    }
    ~BusySession() {
        if (conn_) PQfinish(conn_);
    }
    BusySession(const BusySession&) = delete;
    BusySession& operator=(const BusySession&) = delete;
    bool ok() const { return sent_; }
    qint64 pid() const { return pid_; }

private:
    PGconn* conn_ = nullptr;
    qint64 pid_ = 0;
    bool sent_ = false;
};

// Starts the program and waits for its connection, or for its end (nullptr then).
MonitorLink* launchOrEnd(ControlHarness& h, std::unique_ptr<MonitorLink>& link) {
    h.start();
    testenv::waitFor(
        [&] {
            link = h.acceptMonitor(100);
            return link || h.process().state() == QProcess::NotRunning;
        },
        kEventWaitMs);
    if (!link) link = h.acceptMonitor(100);
    return link.get();
}

// Sessions of seconds each are made busy, the engine is killed, the program (which stops the
// server when its engine ends) has ended, and the server is started again at once. Answers the
// log of that start ("" when it did not run); the busy sessions' processes are in busy.
QString killAndStartAgain(ControlHarness& h, MonitorLink*& m, int sessions, int seconds,
                          std::unique_ptr<MonitorLink>& link, QList<qint64>& busy) {
    std::vector<std::unique_ptr<BusySession>> clients;
    busy.clear();
    for (int i = 0; i < sessions; ++i) {
        clients.push_back(std::make_unique<BusySession>(h.basePort(), seconds));
        EXPECT_TRUE(clients.back()->ok());
        busy << clients.back()->pid();
    }
    // Once every one is at work.
    SqlClient owner = Owner(h);
    EXPECT_TRUE(testenv::waitFor(
        [&] {
            return owner.query(
                       QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                                      "query LIKE 'DO $$BEGIN WHILE%'")) == QString::number(sessions);
        },
        kEventWaitMs));
    const qint64 engine = h.databasePid();
    EXPECT_TRUE(isDatabaseProcess(engine));
    ::kill(pid_t(engine), SIGKILL);
    EXPECT_TRUE(m->waitClosed());
    EXPECT_TRUE(h.waitFinished());
    for (const qint64 pid : busy)
        EXPECT_TRUE(processAlive(pid)) << "session process " << pid << " had ended before the start";

    const qsizetype logged = h.serverLog().size();
    m = launchOrEnd(h, link);
    if (!m) {
        ADD_FAILURE() << "the server did not start again: " << h.errorOutput().toStdString()
                      << h.serverLog().mid(logged).toStdString() << "the engine said: "
                      << readFile(h.dataFolder() + QStringLiteral("/Logs/Vantorel_Database_Log.txt"))
                             .right(400)
                             .toStdString();
        return {};
    }
    EXPECT_TRUE(m->expect("count")) << h.serverLog().mid(logged).toStdString();
    return h.serverLog().mid(logged);
}

} // namespace

TEST(EngineRestart, AStartRightAfterTheEngineWasKilledWaitsForItsProcessesToEnd) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m) << h.errorOutput().toStdString();
    std::unique_ptr<MonitorLink> link;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        QList<qint64> busy;
        // Busy for 8 s: long enough to outlast the new program's start on a loaded machine, well
        // within the start's wait.
        const QString log = killAndStartAgain(h, m, 3, 8, link, busy);
        ASSERT_TRUE(m);
        EXPECT_TRUE(log.contains(QStringLiteral("The database engine that ended left processes ")))
            << log.toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("What the database engine that ended left on \"")))
            << log.toStdString();
        // How long the start waited, for the test's report (--gtest_output).
        const qsizetype at = log.indexOf(QStringLiteral("has ended (after "));
        if (at >= 0)
            ::testing::Test::RecordProperty(
                QStringLiteral("round%1").arg(round).toStdString(),
                log.mid(at + 17, log.indexOf(QLatin1Char(')'), at) - at - 17).toStdString());
        // Each is gone; those still working when the start looked are named (one may have ended
        // just before).
        int named = 0;
        for (const qint64 pid : busy) {
            EXPECT_FALSE(processAlive(pid)) << pid;
            named += log.contains(QString::number(pid));
        }
        EXPECT_GE(named, 1) << log.toStdString();
        EXPECT_EQ(SqlClient(h.basePort()).query(QStringLiteral("SELECT 'works'")), QStringLiteral("works"));
    }
    m->send("kQIT");
    EXPECT_TRUE(m->expect("kQIT"));
    EXPECT_TRUE(h.waitFinished());
}

// A process of the killed engine that would work on for many minutes is waited for a bounded
// time, then asked to quit as the engine itself would ask it; then the server starts.
TEST(EngineRestart, AProcessOfTheKilledEngineThatWorksOnIsAskedToQuitAfterTheWait) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m) << h.errorOutput().toStdString();
    std::unique_ptr<MonitorLink> link;
    QList<qint64> busy;
    const QString log = killAndStartAgain(h, m, 1, 600, link, busy);
    ASSERT_TRUE(m);
    ASSERT_EQ(busy.size(), 1);
    EXPECT_FALSE(processAlive(busy.first()));
    EXPECT_TRUE(
        log.contains(QStringLiteral("Processes %1 of the database engine that ended did not end within 15 s: "
                                    "they were asked to quit")
                         .arg(busy.first())))
        << log.toStdString();
    EXPECT_EQ(SqlClient(h.basePort()).query(QStringLiteral("SELECT 'works'")), QStringLiteral("works"));
    m->send("kQIT");
    EXPECT_TRUE(m->expect("kQIT"));
    EXPECT_TRUE(h.waitFinished());
}
