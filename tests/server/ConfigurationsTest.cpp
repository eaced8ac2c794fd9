// Reading the configured servers from the registry, the first connections, and ID lookups.
#include "ServerFixture.h"
#include "support/DatabaseTemplate.h"

#include "server/dbModule.h"

using namespace servertest;
using VVuzevav::Server;

namespace {

// Adds nothing to ServerTest; it only gives these tests a suite name of their own.
class Configurations : public ServerTest {};

} // namespace

TEST_F(Configurations, NoConfigurationsKeyGivesAnEmptyListQuietly) {
    VVuzevav::ReadConfigurations(false);
    // Servers are numbered from 1, so upperBound() is also their count, and 0 is free to mean "not
    // found" in the lookups below.
    EXPECT_EQ(Server.upperBound(), 0);
    EXPECT_EQ(testenv::debugLog(), QString());
    VVuzevav::TryVControlConnection(); // nothing to connect
    EXPECT_EQ(VVuzevav::ServerNum(QStringLiteral("A2C4")), 0);
    EXPECT_EQ(VVuzevav::GetServerNumByID(QStringLiteral("A2C4")), 0);
}

// The records are written with b7k9 first but come back with A2C4 first: a server's number follows
// the order in which the registry lists the keys, not the order of writing.
TEST_F(Configurations, RecordsBecomeServersInRegistryOrder) {
    makeDefaultDataFolder(QStringLiteral("b7k9"));
    writeConfiguration(QStringLiteral("b7k9"), 31000, QStringLiteral("False"), QStringLiteral("Beta"));
    writeConfiguration(QStringLiteral("A2C4"), 30000, QString(), QStringLiteral("Alpha"),
                       QStringLiteral("/nowhere"));
    VVuzevav::ReadConfigurations(false);

    ASSERT_EQ(Server.upperBound(), 2);
    EXPECT_EQ(Server[1]->ID, QStringLiteral("A2C4"));
    EXPECT_EQ(Server[1]->Name, QStringLiteral("Alpha"));
    EXPECT_EQ(Server[1]->BasePort, 30000);
    EXPECT_EQ(Server[1]->DataPath, QStringLiteral("/nowhere"));
    EXPECT_EQ(Server[1]->LogsFolder, QString()); // no data folder: no logs folder
    EXPECT_EQ(Server[2]->ID, QStringLiteral("b7k9"));
    EXPECT_EQ(Server[2]->LogsFolder, testenv::documents() + QStringLiteral("/Vantorel/b7k9/Data/Logs"));
    EXPECT_EQ(Server[2]->ModulesFolder, testenv::documents() + QStringLiteral("/Vantorel/b7k9/Data/Modules"));
    // Each server stores its own index, which must match its place in the list.
    for (qint64 n = 1; n <= 2; ++n)
        EXPECT_EQ(Server[n]->ServerNum, n);

    // Lookups ignore case and agree with each other.
    EXPECT_EQ(VVuzevav::ServerNum(QStringLiteral("B7K9")), 2);
    EXPECT_EQ(VVuzevav::GetServerNumByID(QStringLiteral("a2c4")), 1);
    EXPECT_EQ(VVuzevav::ServerNum(QStringLiteral("ZZZZ")), 0);
}

// The ID is the key's default value, not the key's name, so K1 and K2 can both claim A2C4. A
// lookup then gives the first match, number 1.
TEST_F(Configurations, TwoRecordsWithOneIDFindTheLowerNumber) {
    const QString k1 = kConfigs + QStringLiteral("\\K1"), k2 = kConfigs + QStringLiteral("\\K2");
    for (const QString& key : {k1, k2}) {
        platform::Registry::setValue(key, QString(), QStringLiteral("A2C4"));
        platform::Registry::setValue(key, QStringLiteral("BasePort"), 30000);
    }
    VVuzevav::ReadConfigurations(false);
    ASSERT_EQ(Server.upperBound(), 2);
    EXPECT_NE(Server[1].get(), Server[2].get()); // one object each, even with the same ID
    EXPECT_EQ(VVuzevav::ServerNum(QStringLiteral("a2c4")), 1);
    // A reload matches old servers to records by ID. With a doubled ID it must not hand the same
    // object to both places.
    VVuzevav::ReadConfigurations(true);
    EXPECT_NE(Server[1].get(), Server[2].get());
}

