// The server object: starting the control program, the database-running check, stopping,
// sending, the data folder and the per-server log.
#include "ServerFixture.h"

#include "platform/SystemInfo.h"
#include "support/DatabaseTemplate.h"

#include <QNetworkInterface>
#include <QRegularExpression>
#include <QTcpServer>

using namespace servertest;
using VVuzevav::Server;

namespace {

// Both paths are built from dataFolder at the time of the call. addServer sets dataFolder anew
// each time, so they follow the server added last; a test that gets its server another way must
// set dataFolder before using them.
class ServerObject : public ServerTest {
protected:
    QString pidFile() const { return dataFolder + QStringLiteral("/database/postmaster.pid"); }
    QString cluster() const { return dataFolder + QStringLiteral("/database"); }
};

const QString kAlreadyRunning =
    QStringLiteral("Database is already running. Please first stop other Vantorel versions.");
// Covers the opening bracket, the 19 characters of date and time, and the blank after them. It has
// no anchor, so each user puts "^" in front and goes on with the text up to the closing bracket.
const QString kStamp = QStringLiteral(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");

// Lines of the log, each still ending in CR (the file's lines end in CR LF).
QStringList logLines(const QString& text) {
    QStringList lines = text.split(QLatin1Char('\n'));
    // The line end after the last entry leaves an empty piece: "a\r\nb\r\n" splits into "a\r",
    // "b\r" and "". Dropping it makes size() the number of lines, and an empty log gives an empty
    // list.
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

// Some address of this machine that is not loopback ("" when there is none).
QHostAddress otherLocalAddress() {
    for (const QHostAddress& address : QNetworkInterface::allAddresses())
        if (!address.isLoopback() && address.protocol() == QAbstractSocket::IPv4Protocol) return address;
    // The null address tells the caller to skip its check, so the test still passes on a machine
    // with nothing but loopback.
    return {};
}

} // namespace

TEST_F(ServerObject, AutoStartLaunchesTheControlProgramAndListensOnLoopbackOnly) {
    installStandInControlProgram();
    const qint64 base = testenv::freeBasePort();
    makeDefaultDataFolder(QStringLiteral("A2C4"));
    // ReadConfigurations creates the server here, not addServer, so dataFolder has to be set by
    // hand. pidFile() on the next line and logText() further down both depend on it.
    dataFolder = testenv::documents() + QStringLiteral("/Vantorel/A2C4/Data");
    // A process number that has ended stands for a database that did not shut down cleanly. It
    // must not block the start, and the file has to be gone afterwards.
    writeFile(pidFile(), QByteArray::number(goneProcessNumber()) + "\n");
    writeConfiguration(QStringLiteral("A2C4"), base, QStringLiteral("True"));

    VVuzevav::ReadConfigurations(false);
    // One configuration gives an upper bound of 1 and the server is found at index 1, so places in
    // the list count from 1.
    ASSERT_EQ(Server.upperBound(), 1);
    const auto server = Server[1];

    EXPECT_FALSE(QFile::exists(pidFile())); // the stale process file went first
    // The launch runs on its own, so launchedArguments() waits for the file. The script writes to
    // a .tmp file and renames it when done, so a half-written list is never read.
    EXPECT_EQ(launchedArguments(), (QStringList{"A2C4", "8080200"}));
    EXPECT_EQ(server->Status, QStringLiteral("pending"));
    EXPECT_GT(server->VControlPID, 0);
    EXPECT_GE(window.count(QStringLiteral("UpdateStatus")), 1);
    EXPECT_TRUE(prompt.messages.isEmpty());

    // The server listens on base port + 2 for the control program it launches; base port + 3 is
    // used for the opposite direction, where the server connects to a program already running.
    const quint16 port = quint16(base + 2);
    EXPECT_EQ(server->Connector->Port(), port);
    const QHostAddress other = otherLocalAddress();
    if (!other.isNull()) {
        // A listener bound to all addresses would accept this connection too, so a refusal here
        // shows that it is bound to loopback.
        EXPECT_FALSE(testenv::portAccepts(port, other)) << other.toString().toStdString();
    }

    const QStringList lines = logLines(logText());
    // The order matters as well as the count: the port is listening before the control program
    // that will connect to it is started.
    ASSERT_EQ(lines.size(), 3) << logText().toStdString();
    // mid(1, 19) takes the date and time out of the line itself, because the test cannot know them
    // in advance. This comparison therefore proves just the text around the stamp; the expression
    // below checks the form of the stamp.
    EXPECT_EQ(lines[0], QStringLiteral("[") + lines[0].mid(1, 19) + QStringLiteral(" System] ") +
                            platform::osName() + QLatin1Char('\r'));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^") + kStamp + QStringLiteral("System\\] "))
                    .match(lines[0])
                    .hasMatch());
    // The blank before the CR belongs to the entry format: the message follows "] ", and here it
    // is empty.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^") + kStamp +
                                   QStringLiteral("Listen on port %1 for VControl\\] \r$").arg(port))
                    .match(lines[1])
                    .hasMatch())
        << lines[1].toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^") + kStamp +
                                   QStringLiteral("Starting VControl with A2C4 8080200\\] \r$"))
                    .match(lines[2])
                    .hasMatch())
        << lines[2].toStdString();

    // One control program connects; then the port takes nobody else.
    testenv::ScriptedPeer peer;
    ASSERT_TRUE(peer.connectTo(port));
    ASSERT_TRUE(testenv::waitFor([&] { return server->Connected(); }));
    EXPECT_FALSE(server->Connector->Listening());
    EXPECT_FALSE(testenv::portAccepts(port));
    EXPECT_FALSE(server->VControlReconnected); // only the outgoing connection sets it
}

