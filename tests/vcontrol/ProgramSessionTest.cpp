// The control program's own sessions (the user list, ending a client's connection, its long work)
// and what the monitor is told: a slow engine never holds the program, no session of the
// program's sits where it keeps clients from working (a client's CREATE DATABASE copies
// "template1" and fails while another session stays there), and a failed restore says why.
#include "ControlHarness.h"
#include "ImportClients.h"

#include "support/TestEnv.h"
#include "vcontrol/Sessions.h"

#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

using namespace vctest;

// Ending a connection whose process does not answer takes the engine seconds: the program goes
// on answering meanwhile.
TEST(ProgramSession, EndingAStuckConnectionNeverHoldsTheProgram) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    SqlClient stuck(h.basePort());
    ASSERT_TRUE(stuck.ok()) << stuck.error().toStdString();
    const qint64 backend = stuck.backendPid();
    ASSERT_EQ(::kill(pid_t(backend), SIGSTOP), 0);
    m->send("kRMU", QByteArray::number(backend));
    QElapsedTimer clock;
    clock.start();
    m->send("kRPR", "%backup");
    const auto answer = m->expect("kRPR", 10000);
    const qint64 answeredAfter = clock.elapsed();
    ::kill(pid_t(backend), SIGCONT);
    ASSERT_TRUE(answer);
    // The engine waits up to 5 s for the stopped process; the answer came while it waited.
    EXPECT_LT(answeredAfter, 2500);
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Connection %1 ended").arg(backend), 30000) ||
                h.serverLog().contains(QStringLiteral("connection %1 did not end").arg(backend)))
        << h.serverLog().toStdString();
    EXPECT_TRUE(
        testenv::waitFor([&] { return stuck.query(QStringLiteral("SELECT 1")).startsWith("ERROR"); }, 30000));
}

// Imports end the sessions of the databases they replace, the program's own included; however
// often the program is asked to read meanwhile (here a second monitor sends "kRMU" every few
// milliseconds), its session never stays in "template1", so clients can still create databases.
TEST(ProgramSession, ImportsNeverLeaveTheProgramsSessionInTemplate1) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"))) << h.serverLog().toStdString();
    auto second = h.connectLater();
    ASSERT_TRUE(second);
    QTimer flood;
    QObject::connect(&flood, &QTimer::timeout, [&] { second->send("kRMU", "1"); });
    flood.start(3);
    SqlClient client(h.basePort());
    ASSERT_TRUE(client.ok());
    // Each import replaces every database that takes connections: a session that leaves a
    // replaced one has nowhere to go but "template1" while they are closed.
    constexpr int kImports = 10;
    int refused = 0;
    for (int i = 1; i <= kImports; ++i) {
        m->send("kLOA");
        ASSERT_TRUE(h.waitForLog(QStringLiteral("Database imported"), 120000, i))
            << h.serverLog().toStdString();
        // At once, while the replaced databases are dropped.
        SqlClient after(h.basePort());
        const QString made = after.query(QStringLiteral("CREATE DATABASE made"));
        if (!made.isEmpty()) ++refused;
        EXPECT_EQ(made, QString()) << "after import " << i;
        after.query(QStringLiteral("DROP DATABASE IF EXISTS made"));
    }
    EXPECT_EQ(refused, 0);
    flood.stop();
    // The queue of removals stayed bounded: the program still answers at once.
    m->send("kRPR", "%backup");
    EXPECT_TRUE(m->expect("kRPR", 5000));
}

