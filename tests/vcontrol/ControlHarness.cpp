/*
 * Drives the control program as a child process and meets it from outside, as a monitor over
 * framed TCP messages and as a database client through libpq. A test first writes the registry
 * entry with configure, then launch seeds the data folder, starts the program and accepts its
 * connection on base port + 2, while later monitors dial base port + 3. The registry entry also
 * decides where the harness looks for the data folder and the log in it, so both sides agree on
 * the paths. Waiting is done by polling with a time limit, and a timeout comes back as false, null
 * or an empty optional.
 */
#include "ControlHarness.h"

#include "platform/Registry.h"
#include "server/ProcessCheck.h"
#include "support/DatabaseTemplate.h"
#include "support/ScriptedPeer.h"
#include "support/TestEnv.h"
#include "vcontrol/BackupArchive.h"
#include "vcontrol/Engine.h"
#include "vcontrol/EngineConfig.h"

#include <libpq-fe.h>

#include <gtest/gtest.h>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace vctest {
namespace {
const QString kConfigurations = QStringLiteral("HKEY_CURRENT_USER\\Software\\Vantorel\\Configurations");
}

// Never waits: it takes only the bytes that have already arrived. One read may complete several
// frames, hence the loop, and empty frames are dropped before they could be split into a keyword
// and data.
void MonitorLink::pump() {
    if (socket_->bytesAvailable() > 0) reader_.append(socket_->readAll());
    QByteArray frame;
    while (reader_.next(frame))
        if (!frame.isEmpty()) inbox_.append(VVuzevav::SplitFrame(frame));
}

void MonitorLink::send(const QByteArray& keyword, const QByteArray& data) {
    sendRaw(VVuzevav::EncodeFrame(keyword, data));
}

// Sends the bytes without framing, so a test can also send malformed input. The flush writes what
// it can at once instead of leaving it to the event loop.
void MonitorLink::sendRaw(const QByteArray& bytes) {
    socket_->write(bytes);
    socket_->flush();
}

