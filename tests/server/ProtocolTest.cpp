// The control connection on real loopback sockets: framing, dispatch of every received message,
// the restore sequence with its restart, losing the connection, and the buffer limit.
#include "ServerFixture.h"
#include "support/DatabaseTemplate.h"

#include "server/dbModule.h"
#include "server/RestoreRestartTimerClass.h"

#include <QPointer>

using namespace servertest;
using testenv::PeerFrame;
using testenv::ScriptedPeer;
using VVuzevav::Server;

namespace {

class Protocol : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        VVuzevav::RestoreRestartTimerClass::PeriodMs = 50;
    }
    void TearDown() override {
        VVuzevav::RestoreRestartTimerClass::PeriodMs = 5000;
        VVuzevav::RestoreRestartTimerClass::TickLimit = 120;
        ServerTest::TearDown();
    }
    // Lets the monitor handle whatever has arrived (for checks that something did not happen).
    static void settle(int ms = 150) {
        testenv::waitFor([] { return false; }, ms);
    }
    QString pidFile() const { return dataFolder + QStringLiteral("/database/postmaster.pid"); }
    qsizetype errorReports(const QString& location) const {
        return testenv::debugLog().count(QStringLiteral("[Vantorel Error ") + location + QLatin1Char('.'));
    }
};

const QByteArray kFailedText = "Restore of backup failed. Please contact our customer support.";

} // namespace

TEST_F(Protocol, FramesSplitAcrossReadsAndSeveralInOneRead) {
    ScriptedPeer peer;
    const auto server = connectedServer(peer);
    window.selected = server->ServerNum;

    peer.sendRaw("cou");
    settle();
    EXPECT_EQ(server->Status, QStringLiteral("pending")); // the first piece waits
    peer.sendRaw(raw("nt\x01"
                     "25\x00"));
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status == QStringLiteral("active"); }));
    EXPECT_EQ(server->UserLimit, 25);

    window.calls.clear();
    peer.sendRaw(raw("pid\x01"
                     "4321\x00"
                     "backup.log\x01"
                     "Backup ok\x00"
                     "userlist\x01"
                     "1,a,b,c;\x00"
                     "count\x01"
                     "7"));
    ASSERT_TRUE(testenv::waitFor([&] { return server->Userlist == QStringLiteral("1,a,b,c;"); }));
    EXPECT_EQ(server->VControlPID, 4321);
    EXPECT_EQ(server->BackupStatus, QStringLiteral("Backup ok"));
    EXPECT_EQ(server->UserLimit, 25); // the fourth frame is not complete yet
    EXPECT_EQ(window.calls,
              (QStringList{"UpdateBackup", "SetUserCounter", "InvalidateServerList", "UpdateUserList"}));
    peer.sendRaw(raw(";\x00"));
    ASSERT_TRUE(testenv::waitFor([&] { return server->UserLimit == 7; }));
}

TEST_F(Protocol, KeywordsIgnoreCaseAndUnknownOrEmptyFramesChangeNothing) {
    ScriptedPeer peer;
    const auto server = connectedServer(peer);
    peer.sendRaw(raw("PID\x01"
                     "99\x00\x00\x00"
                     "bogus\x01"
                     "x\x00"
                     "\x01"
                     "nokeyword\x00"
                     "Count\x01"
                     "3\x00"));
    ASSERT_TRUE(testenv::waitFor([&] { return server->UserLimit == 3; }));
    EXPECT_EQ(server->VControlPID, 99);
    EXPECT_EQ(server->Status, QStringLiteral("active"));
    peer.send("COUNT", "4");
    ASSERT_TRUE(testenv::waitFor([&] { return server->UserLimit == 4; }));
    peer.send("kqit");
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status.isEmpty(); }));
    EXPECT_EQ(testenv::debugLog(), QString());
}

