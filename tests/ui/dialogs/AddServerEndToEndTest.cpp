// From the add-server dialog to a running server: the dialog writes the configuration, the
// server code starts the real control program, which creates the data folder and reports in.
#include "DialogTestKit.h"
#include "support/DatabaseTemplate.h"
#include "support/ScriptedPeer.h"
#include "support/ScriptedPrompt.h"
#include "support/TestEnv.h"
#include "ui/dialogs/AddServerDialog.h"
#include "ui/EntryPoints.h"

#include "app/BuilderModule.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "server/ServerClass.h"
#include "server/VVuzevav.h"
#include "server/WindowHooks.h"
#include "widgets/Widgets.h"

#include <gtest/gtest.h>
#include <QFileInfo>
#include <QPointer>

#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

QString controlProgram() {
    return testenv::binDir() + QStringLiteral("/Components/VControl/VControl.exe");
}

// Keeps a base port and the three above it from being handed out while the server starts.
// The dialog's first bases sit in the range the system takes ports from for outgoing connections, and an
// outgoing connection (or its TIME_WAIT) on the base port makes the engine's start fail. A socket
// bound with SO_REUSEADDR, but not listening, keeps the system from choosing the port, while the
// engine, the control program and the monitor, which all bind with SO_REUSEADDR, still listen
// there. A port some socket already holds cannot be bound so, which is how a busy base shows.
class PortHold {
public:
    PortHold() = default;
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;
    ~PortHold() { release(); }

    // Holds base..base+3 on 127.0.0.1; false, holding nothing, when one of them is in use (a
    // listener, a connection or a connection's TIME_WAIT refuses the bind).
    bool take(qint64 base) {
        release();
        for (qint64 port = base; port <= base + 3; ++port) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                release();
                return false;
            }
            fds_.push_back(fd);
            const int on = 1;
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(quint16(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
                ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                release();
                return false;
            }
        }
        return true;
    }

    void release() {
        for (int fd : fds_)
            ::close(fd);
        fds_.clear();
    }

private:
    std::vector<int> fds_;
};

AddServerDialog* openDialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<AddServerDialog*>(w); d && d->isVisible()) return d;
    return nullptr;
}

qint64 firstLineNumber(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return f.readLine().trimmed().toLongLong();
}

std::string logEnd(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return "(none)";
    return f.readAll().right(2000).toStdString();
}

// Ends whatever the test started, also when it failed midway.
struct ProcessSweeper {
    QList<qint64> pids;
    QString pidFile;
    ~ProcessSweeper() {
        if (!pidFile.isEmpty()) pids << firstLineNumber(pidFile);
        for (qint64 pid : pids)
            if (pid > 0 && platform::processLiveness(pid) == platform::Liveness::Alive)
                ::kill(pid_t(pid), SIGKILL);
    }
};

} // namespace

TEST(AddServerEndToEnd, AddedServerStartsAndTurnsActive) {
    if (!QFileInfo(controlProgram()).isExecutable())
        GTEST_SKIP() << "the control program is not built: " << controlProgram().toStdString();
    BuilderModule::ComponentsFolder = testenv::binDir() + QStringLiteral("/Components");
    testenv::ScriptedPrompt prompt;

    if (platform::Registry::keyExists(VVuzevav::ConfigurationsKey))
        platform::Registry::deleteKey(VVuzevav::ConfigurationsKey); // fresh, also after other tests
    // The first configuration gets 36000. When a port of a base is busy here (or another test
    // took the base), unused configurations make the dialog offer its next base (500 above the
    // highest, then from 10000 up), until one is free.
    qint64 expectedPort = 36000;
    QList<qint64> seeds;
    PortHold hold; // until the server has started
    while (!testenv::reserveBasePort(quint16(expectedPort)) || !hold.take(expectedPort)) {
        seeds << expectedPort;
        expectedPort = AddServerDialog::FreePortFor(seeds);
        ASSERT_NE(expectedPort, 0) << "no free ports for the test";
    }
    for (qsizetype i = 0; i < seeds.size(); ++i)
        ASSERT_TRUE(AddServerDialog::WriteConfiguration(QStringLiteral("S%1").arg(i, 3, 10, QLatin1Char('0')),
                                                        QStringLiteral("Seed"), seeds.at(i), QString()));
    VVuzevav::ReadConfigurations(true);

    const auto savedSource = AddServerDialog::UIDSource();
    AddServerDialog::UIDSource() = [] { return QStringLiteral("E2E9"); };
    // The program's start: on a fresh home the main window comes up with the dialog over it;
    // with seeds it does not, and the menu's Add Server opens one.
    const bool freshStart = VVuzevav::MainWindow() == nullptr;
    ui::MainWindowWidget();
    if (freshStart && expectedPort == 36000) {
        EXPECT_NE(openDialog(), nullptr);
    }
    if (!openDialog()) ui::ShowAddServerDialog();
    QPointer<AddServerDialog> dialog = openDialog();
    ASSERT_TRUE(dialog);
    dialog->NameEdit()->setText(QStringLiteral("Alpha"));
    dialogtest::click(dialog->GeneralSaveButton());
    AddServerDialog::UIDSource() = savedSource;
    ASSERT_TRUE(testenv::waitFor([&] { return dialog.isNull(); }, 3000))
        << prompt.messages.join('|').toStdString();

    const qint64 num = VVuzevav::GetServerNumByID(QStringLiteral("E2E9"));
    ASSERT_GT(num, 0);
    const std::shared_ptr<VVuzevav::ServerClass> server = VVuzevav::Server.at(num);
    EXPECT_EQ(server->BasePort, expectedPort);
    ASSERT_NE(VVuzevav::MainWindow(), nullptr);
    EXPECT_EQ(VVuzevav::MainWindow()->SelectedServerNum(), num);
    const QString dataFolder = VVuzevav::DataFolderFor(server->ID, QString(), VVuzevav::BaseFolder());
    EXPECT_FALSE(QFileInfo::exists(dataFolder)); // nothing is created before the start

    ProcessSweeper sweeper;
    sweeper.pidFile = dataFolder + QStringLiteral("/database/postmaster.pid");
    ASSERT_TRUE(server->Start()) << prompt.messages.join('|').toStdString();
    sweeper.pids << server->VControlPID;

    // A first start: the server's database is created (initdb) before it reports.
    // The wait also ends on a message: a failed start tells why (the control program's end).
    const auto active = [&] {
        return server->Status.compare(QStringLiteral("active"), Qt::CaseInsensitive) == 0;
    };
    testenv::waitFor([&] { return active() || !prompt.messages.isEmpty(); }, 90000);
    EXPECT_TRUE(active()) << "status \"" << server->Status.toStdString() << "\"; "
                          << prompt.messages.join('|').toStdString() << "\nthe engine's log, its end:\n"
                          << logEnd(dataFolder + QStringLiteral("/Logs/Vantorel_Database_Log.txt"));
    EXPECT_TRUE(QFileInfo(dataFolder).isDir()) << dataFolder.toStdString();
    EXPECT_TRUE(QFileInfo(dataFolder + QStringLiteral("/database")).isDir());

    // A clean stop, so nothing is left running.
    ASSERT_TRUE(server->Stop(QString()));
    const qint64 engine = firstLineNumber(sweeper.pidFile);
    EXPECT_TRUE(testenv::waitFor(
        [&] { return platform::processLiveness(server->VControlPID) != platform::Liveness::Alive; }, 30000));
    EXPECT_TRUE(testenv::waitFor(
        [&] { return platform::processLiveness(engine) != platform::Liveness::Alive; }, 30000));
    testenv::removeDatabaseHome(dataFolder);
}