TEST_F(Configurations, UnusableRecordsAreSkippedAndReported) {
    writeConfiguration(QStringLiteral("A2C4"), 30000);
    writeConfiguration(QStringLiteral("B2C4"), 0);     // port missing or 0
    // 65533 + 3 = 65536, one more than a port can be.
    writeConfiguration(QStringLiteral("C2C4"), 65533); // +3 would pass 65535
    const QString noId = kConfigs + QStringLiteral("\\D2C4");
    platform::Registry::setValue(noId, QStringLiteral("BasePort"), 30010); // no default value: no ID
    const QString traversal = kConfigs + QStringLiteral("\\E2C4");
    // The ID becomes a folder name below Documents/Vantorel, so one holding path parts is refused.
    // The log names the skipped record by its key, E2C4, not by this ID.
    platform::Registry::setValue(traversal, QString(), QStringLiteral("../E2"));
    platform::Registry::setValue(traversal, QStringLiteral("BasePort"), 30020);
    writeConfiguration(QStringLiteral("F2C4"), QString(QStringLiteral("30030")).toLongLong());

    VVuzevav::ReadConfigurations(false);
    ASSERT_EQ(Server.upperBound(), 2);
    EXPECT_EQ(Server[1]->ID, QStringLiteral("A2C4"));
    EXPECT_EQ(Server[2]->ID, QStringLiteral("F2C4"));
    // Skipped records leave no gap: F2C4 is the sixth record but gets number 2.
    EXPECT_EQ(Server[2]->ServerNum, 2);
    const QString log = testenv::debugLog();
    for (const char* key : {"B2C4", "C2C4", "D2C4", "E2C4"})
        EXPECT_TRUE(log.contains(QStringLiteral("\"%1\" skipped").arg(QLatin1String(key)))) << key;
}

TEST_F(Configurations, DamagedRegistryEndsTheReadQuietly) {
    writeConfiguration(QStringLiteral("A2C4"), 30000, QStringLiteral("True"));
    // The registry is a single JSON file here, so text that does not parse loses every record at
    // once, the auto-start one included. The read then ends as if nothing were configured.
    writeFile(testenv::registryFile(), "{ not json");
    VVuzevav::ReadConfigurations(false);
    EXPECT_EQ(Server.upperBound(), 0);
    EXPECT_TRUE(prompt.messages.isEmpty());
}

TEST_F(Configurations, AutoStartFollowsTheRegistryOnEveryRead) {
    installStandInControlProgram();
    const struct {
        const char* id;
        const char* autoStart; // nullptr: no value
        bool started;
    } cases[] = {{"AAA1", "True", true},   {"AAA2", "true", true}, {"AAA3", "TRUE", true},
                 {"AAA4", "False", false}, {"AAA5", "", false},    {"AAA6", nullptr, false}};
    // A null QString leaves the value out (AAA6), while "" writes an empty one (AAA5). Both count
    // as off; "True" counts in any mix of case.
    for (const auto& c : cases)
        writeConfiguration(QString::fromLatin1(c.id), testenv::freeBasePort(),
                           c.autoStart ? QString::fromLatin1(c.autoStart) : QString());
    VVuzevav::ReadConfigurations(false);
    ASSERT_EQ(Server.upperBound(), 6);
    for (const auto& c : cases) {
        const auto& server = Server[VVuzevav::ServerNum(QString::fromLatin1(c.id))];
        EXPECT_EQ(server->autostart, c.started) << c.id;
        // Without a second argument ReadConfigurations starts the auto-start servers itself, so
        // "pending" and the Connector are there as soon as it returns.
        EXPECT_EQ(server->Status, c.started ? QStringLiteral("pending") : QString()) << c.id;
        EXPECT_EQ(server->Connector != nullptr, c.started) << c.id;
    }

    // Switched off in the registry: the flag follows on the next read, also a reload.
    platform::Registry::setValue(kConfigs + QStringLiteral("\\AAA1"), QStringLiteral("AutoStart"),
                                 QStringLiteral("False"));
    VVuzevav::ReadConfigurations(true);
    EXPECT_FALSE(Server[1]->autostart);
}

