// Who is at the other end of a loopback connection: the socket's row in the kernel's tables (its
// state, owner and inode) and the processes that hold it, on real sockets.
#include "platform/PeerUser.h"
#include "platform/Process.h"
#include "platform/TcpListeners.h"
#include "support/OtherUser.h"

#include <gtest/gtest.h>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using platform::TcpSocket;

namespace {

const QHostAddress kLoopback(QHostAddress::LocalHost);

// A listening socket on 127.0.0.1 and raw connections to it that are not taken by accept()
// until asked: the kernel's view of each end stays what the test made it.
class Loopback {
public:
    Loopback() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = address(0);
        socklen_t size = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
            return;
        port_ = ntohs(addr.sin_port);
    }
    ~Loopback() {
        for (int fd : open_)
            ::close(fd);
        if (listener_ >= 0) ::close(listener_);
    }
    quint16 port() const { return port_; }
    // A connection to the listener; its local port in *from.
    int connect(quint16* from) {
        const int fd = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr = address(port_);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
        socklen_t size = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
        *from = ntohs(addr.sin_port);
        return fd;
    }
    int accept() { return keep(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)); }
    void closeListener() {
        ::close(listener_);
        listener_ = -1;
    }
    void close(int fd) {
        open_.removeAll(fd);
        ::close(fd);
    }

private:
    static sockaddr_in address(quint16 port) {
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return addr;
    }
    int keep(int fd) {
        if (fd >= 0) open_.append(fd);
        return fd;
    }
    int listener_ = -1;
    quint16 port_ = 0;
    QList<int> open_;
};

quint64 inodeOf(int fd) {
    char target[64];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
    if (n <= 9) return 0;
    return QByteArray(target + 8, int(n) - 9).toULongLong(); // "socket:[N]"
}

// The socket with these ends as the kernel tells it, checked against its row in the tables.
std::optional<TcpSocket> find(const QHostAddress& local, quint16 localPort, const QHostAddress& remote,
                              quint16 remotePort) {
    const auto asked = platform::FindTcpSocket(local, localPort, remote, remotePort);
    const auto read = platform::FindTcpSocketInTables(local, localPort, remote, remotePort);
    EXPECT_EQ(asked.has_value(), read.has_value());
    if (asked && read) {
        EXPECT_EQ(asked->state, read->state);
        EXPECT_EQ(asked->uid, read->uid);
        EXPECT_EQ(asked->inode, read->inode);
    }
    return asked;
}

} // namespace

