// The control program stays in charge of its server whatever clients, other monitors and other
// users do: the user limit holds and leaves room for its own work, clients cannot run programs as
// the engine's account nor hide from the user list, and the program ends or drops a peer rather
// than run unreachable or grow without bound.
#include "ControlHarness.h"
#include "OlderClusterMaker.h"

#include "server/ServerClass.h"
#include "support/DatabaseTemplate.h"
#include "support/OtherUser.h"
#include "support/TestEnv.h"
#include "vcontrol/Engine.h"
#include "vcontrol/Sessions.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <grp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vctest;

namespace {

// The last "userlist" that arrives within the time (or the one before when none arrives).
std::optional<VVuzevav::Message>
waitForList(MonitorLink* m, const std::function<bool(const QByteArray&)>& done, int timeoutMs = 10000) {
    std::optional<VVuzevav::Message> list;
    testenv::waitFor(
        [&] {
            if (auto got = m->expect("userlist", 100)) list = got;
            return list && done(list->data);
        },
        timeoutMs);
    return list;
}

qint64 residentKiB(qint64 pid) {
    for (const QByteArray& line : readFile(QStringLiteral("/proc/%1/status").arg(pid)).split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

} // namespace

TEST(ControlGuard, ClientsGetNoMoreThanTheUserLimitAndTheProgramKeepsRoom) {
    ControlHarness h;
    h.configure({}, 3);
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count"));
    std::vector<std::unique_ptr<SqlClient>> clients;
    int admitted = 0;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<SqlClient>(h.basePort()));
        if (clients.back()->ok())
            ++admitted;
        else
            EXPECT_TRUE(clients.back()->error().contains(QStringLiteral("reserved")))
                << clients.back()->error().toStdString();
    }
    EXPECT_EQ(admitted, 3);
    auto list =
        waitForList(m, [](const QByteArray& d) { return VVuzevav::UserCount(QByteArrayView(d)) == 3; });
    ASSERT_TRUE(list);
    EXPECT_EQ(VVuzevav::UserCount(QByteArrayView(list->data)), 3) << list->data.constData();

    // The program's own work still has room: every database is re-indexed, the export is made.
    m->send("kRIX");
    EXPECT_TRUE(
        testenv::waitFor([&] { return h.serverLog().contains(QStringLiteral("Re-index finished")); }, 60000));
    const QRegularExpression finished(QStringLiteral("Re-index finished: (\\d+) of (\\d+) databases"));
    const QRegularExpressionMatch match = finished.match(h.serverLog());
    ASSERT_TRUE(match.hasMatch()) << h.serverLog().toStdString();
    EXPECT_EQ(match.captured(1), match.captured(2)) << h.serverLog().toStdString();
    EXPECT_GE(match.captured(1).toInt(), 3);
    m->send("kDMP");
    EXPECT_TRUE(
        testenv::waitFor([&] { return h.serverLog().contains(QStringLiteral("Database exported")); }, 60000))
        << h.serverLog().toStdString();
}

TEST(ControlGuard, TheInitialAccountIsNoSuperuserAndRunsNoPrograms) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    SqlClient c(h.basePort());
    ASSERT_TRUE(c.ok()) << c.error().toStdString();
    EXPECT_EQ(
        c.query(QStringLiteral("SELECT rolsuper::text || rolcreatedb::text FROM pg_roles WHERE rolname = "
                               "current_user")),
        QStringLiteral("falsetrue"));
    const QString marker = h.scratch() + QStringLiteral("/ran");
    EXPECT_TRUE(
        c.query(QStringLiteral("COPY (SELECT 1) TO PROGRAM 'id > %1'").arg(marker)).startsWith("ERROR"));
    EXPECT_TRUE(
        c.query(QStringLiteral("GRANT pg_execute_server_program TO current_user")).startsWith("ERROR"));
    EXPECT_TRUE(c.query(QStringLiteral("SELECT pg_read_file('PG_VERSION')")).startsWith("ERROR"));
    EXPECT_FALSE(QFileInfo::exists(marker));
    // It works at once in its own database and makes databases of its own.
    EXPECT_EQ(c.query(QStringLiteral("SELECT current_database()")), QStringLiteral("vantorel"));
    EXPECT_EQ(c.query(QStringLiteral("CREATE TABLE t (v int); INSERT INTO t VALUES (1)")), QString());
    EXPECT_EQ(c.query(QStringLiteral("CREATE DATABASE mine")), QString());
    // The cluster's owner logs in only over the private socket, not by password over TCP.
    SqlClient owner(QByteArray("host=127.0.0.1 port=") + QByteArray::number(h.basePort()) +
                    " user=postgres password=ruvik dbname=postgres connect_timeout=10");
    EXPECT_FALSE(owner.ok());
}