// A server is launched, connected and filled with state, then the registry is read again twice:
// once with a new record ahead of it, once with its own record gone. The first reload must keep
// object, state and connection; the second must end them.
TEST_F(Configurations, RereadTakesServersOverByIDAndStartsNoRunningServer) {
    testenv::ScriptedPeer peer;
    installStandInControlProgram();
    makeDefaultDataFolder(QStringLiteral("M2C4"));
    writeConfiguration(QStringLiteral("M2C4"), testenv::freeBasePort(), QStringLiteral("True"));
    VVuzevav::ReadConfigurations(false);
    ASSERT_EQ(Server.upperBound(), 1);
    // This is a shared pointer of the test's own. It keeps the object alive after the list drops
    // it, so its Connector can still be looked at near the end.
    const auto running = Server[1];
    // A launched control program connects back to the monitor on BasePort + 2, and the peer plays
    // that part here. BasePort + 3 is the other direction, where the monitor connects to a program
    // already running.
    ASSERT_TRUE(peer.connectTo(quint16(running->BasePort + 2)));
    ASSERT_TRUE(testenv::waitFor([&] { return running->Connected(); }));
    // The first "count" message does two things: it sets the user limit and turns "pending" into
    // "active".
    peer.send("count", "25");
    ASSERT_TRUE(testenv::waitFor([&] { return running->Status == QStringLiteral("active"); }));
    // This text is not in the registry, so a server rebuilt from its record would lose it.
    running->Userlist = QStringLiteral("1,anna,pc,x;");
    // Kept only to compare addresses after the reload; it owns nothing.
    const VVuzevav::ConnectorClass* connection = running->Connector.get();
    // Its database runs now: a second start would be refused with a message.
    testenv::EngineStandIn engine;
    writeFile(testenv::documents() + QStringLiteral("/Vantorel/M2C4/Data/database/postmaster.pid"),
              engine.pidFileFor(testenv::documents() + QStringLiteral("/Vantorel/M2C4/Data/database")));

    // A new record that the registry lists first.
    writeConfiguration(QStringLiteral("A1XX"), testenv::freeBasePort(), QStringLiteral("True"));
    VVuzevav::ReadConfigurations(true);
    ASSERT_EQ(Server.upperBound(), 2);
    EXPECT_EQ(Server[1]->ID, QStringLiteral("A1XX"));
    EXPECT_EQ(Server[1]->Status, QStringLiteral("pending")); // the new auto-start server starts
    EXPECT_EQ(Server[2].get(), running.get());               // the running one keeps its object
    EXPECT_EQ(running->ServerNum, 2);
    EXPECT_EQ(running->Status, QStringLiteral("active"));
    EXPECT_EQ(running->Userlist, QStringLiteral("1,anna,pc,x;"));
    EXPECT_EQ(running->Connector.get(), connection);
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join(QLatin1Char('|')).toStdString();

    // Its connection still reports to it, under its new number.
    window.selected = 2;
    peer.send("count", "30");
    ASSERT_TRUE(testenv::waitFor([&] { return running->UserLimit == 30; }));
    EXPECT_EQ(Server[1]->UserLimit, 0);
    EXPECT_EQ(window.count(QStringLiteral("UpdateStatus")) > 0, true);

    // Its record removed: the server object is dropped with its connection.
    platform::Registry::deleteKey(kConfigs + QStringLiteral("\\M2C4"));
    VVuzevav::ReadConfigurations(true);
    ASSERT_EQ(Server.upperBound(), 1);
    EXPECT_EQ(Server[1]->ID, QStringLiteral("A1XX"));
    // The test still holds the object, so its destructor has not run. The reload itself must have
    // let go of the connection.
    EXPECT_EQ(running->Connector, nullptr);
    EXPECT_TRUE(peer.waitClosedByMonitor());
}