// Takes the oldest message with this keyword, in any letter case, out of the inbox and leaves the
// others in order. With "count", "userlist", "count" waiting, asking for "userlist" leaves both
// "count" messages for later calls. A message that came before the call satisfies it at once, so a
// test that needs a fresh one must first take the old ones.
std::optional<VVuzevav::Message> MonitorLink::expect(const QByteArray& keyword, int timeoutMs) {
    std::optional<VVuzevav::Message> found;
    testenv::waitFor(
        [&] {
            pump();
            for (qsizetype i = 0; i < inbox_.size(); ++i) {
                if (inbox_.at(i).keyword.compare(keyword, Qt::CaseInsensitive) == 0) {
                    found = inbox_.takeAt(i);
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

// The condition is never true, so this waits the full settle time. The result also holds older
// messages that earlier expect calls passed over.
QList<VVuzevav::Message> MonitorLink::drain(int settleMs) {
    testenv::waitFor([&] { return false; }, settleMs);
    pump();
    QList<VVuzevav::Message> all;
    all.swap(inbox_);
    return all;
}

// Pumping in each round keeps what the peer sent before closing, so expect can still find it
// afterwards.
bool MonitorLink::waitClosed(int timeoutMs) {
    return testenv::waitFor(
        [&] {
            pump();
            return socket_->state() == QAbstractSocket::UnconnectedState;
        },
        timeoutMs);
}

ControlHarness::ControlHarness() {
    // The test run's template database is made before this test takes its ports.
    testenv::databaseTemplate();
    // Each test starts from an empty registry and Documents folder.
    QDir(testenv::documents() + QStringLiteral("/Vantorel")).removeRecursively();
    QFile::remove(testenv::registryFile());
    QDir(scratch()).removeRecursively();
    QDir().mkpath(scratch());
    // BasePort + 2 is held by this monitor; BasePort + 3 must be free for the program.
    for (int attempt = 0; attempt < 100 && basePort_ == 0; ++attempt) {
        // The port is claimed by listening on it, since another process may take it after it was
        // found free. basePort_ is set only once that works: base 5000 means this monitor holds
        // 5002 and the program gets 5003. After 100 failed attempts it stays 0.
        const quint16 base = testenv::freeBasePort();
        if (base != 0 && monitor_.listen(QHostAddress::LocalHost, quint16(base + 2))) basePort_ = base;
    }
}

ControlHarness::~ControlHarness() {
    // Read before the program is killed, because the pid file may vanish as the database shuts
    // down.
    const qint64 db = databasePid();
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(5000);
    }
    // In a sanitizer build the program reports its own faults on stderr.
    if (process_) {
        const QString err = errorOutput();
        EXPECT_FALSE(err.contains(QStringLiteral("AddressSanitizer")) ||
                     err.contains(QStringLiteral("runtime error:")) ||
                     err.contains(QStringLiteral("ThreadSanitizer")))
            << err.toStdString();
    }
    // The database shuts down when its program dies; make sure of it even when a test failed
    // midway.
    if (db > 0 && !waitProcessGone(db, 10000) && isDatabaseProcess(db)) {
        ::kill(pid_t(db), SIGKILL);
        // The process must be gone before its folder is removed below. The kill above is sent only
        // to a live engine process, since the number may by then belong to another process.
        waitProcessGone(db, 3000);
    }
    testenv::removeDatabaseHome(dataFolder());
}

QString ControlHarness::scratch() const {
    return testenv::home() + QStringLiteral("/scratch");
}

QString ControlHarness::programPath() {
    return testenv::binDir() + QStringLiteral("/Components/VControl/VControl.exe");
}

// An empty data path selects the default folder, as dataFolder reads the same value back. The user
// limit is written only when given; a later call without one leaves an earlier limit in place.
void ControlHarness::configure(const QString& dataPath, const QVariant& userLimit) {
    const QString key = kConfigurations + QLatin1Char('\\') + id;
    platform::Registry::setValue(key, QString(), id);
    platform::Registry::setValue(key, QStringLiteral("Name"), QStringLiteral("Test server"));
    platform::Registry::setValue(key, QStringLiteral("BasePort"), qint64(basePort_));
    platform::Registry::setValue(key, QStringLiteral("DataPath"), dataPath);
    platform::Registry::setValue(key, QStringLiteral("AutoStart"), QStringLiteral("False"));
    if (userLimit.isValid()) platform::Registry::setValue(key, QStringLiteral("UserLimit"), userLimit);
}

QString ControlHarness::dataFolder() const {
    const QString custom =
        platform::Registry::text(kConfigurations + QLatin1Char('\\') + id, QStringLiteral("DataPath"));
    if (!custom.isEmpty()) return custom;
    return testenv::documents() + QStringLiteral("/Vantorel/") + id + QStringLiteral("/Data");
}

// The assertion at the end leaves only this method, so a caller goes on after a failed start. A
// previous process that still runs is killed when its QProcess is replaced.
void ControlHarness::start(const QStringList& args) {
    if (process_) errorOutput(); // keep what the previous run said
    process_ = std::make_unique<QProcess>();
    process_->setProgram(programPath());
    process_->setArguments(args.isEmpty() ? QStringList{id, QStringLiteral("8080200")} : args);
    if (!workingDirectory.isEmpty()) process_->setWorkingDirectory(workingDirectory);
    if (childSetUp) process_->setChildProcessModifier(childSetUp);
    process_->setProcessChannelMode(QProcess::SeparateChannels);
    process_->setStandardOutputFile(QProcess::nullDevice());
    process_->start();
    ASSERT_TRUE(process_->waitForStarted(5000)) << process_->errorString().toStdString();
}

std::unique_ptr<MonitorLink> ControlHarness::acceptMonitor(int timeoutMs) {
    if (!testenv::waitFor([&] { return monitor_.hasPendingConnections(); }, timeoutMs)) return nullptr;
    return std::make_unique<MonitorLink>(monitor_.nextPendingConnection());
}

// Seeds only when nothing stands at the database path, so a second launch runs on the same
// cluster. A dangling link does not "exist" for QFileInfo and is therefore asked for separately.
// The harness owns the returned link, and the next launch replaces it.
MonitorLink* ControlHarness::launch() {
    const QFileInfo database(dataFolder() + QStringLiteral("/database"));
    if (seed && !database.exists() && !database.isSymLink()) {
        EXPECT_TRUE(testenv::seedDatabase(dataFolder())) << "no template database";
    }
    start();
    first_ = acceptMonitor();
    if (!first_)
        ADD_FAILURE() << "the program did not connect: " << errorOutput().toStdString() << "\n"
                      << serverLog().toStdString();
    return first_.get();
}

std::unique_ptr<MonitorLink> ControlHarness::connectLater(int timeoutMs) {
    auto* socket = new QTcpSocket;
    socket->connectToHost(QHostAddress::LocalHost, quint16(basePort_ + 3));
    auto link = std::make_unique<MonitorLink>(socket);
    if (!testenv::waitFor([&] { return link->connected(); }, timeoutMs)) return nullptr;
    return link;
}

bool ControlHarness::waitFinished(int timeoutMs) {
    return testenv::waitFor([&] { return process_->state() == QProcess::NotRunning; }, timeoutMs);
}

// Reading empties the channel, so the text is gathered in stderr_ and each call returns everything
// said so far, earlier runs included. It needs a started process.
QString ControlHarness::errorOutput() {
    stderr_ += process_->readAllStandardError();
    return QString::fromLocal8Bit(stderr_);
}

// A missing or unreadable pid file gives 0, which the callers take as no process.
qint64 ControlHarness::databasePid() const {
    const QByteArray first = readFile(pidFile()).split('\n').value(0).trimmed();
    return first.toLongLong();
}

// The engine's pid file has its port on the fourth line and its socket folder on the fifth. A host
// that is a path makes libpq use that Unix socket instead of TCP. The names go between the quotes
// as they are, so they must hold no quote or backslash.
QByteArray ControlHarness::ownerConninfo(const QString& database, const QString& role) const {
    const QList<QByteArray> lines = readFile(pidFile()).split('\n');
    return "host='" + lines.value(4).trimmed() + "' port=" + lines.value(3).trimmed() + " user='" +
           role.toUtf8() + "' dbname='" + database.toUtf8() + "' connect_timeout=10";
}

QString ControlHarness::serverLog() const {
    return QString::fromUtf8(readFile(dataFolder() + QStringLiteral("/Logs/Vantorel_Server_Log.txt")));
}

// Counts in the whole log, not from the moment of the call: to await a second occurrence, pass 2.
bool ControlHarness::waitForLog(const QString& text, int timeoutMs, int times) const {
    return testenv::waitFor([&] { return serverLog().count(text) >= times; }, timeoutMs);
}

// Each start line needs one of the two end lines: two starts and one end give 1 >= 2, so it waits
// on. A log with no start line is settled at once.
bool ControlHarness::waitLeftoversSettled(int timeoutMs) const {
    return testenv::waitFor(
        [&] {
            const QString log = serverLog();
            return log.count(QStringLiteral("] Settled what an interrupted import left")) +
                       log.count(QStringLiteral("] Settled nothing of what an interrupted import left")) >=
                   log.count(QStringLiteral("] Settling what an interrupted import left"));
        },
        timeoutMs);
}

bool processAlive(qint64 pid) {
    if (pid <= 0) return false;
    // A zombie still answers kill(0); its /proc status says it is gone.
    const QByteArray status = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    if (status.isEmpty()) return false;
    // The name in parentheses may itself hold spaces and parentheses, so the last one counts. In
    // "123 (a) b) Z 1" it is at 9 and the state at 11 is Z, so the process is gone.
    const qsizetype close = status.lastIndexOf(')');
    return !(close > 0 && close + 2 < status.size() &&
             (status.at(close + 2) == 'Z' || status.at(close + 2) == 'X'));
}

// Waits for whichever comes first, a connection or the end of the process. The connection is
// looked for first, so a program that connects and then ends still counts as started.
bool refusedToStart(ControlHarness& h) {
    h.start();
    std::unique_ptr<MonitorLink> link;
    testenv::waitFor(
        [&] {
            if (!link) link = h.acceptMonitor(0);
            return link || h.process().state() == QProcess::NotRunning;
        },
        kEventWaitMs);
    // If neither happened in time the process still runs, so this gives false and leaves it
    // running.
    if (!link) return h.waitFinished(0);
    h.process().kill();
    h.waitFinished();
    return false;
}

bool isDatabaseProcess(qint64 pid) {
    return processAlive(pid) && Process::IsEngineProcess(pid);
}

SqlClient::SqlClient(quint16 port, const QString& database, const QString& password,
                     const QByteArray& applicationName) {
    // These must outlive the connect call, because the array below holds bare pointers into them.
    const QByteArray p = QByteArray::number(port), db = database.toUtf8(), pw = password.toUtf8();
    const char* keys[] = {"host", "port", "user", "password", "dbname", "connect_timeout", "application_name",
                          nullptr};
    const char* values[] = {"127.0.0.1",
                            p.constData(),
                            "vantorel",
                            pw.constData(),
                            db.constData(),
                            "10",
                            applicationName.constData(),
                            nullptr};
    // The 0 makes libpq take the database name literally, even one that looks like a connection
    // string.
    conn_ = PQconnectdbParams(keys, values, 0);
}

SqlClient::SqlClient(const QByteArray& conninfo) {
    conn_ = PQconnectdb(conninfo.constData());
}

// A failed connection also has an object that must be released.
SqlClient::~SqlClient() {
    if (conn_) PQfinish(conn_);
}

// Tells the state libpq last saw and does not probe the server: a session ended by the server
// still looks fine until the next query fails.
bool SqlClient::ok() const {
    return conn_ && PQstatus(conn_) == CONNECTION_OK;
}

QString SqlClient::error() const {
    return conn_ ? QString::fromUtf8(PQerrorMessage(conn_)).trimmed() : QString();
}

qint64 SqlClient::backendPid() const {
    return ok() ? PQbackendPID(conn_) : 0;
}

// Meaningful for IPv4 connections only; the port comes in network byte order.
quint16 SqlClient::localPort() const {
    sockaddr_in local = {};
    socklen_t size = sizeof local;
    if (!ok() || ::getsockname(PQsocket(conn_), reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
    return ntohs(local.sin_port);
}

// Builds the start time as the user list is expected to show it, in local time and with the date
// only when the session did not start today. The floor matters because a plain cast to int8
// rounds: 100.7 would become 101.
QString SessionShown(SqlClient& client) {
    const qint64 began = client
                             .query(QStringLiteral("SELECT floor(date_part('epoch', backend_start))::int8 "
                                                   "FROM pg_stat_activity WHERE pid = pg_backend_pid()"))
                             .toLongLong();
    const QDateTime start = QDateTime::fromSecsSinceEpoch(began).toLocalTime();
    return QStringLiteral(" since %1")
        .arg(start.toString(start.date() == QDate::currentDate() ? QStringLiteral("HH:mm:ss")
                                                                 : QStringLiteral("yyyy-MM-dd HH:mm:ss")));
}

QString FromShown(const SqlClient& client) {
    return QStringLiteral(" from 127.0.0.1:%1").arg(client.localPort());
}

// Gives the first column of the first row. A command, a result without rows and a NULL all give an
// empty string, and failures start with "ERROR". Of several statements in one string, the last
// result counts.
QString SqlClient::query(const QString& sql) {
    if (!ok()) return QStringLiteral("ERROR: not connected: ") + error();
    PGresult* r = PQexec(conn_, sql.toUtf8().constData());
    QString out;
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_TUPLES_OK)
        out = PQntuples(r) > 0 ? QString::fromUtf8(PQgetvalue(r, 0, 0)) : QString();
    else if (st != PGRES_COMMAND_OK)
        out = QStringLiteral("ERROR: ") + QString::fromUtf8(PQresultErrorMessage(r)).trimmed();
    // The value points into the result, so it is copied before this.
    PQclear(r);
    return out;
}

SqlClient Owner(const ControlHarness& h, const QString& database) {
    return SqlClient(h.ownerConninfo(database));
}

// Takes the first "count" out of the inbox, so a test that expects "count" afterwards waits for
// another. Tests that need a user limit call configure and launch themselves.
MonitorLink* LaunchRunning(ControlHarness& h, int timeoutMs) {
    h.configure();
    MonitorLink* m = h.launch();
    if (m && !m->expect("count", timeoutMs)) return nullptr;
    return m;
}

// The 9 is the length of "created: ". In "Backup created: /tmp/a" the match is at 7 and the path
// starts at 16.
QString CreatedPath(const VVuzevav::Message& m) {
    const QString text = QString::fromUtf8(m.data);
    const qsizetype at = text.indexOf(QStringLiteral("created: "));
    return at < 0 ? QString() : text.mid(at + 9);
}

bool waitProcessGone(qint64 pid, int timeoutMs) {
    return testenv::waitFor([&] { return !processAlive(pid); }, timeoutMs);
}

// A file that cannot be opened and an empty one give the same result, which suits callers that
// poll for a file still to appear.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

// A name that ends in a slash becomes an empty folder. The tree is deleted on return, so the
// archive must be written outside it. The path is returned even when writing failed, with the
// failure recorded.
QString writeArchive(const QString& path, const QList<std::pair<QString, QByteArray>>& files) {
    QTemporaryDir tree;
    for (const auto& [name, bytes] : files) {
        if (name.endsWith(QLatin1Char('/')))
            QDir().mkpath(tree.filePath(name));
        else
            writeFile(tree.filePath(name), bytes);
    }
    QString error;
    EXPECT_TRUE(VControl::BackupArchive::write(tree.path(), path, {}, error)) << error.toStdString();
    return path;
}

QList<UnusableBackup> unusableBackups() {
    QString why;
    const int engine = VControl::EngineMajorVersion(VControl::FindEngineFolder(why));
    const QByteArray version = QByteArray::number(engine) + '\n';
    // A cluster of another engine's version: told with both versions, before the engine is tried on it.
    auto ofVersion = [&](const QByteArray& other) -> QList<std::pair<QString, QByteArray>> {
        return {{QStringLiteral("PG_VERSION"), other + '\n'},
                {QStringLiteral("base/"), {}},
                {QStringLiteral("global/pg_control"), QByteArray(8192, 'x')}};
    };
    auto versions = [&](int other) {
        return QStringLiteral(
                   "the backup holds a database of PostgreSQL %1, and this server's engine is PostgreSQL %2")
            .arg(other)
            .arg(engine);
    };
    // Each case has a label, the files and the reason expected. The first lacks global/pg_control;
    // the second has one filled with junk under the right version, so only starting the engine can
    // reveal it. The versions follow the engine found: with 16, the last two cases use 15 and 17.
    return {
        {"no database inside",
         {{QStringLiteral("PG_VERSION"), version}, {QStringLiteral("base/"), {}}},
         QStringLiteral("the backup holds no database")},
        {"files the engine cannot start",
         {{QStringLiteral("PG_VERSION"), version},
          {QStringLiteral("base/"), {}},
          {QStringLiteral("global/pg_control"), QByteArray(8192, 'x')}},
         QStringLiteral("the restored database does not start")},
        {"an older engine's database", ofVersion(QByteArray::number(engine - 1)), versions(engine - 1)},
        {"a newer engine's database", ofVersion(QByteArray::number(engine + 1)), versions(engine + 1)},
    };
}

} // namespace vctest
