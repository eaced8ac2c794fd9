// Who may hold a control connection to the control program, and for how long without a whole
// message: only programs of the same user, and no idle or stalled connection for long.
#include "ControlHarness.h"

#include "server/ServerClass.h"
#include "server/VVuzevav.h"
#include "support/DatabaseTemplate.h"
#include "support/OtherUser.h"
#include "support/TestEnv.h"
#include "vcontrol/ControlProgram.h"

#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vctest;

namespace {

// The program started while this is alive gives monitors ms to complete a message.
struct FrameTimeout {
    explicit FrameTimeout(int ms) { qputenv("VCONTROL_FRAME_TIMEOUT_MS", QByteArray::number(ms)); }
    ~FrameTimeout() { qunsetenv("VCONTROL_FRAME_TIMEOUT_MS"); }
};

// Long enough for a monitor on a busy machine to greet; short enough to wait for.
constexpr int kFrameLimitMs = 4000;

// What the server's log tells of one kind of line (those beginning with kind): how many lines it
// took, and how many events they tell of, counting the "... (N more like ...)" lines that sum
// up alike ones.
struct Told {
    int lines = 0;
    int events = 0;
};
Told toldOf(const QString& log, const QString& kind) {
    static const QRegularExpression summary(
        QStringLiteral("^\u2026 \\((\\d+) more like (this|\"(.*)\")\\)$"));
    Told told;
    bool afterKind = false;
    for (const QString& raw : log.split(QLatin1Char('\n'))) {
        QString text = raw.trimmed();
        if (text.startsWith(QLatin1Char('['))) text = text.mid(text.indexOf(QLatin1String("] ")) + 2);
        const QRegularExpressionMatch m = summary.match(text);
        if (m.hasMatch()) {
            if (m.captured(2) == QLatin1String("this") ? afterKind : m.captured(3).startsWith(kind)) {
                ++told.lines;
                told.events += m.captured(1).toInt();
            }
            continue;
        }
        afterKind = text.startsWith(kind);
        if (afterKind) {
            ++told.lines;
            ++told.events;
        }
    }
    return told;
}

const QString kRefused = QStringLiteral("Connection refused (");

// A process stopped (SIGSTOP) while this object lives, or until it is resumed.
struct HeldStill {
    explicit HeldStill(pid_t p) : pid(p), ok(::kill(p, SIGSTOP) == 0) {}
    ~HeldStill() {
        if (ok) ::kill(pid, SIGCONT);
    }
    bool resume() const { return ::kill(pid, SIGCONT) == 0; }
    HeldStill(const HeldStill&) = delete;
    HeldStill& operator=(const HeldStill&) = delete;
    const pid_t pid;
    const bool ok;
};

// Starts the program on a copy of the test run's database (the start makes none: quick on a
// busy machine too) with kFrameLimitMs for monitors, and takes its connection.
std::unique_ptr<MonitorLink> launchWithFrameLimit(ControlHarness& h) {
    if (!testenv::seedDatabase(h.dataFolder())) return nullptr;
    FrameTimeout timeout(kFrameLimitMs);
    h.start();
    return h.acceptMonitor(120000);
}

// Connects to 127.0.0.1:port and resets the connection at once (SO_LINGER 0): whether the
// connection was made.
bool connectAndReset(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    const linger reset = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return connected;
}

} // namespace

TEST(ConnectionGuard, PeerOfAnotherUserIsRefused) {
    QString why;
    if (!testenv::canRunAsOtherUser(&why)) GTEST_SKIP() << why.toStdString();
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 120000));

    const testenv::OtherUserVisit visit = testenv::visitAsOtherUser(quint16(h.basePort() + 3), 30000);
    ASSERT_TRUE(visit.started);
    EXPECT_TRUE(visit.connected);
    EXPECT_TRUE(visit.closedByPeer);
    EXPECT_TRUE(visit.received.isEmpty()) << visit.received.constData(); // not even "pid"
    EXPECT_TRUE(testenv::waitFor(
        [&] {
            return h.serverLog().contains(
                QStringLiteral("Connection refused (it does not belong to this user)"));
        },
        30000))
        << h.serverLog().toStdString();

    // A monitor of this user is served as before.
    auto later = h.connectLater(30000);
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->expect("pid"));
    m->send("kQIT");
    EXPECT_TRUE(h.waitFinished(30000));
}