// A restore that fails says why on the backup line, before its answer.
TEST(ProgramSession, AFailedRestoreSaysWhyBeforeItsAnswer) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    m->drain();
    const QString damaged = h.scratch() + QStringLiteral("/damaged.vbk");
    writeFile(damaged, "VZBACKUP this is no backup");
    m->send("kREB", damaged.toUtf8());
    std::optional<VVuzevav::Message> line, failed;
    ASSERT_TRUE(testenv::waitFor(
        [&] {
            for (const VVuzevav::Message& msg : m->drain(100)) {
                if (msg.keyword == "backup.log" && !failed) line = msg;
                if (msg.keyword == "kBAF") failed = msg;
            }
            return failed.has_value();
        },
        60000));
    ASSERT_TRUE(line) << "no backup line came before the answer";
    const QByteArray head = "Restore of \"" + damaged.toUtf8() + "\" failed: ";
    const qsizetype at = line->data.indexOf(head);
    EXPECT_GE(at, 0) << line->data.constData();
    EXPECT_GT(line->data.size(), at + head.size()) << "the line gives a reason";
    EXPECT_TRUE(isDatabaseProcess(h.databasePid()));
}

namespace {

// A client that creates a database (copied from "template1", as by default) and drops it again,
// ten times a second, from a session of its own in database, while the program works; and a watch
// that looks every few milliseconds for a session of the program's in "template1". Both reconnect
// when the engine restarts; they pause while asked to (the engine is down).
class ClientsAtWork {
public:
    ClientsAtWork(const ControlHarness& h, const QString& database) : h_(h), database_(database) {
        client_ = std::thread([this] { createDatabases(); });
        watch_ = std::thread([this] { lookInTemplate1(); });
    }
    ~ClientsAtWork() { stop(); }
    void stop() {
        done_ = true;
        if (client_.joinable()) client_.join();
        if (watch_.joinable()) watch_.join();
    }
    std::atomic<bool> paused{false};
    // While a re-index runs, the session that re-indexes "template1" itself is no finding (the
    // program's one session there): a database is re-indexed from inside (it takes as long as the
    // engine needs to rebuild that database's indexes, and a client's CREATE DATABASE waits for it
    // meanwhile).
    std::atomic<bool> reindexing{false};

    struct Seen {
        int made = 0;
        qint64 longestMs = 0;
        QStringList failures;
        int sightings = 0;
        QStringList sighted;
    };
    Seen seen() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    void createDatabases() {
        std::unique_ptr<SqlClient> c;
        for (int n = 0; !done_; ++n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (paused) {
                c.reset();
                continue;
            }
            if (!c || !c->ok()) c = std::make_unique<SqlClient>(h_.basePort(), database_);
            if (!c->ok()) continue; // no server to ask (it restarts)
            QElapsedTimer clock;
            clock.start();
            const QString made = c->query(QStringLiteral("CREATE DATABASE made_by_a_client_%1").arg(n));
            const qint64 took = clock.elapsed();
            const QString dropped = made.isEmpty()
                                        ? c->query(QStringLiteral("DROP DATABASE made_by_a_client_%1").arg(n))
                                        : QString();
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!made.isEmpty() || !dropped.isEmpty()) {
                if (!paused) seen_.failures << made + dropped;
                continue;
            }
            ++seen_.made;
            seen_.longestMs = std::max(seen_.longestMs, took);
        }
    }
    void lookInTemplate1() {
        std::unique_ptr<SqlClient> c;
        const QString sessions =
            QStringLiteral("SELECT coalesce(string_agg(left(query, 60), ' | '), '') FROM pg_stat_activity "
                           "WHERE datname = 'template1' AND application_name = '%1'")
                .arg(QLatin1String(VControl::kOwnApplicationName));
        while (!done_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            if (paused) {
                c.reset();
                continue;
            }
            if (reindexing) continue;
            if (!c || !c->ok()) c = std::make_unique<SqlClient>(h_.ownerConninfo(database_));
            const QString found = c->query(sessions);
            if (found.isEmpty() || found.startsWith(QLatin1String("ERROR"))) continue;
            const std::lock_guard<std::mutex> lock(mutex_);
            ++seen_.sightings;
            if (seen_.sighted.size() < 5) seen_.sighted << found;
        }
    }

    const ControlHarness& h_;
    const QString database_;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    Seen seen_;
    std::thread client_, watch_;
};

} // namespace