TEST(PeerUser, KernelTableRowsAreReadWithStateOwnerAndInode) {
    struct Case {
        const char* line;
        bool row;
        const char* local;
        quint16 localPort;
        const char* remote;
        quint16 remotePort;
        int state;
        qint64 uid;
        quint64 inode;
    };
    const Case cases[] = {
        {"   2: 0100007F:7533 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000  1000        0 5150 1 "
         "0000000000000000 20 4 30 10 -1",
         true, "127.0.0.1", 30003, "127.0.0.1", 41394, platform::kTcpEstablished, 1000, 5150},
        // Closed by its program: only the kernel keeps it, as user 0 and without an inode.
        {"   3: 0100007F:A1B2 0100007F:7533 06 00000000:00000000 03:00001770 00000000     0        0 0 3 "
         "0000000000000000",
         true, "127.0.0.1", 41394, "127.0.0.1", 30003, 0x06, 0, 0},
        {"   0: 00000000000000000000000001000000:7533 00000000000000000000000001000000:C350 01 "
         "00000000:00000000 00:00000000 00000000 65534 0 991 1",
         true, "::1", 30003, "::1", 50000, platform::kTcpEstablished, 65534, 991},
        {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
         false, "", 0, "", 0, 0, 0, 0},
        {"   4: 0100007F:7533 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000  1000", false, "", 0,
         "", 0, 0, 0, 0},
        {"   5: 0100007F:7533 0100007F:A1B2 ZZ 00000000:00000000 00:00000000 00000000  1000 0 5 1", false, "",
         0, "", 0, 0, 0, 0},
        {"", false, "", 0, "", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        TcpSocket s;
        ASSERT_EQ(platform::ParseTcpSocket(QByteArrayView(c.line), s), c.row) << c.line;
        if (!c.row) continue;
        EXPECT_EQ(s.localAddress, QHostAddress(QString::fromLatin1(c.local))) << c.line;
        EXPECT_EQ(s.localPort, c.localPort) << c.line;
        EXPECT_EQ(s.remoteAddress, QHostAddress(QString::fromLatin1(c.remote))) << c.line;
        EXPECT_EQ(s.remotePort, c.remotePort) << c.line;
        EXPECT_EQ(s.state, c.state) << c.line;
        EXPECT_EQ(s.uid, c.uid) << c.line;
        EXPECT_EQ(s.inode, c.inode) << c.line;
    }
}

TEST(PeerUser, APeerCountsAsThisUserOnlyWhileItsSocketIsOpen) {
    Loopback net;
    ASSERT_NE(net.port(), 0);
    quint16 from = 0;
    const int client = net.connect(&from);
    ASSERT_GE(client, 0);

    // The connecting end: established, ours, held by this process.
    const auto mine = find(kLoopback, from, kLoopback, net.port());
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->state, platform::kTcpEstablished);
    EXPECT_EQ(mine->uid, platform::CurrentUser());
    EXPECT_EQ(mine->inode, inodeOf(client));
    EXPECT_TRUE(platform::processHoldsSocket(platform::currentProcess(), mine->inode));
    // The listening end before accept(): established, but held by no process yet.
    const auto waiting = find(kLoopback, net.port(), kLoopback, from);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->state, platform::kTcpEstablished);
    EXPECT_EQ(waiting->inode, 0u);
    EXPECT_FALSE(find(kLoopback, from, kLoopback, quint16(net.port() + 1)));

    // Seen from the listening side, the peer is the connecting end; seen from the connecting side,
    // it is the listener's until accept() and the taken socket after.
    EXPECT_TRUE(platform::CheckPeer(kLoopback, from, kLoopback, net.port()).sameUser);
    EXPECT_TRUE(platform::CheckListeningPeer(kLoopback, net.port(), kLoopback, from).sameUser);
    const int taken = net.accept();
    ASSERT_GE(taken, 0);
    const auto accepted = find(kLoopback, net.port(), kLoopback, from);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->inode, inodeOf(taken));
    EXPECT_TRUE(platform::CheckListeningPeer(kLoopback, net.port(), kLoopback, from).sameUser);

    // Closed by its program, the peer's socket lingers with the kernel (as user 0 for a while):
    // it is no peer of this user any more, whoever the table says it belongs to.
    net.close(client);
    const platform::PeerCheck closed = platform::CheckPeer(kLoopback, from, kLoopback, net.port());
    EXPECT_FALSE(closed.sameUser);
    EXPECT_EQ(closed.why, QStringLiteral("it closed before it could be checked"));
    // Likewise a listening side that closed its end.
    quint16 other = 0;
    ASSERT_GE(net.connect(&other), 0);
    net.close(net.accept());
    EXPECT_FALSE(platform::CheckListeningPeer(kLoopback, net.port(), kLoopback, other).sameUser);

    // A listener that took our connection and then closed: the socket it took tells. One that
    // closed before taking it took our connection down with it.
    quint16 kept = 0, dropped = 0;
    ASSERT_GE(net.connect(&kept), 0);
    ASSERT_GE(net.accept(), 0);
    ASSERT_GE(net.connect(&dropped), 0);
    net.closeListener();
    EXPECT_TRUE(platform::CheckListeningPeer(kLoopback, net.port(), kLoopback, kept).sameUser);
    EXPECT_FALSE(platform::CheckListeningPeer(kLoopback, net.port(), kLoopback, dropped).sameUser);
}