TEST_F(Configurations, FirstConnectionsReachRunningControlPrograms) {
    testenv::ScriptedPeer peer;
    const qint64 base = testenv::freeBasePort();
    // The control program of a server listens on BasePort + 3, and the first connections go there.
    ASSERT_TRUE(peer.listen(quint16(base + 3)));
    writeConfiguration(QStringLiteral("A2C4"), base);
    writeConfiguration(QStringLiteral("B2C4"), testenv::freeBasePort()); // nothing runs there
    VVuzevav::ReadConfigurations(false);
    VVuzevav::TryVControlConnection();
    ASSERT_TRUE(peer.waitConnected());
    ASSERT_TRUE(testenv::waitFor([&] { return Server[1]->VControlReconnected; }));
    EXPECT_TRUE(window.count(QStringLiteral("UpdateStatus")) > 0);
    EXPECT_FALSE(Server[2]->VControlReconnected);
    // The condition is never true, so this simply waits 200 ms, giving a late message about B2C4
    // time to appear.
    testenv::waitFor([] { return false; }, 200);
    EXPECT_TRUE(prompt.messages.isEmpty()); // a refused connection shows nothing

    // Preference requests go out over it.
    EXPECT_TRUE(dbModule::ReadPrefs(QStringLiteral("a2c4"), QStringLiteral("%backup")));
    EXPECT_TRUE(dbModule::WritePrefs(QStringLiteral("A2C4"), QStringLiteral("%backup"), QString(), false));
    EXPECT_FALSE(dbModule::ReadPrefs(QStringLiteral("B2C4"), QStringLiteral("%backup"))); // no connection
    EXPECT_FALSE(dbModule::ReadPrefs(QStringLiteral("NONE"), QStringLiteral("%backup")));
    // A record holding 0x02 would be cut short at the server: refused and reported.
    EXPECT_FALSE(dbModule::WritePrefs(QStringLiteral("A2C4"), QStringLiteral("%backup"),
                                      QStringLiteral("a\x02"
                                                     "b"),
                                      false));
    EXPECT_TRUE(testenv::debugLog().contains(QStringLiteral("dbModule.WritePrefs")));
    ASSERT_TRUE(peer.waitForFrames(2));
    // Two frames have arrived by now. The extra wait would let a third one show, should the
    // refused write have been sent after all.
    testenv::waitFor([] { return false; }, 100);
    ASSERT_EQ(peer.received.size(), 2);
    EXPECT_EQ(peer.received[0], (testenv::PeerFrame{"kRPR", "%backup"}));
    // The parts are joined by 0x02, so the empty text leaves two of them side by side, and false
    // goes out as "0". The literal is split because \x would otherwise take the 0 as a further hex
    // digit.
    EXPECT_EQ(peer.received[1], (testenv::PeerFrame{"kWPR", QByteArray("%backup\x02\x02"
                                                                       "0")}));
}