TEST_F(Protocol, MessageEffects) {
    ScriptedPeer peer;
    const auto server = connectedServer(peer);
    const struct {
        QByteArray frame;
        qint64 pid, limit;
        QString userlist, backup;
    } cases[] = {
        {"pid\x01"
         "12abc",
         12,
         0,
         {},
         {}},
        {"pid\x01"
         "abc",
         0,
         0,
         {},
         {}},
        {"count", 0, 0, {}, {}},
        {"count\x01"
         "25;10",
         0,
         25,
         {},
         {}},
        {"count\x01"
         "25",
         0,
         25,
         {},
         {}},
        {"userlist\x01"
         "1,a,b,c;2,d,e,f;\x01"
         "dropped",
         0,
         25,
         "1,a,b,c;2,d,e,f;",
         {}},
        {"userlist", 0, 25, "", {}},
        {"backup.log\x01"
         "Last backup: today",
         0, 25, "", "Last backup: today"},
    };
    for (const auto& c : cases) {
        peer.sendRaw(c.frame + QByteArray(1, '\0'));
        peer.send("marker");
        settle(60);
        EXPECT_EQ(server->VControlPID, c.pid) << c.frame.toStdString();
        EXPECT_EQ(server->UserLimit, c.limit) << c.frame.toStdString();
        EXPECT_EQ(server->Userlist, c.userlist) << c.frame.toStdString();
        EXPECT_EQ(server->BackupStatus, c.backup) << c.frame.toStdString();
    }
    EXPECT_EQ(server->Status, QStringLiteral("active"));
}

TEST_F(Protocol, WindowUpdatesFollowTheSelection) {
    ScriptedPeer peerA, peerB;
    const auto a = connectedServer(peerA, QStringLiteral("AAAA"));
    const auto b = connectedServer(peerB, QStringLiteral("BBBB"));
    window.selected = a->ServerNum;
    window.calls.clear();

    // The other server: its badge changes, the detail pane does not.
    peerB.send("userlist", "1,x,y,z;2,u,v,w;");
    peerB.send("count", "10");
    peerB.send("backup.log", "b");
    ASSERT_TRUE(testenv::waitFor([&] { return b->BackupStatus == QStringLiteral("b"); }));
    EXPECT_EQ(window.counters.value(QStringLiteral("BBBB")), 2);
    EXPECT_EQ(window.calls, (QStringList{"SetUserCounter", "InvalidateServerList"}));

    window.calls.clear();
    peerA.send("userlist", QByteArray());
    peerA.send("count", "10");
    peerA.send("backup.log", "a");
    ASSERT_TRUE(testenv::waitFor([&] { return a->BackupStatus == QStringLiteral("a"); }));
    EXPECT_EQ(window.counters.value(QStringLiteral("AAAA")), 0);
    EXPECT_EQ(window.calls, (QStringList{"SetUserCounter", "InvalidateServerList", "UpdateUserList",
                                         "UpdateStatus", "UpdateBackup"}));

    // A stop refreshes the window whichever server it is.
    window.calls.clear();
    b->Userlist = QStringLiteral("1,x,y,z;");
    peerB.send("kQIT");
    ASSERT_TRUE(testenv::waitFor([&] { return b->Status.isEmpty(); }));
    EXPECT_EQ(b->UserLimit, 0);
    EXPECT_EQ(b->Userlist, QString());
    EXPECT_EQ(window.counters.value(QStringLiteral("BBBB")), -1);
    EXPECT_EQ(window.calls,
              (QStringList{"UpdateUserList", "UpdateStatus", "SetUserCounter", "InvalidateServerList"}));
    EXPECT_EQ(a->Status, QStringLiteral("active"));
}

TEST_F(Protocol, PreferenceRecordsCarryTheSendingServersID) {
    ScriptedPeer peerA, peerB;
    const auto a = connectedServer(peerA, QStringLiteral("AAAA"));
    const auto b = connectedServer(peerB, QStringLiteral("BBBB"));
    window.selected = a->ServerNum;
    peerB.send("kRPR", "%backup\x02"
                       "rec\x1c"
                       "1");
    ASSERT_TRUE(testenv::waitFor([&] { return panel.records.size() == 1; }));
    peerA.send("KRPR", "%ipfilter\x02");
    ASSERT_TRUE(testenv::waitFor([&] { return panel.records.size() == 2; }));
    EXPECT_EQ(panel.records[0], (QPair<QString, QString>{"BBBB", "%backup\x02rec\x1c"
                                                                 "1"}));
    EXPECT_EQ(panel.records[1], (QPair<QString, QString>{"AAAA", "%ipfilter\x02"}));

    // With no preferences window nothing is created and nothing fails.
    VVuzevav::InstallPrefPanel(nullptr);
    peerA.send("kRPR", "%backup\x02x");
    settle();
    EXPECT_EQ(panel.records.size(), 2);
    EXPECT_EQ(testenv::debugLog(), QString());
}

