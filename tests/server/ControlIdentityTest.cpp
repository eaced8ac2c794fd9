// The monitor takes over a running control program only when the listener on BasePort + 3 is the
// control program of that very server, run by this user; anything else there leaves the server
// not running, and a start says that the port is taken.
#include "ServerFixture.h"

#include "server/ProcessCheck.h"
#include "support/OtherUser.h"

#include <QTcpServer>

using namespace servertest;
using testenv::ImpostorListener;

namespace {

class ControlIdentity : public ServerTest {
protected:
    // One configuration on base, read as at start-up and tried; the server once settled.
    std::shared_ptr<VVuzevav::ServerClass> startUp(qint64 base, const QString& autoStart) {
        writeConfiguration(QStringLiteral("A2C4"), base, autoStart);
        dataFolder = makeDefaultDataFolder(QStringLiteral("A2C4"));
        VVuzevav::ReadConfigurations(false, VVuzevav::AutoStart::AfterConnectionAttempt);
        EXPECT_EQ(VVuzevav::Server.upperBound(), 1);
        VVuzevav::TryVControlConnection();
        EXPECT_TRUE(testenv::waitFor([] { return VVuzevav::ConnectionAttemptsSettled(); }));
        return VVuzevav::Server[1];
    }

    // What the monitor shows and does for a server whose port holds an impostor.
    void expectNotRunning(const std::shared_ptr<VVuzevav::ServerClass>& server, ImpostorListener& impostor) {
        EXPECT_EQ(impostor.accepted(), 1) << "the port was tried";
        testenv::waitFor([] { return false; }, 300);
        EXPECT_FALSE(impostor.receivedData()) << "left before a byte was sent";
        EXPECT_FALSE(server->Connected());
        EXPECT_FALSE(server->VControlReconnected);
        EXPECT_TRUE(server->Status.isEmpty()) << server->Status.toStdString();
        EXPECT_EQ(server->UserLimit, 0);
        EXPECT_TRUE(server->Userlist.isEmpty()) << server->Userlist.toStdString();
        EXPECT_EQ(window.counters.value(QStringLiteral("A2C4")), -1) << "no user count for it";
        // Backup > Create: nothing goes out.
        EXPECT_FALSE(server->Send(QStringLiteral("kCRB"), QString()));
        EXPECT_TRUE(logText().contains(QStringLiteral("not as the control program of this server")))
            << logText().toStdString();
    }
};

} // namespace

TEST_F(ControlIdentity, ListenerOfAnotherUserIsNotTakenAndAutoStartReportsItsPort) {
    QString why;
    if (!testenv::canRunAsOtherUser(&why)) GTEST_SKIP() << why.toStdString();
    installStandInControlProgram();
    const qint64 base = testenv::freeBasePort();
    ImpostorListener impostor(quint16(base + 3), ImpostorListener::As::OtherUser);
    ASSERT_TRUE(impostor.listening());

    const auto server = startUp(base, QStringLiteral("True"));
    expectNotRunning(server, impostor);
    EXPECT_TRUE(testenv::debugLog().contains(QStringLiteral("held by another user")))
        << testenv::debugLog().toStdString();
    // The auto-start that follows finds the port taken: said once, naming the port; nothing launched.
    ASSERT_EQ(prompt.messages.size(), 1) << prompt.messages.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(prompt.messages.first().contains(
        QStringLiteral("Port %1 is already in use by another program").arg(base + 3)))
        << prompt.messages.first().toStdString();
    EXPECT_TRUE(server->Status.isEmpty());
    EXPECT_EQ(server->Connector, nullptr);
    testenv::waitFor([] { return false; }, 200);
    EXPECT_FALSE(QFile::exists(argsFile)) << "no control program was launched";
    EXPECT_TRUE(logText().contains(QStringLiteral("#7]"))) << logText().toStdString();
}

TEST_F(ControlIdentity, ListenerOfAnotherProgramOfThisUserIsNotTakenAndStartReportsItsPort) {
    installStandInControlProgram();
    const qint64 base = testenv::freeBasePort();
    ImpostorListener impostor(quint16(base + 3), ImpostorListener::As::ThisUser);
    ASSERT_TRUE(impostor.listening());

    const auto server = startUp(base, QStringLiteral("False"));
    expectNotRunning(server, impostor);
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join(QLatin1Char('|')).toStdString();

    // Start by hand: refused with the port named, status back to not running.
    EXPECT_FALSE(server->Start());
    ASSERT_EQ(prompt.messages.size(), 1);
    EXPECT_TRUE(prompt.messages.first().contains(QString::number(base + 3)))
        << prompt.messages.first().toStdString();
    EXPECT_TRUE(server->Status.isEmpty());
    testenv::waitFor([] { return false; }, 200);
    EXPECT_FALSE(QFile::exists(argsFile));
}

TEST(ListenerCheck, TellsNothingOursAndOthersApart) {
    const QHostAddress loopback(QHostAddress::LocalHost);
    const quint16 free = quint16(testenv::freeBasePort());
    EXPECT_EQ(Process::CheckListener(loopback, free, QStringLiteral("A2C4"), QString()).kind,
              Process::ListenerKind::None);

    // This program's own listener (as the test peers are) counts as ours.
    QTcpServer own;
    ASSERT_TRUE(own.listen(QHostAddress::LocalHost));
    EXPECT_EQ(Process::CheckListener(loopback, own.serverPort(), QStringLiteral("A2C4"), QString()).kind,
              Process::ListenerKind::ControlProgram);

    // Another process of this user that is no control program does not.
    ImpostorListener other(free, ImpostorListener::As::ThisUser);
    ASSERT_TRUE(other.listening());
    const Process::ListenerCheck check =
        Process::CheckListener(loopback, free, QStringLiteral("A2C4"), QString());
    EXPECT_EQ(check.kind, Process::ListenerKind::Other);
    EXPECT_TRUE(check.detail.contains(QStringLiteral("not by the control program of server A2C4")))
        << check.detail.toStdString();
}