// Connections another user's program keeps open are that user's whatever it did with them: one
// that has shut down its sending side (and can still read) is no connection that closed before
// it could be checked. Each is refused and told as another user's.
TEST(ConnectionGuard, ConnectionsAnotherUserKeepsOpenAreToldAsThatUsers) {
    QString why;
    if (!testenv::canRunAsOtherUser(&why)) GTEST_SKIP() << why.toStdString();
    const QString otherUsers = QStringLiteral("Connection refused (it does not belong to this user)");
    for (const bool halfClosed : {false, true}) {
        SCOPED_TRACE(halfClosed ? "half closed" : "open");
        ControlHarness h;
        MonitorLink* m = LaunchRunning(h);
        ASSERT_TRUE(m) << h.errorOutput().toStdString();
        constexpr int kConnections = 5;
        // Held still, the program looks at each only once it is made (and shut, when it is).
        const HeldStill still(pid_t(h.process().processId()));
        ASSERT_TRUE(still.ok);
        testenv::OtherUserConnections held(quint16(h.basePort() + 3), kConnections,
                                           VVuzevav::EncodeFrame("kQIT", {}), halfClosed);
        ASSERT_EQ(held.connected(), kConnections);
        ASSERT_TRUE(still.resume());
        EXPECT_TRUE(
            testenv::waitFor([&] { return toldOf(h.serverLog(), kRefused).events >= kConnections; }, 60000))
            << h.serverLog().toStdString();
        m->send("kRPR", "%backup");
        EXPECT_TRUE(m->expect("kRPR"));
        const QString log = h.serverLog();
        EXPECT_EQ(toldOf(log, otherUsers).events, kConnections) << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("closed before it could be checked"))) << log.toStdString();
        EXPECT_EQ(h.process().state(), QProcess::Running);
        m->send("kQIT");
        EXPECT_TRUE(h.waitFinished());
    }
}

// A socket its program has closed reads in the kernel's tables as the kernel's own: a program of
// another user that sends a command and closes at once must not pass for this user's.
TEST(ConnectionGuard, CommandsOfAnotherUserSentOnConnectionsClosedAtOnceAreNotObeyed) {
    QString why;
    if (!testenv::canRunAsOtherUser(&why)) GTEST_SKIP() << why.toStdString();
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 120000));
    // A real backup, and a change made after it that restoring the backup would lose.
    m->send("kCRB", (h.scratch() + QStringLiteral("/backups")).toUtf8());
    const auto made = m->expect("backup.log", 120000);
    ASSERT_TRUE(made);
    const QString backup = CreatedPath(*made);
    ASSERT_TRUE(QFileInfo(backup).isFile()) << made->data.constData();
    ASSERT_EQ(SqlClient(h.basePort()).query(QStringLiteral("CREATE TABLE after_backup (v int)")), QString());
    const qint64 engine = h.databasePid();

    constexpr int kConnections = 40; // within the length of the listening queue
    const struct {
        const char* name;
        QByteArray frame;
    } cases[] = {
        {"restore", VVuzevav::EncodeFrame("kREB", backup.toUtf8())},
        {"stop", VVuzevav::EncodeFrame("kQIT", {})},
    };
    int sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(testenv::sendAndCloseAsOtherUser(quint16(h.basePort() + 3), kConnections, c.frame),
                  kConnections);
        sent += kConnections;
        // Each connection is refused, told in a line of its own or in a count of alike ones.
        EXPECT_TRUE(testenv::waitFor(
            [&] {
                return toldOf(h.serverLog(), kRefused).events >= sent ||
                       h.process().state() == QProcess::NotRunning;
            },
            60000));
        EXPECT_EQ(toldOf(h.serverLog(), kRefused).events, sent) << h.serverLog().toStdString();
        ASSERT_EQ(h.process().state(), QProcess::Running) << h.serverLog().toStdString();
        m->send("kRPR", "%backup");
        EXPECT_TRUE(m->expect("kRPR", 30000));
    }
    // Nothing was restored: the same engine runs the database that has the later change.
    EXPECT_FALSE(h.serverLog().contains(QStringLiteral("Restore of"))) << h.serverLog().toStdString();
    EXPECT_EQ(h.databasePid(), engine);
    EXPECT_EQ(SqlClient(h.basePort()).query(QStringLiteral("SELECT count(*) FROM after_backup")),
              QStringLiteral("0"));
    m->send("kQIT");
    EXPECT_TRUE(h.waitFinished(30000));
}