// A refused start must leave no trace: status, connector and log stay as addServer left them, and
// the process file stays because it belongs to a running engine.
TEST_F(ServerObject, LiveDatabaseRefusesTheStart) {
    installStandInControlProgram();
    const auto server = addServer();
    testenv::EngineStandIn engine;
    writeFile(pidFile(), engine.pidFileFor(cluster()) + "more lines\n");

    EXPECT_FALSE(server->Start());
    EXPECT_EQ(prompt.messages, QStringList{kAlreadyRunning});
    EXPECT_EQ(server->Status, QString());
    EXPECT_EQ(server->Connector, nullptr);
    EXPECT_TRUE(QFile::exists(pidFile()));
    EXPECT_EQ(logText(), QString());
    // The condition is never true, so this simply lets 300 ms pass. A program launched by mistake
    // needs that time to write its file; checking at once could miss it.
    testenv::waitFor([] { return false; }, 300);
    EXPECT_FALSE(QFile::exists(argsFile)); // nothing launched
    EXPECT_FALSE(testenv::portAccepts(quint16(server->BasePort + 2)));
}

// A process number alone does not settle the matter, since numbers are reused. Active() answers
// true when the first line names a live engine and the second line names this server's own
// database folder; in the other cases listed it also removes the file.
TEST_F(ServerObject, DatabaseCheckDecidesByTheIdentityOfTheEngine) {
    const auto server = addServer();
    testenv::EngineStandIn engine;
    // The leading line feed ends the number put in front of it, so the file reads as number,
    // cluster folder, each on its own line.
    const QByteArray here = "\n" + cluster().toUtf8() + "\n";
    const QByteArray live = QByteArray::number(engine.pid()) + here;
    const QByteArray gone = QByteArray::number(goneProcessNumber()) + here;
    // A live process that is no engine (a number recycled after a reboot, another user's program).
    const QByteArray notEngine = QByteArray::number(QCoreApplication::applicationPid()) + here;
    // In each row fileStays equals running: a file is kept exactly when it counts as proof of a
    // running database. showMessage changes what the user sees, not the result.
    const struct {
        const char* name;
        QByteArray content;
        bool showMessage;
        bool running;
        bool fileStays;
    } cases[] = {
        {"alive, quiet", live, false, true, true},
        {"alive, message", live, true, true, true},
        {"more lines after the cluster", live + "x\ny\n", true, true, true},
        {"gone", gone, false, false, false},
        {"gone, message", gone, true, false, false},
        {"a live process that is no engine", notEngine, true, false, false},
        {"the engine of another cluster",
         QByteArray::number(engine.pid()) + "\n" + dataFolder.toUtf8() + "/other\n", true, false, false},
        {"no cluster line", QByteArray::number(engine.pid()) + "\n", true, false, false},
        {"empty first line", "\n" + live, false, false, false},
        {"letters", "abc\n", false, false, false},
        {"zero", "0\n", false, false, false},
    };
    for (const auto& c : cases) {
        prompt.messages.clear();
        // The file is written anew for each case because the cases that are not running delete it.
        writeFile(pidFile(), c.content);
        EXPECT_EQ(server->Active(c.showMessage), c.running) << c.name;
        EXPECT_EQ(QFile::exists(pidFile()), c.fileStays) << c.name;
        EXPECT_EQ(prompt.messages, c.running && c.showMessage ? QStringList{kAlreadyRunning} : QStringList())
            << c.name;
    }

    // No process file, no database folder, no data folder: not running, nothing shown.
    QFile::remove(pidFile());
    EXPECT_FALSE(server->Active(true));
    QDir(dataFolder + QStringLiteral("/database")).removeRecursively();
    EXPECT_FALSE(server->Active(true));
    server->DataPath = QStringLiteral("/no/such/folder");
    EXPECT_FALSE(server->Active(true));
    EXPECT_TRUE(prompt.messages.isEmpty());
}