TEST(ControlGuard, AnOlderClusterWhoseOwnerIsTheInitialAccountStillRunsWithinTheLimit) {
    ControlHarness h;
    h.configure({}, 2);
    ASSERT_TRUE(makeOlderCluster(h.dataFolder()));
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 60000)) << h.serverLog().toStdString();
    // Its clients still log in as the initial account, to "postgres", but no longer as a
    // superuser: the engine refuses them past its limit.
    std::vector<std::unique_ptr<SqlClient>> clients;
    std::vector<SqlClient*> firstTwo;
    int admitted = 0;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<SqlClient>(h.basePort(), QStringLiteral("postgres")));
        if (clients.back()->ok()) {
            ++admitted;
            if (firstTwo.size() < 2) firstTwo.push_back(clients.back().get());
        } else
            EXPECT_TRUE(clients.back()->error().contains(QStringLiteral("reserved")))
                << clients.back()->error().toStdString();
    }
    ASSERT_TRUE(clients.front()->ok()) << clients.front()->error().toStdString();
    EXPECT_EQ(
        clients.front()->query(QStringLiteral("SELECT rolsuper FROM pg_roles WHERE rolname = current_user")),
        QStringLiteral("f"));
    // "postgres" is the clients' database now, where the program keeps no session of its own: its
    // slot is free between its readings of the users, and a client may take it. The program ends
    // that one. A reading of the users may hold the slot for a moment, so the client refused may
    // be any but the first.
    EXPECT_GE(admitted, 2);
    EXPECT_LE(admitted, 3);
    int alive = 0;
    EXPECT_TRUE(testenv::waitFor(
        [&] {
            alive = 0;
            for (auto& c : clients)
                alive += c->query(QStringLiteral("SELECT 1")) == QLatin1String("1");
            return alive == 2;
        },
        30000))
        << alive << " sessions still answer";
    ASSERT_EQ(firstTwo.size(), 2u);
    EXPECT_EQ(firstTwo[0]->query(QStringLiteral("SELECT 1")), QStringLiteral("1"));
    EXPECT_EQ(firstTwo[1]->query(QStringLiteral("SELECT 1")), QStringLiteral("1"));
    auto list =
        waitForList(m, [](const QByteArray& d) { return VVuzevav::UserCount(QByteArrayView(d)) == 2; });
    ASSERT_TRUE(list);
    EXPECT_EQ(VVuzevav::UserCount(QByteArrayView(list->data)), 2) << list->data.constData();
    EXPECT_EQ(h.serverLog().contains(QStringLiteral("the user limit of 2 is reached")), admitted > 2)
        << h.serverLog().toStdString();
    // The program does its own work as the cluster's owner.
    m->send("kRIX");
    EXPECT_TRUE(testenv::waitFor(
        [&] { return h.serverLog().contains(QStringLiteral("Re-index finished: 2 of 2")); }, 60000))
        << h.serverLog().toStdString();
    m->send("kQIT");
    EXPECT_TRUE(h.waitFinished(30000));
}