TEST(ConnectionGuard, ManyShortConnectionsTakeAFewLinesOfTheLog) {
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 120000));
    // At most a line and a count of alike lines for each kind of line and time window.
    auto fewLines = [](qint64 elapsedMs) {
        return 2 * int(elapsedMs / VControl::ControlProgram::kRepeatWindowMs + 2);
    };

    // Monitors of this user that connect, are greeted and leave at once.
    constexpr int kConnections = 200;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < kConnections; ++i) {
        auto link = h.connectLater(30000);
        ASSERT_TRUE(link);
        ASSERT_TRUE(link->expect("pid"));
    }
    EXPECT_TRUE(testenv::waitFor(
        [&] { return toldOf(h.serverLog(), QStringLiteral("Monitor disconnected")).events >= kConnections; },
        60000));
    qint64 elapsed = clock.elapsed();
    for (const QString& kind :
         {QStringLiteral("Monitor connected"), QStringLiteral("Monitor disconnected")}) {
        SCOPED_TRACE(kind.toStdString());
        const Told told = toldOf(h.serverLog(), kind);
        EXPECT_EQ(told.events, kConnections) << h.serverLog().toStdString();
        EXPECT_LE(told.lines, fewLines(elapsed)) << h.serverLog().toStdString();
    }

    // Connections of another user, refused.
    QString why;
    if (!testenv::canRunAsOtherUser(&why)) GTEST_SKIP() << why.toStdString();
    clock.restart();
    for (int round = 1; round <= 5; ++round) {
        ASSERT_EQ(testenv::sendAndCloseAsOtherUser(quint16(h.basePort() + 3), 40, {}), 40);
        ASSERT_TRUE(
            testenv::waitFor([&] { return toldOf(h.serverLog(), kRefused).events >= 40 * round; }, 60000))
            << h.serverLog().toStdString();
    }
    elapsed = clock.elapsed();
    EXPECT_EQ(toldOf(h.serverLog(), kRefused).events, 200);
    // Refusals for different reasons are counted apart: one that closed before its owner was
    // read is told as such (how many do depends on the machine's speed).
    for (const QString& reason : {QStringLiteral("it does not belong to this user"),
                                  QStringLiteral("it closed before it could be checked")}) {
        SCOPED_TRACE(reason.toStdString());
        EXPECT_LE(toldOf(h.serverLog(), kRefused + reason + QLatin1Char(')')).lines, fewLines(elapsed))
            << h.serverLog().toStdString();
    }
    m->send("kRPR", "%backup");
    EXPECT_TRUE(m->expect("kRPR"));
}

TEST(ConnectionGuard, IdleAndStalledConnectionsAreClosed) {
    ControlHarness h;
    h.configure();
    auto first = launchWithFrameLimit(h);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->expect("count", 120000));

    // Seven monitors that greet with an empty message fill the slots with the launching monitor's:
    // the next is turned away.
    std::vector<std::unique_ptr<MonitorLink>> greeted;
    for (int i = 0; i < 7; ++i) {
        greeted.push_back(h.connectLater(30000));
        ASSERT_TRUE(greeted.back());
        greeted.back()->sendRaw(QByteArray(1, '\0'));
        ASSERT_TRUE(greeted.back()->expect("pid"));
    }
    auto ninth = h.connectLater(30000);
    ASSERT_TRUE(ninth);
    EXPECT_TRUE(ninth->waitClosed(30000));
    EXPECT_TRUE(h.serverLog().contains(QStringLiteral("too many monitors connected")))
        << h.serverLog().toStdString();

    // Two leave. One that never says anything and one that starts a message and stalls are
    // closed once the limit has passed.
    greeted.resize(5);
    ASSERT_TRUE(testenv::waitFor(
        [&] { return toldOf(h.serverLog(), QStringLiteral("Monitor disconnected")).events >= 2; }, 30000))
        << h.serverLog().toStdString();
    QElapsedTimer clock;
    clock.start();
    auto idle = h.connectLater(30000);
    ASSERT_TRUE(idle);
    ASSERT_TRUE(idle->expect("pid"));
    auto stalled = h.connectLater(30000);
    ASSERT_TRUE(stalled);
    stalled->sendRaw(QByteArray(1, '\0'));
    stalled->send("kRPR", "%backup");
    ASSERT_TRUE(stalled->expect("kRPR"));
    stalled->sendRaw("kRPR\x01%bac");
    EXPECT_TRUE(idle->waitClosed(kFrameLimitMs + 30000));
    // Not before the limit (timers may end up to a twentieth early).
    EXPECT_GE(clock.elapsed(), kFrameLimitMs * 19 / 20);
    EXPECT_TRUE(stalled->waitClosed(kFrameLimitMs + 30000));
    // The second closing line may be summed up with the first, a moment later.
    const QString closed = QStringLiteral("Connection closed: ");
    EXPECT_TRUE(testenv::waitFor([&] { return toldOf(h.serverLog(), closed).events >= 2; }, 30000));
    const QString log = h.serverLog();
    EXPECT_EQ(toldOf(log, closed).events, 2) << log.toStdString();
    EXPECT_TRUE(
        log.contains(QStringLiteral("no message within %1 s of connecting").arg(kFrameLimitMs / 1000)))
        << log.toStdString();

    // The greeting ones stayed for longer, quiet, and are served; so is the connection the
    // program made itself, which is never timed.
    for (auto& link : greeted)
        EXPECT_TRUE(link->connected());
    greeted.front()->send("kRPR", "%backup");
    EXPECT_TRUE(greeted.front()->expect("kRPR"));
    EXPECT_TRUE(first->connected());
    first->send("kQIT");
    EXPECT_TRUE(h.waitFinished(30000));
}