// The three failures happen on one server and the prompt is never cleared, so the message count
// grows 1, 2, 3 and the log entries carry #1, #2, #3. Moving or adding a failure shifts the later
// numbers.
TEST_F(ServerObject, FailedLaunchIsLoggedShownAndLeavesTheStatusEmpty) {
    const auto server = addServer();
    const quint16 port = quint16(server->BasePort + 2);

    // No control program in the Components folder.
    EXPECT_FALSE(server->Start());
    EXPECT_EQ(server->Status, QString());
    EXPECT_EQ(server->Connector, nullptr);
    ASSERT_EQ(prompt.messages.size(), 1);
    EXPECT_TRUE(prompt.messages[0].startsWith(QStringLiteral("VControl not found:")));
    EXPECT_TRUE(logText().contains(QStringLiteral("VControl not found: #1] ")));
    EXPECT_FALSE(testenv::portAccepts(port));
    EXPECT_GE(window.count(QStringLiteral("UpdateStatus")), 2); // "pending", then back to empty

    // A control program that cannot be run.
    installStandInControlProgram();
    // Without the execute permission the file is found but cannot be run, which gives a different
    // message from the missing file above.
    QFile::setPermissions(components.path() + QStringLiteral("/VControl/VControl.exe"), QFile::ReadOwner);
    EXPECT_FALSE(server->Start());
    EXPECT_EQ(server->Status, QString());
    ASSERT_EQ(prompt.messages.size(), 2);
    EXPECT_TRUE(prompt.messages[1].startsWith(QStringLiteral("VControl could not be started:")));
    EXPECT_TRUE(logText().contains(QStringLiteral("VControl could not be started: #2] ")));

    // The listening port is taken.
    installStandInControlProgram();
    QTcpServer squatter;
    // The child forked for the failed launch may hold the port for a moment while it exits.
    ASSERT_TRUE(testenv::waitFor([&] { return squatter.listen(QHostAddress::LocalHost, port); }, 3000))
        << squatter.errorString().toStdString();
    EXPECT_FALSE(server->Start());
    EXPECT_EQ(server->Status, QString());
    ASSERT_EQ(prompt.messages.size(), 3);
    EXPECT_TRUE(logText().contains(QStringLiteral("Cannot listen on port %1 for VControl #3] ").arg(port)));
    EXPECT_FALSE(QFile::exists(argsFile));
}

TEST_F(ServerObject, StartReplacesTheEarlierListeningConnection) {
    testenv::ScriptedPeer first;
    const auto server = connectedServer(first);
    // Kept for comparing addresses and never dereferenced, because the second Start replaces the
    // connector it points to.
    const VVuzevav::ConnectorClass* old = server->Connector.get();
    ASSERT_TRUE(server->Start());
    EXPECT_NE(server->Connector.get(), old);
    EXPECT_TRUE(first.waitClosedByMonitor());
    EXPECT_EQ(server->Status, QStringLiteral("pending")); // our own close is no lost connection
    // The replacement listens on the same port, base port + 2, so a control program can connect
    // again after a restart.
    testenv::ScriptedPeer second;
    EXPECT_TRUE(second.connectTo(quint16(server->BasePort + 2)));
}