// Both servers are set to auto-start, but only A2C4 has a peer listening. The connection attempt
// decides: reached means taken over, not reached means launched.
TEST_F(Configurations, StartUpTakesOverARunningControlProgramAndAutoStartsOnlyTheOthers) {
    testenv::ScriptedPeer running;
    installStandInControlProgram();
    const qint64 runningBase = testenv::freeBasePort();
    ASSERT_TRUE(running.listen(quint16(runningBase + 3)));
    writeConfiguration(QStringLiteral("A2C4"), runningBase, QStringLiteral("True"));
    writeConfiguration(QStringLiteral("B2C4"), testenv::freeBasePort(),
                       QStringLiteral("True")); // nothing runs

    // The start-up order: read, then the first connections, whose outcome decides.
    VVuzevav::ReadConfigurations(false, VVuzevav::AutoStart::AfterConnectionAttempt);
    ASSERT_EQ(Server.upperBound(), 2);
    EXPECT_TRUE(Server[1]->Status.isEmpty());
    EXPECT_TRUE(Server[2]->Status.isEmpty());
    VVuzevav::TryVControlConnection();
    ASSERT_TRUE(running.waitConnected());
    running.send("count", "25");
    ASSERT_TRUE(testenv::waitFor([&] { return Server[1]->Status == QStringLiteral("active"); }));
    // Nothing listens for B2C4, so its failed attempt is what sets off the start.
    ASSERT_TRUE(testenv::waitFor([&] { return Server[2]->Status == QStringLiteral("pending"); }));
    EXPECT_EQ(launchedArguments(), (QStringList{"B2C4", "8080200"}));
    EXPECT_EQ(Server[1]->Connector, nullptr); // never launched a second time
    EXPECT_TRUE(Server[1]->VControlReconnected);
    // The flag is used up by either outcome, whether the server was reached or launched.
    EXPECT_FALSE(Server[1]->StartIfUnreached);
    EXPECT_FALSE(Server[2]->StartIfUnreached);

    // A re-read starts neither again.
    QFile::remove(argsFile);
    VVuzevav::ReadConfigurations(true);
    // A2C4 is active without a Connector, because it was taken over and not launched. A re-read
    // must not take the missing Connector for a server that is down.
    EXPECT_EQ(Server[1]->Connector, nullptr);
    EXPECT_EQ(Server[1]->Status, QStringLiteral("active"));
    testenv::waitFor([] { return false; }, 300);
    EXPECT_FALSE(QFile::exists(argsFile));
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join(QLatin1Char('|')).toStdString();
}

TEST_F(Configurations, ReReadingManyConfigurationsReadsTheRegistryFileOnce) {
    // Written as one file, as a large installation has it.
    QByteArray json = "{\"HKEY_CURRENT_USER\":{\"Software\":{\"Vantorel\":{\"Configurations\":{";
    const int n = 2000;
    for (int i = 0; i < n; ++i) {
        // Padding to four digits makes text order equal number order, so the last of the 2000
        // servers is K1999.
        const QByteArray id = "K" + QByteArray::number(i).rightJustified(4, '0');
        if (i) json += ',';
        // The empty name holds the default value, which is the ID. Ports step by 4 so that no two
        // servers share one of BasePort to BasePort + 3; the last block is 17996 to 17999. Without
        // an AutoStart value nothing is launched.
        json += '"' + id + "\":{\"\":\"" + id + "\",\"Name\":\"Server " + QByteArray::number(i) +
                "\",\"BasePort\":" + QByteArray::number(10000 + 4 * i) + ",\"DataPath\":\"\"}";
    }
    json += "}}}}}";
    QDir().mkpath(QFileInfo(testenv::registryFile()).absolutePath());
    writeFile(testenv::registryFile(), json);
    testenv::waitFor([] { return false; }, 100); // the file's time settles

    // The counter runs on across reads, so only the difference counts.
    const quint64 before = platform::Registry::fileReads();
    QElapsedTimer clock;
    clock.start();
    VVuzevav::ReadConfigurations(false);
    VVuzevav::ReadConfigurations(true);
    const qint64 ms = clock.elapsed();
    ASSERT_EQ(Server.upperBound(), n);
    EXPECT_EQ(Server[n]->ID, QStringLiteral("K1999"));
    // Two full reads of 2000 records cost one file read: while the file is unchanged, values come
    // from what was read before.
    EXPECT_EQ(platform::Registry::fileReads() - before, 1u);
    // Linear work: well under a second here, even in a sanitizer build under load.
    EXPECT_LT(ms, 20000);

    // A change by another hand is seen at the next read.
    writeFile(testenv::registryFile(), "{}");
    VVuzevav::ReadConfigurations(true);
    EXPECT_EQ(Server.upperBound(), 0);
}