TEST_F(Protocol, RestoreAndRestartWithAScriptedPeer) {
    ScriptedPeer peer;
    const auto server = connectedServer(peer);
    window.selected = server->ServerNum;
    const QByteArray path = "/backups/backup 2026.zip";
    peer.replyTo("kQIT", "short", {PeerFrame{"kQIT", {}}});
    peer.replyTo("kREB", path, {PeerFrame{"kBAC", {}}});
    peer.replyTo("kQIT", "", {PeerFrame{"kQIT", {}}});
    peer.send("count", "10");
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status == QStringLiteral("active"); }));
    // The database process still runs for a while after the full stop.
    auto engine = std::make_unique<testenv::EngineStandIn>();
    writeFile(pidFile(), engine->pidFileFor(dataFolder + QStringLiteral("/database")));
    ASSERT_EQ(launchedArguments().size(), 2);
    QFile::remove(argsFile);

    // What the main window's restore command does.
    server->RestoreInProgress = true;
    server->RestorePath = QString::fromUtf8(path);
    server->BackupStatus = QStringLiteral("Restore: Disconnecting database");
    ASSERT_TRUE(server->Stop(QStringLiteral("short")));

    ASSERT_GE(peer.waitForKeyword("kREB"), 0);
    const QPointer<VVuzevav::ConnectorClass> receiving = server->Connector.get();
    ASSERT_TRUE(testenv::waitFor([&] { return receiving->RestoreRestartTimer() != nullptr; }));
    EXPECT_FALSE(server->RestoreInProgress);
    EXPECT_EQ(server->BackupStatus, QStringLiteral("Restarting database"));
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status.isEmpty(); })); // the full stop's answer
    const QList<PeerFrame> sent = peer.received;
    EXPECT_EQ(sent, (QList<PeerFrame>{{"kQIT", "short"}, {"kREB", path}, {"kQIT", ""}}));

    // The timer waits while the database runs, and restarts once it has ended.
    const QPointer<VVuzevav::RestoreRestartTimerClass> timer = receiving->RestoreRestartTimer();
    ASSERT_TRUE(testenv::waitFor([&] { return timer->Ticks() >= 2; }));
    EXPECT_EQ(server->BackupStatus, QStringLiteral("Restarting database"));
    EXPECT_FALSE(QFile::exists(argsFile));
    writeFile(pidFile(), QByteArray::number(goneProcessNumber()) + "\n");
    ASSERT_TRUE(testenv::waitFor(
        [&] { return server->BackupStatus == QStringLiteral("Restore and restart completed"); }));
    EXPECT_EQ(launchedArguments(), (QStringList{"A2C4", "8080200"}));
    EXPECT_EQ(server->Status, QStringLiteral("pending"));
    EXPECT_TRUE(peer.waitClosedByMonitor()); // the old listening connection was closed
    EXPECT_FALSE(QFile::exists(pidFile()));

    // The new control program connects and reports; the old timer is gone with its connection.
    ScriptedPeer restarted;
    ASSERT_TRUE(restarted.connectTo(quint16(server->BasePort + 2)));
    restarted.send("count", "10");
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status == QStringLiteral("active"); }));
    EXPECT_TRUE(testenv::waitFor([&] { return receiving.isNull() && timer.isNull(); }));
    EXPECT_TRUE(window.count(QStringLiteral("UpdateBackup")) > 0);
    EXPECT_EQ(testenv::debugLog(), QString());
}

