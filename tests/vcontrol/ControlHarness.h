#pragma once
// A test "monitor" for the real control program: it holds the listening port the program
// connects to, starts VControl.exe as a child process, reads and sends frames, and cleans up
// the program and its database process whatever happens in the test.
#include "server/Frame.h"

#include <functional>
#include <memory>
#include <optional>
#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

typedef struct pg_conn PGconn;

namespace vctest {

// How long a test waits by default for something the control program does: a backup, a start
// or a stop of the engine take many times longer on a loaded machine than on an idle one. Waits
// end as soon as what they wait for happens.
inline constexpr int kEventWaitMs = 120000;

// One end of a control connection, seen from the monitor.
class MonitorLink {
public:
    explicit MonitorLink(QTcpSocket* socket) : socket_(socket) {}
    QTcpSocket* socket() const { return socket_.get(); }
    void send(const QByteArray& keyword, const QByteArray& data = {});
    void sendRaw(const QByteArray& bytes);
    // Waits for the next message with this keyword (ignoring case); messages before it are
    // kept in skipped(). nullopt on time-out. The default bound is what a busy machine keeps
    // for work on the engine (a backup, a start); it ends as soon as the message arrives.
    std::optional<VVuzevav::Message> expect(const QByteArray& keyword, int timeoutMs = kEventWaitMs);
    // Every message received and not yet taken by expect().
    QList<VVuzevav::Message> drain(int settleMs = 300);
    bool connected() const { return socket_->state() == QAbstractSocket::ConnectedState; }
    bool waitClosed(int timeoutMs = kEventWaitMs);

private:
    void pump();
    std::unique_ptr<QTcpSocket> socket_;
    VVuzevav::FrameReader reader_;
    QList<VVuzevav::Message> inbox_;
};

class ControlHarness {
public:
    ControlHarness();
    ~ControlHarness(); // kills the program and its database when still running; checks its stderr

    QString id = QStringLiteral("AB2C");
    QString workingDirectory; // of the started program; "" = this process's
    // Run in the program's process before it starts (plain system calls only), when set.
    std::function<void()> childSetUp;
    quint16 basePort() const { return basePort_; }
    static QString programPath();

    // Writes the configuration record (DataPath "" = the default folder).
    void configure(const QString& dataPath = {}, const QVariant& userLimit = {});
    QString dataFolder() const; // as the program resolves it for the default folder
    // A folder of this test's own for files outside the server's folders (emptied at start).
    QString scratch() const;

    // Starts the program with args (default: the ID and "8080200").
    void start(const QStringList& args = {});
    // Starts it and accepts its connection on BasePort + 2. The server's database is first
    // copied from the test run's template unless seed is false or it exists already.
    MonitorLink* launch();
    bool seed = true;
    std::unique_ptr<MonitorLink> acceptMonitor(int timeoutMs = kEventWaitMs);
    // A monitor started later: connects to BasePort + 3.
    std::unique_ptr<MonitorLink> connectLater(int timeoutMs = 30000);

    // Lets go of BasePort + 2, for a monitor of the real server code to listen there.
    void releaseMonitorPort() { monitor_.close(); }

    QProcess& process() { return *process_; }
    bool waitFinished(int timeoutMs = kEventWaitMs);
    QString errorOutput();

    QString pidFile() const { return dataFolder() + QStringLiteral("/database/postmaster.pid"); }
    qint64 databasePid() const;
    QString serverLog() const;
    // The connection string of a session as the cluster's owner over the engine's private
    // socket (as the control program makes its own), read from the engine's process file.
    QByteArray ownerConninfo(const QString& database = QStringLiteral("postgres"),
                             const QString& role = QStringLiteral("postgres")) const;
    // Waits until the server's log holds text at least times times (long work reports there).
    bool waitForLog(const QString& text, int timeoutMs = 120000, int times = 1) const;
    // Waits until what interrupted imports left is settled as far as every start so far took it
    // (the program does that once it has called the monitor, and says when it has ended).
    bool waitLeftoversSettled(int timeoutMs = kEventWaitMs) const;

private:
    QTcpServer monitor_;
    quint16 basePort_ = 0;
    std::unique_ptr<QProcess> process_;
    std::unique_ptr<MonitorLink> first_;
    QByteArray stderr_;
};

// Starts the program and answers whether it ended without starting the server; one that started
// it (it calls the monitor) is ended.
bool refusedToStart(ControlHarness& h);

// Whether pid names a live database engine process (not a recycled number).
bool isDatabaseProcess(qint64 pid);

// A client of the server's engine over TCP on 127.0.0.1:BasePort, as the initial account.
class SqlClient {
public:
    // The initial account's own database is where a client works.
    SqlClient(quint16 port, const QString& database = QStringLiteral("vantorel"),
              const QString& password = QStringLiteral("ruvik"), const QByteArray& applicationName = {});
    explicit SqlClient(const QByteArray& conninfo);
    ~SqlClient();
    bool ok() const;
    QString error() const;
    // Runs statements; answers the first column of the first row ("" when none) or "ERROR: ...".
    QString query(const QString& sql);
    qint64 backendPid() const;
    // The port of this end of the connection (0 when there is none).
    quint16 localPort() const;

private:
    PGconn* conn_ = nullptr;
};
// What the user list says of a client's session after its database (in field 3 of its record):
// " since <when it began, local time>", the date before the time when it began before today ...
QString SessionShown(SqlClient& client);
// ... and after its login (in field 4): " from 127.0.0.1:<the client's port>".
QString FromShown(const SqlClient& client);
bool processAlive(qint64 pid);

// A session as the cluster's owner: tests set up databases, roles and rights that the clients'
// initial account may not.
SqlClient Owner(const ControlHarness& h, const QString& database = QStringLiteral("postgres"));
// Configures the server as it is by default, launches it and waits for its "count" (null when
// it does not come).
MonitorLink* LaunchRunning(ControlHarness& h, int timeoutMs = kEventWaitMs);
// The path a "backup.log" line names after "created: " ("" when it names none).
QString CreatedPath(const VVuzevav::Message& m);
bool waitProcessGone(qint64 pid, int timeoutMs = 30000);

QByteArray readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& bytes);
// Writes a checksum-valid backup archive of these files (relative path -> bytes; a path ending
// in "/" is a folder) to path and answers path.
QString writeArchive(const QString& path, const QList<std::pair<QString, QByteArray>>& files);
// Archives that pass the checksum but cannot be restored, with the reason the restore gives.
struct UnusableBackup {
    const char* name;
    QList<std::pair<QString, QByteArray>> files;
    QString reason;
};
QList<UnusableBackup> unusableBackups();

} // namespace vctest