TEST_F(ServerObject, StopLogsSendsAndClosesOnlyWhenSent) {
    // Not connected: logged, but nothing sent and the status stays.
    const auto idle = addServer(QStringLiteral("IDLE"));
    // Set by hand to a value other than "closing", so that a Stop which wrongly changed the status
    // would show.
    idle->Status = QStringLiteral("active");
    EXPECT_FALSE(idle->Stop(QString()));
    EXPECT_EQ(idle->Status, QStringLiteral("active"));

    testenv::ScriptedPeer peer;
    const auto server = connectedServer(peer);
    // Start has already caused UpdateStatus calls. Clearing them lets the count of 1 below stand
    // for the first Stop alone.
    window.calls.clear();
    EXPECT_TRUE(server->Stop(QStringLiteral("short")));
    EXPECT_EQ(server->Status, QStringLiteral("closing"));
    EXPECT_EQ(window.count(QStringLiteral("UpdateStatus")), 1);
    // A second Stop is still sent although the status is already "closing"; the status does not
    // hold it back.
    EXPECT_TRUE(server->Stop(QString()));
    ASSERT_TRUE(peer.waitForFrames(2));
    EXPECT_EQ(peer.received[0], (testenv::PeerFrame{"kQIT", "short"}));
    EXPECT_EQ(peer.received[1], (testenv::PeerFrame{"kQIT", ""}));
    // logText() reads the folder of the server added last, so the entry of IDLE is not in it. The
    // Stop lines are counted from the end because the entries written by Start come before them.
    const QStringList lines = logLines(logText());
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines[lines.size() - 2].endsWith(QStringLiteral(" Stop DB ...] kQIT short\r")));
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral(" Stop DB ...] kQIT \r")));
}

TEST_F(ServerObject, SendRefusesUnframeableTextAndNeedsAConnection) {
    const auto lonely = addServer(QStringLiteral("NONE"));
    EXPECT_FALSE(lonely->Send(QStringLiteral("kRIX"), QString()));
    EXPECT_EQ(testenv::debugLog(), QString()); // no error report

    testenv::ScriptedPeer peer;
    const auto server = connectedServer(peer);
    // The connection is up here, so the refusals come from the characters: 0x01 or 0x00 in the
    // text, or 0x01 in the keyword, makes Send return false.
    EXPECT_FALSE(server->Send(QStringLiteral("kRMU"), QStringLiteral("an\x01na")));
    EXPECT_FALSE(server->Send(QStringLiteral("kRMU"),
                              QString(QStringLiteral("an")) + QChar(0) + QStringLiteral("na")));
    EXPECT_FALSE(server->Send(QStringLiteral("kR\x01U"), QStringLiteral("x")));
    EXPECT_TRUE(server->Send(QStringLiteral("kRIX"), QString()));
    EXPECT_TRUE(server->Send(QStringLiteral("kRMU"), QStringLiteral("Jürgen")));
    ASSERT_TRUE(peer.waitForFrames(2));
    // waitForFrames(2) tells that two frames have come, not that no more will. The pause gives a
    // refused one time to turn up before the exact count is checked.
    testenv::waitFor([] { return false; }, 100);
    ASSERT_EQ(peer.received.size(), 2); // the refused ones left nothing on the wire
    EXPECT_EQ(peer.received[0], (testenv::PeerFrame{"kRIX", ""}));
    // The text travels as UTF-8: "Jürgen" has 6 characters but arrives as 7 bytes, since "ü" takes
    // two.
    EXPECT_EQ(peer.received[1], (testenv::PeerFrame{"kRMU", QStringLiteral("Jürgen").toUtf8()}));
}