// The preference windows hear when a server stops and when it runs again (its program's first
// "count"), once each: a page that could not have its record meanwhile asks for it then.
TEST_F(Protocol, PreferenceWindowsHearWhenTheServerStopsAndRunsAgain) {
    ScriptedPeer peer;
    const auto server = connectedServer(peer);
    peer.send("count", "10");
    peer.send("count", "10");
    peer.send("userlist", "a;"); // handled after both counts
    ASSERT_TRUE(testenv::waitFor([&] { return server->Userlist == QStringLiteral("a;"); }));
    EXPECT_EQ(panel.states, QStringList{"running A2C4"});

    peer.close();
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status.isEmpty(); }));
    EXPECT_EQ(panel.states, QStringList({"running A2C4", "stopped A2C4"}));

    ASSERT_TRUE(server->Start());
    ScriptedPeer again;
    ASSERT_TRUE(again.connectTo(quint16(server->BasePort + 2)));
    again.send("count", "10");
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status == QStringLiteral("active"); }));
    settle();
    EXPECT_EQ(panel.states, QStringList({"running A2C4", "stopped A2C4", "running A2C4"}));
}

TEST_F(Protocol, RestoreMessagesActOnlyDuringARestore) {
    ScriptedPeer peer;
    const auto server = connectedServer(peer);
    peer.send("count", "10");
    server->BackupStatus = QStringLiteral("before");

    // No restore of ours is running: "kBAC" and "kBAF" change nothing.
    peer.send("kBAC");
    peer.send("kbaf");
    peer.send("backup.log", "after");
    ASSERT_TRUE(testenv::waitFor([&] { return server->BackupStatus == QStringLiteral("after"); }));
    EXPECT_EQ(server->Status, QStringLiteral("active"));
    EXPECT_EQ(server->Connector->RestoreRestartTimer(), nullptr);
    settle();
    EXPECT_TRUE(peer.received.isEmpty());

    // A failed restore is shown and ends the restore: a later "kQIT" is a plain stop.
    server->RestoreInProgress = true;
    server->RestorePath = QStringLiteral("/b.zip");
    peer.send("kQIT");
    ASSERT_GE(peer.waitForKeyword("kREB"), 0);
    EXPECT_EQ(server->BackupStatus, QStringLiteral("Restore in progress"));
    EXPECT_EQ(server->Status, QStringLiteral("active")); // untouched during the restore
    // After a failed restore the control program starts its database again and reports as after
    // a start: the server is active again and the backup line keeps the failure.
    server->Status = QStringLiteral("closing"); // as the short stop left it
    peer.send("kBAF");
    ASSERT_TRUE(testenv::waitFor([&] { return !server->RestoreInProgress; }));
    EXPECT_EQ(server->BackupStatus.toUtf8(), kFailedText);
    peer.send("pid", "4242");
    peer.send("count", "10");
    peer.send("userlist", "");
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status == QStringLiteral("active"); }));
    EXPECT_EQ(server->BackupStatus.toUtf8(), kFailedText);
    // A later stop is an ordinary stop, not a second restore.
    peer.replyTo("kQIT", "", {PeerFrame{"kQIT", {}}});
    ASSERT_TRUE(server->Stop(QString()));
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status.isEmpty(); }));
    settle();
    EXPECT_EQ(peer.received, (QList<PeerFrame>{{"kREB", "/b.zip"}, {"kQIT", ""}})); // no second "kREB"
}

TEST_F(Protocol, RestartThatCannotStartIsShownAsAFailure) {
    ScriptedPeer peer;
    const auto server = connectedServer(peer);
    server->RestoreInProgress = true;
    QFile::remove(components.path() + QStringLiteral("/VControl/VControl.exe")); // the restart will fail
    peer.send("kBAC");
    ASSERT_TRUE(testenv::waitFor([&] { return server->BackupStatus == VVuzevav::RestartRefusedText(); }));
    EXPECT_EQ(server->Status, QString());
    ASSERT_EQ(prompt.messages.size(), 1);
    EXPECT_TRUE(prompt.messages[0].startsWith(QStringLiteral("VControl not found:")));
}