// A client creates databases the whole time while the program re-indexes, backs up, imports
// (and drops the databases it replaced once it has answered), starts again after a kill in an
// import (and drops what that left), and exports: no CREATE DATABASE fails, and no session of the
// program's is ever seen in "template1" but the one that re-indexes that database (once, the
// replaced databases were dropped from a session there after an import had answered, and a
// client's CREATE DATABASE waited 4.9 s and failed).
TEST(ProgramSession, ClientsCreateDatabasesBeforeDuringAndAfterEveryJob) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    {
        // Rows that the import loads and the drop of the replaced database writes out.
        SqlClient client(h.basePort());
        run(client,
            {QStringLiteral("CREATE TABLE accounts AS SELECT g AS id, g % 100 AS branch, 0 AS balance, "
                            "repeat(' ', 84) AS filler FROM generate_series(1, 1000000) g"),
             QStringLiteral("ALTER TABLE accounts ADD PRIMARY KEY (id)")});
    }
    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"))) << h.serverLog().toStdString();
    // The client works from a database made after that dump, which its imports leave alone.
    {
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("CREATE DATABASE hub")});
    }
    ClientsAtWork clients(h, QStringLiteral("hub"));
    auto working = [&](int ms) { testenv::waitFor([] { return false; }, ms); };
    working(1000);

    clients.reindexing = true;
    m->send("kRIX");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Re-index finished"))) << h.serverLog().toStdString();
    clients.reindexing = false;
    working(500);
    m->send("kCRB", h.scratch().toUtf8());
    ASSERT_TRUE(m->expect("backup.log")) << h.serverLog().toStdString();
    working(500);
    // An import, and the drops after its answer.
    m->send("kLOA");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database imported"))) << h.serverLog().toStdString();
    const QString note = h.dataFolder() + QStringLiteral("/Export/.import-note");
    EXPECT_TRUE(testenv::waitFor([&] { return !QFileInfo::exists(note); }, kEventWaitMs));
    working(500);
    // A start after a kill in an import, which drops what that import made.
    m->send("kLOA");
    ASSERT_TRUE(
        testenv::waitFor([&] { return readFile(note).contains("database vantorel_load_"); }, kEventWaitMs))
        << h.serverLog().toStdString();
    clients.paused = true; // the engine goes down with the program, and no client can reach it
    const qint64 engine = h.databasePid();
    h.process().kill();
    ASSERT_TRUE(h.waitFinished());
    ASSERT_TRUE(waitProcessGone(engine));
    m = h.launch();
    ASSERT_TRUE(m) << h.errorOutput().toStdString();
    clients.paused = false;
    ASSERT_TRUE(h.waitLeftoversSettled()) << h.serverLog().toStdString();
    working(500);
    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"), kEventWaitMs, 2))
        << h.serverLog().toStdString();
    working(1000);
    clients.stop();

    const ClientsAtWork::Seen seen = clients.seen();
    std::printf(
        "[ measured ] %d databases made by a client meanwhile, the longest CREATE DATABASE took %lld ms; "
        "%d failed; the program's sessions were seen in \"template1\" %d times\n",
        seen.made, seen.longestMs, int(seen.failures.size()), seen.sightings);
    EXPECT_GT(seen.made, 10);
    EXPECT_EQ(seen.failures, QStringList());
    EXPECT_EQ(seen.sightings, 0) << seen.sighted.join(QLatin1Char('\n')).toStdString();
}