TEST(ConnectionGuard, TheMonitorsOwnConnectionStaysOpen) {
    ControlHarness h;
    h.configure();
    auto first = launchWithFrameLimit(h);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->expect("count", 120000));

    // The monitor's real server code connects to the running program, as at its start-up.
    VVuzevav::Server.clear();
    auto server = std::make_shared<VVuzevav::ServerClass>();
    server->ID = h.id;
    server->BasePort = h.basePort();
    server->ServerNum = 1;
    VVuzevav::Server.append(server);
    server->TryToConnect();
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status == QLatin1String("active"); }, 30000));
    // A silent connection made after the monitor's: once it is closed for saying nothing, the
    // monitor's connection has been open for longer than the limit.
    auto silent = h.connectLater(30000);
    ASSERT_TRUE(silent);
    ASSERT_TRUE(silent->expect("pid"));
    EXPECT_TRUE(silent->waitClosed(kFrameLimitMs + 30000));
    EXPECT_TRUE(server->Connected());
    EXPECT_EQ(server->Status, QStringLiteral("active"));
    EXPECT_EQ(toldOf(h.serverLog(), QStringLiteral("Connection closed: no message")).events, 1)
        << h.serverLog().toStdString();

    server->Release();
    VVuzevav::Server.clear();
    first->send("kQIT");
    EXPECT_TRUE(h.waitFinished(30000));
}

// A peer that resets its connection before the program has taken it leaves no address to tell:
// the line says what happened, alike ones are summed, and the program goes on serving.
TEST(ConnectionGuard, PeerThatResetsBeforeItIsCheckedIsToldTruly) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m) << h.errorOutput().toStdString();
    // Held still, the program takes none of them: the system completes each connection, and each
    // is reset before the program sees it.
    const HeldStill still(pid_t(h.process().processId()));
    ASSERT_TRUE(still.ok);
    constexpr int kConnections = 20; // within the length of the listening queue
    for (int i = 0; i < kConnections; ++i)
        ASSERT_TRUE(connectAndReset(quint16(h.basePort() + 3))) << i;
    ASSERT_TRUE(still.resume());

    const QString gone = QStringLiteral("Connection gone before it was checked");
    EXPECT_TRUE(
        testenv::waitFor([&] { return toldOf(h.serverLog(), gone).events >= kConnections; }, kEventWaitMs))
        << h.serverLog().toStdString();
    m->send("kRPR", "%backup");
    EXPECT_TRUE(m->expect("kRPR"));
    const QString log = h.serverLog();
    EXPECT_EQ(toldOf(log, gone).events, kConnections) << log.toStdString();
    EXPECT_LE(toldOf(log, gone).lines, 4) << log.toStdString();
    EXPECT_FALSE(log.contains(
        QRegularExpression(QStringLiteral(": from port 0?\r?$"), QRegularExpression::MultilineOption)))
        << log.toStdString();
    m->send("kQIT");
    EXPECT_TRUE(h.waitFinished());
}