TEST_F(ServerObject, SendUsesAConnectedConnectionOutgoingFirst) {
    testenv::ScriptedPeer launched;
    const auto server = connectedServer(launched);
    testenv::ScriptedPeer running;
    // The peer must be listening before TryToConnect, which makes the server the connecting side.
    // From then on the server has two live connections, one in each direction.
    ASSERT_TRUE(running.listen(quint16(server->BasePort + 3)));
    server->TryToConnect();
    ASSERT_TRUE(running.waitConnected());
    ASSERT_TRUE(testenv::waitFor([&] { return server->VControlReconnected; }));

    EXPECT_TRUE(server->Send(QStringLiteral("kCRB"), QString()));
    ASSERT_TRUE(running.waitForFrames(1));
    EXPECT_EQ(running.received[0].keyword, QByteArray("kCRB"));

    // The outgoing one goes away: the launched one still reaches the server.
    running.close();
    ASSERT_TRUE(testenv::waitFor([&] { return !server->Reconnector->IsConnected(); }));
    // The flag tells that an outgoing connection was made once, not that one is up now. Whoever
    // needs the present state has to ask the connector, as the wait above does.
    EXPECT_TRUE(server->VControlReconnected); // never cleared
    server->Status = QStringLiteral("active");
    EXPECT_TRUE(server->Send(QStringLiteral("kDMP"), QString()));
    ASSERT_TRUE(launched.waitForFrames(1));
    // That kDMP is the first frame on this side also proves that the earlier kCRB went to the
    // outgoing connection alone, not to both.
    EXPECT_EQ(launched.received[0].keyword, QByteArray("kDMP"));
    EXPECT_EQ(server->Status, QStringLiteral("active")); // still reachable: not stopped
}

TEST_F(ServerObject, DataFolderRules) {
    const auto server = addServer(QStringLiteral("D2C4"));
    // With DataPath empty the folder comes from the ID: Vantorel/D2C4/Data below the documents
    // folder, which addServer has created.
    EXPECT_EQ(server->GetDataPath(), dataFolder);

    // A DataPath that does not exist: no fall-back to the default folder.
    server->DataPath = testenv::home() + QStringLiteral("/missing");
    EXPECT_EQ(server->GetDataPath(), QString());
    const QString logs = server->LogsFolder;
    server->FindFolders();
    EXPECT_EQ(server->LogsFolder, logs); // unchanged without a data folder

    // An existing DataPath without Logs and Modules: both are still set.
    const QString custom = testenv::home() + QStringLiteral("/custom");
    QDir().mkpath(custom);
    server->DataPath = custom;
    server->FindFolders();
    EXPECT_EQ(server->LogsFolder, custom + QStringLiteral("/Logs"));
    EXPECT_EQ(server->ModulesFolder, custom + QStringLiteral("/Modules"));

    // Default folder: the ID folder without "Data" gives none, and nothing is created.
    auto other = std::make_shared<VVuzevav::ServerClass>();
    // This server is built by hand because addServer would create the Data folder whose absence is
    // being tested.
    other->ID = QStringLiteral("E2C4");
    QDir().mkpath(testenv::documents() + QStringLiteral("/Vantorel/E2C4"));
    EXPECT_EQ(other->GetDataPath(), QString());
    EXPECT_FALSE(QFileInfo::exists(testenv::documents() + QStringLiteral("/Vantorel/E2C4/Data")));
    other->FindFolders();
    EXPECT_EQ(other->LogsFolder, QString());
}

