// Who may hold a control connection to the control program, and for how long without a whole
// message: only programs of the same user, and no idle or stalled connection for long.
#include "ControlHarness.h"

#include "server/VVuzevav.h"
#include "support/OtherUser.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

using namespace vctest;

namespace {

// The program started while this is alive gives monitors ms to complete a message.
struct FrameTimeout {
    explicit FrameTimeout(int ms) { qputenv("VCONTROL_FRAME_TIMEOUT_MS", QByteArray::number(ms)); }
    ~FrameTimeout() { qunsetenv("VCONTROL_FRAME_TIMEOUT_MS"); }
};

} // namespace

TEST(ConnectionGuard, PeerOfAnotherUserIsRefused) {
    QString why;
    if (!testenv::canRunAsOtherUser(&why)) GTEST_SKIP() << why.toStdString();
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count"));

    const testenv::OtherUserVisit visit = testenv::visitAsOtherUser(quint16(h.basePort() + 3), 5000);
    ASSERT_TRUE(visit.started);
    EXPECT_TRUE(visit.connected);
    EXPECT_TRUE(visit.closedByPeer);
    EXPECT_TRUE(visit.received.isEmpty()) << visit.received.constData(); // not even "pid"
    EXPECT_TRUE(testenv::waitFor(
        [&] { return h.serverLog().contains(QStringLiteral("refused: it does not belong to this user")); },
        5000))
        << h.serverLog().toStdString();

    // A monitor of this user is served as before.
    auto later = h.connectLater();
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->expect("pid"));
    m->send("kQIT");
    EXPECT_TRUE(h.waitFinished());
}

TEST(ConnectionGuard, IdleAndStalledConnectionsAreClosed) {
    constexpr int kLimit = 500;
    ControlHarness h;
    h.configure();
    {
        FrameTimeout timeout(kLimit);
        h.start();
    }
    auto first = h.acceptMonitor();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->expect("count"));

    // Seven idle connections fill the slots with the launching monitor's: the next is turned away.
    std::vector<std::unique_ptr<MonitorLink>> idle;
    for (int i = 0; i < 7; ++i) {
        idle.push_back(h.connectLater());
        ASSERT_TRUE(idle.back());
        ASSERT_TRUE(idle.back()->expect("pid"));
    }
    // One that greets with an empty message and one that starts a message and stalls.
    auto kept = h.connectLater();
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->waitClosed(3000)); // the ninth: no slot
    for (auto& link : idle)
        EXPECT_TRUE(link->waitClosed(10000 + 4 * kLimit));
    EXPECT_TRUE(h.serverLog().contains(QStringLiteral("no message within"))) << h.serverLog().toStdString();

    kept = h.connectLater();
    ASSERT_TRUE(kept);
    kept->sendRaw(QByteArray(1, '\0'));
    auto stalled = h.connectLater();
    ASSERT_TRUE(stalled);
    stalled->sendRaw(QByteArray(1, '\0'));
    stalled->send("kRPR", "%backup");
    ASSERT_TRUE(stalled->expect("kRPR"));
    stalled->sendRaw("kRPR\x01%bac");
    EXPECT_TRUE(stalled->waitClosed(10000 + 4 * kLimit));
    EXPECT_TRUE(h.serverLog().contains(QStringLiteral("unfinished"))) << h.serverLog().toStdString();

    // The greeting one stays however long it is quiet, and is served.
    kept->drain(4 * kLimit);
    ASSERT_TRUE(kept->connected());
    kept->send("kRPR", "%backup");
    EXPECT_TRUE(kept->expect("kRPR"));
    // The connection the program made itself is never timed.
    EXPECT_TRUE(first->connected());
    first->send("kQIT");
    EXPECT_TRUE(h.waitFinished());
}

TEST(ConnectionGuard, TheMonitorsOwnConnectionStaysOpen) {
    constexpr int kLimit = 500;
    ControlHarness h;
    h.configure();
    {
        FrameTimeout timeout(kLimit);
        h.start();
    }
    auto first = h.acceptMonitor();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->expect("count"));

    // The monitor's real server code connects to the running program, as at its start-up.
    VVuzevav::Server.clear();
    auto server = std::make_shared<VVuzevav::ServerClass>();
    server->ID = h.id;
    server->BasePort = h.basePort();
    server->ServerNum = 1;
    VVuzevav::Server.append(server);
    server->TryToConnect();
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status == QLatin1String("active"); }, 10000));
    testenv::waitFor([] { return false; }, 4 * kLimit);
    EXPECT_TRUE(server->Connected());
    EXPECT_EQ(server->Status, QStringLiteral("active"));
    EXPECT_FALSE(h.serverLog().contains(QStringLiteral("no message within"))) << h.serverLog().toStdString();

    server->Release();
    VVuzevav::Server.clear();
    first->send("kQIT");
    EXPECT_TRUE(h.waitFinished());
}
