// The listening sockets as the kernel lists them, and the identity of the process holding one.
#include "platform/TcpListeners.h"
#include "platform/PeerUser.h"
#include "platform/Process.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>

using platform::TcpListener;

TEST(TcpListeners, KernelTableLinesAreReadAsListenersOnlyWhenListening) {
    struct Case {
        const char* line;
        bool listener;
        const char* address;
        quint16 port;
        qint64 uid;
        quint64 inode;
    };
    const Case cases[] = {
        {"   0: 0100007F:7533 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 "
         "0000000000000000 100 0 0 10 0",
         true, "127.0.0.1", 30003, 1000, 4242},
        {"   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 77 1",
         true, "0.0.0.0", 8080, 0, 77},
        {"   0: 00000000000000000000000001000000:7533 00000000000000000000000000000000:0000 0A "
         "00000000:00000000 00:00000000 00000000 65534 0 991 1",
         true, "::1", 30003, 65534, 991},
        // An established connection, a short line, a listener without an inode.
        {"   2: 0100007F:7533 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000  1000 0 5 1", false, "",
         0, 0, 0},
        {"   3: 0100007F:7533 00000000:0000 0A", false, "", 0, 0, 0},
        {"   4: 0100007F:7533 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 0 1", false, "",
         0, 0, 0},
    };
    for (const Case& c : cases) {
        TcpListener l;
        ASSERT_EQ(platform::ParseTcpListener(QByteArrayView(c.line), l), c.listener) << c.line;
        if (!c.listener) continue;
        EXPECT_EQ(l.address, QHostAddress(QString::fromLatin1(c.address))) << c.line;
        EXPECT_EQ(l.port, c.port);
        EXPECT_EQ(l.uid, c.uid);
        EXPECT_EQ(l.inode, c.inode);
    }
}

TEST(TcpListeners, AListenerIsFoundWithItsOwnerAndHolder) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    const QList<TcpListener> found =
        platform::ListenersReaching(QHostAddress::LocalHost, server.serverPort());
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found.first().uid, platform::CurrentUser());
    EXPECT_TRUE(platform::processHoldsSocket(platform::currentProcess(), found.first().inode));
    // Bound to IPv4 loopback only: a connection to ::1 does not reach it.
    EXPECT_TRUE(platform::ListenersReaching(QHostAddress::LocalHostIPv6, server.serverPort()).isEmpty());

    // Every address takes connections to loopback as well.
    QTcpServer any;
    ASSERT_TRUE(any.listen(QHostAddress::AnyIPv4));
    EXPECT_EQ(platform::ListenersReaching(QHostAddress::LocalHost, any.serverPort()).size(), 1);
}

TEST(TcpListeners, ProcessIdentityNamesProgramArgumentsAndUser) {
    QProcess child;
    child.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(child.waitForStarted(5000));
    const qint64 pid = child.processId();
    // The start is seen once the program file is replaced, a moment before the kernel has set up
    // the new program's arguments: they are waited for.
    std::optional<platform::ProcessIdentity> identity;
    EXPECT_TRUE(testenv::waitFor(
        [&] {
            identity = platform::processIdentity(pid);
            return identity && !identity->arguments.isEmpty();
        },
        30000));
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->uid, platform::CurrentUser());
    EXPECT_EQ(QFileInfo(identity->executable).fileName(), QStringLiteral("sleep"));
    ASSERT_EQ(identity->arguments.size(), 2);
    EXPECT_EQ(QFileInfo(identity->arguments.at(0)).fileName(), QStringLiteral("sleep"));
    EXPECT_EQ(identity->arguments.at(1), QStringLiteral("30"));
    EXPECT_TRUE(platform::processesOfUser(platform::CurrentUser()).contains(pid));
    EXPECT_FALSE(platform::processHoldsSocket(pid, 1));
    child.kill();
    child.waitForFinished(5000);
    EXPECT_FALSE(platform::processIdentity(pid).has_value());
}