// The program's own database, where its sessions sit: no client gets in, copies it, or renames,
// drops, changes or grants anything on it. One that a superuser changed (here: gave a client the
// right to connect) is left as it is by the next start, which makes a new one and says so.
TEST(ProgramSession, NoClientReachesTheProgramsOwnDatabase) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    SqlClient owner = Owner(h);
    const QString programs =
        QStringLiteral("SELECT coalesce(string_agg(datname, ','), '') FROM pg_database WHERE datname LIKE "
                       "'vantorel-control-%'");
    const QString own = owner.query(programs);
    ASSERT_TRUE(own.startsWith(QLatin1String("vantorel-control-"))) << own.toStdString();
    const QString row =
        QStringLiteral("SELECT datdba::regrole || ',' || datistemplate || ',' || datallowconn || "
                       "',' || datacl::text FROM pg_database WHERE datname = '%1'")
            .arg(own);
    const QString before = owner.query(row);
    EXPECT_EQ(before, QStringLiteral("postgres,false,true,{postgres=CTc/postgres}"));
    const QString sessionsIn =
        QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE datname = '%1' AND "
                       "application_name = '%2'")
            .arg(own, QLatin1String(VControl::kOwnApplicationName));
    EXPECT_TRUE(testenv::waitFor([&] { return owner.query(sessionsIn).toInt() > 0; }, kEventWaitMs))
        << "the program's session is not there";

    SqlClient in(h.basePort(), own);
    EXPECT_FALSE(in.ok());
    EXPECT_TRUE(in.error().contains(QStringLiteral("permission denied for database")))
        << in.error().toStdString();
    SqlClient client(h.basePort());
    const QString quoted = QLatin1Char('"') + own + QLatin1Char('"');
    for (const QString& sql :
         {QStringLiteral("CREATE DATABASE copied TEMPLATE %1"),
          QStringLiteral("ALTER DATABASE %1 RENAME TO renamed"), QStringLiteral("DROP DATABASE %1"),
          QStringLiteral("ALTER DATABASE %1 SET search_path = public"),
          QStringLiteral("ALTER DATABASE %1 IS_TEMPLATE true"),
          QStringLiteral("ALTER DATABASE %1 OWNER TO vantorel"),
          QStringLiteral("COMMENT ON DATABASE %1 IS 'mine'")})
        EXPECT_TRUE(client.query(sql.arg(quoted)).startsWith(QLatin1String("ERROR"))) << sql.toStdString();
    // A grant the client may not give gives nothing (the engine only warns).
    client.query(QStringLiteral("GRANT ALL ON DATABASE %1 TO vantorel").arg(quoted));
    EXPECT_EQ(owner.query(row), before);
    EXPECT_EQ(
        owner.query(QStringLiteral("SELECT count(*) FROM pg_db_role_setting s JOIN pg_database d ON d.oid = "
                                   "s.setdatabase WHERE d.datname = '%1' AND s.setrole = 0")
                        .arg(own)),
        QStringLiteral("0"));

    // A superuser gives a client the right to connect: the next start leaves that database and
    // makes a new one.
    ASSERT_EQ(owner.query(QStringLiteral("GRANT CONNECT ON DATABASE %1 TO vantorel").arg(quoted)), QString());
    m->send("kQIT");
    ASSERT_TRUE(m->expect("kQIT"));
    ASSERT_TRUE(h.waitFinished());
    const qsizetype from = h.serverLog().size();
    m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count")) << h.errorOutput().toStdString();
    const QString log = h.serverLog().mid(from);
    EXPECT_TRUE(
        log.contains(QStringLiteral("The control program's own database \"%1\" is left as it is (others "
                                    "were given rights on it); a new one is made")
                         .arg(own)))
        << log.toStdString();
    SqlClient again = Owner(h);
    const QStringList now = again.query(programs).split(QLatin1Char(','));
    ASSERT_EQ(now.size(), 2) << now.join(',').toStdString();
    const QString made = now.at(0) == own ? now.at(1) : now.at(0);
    EXPECT_TRUE(log.contains(QStringLiteral("The control program's own database \"%1\" was made").arg(made)))
        << log.toStdString();
    EXPECT_TRUE(testenv::waitFor(
        [&] {
            return again
                       .query(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE datname = '%1' AND "
                                             "application_name = '%2'")
                                  .arg(made, QLatin1String(VControl::kOwnApplicationName)))
                       .toInt() > 0;
        },
        kEventWaitMs));
}