TEST_F(Protocol, RestartPollGivesUpAfterItsLimit) {
    VVuzevav::RestoreRestartTimerClass::TickLimit = 3;
    ScriptedPeer peer;
    const auto server = connectedServer(peer);
    testenv::EngineStandIn engine;
    writeFile(pidFile(), engine.pidFileFor(dataFolder + QStringLiteral("/database")));
    server->RestoreInProgress = true;
    peer.send("kBAC");
    ASSERT_TRUE(testenv::waitFor([&] { return server->BackupStatus == VVuzevav::RestartTimedOutText(); }));
    const auto* timer = server->Connector->RestoreRestartTimer();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->Ticks(), 3);
    EXPECT_FALSE(timer->isActive());
    settle();
    EXPECT_EQ(timer->Ticks(), 3);
    EXPECT_TRUE(QFile::exists(pidFile()));
    EXPECT_TRUE(prompt.messages.isEmpty());
}

TEST_F(Protocol, LosingTheConnectionStopsTheServer) {
    ScriptedPeer peer;
    const auto server = connectedServer(peer);
    peer.send("count", "10");
    peer.send("userlist", "1,a,b,c;");
    ASSERT_TRUE(testenv::waitFor([&] { return !server->Userlist.isEmpty(); }));
    peer.close();
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status.isEmpty(); }));
    EXPECT_EQ(server->UserLimit, 0);
    EXPECT_EQ(server->Userlist, QString());
    EXPECT_EQ(window.counters.value(QStringLiteral("A2C4")), -1);
    EXPECT_TRUE(prompt.messages.isEmpty()); // a peer closing shows no error

    // The same through the outgoing connection.
    ScriptedPeer running;
    ASSERT_TRUE(running.listen(quint16(server->BasePort + 3)));
    server->TryToConnect();
    ASSERT_TRUE(running.waitConnected());
    running.send("count", "5");
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status == QStringLiteral("active"); }));
    running.close();
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status.isEmpty(); }));
}

TEST_F(Protocol, TheQuitAnswerEndsTheConnectionSoNothingMoreGoesOut) {
    // The control program ends after answering "kQIT": a preference saved in the moment before
    // its connection closes must not count as sent.
    ScriptedPeer peer;
    const auto server = connectedServer(peer);
    peer.send("count", "10");
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status == QStringLiteral("active"); }));
    peer.send("kQIT");
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status.isEmpty(); }));
    EXPECT_FALSE(server->Connected());
    EXPECT_FALSE(dbModule::WritePrefs(server->ID, QStringLiteral("%backup"), QString(), false));
    EXPECT_FALSE(dbModule::ReadPrefs(server->ID, QStringLiteral("%backup")));
    EXPECT_TRUE(peer.waitClosedByMonitor());
    settle();
    for (const PeerFrame& f : peer.received)
        EXPECT_NE(f.keyword, QByteArray("kWPR"));
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join(QLatin1Char('|')).toStdString();

    // The next start listens anew and is served.
    ScriptedPeer next;
    ASSERT_TRUE(server->Start());
    ASSERT_TRUE(next.connectTo(quint16(server->BasePort + 2)));
    ASSERT_TRUE(testenv::waitFor([&] { return server->Connected(); }));
    next.send("count", "10");
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status == QStringLiteral("active"); }));
    EXPECT_TRUE(dbModule::ReadPrefs(server->ID, QStringLiteral("%backup")));
    EXPECT_TRUE(next.waitForKeyword("kRPR") >= 0);
}

TEST_F(Protocol, AServerThatComesUpLocatesTheDataFolderItsControlProgramMade) {
    // A new configuration: its default data folder is made by the control program on the first
    // start, after the server object looked for it.
    installStandInControlProgram();
    auto server = std::make_shared<VVuzevav::ServerClass>();
    server->ID = QStringLiteral("N3W5");
    server->BasePort = testenv::freeBasePort();
    server->ServerNum = Server.upperBound() + 1;
    server->FindFolders();
    Server.append(server);
    ASSERT_TRUE(server->ModulesFolder.isEmpty());
    ASSERT_TRUE(server->Start());
    ScriptedPeer peer;
    ASSERT_TRUE(peer.connectTo(quint16(server->BasePort + 2)));
    const QString data = makeDefaultDataFolder(server->ID);
    peer.send("count", "25");
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status == QStringLiteral("active"); }));
    EXPECT_EQ(server->ModulesFolder, data + QStringLiteral("/Modules"));
    EXPECT_EQ(server->LogsFolder, data + QStringLiteral("/Logs"));
}

