// The monitor's listening connection takes only a control program of the same user.
#include "ServerFixture.h"

#include "server/Frame.h"
#include "support/OtherUser.h"

using namespace servertest;

TEST(ListenerGuard, ControlProgramOfAnotherUserIsRefused) {
    QString why;
    if (!testenv::canRunAsOtherUser(&why)) GTEST_SKIP() << why.toStdString();
    QTemporaryDir logs;
    auto server = std::make_shared<VVuzevav::ServerClass>();
    server->ID = QStringLiteral("AB2C");
    server->LogsFolder = logs.path();
    server->Connector = VVuzevav::ConnectorPtr(new VVuzevav::ConnectorClass(server, false));
    ASSERT_TRUE(server->Connector->Listen(0));
    const quint16 port = server->Connector->Port();

    const testenv::OtherUserVisit visit = testenv::visitAsOtherUser(port, 5000);
    ASSERT_TRUE(visit.started);
    EXPECT_TRUE(visit.connected);
    EXPECT_TRUE(visit.closedByPeer);
    EXPECT_FALSE(server->Connector->IsConnected());
    EXPECT_TRUE(server->Connector->Listening());
    EXPECT_TRUE(testenv::debugLog().contains(QStringLiteral("does not belong to this user")))
        << testenv::debugLog().toStdString();
    QFile log(logs.path() + QStringLiteral("/Vantorel_Log.txt"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("does not belong to this user"));

    // The control program of this user is taken.
    testenv::ScriptedPeer peer;
    ASSERT_TRUE(peer.connectTo(port));
    EXPECT_TRUE(testenv::waitFor([&] { return server->Connector->IsConnected(); }, 5000));
    server->Release();
}

// A socket its program has closed reads in the kernel's tables as the kernel's own: another
// user's program that says its piece and closes at once must not pass for this user's.
TEST(ListenerGuard, ConnectionsOfAnotherUserClosedAtOnceAreNotTaken) {
    QString why;
    if (!testenv::canRunAsOtherUser(&why)) GTEST_SKIP() << why.toStdString();
    QTemporaryDir logs;
    auto server = std::make_shared<VVuzevav::ServerClass>();
    server->ID = QStringLiteral("AB2C");
    server->LogsFolder = logs.path();
    server->Connector = VVuzevav::ConnectorPtr(new VVuzevav::ConnectorClass(server, false));
    ASSERT_TRUE(server->Connector->Listen(0));
    const quint16 port = server->Connector->Port();

    constexpr int kConnections = 40; // within the length of the listening queue
    const QByteArray said = VVuzevav::EncodeFrame("pid", "1") + VVuzevav::EncodeFrame("count", "999") +
                            VVuzevav::EncodeFrame("kQIT", {});
    ASSERT_EQ(testenv::sendAndCloseAsOtherUser(port, kConnections, said), kConnections);
    EXPECT_TRUE(testenv::waitFor(
        [&] {
            return server->Connector->RefusedConnections() >= kConnections || !server->Connector->Listening();
        },
        30000));
    EXPECT_EQ(server->Connector->RefusedConnections(), kConnections);
    EXPECT_FALSE(server->Connector->IsConnected());
    EXPECT_TRUE(server->Connector->Listening());

    // The control program of this user is taken.
    testenv::ScriptedPeer peer;
    ASSERT_TRUE(peer.connectTo(port, 30000));
    EXPECT_TRUE(testenv::waitFor([&] { return server->Connector->IsConnected(); }, 30000));
    // Told once per peer: its first refusal, then (once listening has ended) how many in all.
    QFile log(logs.path() + QStringLiteral("/Vantorel_Log.txt"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray told = log.readAll();
    const qsizetype firsts = told.count("refused: "), summaries = told.count("refused while it listened: ");
    EXPECT_GE(firsts, 1);
    EXPECT_LE(firsts + summaries, 4) << told.constData();
    qint64 counted = firsts;
    for (qsizetype at = told.indexOf("refused while it listened: "); at >= 0;
         at = told.indexOf("refused while it listened: ", at + 1))
        counted += told.mid(at + 27).split(' ').value(0).toLongLong() - 1;
    EXPECT_EQ(counted, kConnections) << told.constData();
    server->Release();
}
