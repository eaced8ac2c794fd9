// The control program's own session (the user list, ending a client's connection) and what the
// monitor is told: a slow engine never holds the program, the session never settles where it
// keeps clients from working, and a failed restore says why.
#include "ControlHarness.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <csignal>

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
        // The replaced databases are dropped after the answer, from a session of its own in
        // "template1": the program's other sessions are judged once that is done.
        EXPECT_TRUE(testenv::waitFor(
            [&] { return !QFileInfo::exists(h.dataFolder() + QStringLiteral("/Export/.import-note")); },
            kEventWaitMs));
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