TEST(ControlGuard, NoClientHidesFromTheUserList) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    ASSERT_EQ(SqlClient(h.basePort()).query(QStringLiteral("CREATE DATABASE \"a\x01z\x1f\"")), QString());
    SqlClient early(h.basePort(), QStringLiteral("a\x01z\x1f"));
    SqlClient named(h.basePort(), QStringLiteral("vantorel"), QStringLiteral("ruvik"),
                    QByteArray(VControl::kOwnApplicationName));
    SqlClient late(h.basePort());
    ASSERT_TRUE(early.ok() && named.ok() && late.ok())
        << early.error().toStdString() << named.error().toStdString();
    QList<SqlClient*> clients = {&early, &named, &late};
    std::sort(clients.begin(), clients.end(),
              [](const SqlClient* a, const SqlClient* b) { return a->backendPid() < b->backendPid(); });
    QByteArray expected;
    for (SqlClient* c : clients)
        expected += "127.0.0.1," + QByteArray::number(c->backendPid()) + "," +
                    (c == &early ? QByteArray("a&#1;z&#31;") : QByteArray("vantorel")) +
                    SessionShown(*c).toUtf8() + ",vantorel" + FromShown(*c).toUtf8() + ";";
    auto list = waitForList(m, [&](const QByteArray& d) { return d == expected; });
    ASSERT_TRUE(list);
    EXPECT_EQ(list->data, expected);
    EXPECT_TRUE(VVuzevav::FrameSafe(list->data));
    // The monitor reads the three users and the database's own name.
    const QList<QStringList> records = VVuzevav::UserRecords(QString::fromUtf8(list->data));
    ASSERT_EQ(records.size(), 3);

    // A client that names itself as the program is a client: it can be ended.
    m->send("kRMU", QByteArray::number(named.backendPid()));
    auto after = waitForList(
        m, [&](const QByteArray& d) { return !d.contains(QByteArray::number(named.backendPid())); });
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->data.contains(QByteArray::number(named.backendPid()))) << after->data.constData();
    EXPECT_TRUE(named.query(QStringLiteral("SELECT 1")).startsWith(QStringLiteral("ERROR")));
}

TEST(ControlGuard, DroppingDatabasePostgresLeavesTheUserListWorking) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    SqlClient owner(h.ownerConninfo(QStringLiteral("vantorel")));
    ASSERT_TRUE(owner.ok()) << owner.error().toStdString();
    ASSERT_EQ(owner.query(QStringLiteral("DROP DATABASE postgres WITH (FORCE)")), QString());
    SqlClient client(h.basePort());
    ASSERT_TRUE(client.ok());
    const QByteArray pid = QByteArray::number(client.backendPid());
    auto list = waitForList(
        m, [&](const QByteArray& d) { return d.contains("," + pid + ","); }, 15000);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->data.contains("," + pid + ",")) << list->data.constData();
    EXPECT_EQ(h.serverLog().count(QStringLiteral("could not be read")), 0) << h.serverLog().toStdString();
    // The program's session is not in the way of a client creating a database.
    EXPECT_EQ(client.query(QStringLiteral("CREATE DATABASE later")), QString());

    // When the program cannot log in at all, that is told once however long it lasts, and its
    // end once.
    ASSERT_EQ(owner.query(QStringLiteral("ALTER ROLE postgres NOLOGIN")), QString());
    owner.query(
        QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE client_addr IS NULL "
                       "AND backend_type = 'client backend' AND pid <> pg_backend_pid()"));
    ASSERT_TRUE(
        testenv::waitFor([&] { return h.serverLog().contains(QStringLiteral("could not be read")); }, 10000))
        << h.serverLog().toStdString();
    testenv::waitFor([] { return false; }, 3 * 2000 + 500);
    EXPECT_EQ(h.serverLog().count(QStringLiteral("could not be read")), 1) << h.serverLog().toStdString();
    ASSERT_EQ(owner.query(QStringLiteral("ALTER ROLE postgres LOGIN")), QString());
    EXPECT_TRUE(testenv::waitFor([&] { return h.serverLog().contains(QStringLiteral("read again")); }, 10000))
        << h.serverLog().toStdString();
    EXPECT_EQ(h.serverLog().count(QStringLiteral("could not be read")), 1) << h.serverLog().toStdString();
}

TEST(ControlGuard, ATakenControlPortEndsTheProgramAtOnce) {
    ControlHarness h;
    h.configure();
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, quint16(h.basePort() + 3)));
    ASSERT_TRUE(testenv::seedDatabase(h.dataFolder()));
    h.start();
    ASSERT_TRUE(h.waitFinished(60000)) << h.serverLog().toStdString();
    EXPECT_NE(h.process().exitCode(), 0);
    EXPECT_TRUE(h.errorOutput().contains(QStringLiteral("Cannot listen"))) << h.errorOutput().toStdString();
    EXPECT_TRUE(h.serverLog().contains(QStringLiteral("Cannot listen"))) << h.serverLog().toStdString();
    // The engine is stopped with it.
    EXPECT_FALSE(QFileInfo::exists(h.pidFile()));
}