TEST(PeerUser, BothEndsOfAConnectionAreFoundWhateverTableTheyAreIn) {
    const struct {
        const char* name;
        QHostAddress listenOn, connectTo;
    } cases[] = {
        {"IPv4", QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHost)},
        {"IPv6", QHostAddress(QHostAddress::LocalHostIPv6), QHostAddress(QHostAddress::LocalHostIPv6)},
        // The listening end is in the IPv6 table, with IPv4-mapped addresses.
        {"IPv4 to both", QHostAddress(QHostAddress::Any), QHostAddress(QHostAddress::LocalHost)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTcpServer server;
        if (!server.listen(c.listenOn)) continue; // no IPv6 here
        QTcpSocket client;
        client.connectToHost(c.connectTo, server.serverPort());
        ASSERT_TRUE(client.waitForConnected(10000));
        const auto mine = find(client.localAddress(), client.localPort(), c.connectTo, server.serverPort());
        ASSERT_TRUE(mine);
        EXPECT_EQ(mine->state, platform::kTcpEstablished);
        EXPECT_TRUE(platform::processHoldsSocket(platform::currentProcess(), mine->inode));
        const auto waiting =
            find(c.connectTo, server.serverPort(), client.localAddress(), client.localPort());
        ASSERT_TRUE(waiting);
        EXPECT_EQ(waiting->state, platform::kTcpEstablished);
        EXPECT_EQ(waiting->inode, 0u);
        EXPECT_TRUE(
            platform::CheckPeer(client.localAddress(), client.localPort(), c.connectTo, server.serverPort())
                .sameUser);
        EXPECT_TRUE(platform::CheckListeningPeer(c.connectTo, server.serverPort(), client.localAddress(),
                                                 client.localPort())
                        .sameUser);
        // No connection has these ends, though a listener has the first.
        EXPECT_FALSE(
            find(c.connectTo, server.serverPort(), client.localAddress(), quint16(client.localPort() + 1)));
    }
}

TEST(PeerUser, ASocketMustBeHeldByAProcessOfThisUser) {
    Loopback net;
    ASSERT_NE(net.port(), 0);
    quint16 from = 0;
    const int client = net.connect(&from);
    ASSERT_GE(client, 0);
    const quint64 inode = inodeOf(client);
    ASSERT_NE(inode, 0u);
    const qint64 user = platform::CurrentUser();

    QString why;
    EXPECT_TRUE(platform::SocketsHeldByUser({inode}, user, &why)) << why.toStdString();
    EXPECT_FALSE(platform::SocketsHeldByUser({inode}, user + 1, &why));
    // Every socket asked about must be held: one pass answers for all of them.
    const int taken = net.accept();
    ASSERT_GE(taken, 0);
    EXPECT_TRUE(platform::SocketsHeldByUser({inode, inodeOf(taken)}, user, &why)) << why.toStdString();
    EXPECT_FALSE(platform::SocketsHeldByUser({inode, 1}, user, &why));
    EXPECT_EQ(why, QStringLiteral("no process of this user holds it"));
    EXPECT_FALSE(platform::SocketsHeldByUser({}, user));

    if (!testenv::canRunAsOtherUser(&why)) GTEST_SKIP() << why.toStdString();
    // A child that inherited the socket and switched to another user: the kernel's table still
    // names the socket's creator, and the child's /proc folder belongs to root (it is
    // undumpable), but it runs as the other user.
    {
        testenv::OtherUserHolder other;
        ASSERT_NE(other.pid(), 0);
        const auto users = platform::processUsers(other.pid());
        ASSERT_TRUE(users);
        EXPECT_NE(users->real, user);
        EXPECT_NE(users->effective, user);
        EXPECT_TRUE(platform::CheckPeer(kLoopback, from, kLoopback, net.port()).sameUser);
        // Once ours lets go, only the other user's process holds it.
        net.close(client);
        const auto row = find(kLoopback, from, kLoopback, net.port());
        ASSERT_TRUE(row);
        EXPECT_EQ(row->state, platform::kTcpEstablished);
        EXPECT_EQ(row->uid, user);
        EXPECT_FALSE(platform::SocketsHeldByUser({inode}, user, &why));
        EXPECT_EQ(why, QStringLiteral("no process of this user holds it"));
        const platform::PeerCheck check = platform::CheckPeer(kLoopback, from, kLoopback, net.port());
        EXPECT_FALSE(check.sameUser);
        EXPECT_EQ(check.why, QStringLiteral("no process of this user holds it"));
    }
    const auto self = platform::processUsers(platform::currentProcess());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->real, user);
    EXPECT_EQ(self->effective, user);
}