TEST_F(Protocol, AFailingFrameIsReportedOnceAndNotReplayed) {
    ScriptedPeer peer;
    const auto server = connectedServer(peer);
    window.selected = server->ServerNum;
    window.calls.clear();
    window.throwOnUpdateStatus = 1;
    peer.send("count", "5");
    peer.send("backup.log", "next");
    ASSERT_TRUE(testenv::waitFor([&] { return server->BackupStatus == QStringLiteral("next"); }));
    peer.send("backup.log", "later");
    ASSERT_TRUE(testenv::waitFor([&] { return server->BackupStatus == QStringLiteral("later"); }));
    EXPECT_EQ(window.count(QStringLiteral("UpdateStatus")), 1);
    EXPECT_EQ(server->UserLimit, 5);
    EXPECT_EQ(errorReports(QStringLiteral("VVuzevav.ConnectorClass.DataAvailable")), 1);
}

TEST_F(Protocol, AnEndlessFrameDropsTheConnection) {
    ScriptedPeer peer;
    const auto server = connectedServer(peer);
    peer.send("count", "5");
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status == QStringLiteral("active"); }));
    const QByteArray chunk(1 << 20, 'x');
    for (int i = 0; i <= 16; ++i)
        peer.sendRaw(chunk); // 17 MiB without a frame end
    ASSERT_TRUE(peer.waitClosedByMonitor(20000));
    EXPECT_EQ(errorReports(QStringLiteral("VVuzevav.ConnectorClass.DataAvailable")), 1);
    EXPECT_TRUE(testenv::waitFor([&] { return server->Status.isEmpty(); }));
    EXPECT_FALSE(server->Connected());
}

TEST_F(Protocol, SocketErrorsShownByCode) {
    const auto server = addServer();
    VVuzevav::ConnectorClass connection(server, false);
    for (qint64 quiet : {102, 103, 22})
        connection.Event_Error(quiet);
    EXPECT_TRUE(prompt.messages.isEmpty());
    connection.Event_Error(105);
    EXPECT_EQ(prompt.messages, QStringList{QStringLiteral("VVuzevav.ConnectorClass.Error\n105")});
}

TEST_F(Protocol, ARestoreInterruptedByALostConnectionIsOverForALaterStop) {
    ScriptedPeer peer;
    const auto server = connectedServer(peer);
    peer.send("count", "10");
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status == QStringLiteral("active"); }));
    // The restore began ("kQIT" "short" sent), then the control program went away.
    server->RestoreInProgress = true;
    server->RestorePath = QStringLiteral("/backups/night.backup");
    ASSERT_TRUE(server->Stop(QStringLiteral("short")));
    ASSERT_TRUE(peer.waitForFrames(1));
    peer.close();
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status.isEmpty(); }));
    EXPECT_FALSE(server->RestoreInProgress);
    EXPECT_TRUE(server->RestorePath.isEmpty());
    EXPECT_EQ(server->BackupStatus, VVuzevav::RestoreInterruptedText());
    EXPECT_GE(window.count(QStringLiteral("UpdateBackup")), 1); // the backup line says so at once

    // Running again: an ordinary stop is answered by "kQIT" and stops it; no "kREB" goes out.
    ScriptedPeer again;
    ASSERT_TRUE(again.listen(quint16(server->BasePort + 3)));
    again.replyTo("kQIT", {}, {testenv::PeerFrame{"kQIT", {}}});
    server->TryToConnect();
    ASSERT_TRUE(again.waitConnected());
    again.send("count", "10");
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status == QStringLiteral("active"); }));
    ASSERT_TRUE(server->Stop(QString()));
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status.isEmpty(); }));
    testenv::waitFor([] { return false; }, 200);
    for (const testenv::PeerFrame& f : again.received)
        EXPECT_NE(f.keyword, QByteArray("kREB"));
    EXPECT_EQ(server->BackupStatus, VVuzevav::RestoreInterruptedText());
}