TEST(ControlGuard, AMonitorThatNeverReadsIsDropped) {
    ControlHarness h;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps freed blocks aside before using them again (256 MB by default), which
    // would count as the program's memory below; a small quarantine leaves what the program holds.
    const QByteArray sanitizerOptions = qgetenv("ASAN_OPTIONS");
    qputenv("ASAN_OPTIONS",
            sanitizerOptions + (sanitizerOptions.isEmpty() ? "" : ":") + "quarantine_size_mb=4");
#endif
    MonitorLink* m = LaunchRunning(h);
#if defined(__SANITIZE_ADDRESS__)
    qputenv("ASAN_OPTIONS", sanitizerOptions);
#endif
    ASSERT_TRUE(m);
    // A large record to ask for.
    m->send("kWPR", "%ipfilter\x02" + QByteArray(2 * 1024 * 1024, 'a'));
    m->send("kRPR", "%backup");
    ASSERT_TRUE(m->expect("kRPR"));

    // A peer of this user that asks and asks and never reads.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(h.basePort() + 3));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const QByteArray ask = VVuzevav::EncodeFrame("kRPR", "%ipfilter");
    for (int i = 0; i < 200; ++i)
        if (::send(fd, ask.constData(), size_t(ask.size()), MSG_NOSIGNAL) != ask.size()) break;
    EXPECT_TRUE(
        testenv::waitFor([&] { return h.serverLog().contains(QStringLiteral("stayed unread")); }, 20000))
        << h.serverLog().toStdString();
    EXPECT_LT(residentKiB(h.process().processId()), 200 * 1024);
    ::close(fd);
    // The program and the other monitor go on.
    m->send("kRPR", "%backup");
    EXPECT_TRUE(m->expect("kRPR"));
}

TEST(ControlGuard, RepeatedJunkIsSummedUpInTheLog) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    for (int i = 0; i < 500; ++i)
        m->send("junk" + QByteArray::number(i), "x");
    m->send("kRPR", "%backup");
    ASSERT_TRUE(m->expect("kRPR"));
    EXPECT_TRUE(
        testenv::waitFor([&] { return h.serverLog().contains(QStringLiteral("more like this")); }, 10000));
    const QString log = h.serverLog();
    EXPECT_LE(log.count(QStringLiteral("Unknown command ignored")), 3) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("(499 more like this)"))) << log.toStdString();
}

TEST(ControlGuard, TheLaunchingMonitorMustBeOfThisUser) {
    QString why;
    if (!testenv::canRunAsOtherUser(&why)) GTEST_SKIP() << why.toStdString();
    ControlHarness h;
    h.configure();
    h.releaseMonitorPort();
    testenv::OtherUserListener other(quint16(h.basePort() + 2));
    ASSERT_TRUE(other.listening());
    ASSERT_TRUE(testenv::seedDatabase(h.dataFolder()));
    h.start();
    const testenv::OtherUserVisit visit = other.finish(30000);
    EXPECT_TRUE(visit.connected);
    EXPECT_TRUE(visit.closedByPeer);
    EXPECT_TRUE(visit.received.isEmpty()) << visit.received.constData(); // not even "pid"
    EXPECT_TRUE(h.serverLog().contains(QStringLiteral("does not belong to this user")))
        << h.serverLog().toStdString();
    // A monitor of this user is served.
    auto later = h.connectLater(10000);
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->expect("count"));
    later->send("kQIT");
    EXPECT_TRUE(h.waitFinished(30000));
}

TEST(ControlGuard, ARestartLeavesTheClusterOwnershipAlone) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    m->send("kQIT");
    ASSERT_TRUE(h.waitFinished(30000));
    const QByteArray version =
        QFile::encodeName(QFileInfo(h.dataFolder() + QStringLiteral("/database")).canonicalFilePath() +
                          QStringLiteral("/PG_VERSION"));
    struct stat before = {};
    ASSERT_EQ(::stat(version.constData(), &before), 0);
    testenv::waitFor([] { return false; }, 50);
    MonitorLink* again = h.launch();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->expect("count"));
    struct stat after = {};
    ASSERT_EQ(::stat(version.constData(), &after), 0);
    // A change of owner, even to the same one, would set the change time.
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}