TEST_F(ServerObject, LogEntryFormat) {
    // With no folders found there is no log to write to. The flag for the System line is shared by
    // the whole program, so an entry that went nowhere must not use it up.
    auto nowhere = std::make_shared<VVuzevav::ServerClass>();
    nowhere->LogError(QStringLiteral("Lost"), 0, QStringLiteral("m"));
    EXPECT_FALSE(HandleModule::SystemInfoLogged); // still due for the next server that logs

    const auto server = addServer();
    // A number above zero is added to the title as "#7"; the -3 of the next entry is left out. The
    // detail text gets a line of its own without a stamp.
    server->LogError(QStringLiteral("Text"), 7, QString(), QStringLiteral("detail line"));
    server->LogError(QStringLiteral("Neg"), -3, QStringLiteral("message"));
    const QStringList lines = logLines(logText());
    // The System line, the "Text" entry, its detail line and the "Neg" entry make four.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[0].contains(QStringLiteral(" System] ")));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^") + kStamp + QStringLiteral("Text #7\\] \r$"))
                    .match(lines[1])
                    .hasMatch())
        << lines[1].toStdString();
    EXPECT_EQ(lines[2], QStringLiteral("detail line\r"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^") + kStamp + QStringLiteral("Neg\\] message\r$"))
                    .match(lines[3])
                    .hasMatch());

    // A second server's first entry carries no System line; a missing Logs folder is not made.
    const auto second = addServer(QStringLiteral("B2C4"));
    // addServer has moved dataFolder to B2C4, so logText() below reads the second server's file,
    // where a size of 1 means the entry stands alone.
    second->LogError(QStringLiteral("Second"));
    EXPECT_EQ(logLines(logText()).size(), 1);
    QDir(dataFolder + QStringLiteral("/Logs")).removeRecursively();
    second->LogError(QStringLiteral("Third"));
    EXPECT_FALSE(QFileInfo::exists(dataFolder + QStringLiteral("/Logs")));
}

TEST_F(ServerObject, LogEntriesAreNeverWrittenThroughALink) {
    // A Logs folder, or a log file, that is a link leads elsewhere (run as root, a data folder
    // another account changed): nothing is written there.
    const auto server = addServer();
    const QString logs = dataFolder + QStringLiteral("/Logs");
    const QString elsewhere = testenv::home() + QStringLiteral("/elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_TRUE(QDir(logs).removeRecursively());
    ASSERT_TRUE(QFile::link(elsewhere, logs));
    // addServer set LogsFolder while Logs was still a plain folder. The link came later, so it has
    // to be noticed when the entry is written, not when the folders are found.
    server->LogError(QStringLiteral("Through the folder"));
    EXPECT_FALSE(QFileInfo::exists(elsewhere + QStringLiteral("/Vantorel_Log.txt")));

    // This removes the link, not the folder it leads to. It has to go first, or the new Logs
    // folder could not take its name.
    ASSERT_TRUE(QFile::remove(logs));
    ASSERT_TRUE(QDir().mkpath(logs));
    const QString target = elsewhere + QStringLiteral("/target.txt");
    {
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The file is closed at the end of this block, so its content is on disk before the log
        // entry is tried.
        f.write("kept\n");
    }
    ASSERT_TRUE(QFile::link(target, logs + QStringLiteral("/Vantorel_Log.txt")));
    server->LogError(QStringLiteral("Through the file"));
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Unchanged content rules out both an appended entry and a file emptied on opening.
    EXPECT_EQ(f.readAll(), QByteArray("kept\n"));

    // Its own plain file and folder still take the entry.
    ASSERT_TRUE(QFile::remove(logs + QStringLiteral("/Vantorel_Log.txt")));
    server->LogError(QStringLiteral("Here"));
    EXPECT_TRUE(logText().contains(QStringLiteral("Here")));
}

TEST_F(ServerObject, UncalledMembersStaySafe) {
    const auto server = addServer();
    // The name only filters the listing; it never reaches a shell.
    const QString marker = testenv::home() + QStringLiteral("/injected");
    EXPECT_EQ(server->GetPid(QStringLiteral("x; touch ") + marker), QString());
    EXPECT_FALSE(QFile::exists(marker));

    // On POSIX systems a signal sent to process 0 goes to the sender's whole process group, which
    // would include this test. Getting past these two calls is the check.
    server->KillProcess(0);
    server->KillProcess(-1); // would address every process
    QProcess sleeper;
    sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    // The process number is 0 until the child has started, and KillProcess would then be given
    // nothing to end.
    ASSERT_TRUE(sleeper.waitForStarted());
    server->KillProcess(sleeper.processId());
    // The child would sleep for 30 seconds, so finishing within 5 shows that KillProcess ended it.
    EXPECT_TRUE(sleeper.waitForFinished(5000));

    server->KillOtherProcesses(); // no bundled taskkill here: nothing runs
    EXPECT_TRUE(prompt.messages.isEmpty());
}
