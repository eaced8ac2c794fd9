#include "vcontrol/Database.h"

#include "app/Loc.h"
#include "platform/Registry.h"
#include "server/ProcessCheck.h"
#include "vcontrol/BackupArchive.h"
#include "vcontrol/BaseBackup.h"

#include <algorithm>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <libpq-fe.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#include <sys/prctl.h>
#endif
#include <poll.h>

namespace VControl {
namespace {

constexpr int kStartTimeoutMs = 120000; // includes crash recovery after an unclean end
constexpr int kStopTimeoutMs = 60000;
constexpr int kToolTimeoutMs = 30 * 60 * 1000;
constexpr int kInitTimeoutMs = 5 * 60 * 1000;
const char* const kEngineAccount = "postgres";
const char* const kDatabaseLogName = "Vantorel_Database_Log.txt";

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

QString lastError(PGconn* conn) {
    return QString::fromUtf8(PQerrorMessage(conn)).trimmed();
}

// Runs one statement with text parameters; null with error set on failure.
Result exec(PGconn* conn, const char* sql, const QList<QByteArray>& params, QString& error) {
    std::vector<const char*> values;
    for (const QByteArray& p : params)
        values.push_back(p.constData());
    Result r(PQexecParams(conn, sql, int(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        error = r ? QString::fromUtf8(PQresultErrorMessage(r.get())).trimmed() : lastError(conn);
        if (error.isEmpty()) error = lastError(conn);
        return nullptr;
    }
    return r;
}

QString cell(const Result& r, int row, int col) {
    return QString::fromUtf8(PQgetvalue(r.get(), row, col));
}

QByteArray quoteIdentifier(PGconn* conn, const QString& name) {
    const QByteArray utf8 = name.toUtf8();
    char* q = PQescapeIdentifier(conn, utf8.constData(), size_t(utf8.size()));
    if (!q) return {};
    QByteArray out(q);
    PQfreemem(q);
    return out;
}

// A connection string value in single quotes (backslash and quote escaped).
QString conninfoValue(const QString& value) {
    QString v = value;
    v.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + v + QLatin1Char('\'');
}

bool isExecutable(const QString& path) {
    const QFileInfo fi(path);
    return fi.isFile() && fi.isExecutable();
}

bool hasEngine(const QString& folder) {
    return isExecutable(folder + QStringLiteral("/postgres")) &&
           isExecutable(folder + QStringLiteral("/initdb"));
}

// Creates folder (mode 0700) when missing; answers whether it is a real folder (no link).
bool makePrivateFolder(const QString& folder) {
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st = {};
    return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Moves a folder to another file system: a copy that keeps modes, then the original goes.
bool copyAcross(const QString& from, const QString& to) {
    QProcess cp;
    cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), QStringLiteral("--"), from, to});
    if (!cp.waitForFinished(30 * 60 * 1000) || cp.exitStatus() != QProcess::NormalExit ||
        cp.exitCode() != 0) {
        QDir(to).removeRecursively();
        return false;
    }
    return QDir(from).removeRecursively();
}

bool isEmptyFolder(const QString& folder) {
    return QDir(folder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

QString keyOf(const QString& dataFolder) {
    QString canonical = QFileInfo(dataFolder).canonicalFilePath();
    if (canonical.isEmpty()) canonical = QDir::cleanPath(QFileInfo(dataFolder).absoluteFilePath());
    return QString::fromLatin1(
        QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

QString randomHex() {
    return QString::number(QRandomGenerator::system()->generate64(), 16);
}

// A unique new name beside path ("<path><suffix>-<random>"), not created.
QString besideName(const QString& path, const QString& suffix) {
    for (;;) {
        const QString name = path + suffix + QLatin1Char('-') + randomHex();
        if (!QFileInfo::exists(name) && !QFileInfo(name).isSymLink()) return name;
    }
}

QProcessEnvironment toolEnvironment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Nothing from the caller's client settings may redirect the engine's own tools.
    for (const QString& name : env.keys())
        if (name.startsWith(QLatin1String("PG"))) env.remove(name);
    env.insert(QStringLiteral("PGAPPNAME"), QString::fromLatin1(kOwnApplicationName));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    return env;
}

} // namespace

QString FindEngineFolder(QString& error) {
    QString configured;
    try {
        configured =
            platform::Registry::text(QLatin1String(Loc::SettingsKey), QLatin1String(kEngineFolderSetting));
    } catch (const std::exception&) {
        configured.clear();
    }
    if (!configured.isEmpty()) {
        if (hasEngine(configured)) return QDir::cleanPath(configured);
        error =
            QStringLiteral("No PostgreSQL engine (\"postgres\" and \"initdb\") in the folder \"%1\" named by "
                           "the setting \"%2\".")
                .arg(configured, QLatin1String(kEngineFolderSetting));
        return {};
    }
    QDir lib(QStringLiteral("/usr/lib/postgresql"));
    QList<int> versions;
    for (const QString& name : lib.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const int v = name.toInt(&ok);
        if (ok && hasEngine(lib.filePath(name + QStringLiteral("/bin")))) versions.append(v);
    }
    if (!versions.isEmpty()) {
        const int highest = *std::max_element(versions.begin(), versions.end());
        return lib.filePath(QString::number(highest) + QStringLiteral("/bin"));
    }
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("postgres"));
    if (!onPath.isEmpty() && hasEngine(QFileInfo(onPath).absolutePath()))
        return QFileInfo(onPath).absolutePath();
    error = QStringLiteral("No PostgreSQL engine found: the setting \"%1\" is not set, no "
                           "\"/usr/lib/postgresql/<version>/bin\" holds \"postgres\" and \"initdb\", and "
                           "\"postgres\" is not on the PATH.")
                .arg(QLatin1String(kEngineFolderSetting));
    return {};
}

QString EscapeUserField(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u == 0)
            out += QChar(QChar::ReplacementCharacter);
        else if (u < 0x20 || u == u'&' || u == u',' || u == u';')
            out += QStringLiteral("&#%1;").arg(int(u));
        else
            out += c;
    }
    return out;
}

QString UserListRecord(const QStringList& fields) {
    QString out;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i > 0) out += QLatin1Char(',');
        out += EscapeUserField(fields.at(i));
    }
    out += QLatin1Char(';');
    return out;
}

Database::Database(DatabaseSettings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)),
      link_(settings_.dataFolder + QStringLiteral("/database")) {}

Database::~Database() {
    stop();
}

QString Database::tool(const char* name) const {
    return engine_ + QLatin1Char('/') + QLatin1String(name);
}

QStringList Database::connectionArgs() const {
    return {QStringLiteral("-h"), socket_, QStringLiteral("-p"),           QString::number(settings_.port),
            QStringLiteral("-U"), user_,   QStringLiteral("--no-password")};
}

QByteArray Database::conninfo(const QString& database) const {
    const QStringList parts = {
        QStringLiteral("host=") + conninfoValue(socket_),
        QStringLiteral("port=") + QString::number(settings_.port),
        QStringLiteral("user=") + conninfoValue(user_),
        QStringLiteral("dbname=") + conninfoValue(database),
        QStringLiteral("application_name=") + conninfoValue(QString::fromLatin1(kOwnApplicationName)),
        QStringLiteral("connect_timeout=10"),
    };
    return parts.join(QLatin1Char(' ')).toUtf8();
}

bool Database::isRunning() const {
    return process_ && process_->state() == QProcess::Running;
}

qint64 Database::pid() const {
    return isRunning() ? process_->processId() : 0;
}

bool Database::shuttingDown() const {
    if (!isRunning() || stopping_) return false;
    const Process::EngineFile file = Process::ReadEngineFile(pidFile());
    return file.pid == process_->processId() && file.status == QLatin1String("stopping");
}

bool Database::chownTree(const QString& path, QString& error) const {
    if (!asRoot_) return true;
    auto own = [&](const QString& p) {
        if (::lchown(QFile::encodeName(p).constData(), uid_, gid_) == 0) return true;
        error = QStringLiteral("\"%1\" could not be handed to the account \"%2\".")
                    .arg(p, QLatin1String(kEngineAccount));
        return false;
    };
    if (!own(path)) return false;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        if (!own(it.next())) return false;
    return true;
}

bool Database::prepare(QString& error) {
    engine_ = FindEngineFolder(error);
    if (engine_.isEmpty()) return false;
    initial_ = Loc::InitialAccountUser();
    if (initial_.isEmpty()) initial_ = QStringLiteral("vantorel");
    user_ = QString::fromLatin1(initial_ == QLatin1String(kClusterOwner) ? kClusterOwnerAlternative
                                                                         : kClusterOwner);
    ownerKnown_ = false;
    return layOut(error) && initCluster(error);
}

bool Database::layOut(QString& error) {
    const QString key = keyOf(settings_.dataFolder);
    asRoot_ = ::geteuid() == 0;
    if (asRoot_) {
        const struct passwd* pw = ::getpwnam(kEngineAccount);
        if (!pw || pw->pw_uid == 0) {
            error =
                QStringLiteral("Run as root, the database needs the account \"%1\", which does not exist.")
                    .arg(QLatin1String(kEngineAccount));
            return false;
        }
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        const QString base = QString::fromLocal8Bit(pw->pw_dir) + QStringLiteral("/vantorel");
        home_ = base + QLatin1Char('/') + key;
        cluster_ = home_ + QStringLiteral("/cluster");
        socket_ = home_ + QStringLiteral("/socket");
        for (const QString& folder : {base, home_, socket_}) {
            const QByteArray path = QFile::encodeName(folder);
            if (!makePrivateFolder(folder) || ::lchown(path.constData(), uid_, gid_) != 0 ||
                ::chmod(path.constData(), 0700) != 0) {
                if (error.isEmpty())
                    error = QStringLiteral("The folder \"%1\" could not be prepared.").arg(folder);
                return false;
            }
        }
        QFile note(home_ + QStringLiteral("/data-folder.txt"));
        if (note.open(QIODevice::WriteOnly | QIODevice::Truncate))
            note.write(settings_.dataFolder.toUtf8() + '\n');

        const QFileInfo link(link_);
        if (link.isSymLink()) {
            if (QFileInfo(link.symLinkTarget()).absoluteFilePath() != cluster_) QFile::remove(link_);
        } else if (link.isDir()) {
            if (isEmptyFolder(link_)) {
                QDir().rmdir(link_);
            } else if (QFileInfo::exists(link_ + QStringLiteral("/PG_VERSION"))) {
                // A cluster made as another user (or copied in): handed to the engine's account.
                if (QFileInfo::exists(cluster_) && !isEmptyFolder(cluster_)) {
                    error = QStringLiteral("The database folder \"%1\" and \"%2\" both hold a database.")
                                .arg(link_, cluster_);
                    return false;
                }
                QDir().rmdir(cluster_);
                if (!QDir().rename(link_, cluster_) && !copyAcross(link_, cluster_)) {
                    error = QStringLiteral("The database in \"%1\" could not be moved to \"%2\".")
                                .arg(link_, cluster_);
                    return false;
                }
                if (!chownTree(cluster_, error)) return false;
            } else {
                error = QStringLiteral("The folder \"%1\" holds files that are no database.").arg(link_);
                return false;
            }
        } else if (link.exists()) {
            error = QStringLiteral("\"%1\" is in the way of the database folder.").arg(link_);
            return false;
        }
        // The whole tree is handed over only when its top folder shows it is not the account's
        // yet (a cluster moved in is handed over above): a start does not touch every file.
        struct stat top = {};
        const bool owned = ::lstat(QFile::encodeName(cluster_).constData(), &top) == 0 &&
                           top.st_uid == uid_ && top.st_gid == gid_;
        if (!makePrivateFolder(cluster_) || (!owned && !chownTree(cluster_, error)) ||
            ::chmod(QFile::encodeName(cluster_).constData(), 0700) != 0) {
            if (error.isEmpty())
                error = QStringLiteral("The folder \"%1\" could not be prepared.").arg(cluster_);
            return false;
        }
        if (!QFileInfo(link_).isSymLink() && !QFile::link(cluster_, link_)) {
            error = QStringLiteral("The link \"%1\" to the database could not be made.").arg(link_);
            return false;
        }
        return true;
    }

    if (QFileInfo(link_).isSymLink()) {
        error =
            QStringLiteral("The database folder \"%1\" is a link (made when run as root); run as root again "
                           "or replace it with the database's own folder.")
                .arg(link_);
        return false;
    }
    if (!makePrivateFolder(link_) || ::chmod(QFile::encodeName(link_).constData(), 0700) != 0) {
        error = QStringLiteral("The database folder \"%1\" could not be created.").arg(link_);
        return false;
    }
    cluster_ = QFileInfo(link_).canonicalFilePath();
    // The local socket goes into a private folder of a short path (a socket path is limited to
    // about 100 bytes).
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty() || !QFileInfo(runtime).isDir()) runtime = QStringLiteral("/tmp");
    socket_ = runtime + QStringLiteral("/vantorel-") + key;
    struct stat st = {};
    const QByteArray socketPath = QFile::encodeName(socket_);
    if (!makePrivateFolder(socket_) || ::lstat(socketPath.constData(), &st) != 0 ||
        st.st_uid != ::geteuid() || ::chmod(socketPath.constData(), 0700) != 0) {
        error = QStringLiteral("The private socket folder \"%1\" could not be prepared.").arg(socket_);
        return false;
    }
    return true;
}

bool Database::initCluster(QString& error) {
    if (QFileInfo::exists(cluster_ + QStringLiteral("/PG_VERSION"))) return true;
    if (!isEmptyFolder(cluster_)) {
        error = QStringLiteral("The folder \"%1\" holds files that are no database.").arg(cluster_);
        return false;
    }
    // The cluster's owner has no password: it logs in only over the private local socket. The
    // initial account for clients is made at the first start (ensureInitialAccount).
    const bool ok =
        runTool(tool("initdb"),
                {QStringLiteral("-D"), cluster_, QStringLiteral("-U"), user_, QStringLiteral("-E"),
                 QStringLiteral("UTF8"), QStringLiteral("--locale=C"), QStringLiteral("--auth-local=trust"),
                 QStringLiteral("--auth-host=scram-sha-256")},
                kInitTimeoutMs, error, true);
    if (!ok) {
        error = QStringLiteral("The new database could not be created: ") + error;
        return false;
    }
    return true;
}

bool Database::runTool(const QString& program, const QStringList& args, int timeoutMs, QString& error,
                       bool asEngineAccount) {
    QProcess proc;
    proc.setProgram(program);
    proc.setArguments(args);
    proc.setProcessEnvironment(toolEnvironment());
    proc.setStandardInputFile(QProcess::nullDevice());
    proc.setWorkingDirectory(asRoot_ ? home_ : QDir::tempPath());
    proc.setProcessChannelMode(QProcess::MergedChannels);
    const bool switchUser = asEngineAccount && asRoot_;
    const uid_t uid = uid_;
    const gid_t gid = gid_;
    proc.setChildProcessModifier([switchUser, uid, gid] {
        if (switchUser && (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(126);
#ifdef __linux__
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    });
    proc.start();
    if (!proc.waitForStarted(10000)) {
        error = QStringLiteral("\"%1\" could not be started: %2").arg(program, proc.errorString());
        return false;
    }
    QByteArray said;
    QDeadlineTimer deadline(timeoutMs);
    while (proc.state() != QProcess::NotRunning) {
        if (deadline.hasExpired()) {
            proc.kill();
            proc.waitForFinished(5000);
            error = QStringLiteral("\"%1\" did not finish in time").arg(QFileInfo(program).fileName());
            return false;
        }
        proc.waitForFinished(50);
        said += proc.readAll();
        if (said.size() > 1024 * 1024) said = said.right(64 * 1024);
    }
    said += proc.readAll();
    if (!said.isEmpty()) {
        QFile log(settings_.logsFolder + QLatin1Char('/') + QLatin1String(kDatabaseLogName));
        if (log.open(QIODevice::WriteOnly | QIODevice::Append)) log.write(said.right(64 * 1024));
    }
    if (proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0) {
        const QList<QByteArray> lines = said.trimmed().split('\n');
        error = QStringLiteral("\"%1\" failed (exit code %2): %3")
                    .arg(QFileInfo(program).fileName())
                    .arg(proc.exitCode())
                    .arg(QString::fromUtf8(lines.isEmpty() ? QByteArray() : lines.last()).trimmed());
        return false;
    }
    return true;
}

bool Database::start(QString& error) {
    if (isRunning()) return true;
    const QString pidPath = pidFile();
    if (Process::EngineOfClusterRuns(pidPath, cluster_)) {
        error = QStringLiteral("Database is already running (process %1).")
                    .arg(Process::ReadEngineFile(pidPath).pid.value_or(0));
        return false;
    }
    QFile::remove(pidPath); // stale: its process is gone or is no engine of this cluster

    // Clients (no superusers) get the user limit: the program's own connection takes one slot
    // more, and the reserved slots keep room for its other work (tools, a worker's connection).
    const qint64 maxConnections =
        std::clamp<qint64>(settings_.userLimit, 1, 10000) + 1 + kReservedConnections;
    auto proc = std::make_unique<QProcess>();
    proc->setProgram(tool("postgres"));
    proc->setArguments({QStringLiteral("-D"), cluster_, QStringLiteral("-p"), QString::number(settings_.port),
                        QStringLiteral("-k"), socket_, QStringLiteral("-c"),
                        QStringLiteral("listen_addresses=127.0.0.1"), QStringLiteral("-c"),
                        QStringLiteral("max_connections=%1").arg(maxConnections), QStringLiteral("-c"),
                        QStringLiteral("superuser_reserved_connections=%1").arg(kReservedConnections),
                        QStringLiteral("-c"), QStringLiteral("unix_socket_permissions=0700"),
                        QStringLiteral("-c"), QStringLiteral("logging_collector=off")});
    proc->setProcessEnvironment(toolEnvironment());
    proc->setWorkingDirectory(cluster_);
    proc->setStandardInputFile(QProcess::nullDevice());
    const QString logPath = settings_.logsFolder + QLatin1Char('/') + QLatin1String(kDatabaseLogName);
    proc->setStandardOutputFile(logPath, QIODevice::Append);
    proc->setStandardErrorFile(logPath, QIODevice::Append);
    const bool switchUser = asRoot_;
    const uid_t uid = uid_;
    const gid_t gid = gid_;
    const pid_t parent = ::getpid();
    proc->setChildProcessModifier([switchUser, uid, gid, parent] {
        if (switchUser && (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(126);
#ifdef __linux__
        // The engine must not run on unattended: when the control program dies, it gets a fast
        // shutdown request. Set after the change of account, which clears it.
        ::prctl(PR_SET_PDEATHSIG, SIGINT);
#endif
        if (::getppid() != parent) ::_exit(125);
    });
    proc->start();
    if (!proc->waitForStarted(10000)) {
        error = QStringLiteral("The database engine could not be started: %1").arg(proc->errorString());
        return false;
    }
    const qint64 childPid = proc->processId();
    // The engine writes "ready" into its process file once it accepts connections. The wait
    // wakes on every change in the cluster's folder rather than polling the file, and looks at
    // the process between changes.
    int watch = -1;
#ifdef __linux__
    watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch >= 0 && ::inotify_add_watch(watch, QFile::encodeName(cluster_).constData(),
                                          IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0) {
        ::close(watch);
        watch = -1;
    }
#endif
    const auto closeWatch = qScopeGuard([watch] {
        if (watch >= 0) ::close(watch);
    });
    QDeadlineTimer deadline(kStartTimeoutMs);
    for (;;) {
        QFile f(pidPath);
        if (f.open(QIODevice::ReadOnly)) {
            const QList<QByteArray> lines = f.readAll().split('\n');
            if (lines.size() >= 8 && lines.at(0).trimmed().toLongLong() == childPid &&
                lines.at(7).trimmed() == "ready")
                break;
        }
        if (proc->waitForFinished(watch >= 0 ? 0 : 20) || proc->state() == QProcess::NotRunning) {
            error = QStringLiteral("The database engine ended while starting (exit code %1); see \"%2\".")
                        .arg(proc->exitCode())
                        .arg(QLatin1String(kDatabaseLogName));
            return false;
        }
        if (deadline.hasExpired()) {
            ::kill(pid_t(childPid), SIGQUIT);
            if (!proc->waitForFinished(10000)) proc->kill();
            proc->waitForFinished(5000);
            error = QStringLiteral("The database engine did not become ready in time.");
            return false;
        }
        if (watch >= 0) {
            pollfd ready = {watch, POLLIN, 0};
            if (::poll(&ready, 1, 50) > 0) {
                char events[4096];
                while (::read(watch, events, sizeof events) > 0) {
                }
            }
        }
    }
    QProcess* raw = proc.get();
    connect(raw, &QProcess::finished, this, [this, raw] {
        if (raw == process_.get() && !stopping_) {
            disconnectClient();
            emit ended();
        }
    });
    process_ = std::move(proc);
    // The owner is found again at every start: a restored cluster may have another.
    ownerKnown_ = false;
    if (!connectClient(error)) {
        stop();
        error = QStringLiteral("The database engine runs but refuses the control program: ") + error;
        return false;
    }
    if (!ensureInitialAccount(error)) {
        stop();
        error = QStringLiteral("The database's initial account could not be made: ") + error;
        return false;
    }
    return true;
}

void Database::stop() {
    disconnectClient();
    if (!process_) return;
    stopping_ = true;
    const qint64 childPid = process_->processId();
    if (process_->state() != QProcess::NotRunning) {
        ::kill(pid_t(childPid), SIGINT); // fast shutdown: clients are disconnected
        if (!process_->waitForFinished(kStopTimeoutMs)) {
            ::kill(pid_t(childPid), SIGQUIT);
            if (!process_->waitForFinished(10000)) {
                process_->kill();
                process_->waitForFinished(5000);
            }
        }
    }
    const QString pidPath = pidFile();
    if (childPid > 0 && Process::ReadEngineFile(pidPath).pid == childPid) QFile::remove(pidPath);
    // May run inside the process's own signal: delete it later.
    process_.release()->deleteLater();
    stopping_ = false;
    // The private socket folder outside the data folder goes with the engine (it is empty now).
    if (!asRoot_ && !socket_.isEmpty()) QDir().rmdir(socket_);
}

bool Database::connectClient(QString& error) {
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) return true;
    disconnectClient();
    if (!isRunning()) {
        error = QStringLiteral("the database is not running");
        return false;
    }
    // Any role is reached over the private local socket; the one with the first object number
    // (10) is the cluster's owner. A cluster made by this program has its owner under the
    // owner's name; one made before has the initial account as its owner: both are tried, and
    // the engine then names its owner. A client may have dropped "postgres": "template1" serves.
    const QStringList roles = ownerKnown_ ? QStringList{user_} : QStringList{user_, initial_};
    const QString tried = user_;
    QString firstError;
    for (const QString& role : roles) {
        user_ = role;
        for (const char* database : {"postgres", "template1"}) {
            conn_ = PQconnectdb(conninfo(QString::fromLatin1(database)).constData());
            if (conn_ && PQstatus(conn_) == CONNECTION_OK) break;
            const QString why = conn_ ? lastError(conn_) : QStringLiteral("out of memory");
            if (firstError.isEmpty()) firstError = why;
            disconnectClient();
            if (why.contains(QLatin1String("role \""))) break; // no such role: no other database helps
        }
        if (conn_) break;
    }
    if (!conn_) {
        user_ = tried;
        error = firstError;
        return false;
    }
    if (QByteArrayView(PQdb(conn_)) == "template1") {
        // A session in "template1" would keep clients from creating databases (it is copied):
        // another database takes it, the initial account's first.
        QString why;
        const Result other = exec(conn_,
                                  "SELECT datname FROM pg_database WHERE datallowconn AND NOT datistemplate "
                                  "ORDER BY datname = $1 DESC, oid LIMIT 1",
                                  {initial_.toUtf8()}, why);
        if (other && PQntuples(other.get()) == 1) {
            Conn moved(PQconnectdb(conninfo(cell(other, 0, 0)).constData()));
            if (moved && PQstatus(moved.get()) == CONNECTION_OK) {
                disconnectClient();
                conn_ = moved.release();
            }
        }
    }
    if (!ownerKnown_) {
        QString why;
        const Result r = exec(conn_, "SELECT rolname FROM pg_roles WHERE oid = 10", {}, why);
        if (!r || PQntuples(r.get()) != 1) {
            error = why.isEmpty() ? QStringLiteral("the database names no owner") : why;
            disconnectClient();
            return false;
        }
        ownerKnown_ = true;
        const QString owner = cell(r, 0, 0);
        if (owner != user_) {
            user_ = owner;
            disconnectClient();
            return connectClient(error);
        }
    }
    return true;
}

void Database::disconnectClient() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
}

bool Database::ensureInitialAccount(QString& error) {
    // A cluster made before has the initial account as its owner: its roles stay as they are.
    if (initial_ == user_) return true;
    const QByteArray name = initial_.toUtf8();
    const Result role = exec(conn_, "SELECT 1 FROM pg_roles WHERE rolname = $1", {name}, error);
    if (!role) return false;
    if (PQntuples(role.get()) > 0) return true;
    const QByteArray quoted = quoteIdentifier(conn_, initial_);
    // Creating roles is given only where the engine keeps a role creator from granting itself
    // the roles that run programs or read and write files as the engine's account (16 and
    // later); before that, that right would be as good as a superuser's.
    QByteArray sql = "CREATE ROLE " + quoted + " LOGIN CREATEDB";
    if (PQserverVersion(conn_) >= 160000) sql += " CREATEROLE";
    // Only a SCRAM verifier reaches the engine (and so its log), never the password itself.
    const QByteArray password = Loc::InitialAccountPassword().toUtf8();
    if (!password.isEmpty()) {
        char* verifier =
            PQencryptPasswordConn(conn_, password.constData(), name.constData(), "scram-sha-256");
        if (!verifier) {
            error =
                QStringLiteral("the initial account's password could not be prepared: ") + lastError(conn_);
            return false;
        }
        char* literal = PQescapeLiteral(conn_, verifier, qstrlen(verifier));
        PQfreemem(verifier);
        if (!literal) {
            error = lastError(conn_);
            return false;
        }
        sql += QByteArray(" PASSWORD ") + literal;
        PQfreemem(literal);
    }
    if (!exec(conn_, sql.constData(), {}, error)) return false;
    // A database of its own, so that a client can work at once.
    const Result db = exec(conn_, "SELECT 1 FROM pg_database WHERE datname = $1", {name}, error);
    if (!db) return false;
    if (PQntuples(db.get()) == 0 &&
        !exec(conn_, ("CREATE DATABASE " + quoted + " OWNER " + quoted).constData(), {}, error))
        return false;
    return true;
}

bool Database::userList(QString& list, QString& error, QList<qint64>* endedOverLimit, bool retried) {
    list.clear();
    if (!connectClient(error)) return false;
    // Clients come over TCP only; the private local socket is reached by the cluster's owner
    // account alone, so its sessions (this connection, the tools) are the program's.
    const Result r = exec(conn_,
                          "SELECT host(client_addr), pid, coalesce(datname, ''), coalesce(usename, ''), "
                          "row_number() OVER (ORDER BY backend_start, pid) > $1 "
                          "FROM pg_stat_activity "
                          "WHERE backend_type = 'client backend' AND client_addr IS NOT NULL "
                          "AND pid <> pg_backend_pid() ORDER BY pid",
                          {QByteArray::number(settings_.userLimit)}, error);
    if (!r) {
        // A session that was ended (its database dropped, say) is made again at once.
        const bool lost = PQstatus(conn_) != CONNECTION_OK;
        disconnectClient();
        if (lost && !retried) return userList(list, error, endedOverLimit, true);
        return false;
    }
    for (int row = 0; row < PQntuples(r.get()); ++row) {
        if (cell(r, row, 4) == QLatin1String("t")) {
            // Only superusers pass the engine's own limit: the newest of them are ended.
            QString ignored;
            const QByteArray pid = PQgetvalue(r.get(), row, 1);
            exec(conn_, "SELECT pg_terminate_backend($1::int)", {pid}, ignored);
            if (endedOverLimit) endedOverLimit->append(pid.toLongLong());
            continue;
        }
        list += UserListRecord({cell(r, row, 0), cell(r, row, 1), cell(r, row, 2), cell(r, row, 3)});
    }
    return true;
}

bool Database::removeUser(const QString& number, QString& error) {
    const QString text = number.trimmed();
    bool ok = !text.isEmpty() && text.size() <= 10;
    for (QChar c : text)
        ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    const qint64 pid = ok ? text.toLongLong(&ok) : 0;
    if (!ok || pid <= 0 || pid > 0x7fffffff) {
        error = QStringLiteral("\"%1\" is no connection number").arg(text.left(40));
        return false;
    }
    if (!connectClient(error)) return false;
    const Result r =
        exec(conn_,
             "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity "
             "WHERE pid = $1::int AND backend_type = 'client backend' AND client_addr IS NOT NULL "
             "AND pid <> pg_backend_pid()",
             {QByteArray::number(pid)}, error);
    if (!r) return false;
    if (PQntuples(r.get()) == 0) {
        error = QStringLiteral("%1 is no client connection of this server").arg(pid);
        return false;
    }
    if (cell(r, 0, 0) != QLatin1String("t")) {
        error = QStringLiteral("connection %1 did not end").arg(pid);
        return false;
    }
    return true;
}

bool Database::reindex(QStringList& done, QStringList& failures) {
    QString error;
    if (!connectClient(error)) {
        failures << error;
        return false;
    }
    const Result dbs =
        exec(conn_, "SELECT datname FROM pg_database WHERE datallowconn ORDER BY datname", {}, error);
    if (!dbs) {
        failures << error;
        return false;
    }
    const QByteArray host = socket_.toUtf8(), port = QByteArray::number(settings_.port),
                     user = user_.toUtf8();
    for (int row = 0; row < PQntuples(dbs.get()); ++row) {
        const QString name = cell(dbs, row, 0);
        const QByteArray db = name.toUtf8();
        const char* keys[] = {"host", "port", "user", "dbname", "application_name", "connect_timeout",
                              nullptr};
        const char* values[] = {host.constData(), port.constData(),    user.constData(),
                                db.constData(),   kOwnApplicationName, "10",
                                nullptr};
        Conn c(PQconnectdbParams(keys, values, 0));
        if (!c || PQstatus(c.get()) != CONNECTION_OK) {
            failures << QStringLiteral("%1: %2").arg(name, c ? lastError(c.get()) : QString());
            continue;
        }
        const QByteArray sql = "REINDEX DATABASE " + quoteIdentifier(c.get(), name);
        if (exec(c.get(), sql.constData(), {}, error))
            done << name;
        else
            failures << QStringLiteral("%1: %2").arg(name, error);
    }
    return failures.isEmpty();
}

QString Database::dumpPath() const {
    return settings_.dataFolder + QStringLiteral("/Export/database.dump");
}

bool Database::dump(QString& error) {
    if (!connectClient(error)) return false;
    const Result dbs = exec(conn_,
                            "SELECT datname FROM pg_database WHERE datallowconn AND NOT datistemplate "
                            "ORDER BY datname",
                            {}, error);
    if (!dbs) return false;
    const QString folder = QFileInfo(dumpPath()).absolutePath();
    if (!QDir().mkpath(folder)) {
        error = QStringLiteral("the folder \"Export\" could not be created");
        return false;
    }
    QTemporaryDir work(folder + QStringLiteral("/.database.dump-XXXXXX"));
    if (!work.isValid()) {
        error = QStringLiteral("no room for the dump in the folder \"Export\"");
        return false;
    }
    QByteArray index;
    for (int row = 0; row < PQntuples(dbs.get()); ++row) {
        const QString name = cell(dbs, row, 0);
        const QString file = work.filePath(QString::number(row) + QStringLiteral(".dump"));
        QStringList args = connectionArgs();
        args << QStringLiteral("-Fc") << QStringLiteral("-f") << file
             << QStringLiteral("--dbname=dbname=") + conninfoValue(name);
        if (!runTool(tool("pg_dump"), args, kToolTimeoutMs, error)) return false;
        index += QByteArray::number(row) + ".dump " + QUrl::toPercentEncoding(name) + '\n';
    }
    QFile indexFile(work.filePath(QStringLiteral("index")));
    if (!indexFile.open(QIODevice::WriteOnly) || indexFile.write(index) != index.size()) {
        error = QStringLiteral("the dump's index could not be written");
        return false;
    }
    indexFile.close();
    // Written under a temporary name and renamed when complete.
    return BackupArchive::write(work.path(), dumpPath(), {}, error);
}

bool Database::load(QString& error) {
    const QString path = dumpPath();
    if (!QFileInfo(path).isFile()) {
        error = QStringLiteral("there is no dump in the folder \"Export\"");
        return false;
    }
    QTemporaryDir work(QFileInfo(path).absolutePath() + QStringLiteral("/.database.load-XXXXXX"));
    if (!work.isValid()) {
        error = QStringLiteral("no room to read the dump in the folder \"Export\"");
        return false;
    }
    // The whole file is checked before anything is changed.
    if (!BackupArchive::extract(path, work.path(), error)) return false;
    QFile indexFile(work.filePath(QStringLiteral("index")));
    if (!indexFile.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("the dump has no index");
        return false;
    }
    struct Entry {
        QString file, name, temporary;
    };
    QList<Entry> entries;
    for (const QByteArray& line : indexFile.readAll().split('\n')) {
        if (line.isEmpty()) continue;
        const qsizetype blank = line.indexOf(' ');
        const QString file = QString::fromUtf8(line.left(blank));
        if (blank <= 0 || !BackupArchive::pathIsSafe(file) || file.contains(QLatin1Char('/'))) {
            error = QStringLiteral("the dump's index is damaged");
            return false;
        }
        entries.append({work.filePath(file),
                        QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(blank + 1))),
                        QStringLiteral("vantorel_load_") + randomHex()});
    }
    if (!connectClient(error)) return false;

    auto dropTemporaries = [&] {
        QString ignored;
        for (const Entry& e : entries) {
            const QByteArray sql =
                "DROP DATABASE IF EXISTS " + quoteIdentifier(conn_, e.temporary) + " WITH (FORCE)";
            exec(conn_, sql.constData(), {}, ignored);
        }
    };
    // Each database is first loaded into a new one, in one transaction.
    for (const Entry& e : entries) {
        const QByteArray create =
            "CREATE DATABASE " + quoteIdentifier(conn_, e.temporary) + " TEMPLATE template0";
        QStringList args = connectionArgs();
        args << QStringLiteral("--single-transaction") << QStringLiteral("--exit-on-error")
             << QStringLiteral("--dbname=dbname=") + conninfoValue(e.temporary) << e.file;
        if (!exec(conn_, create.constData(), {}, error) ||
            !runTool(tool("pg_restore"), args, kToolTimeoutMs, error)) {
            error = QStringLiteral("database \"%1\": %2").arg(e.name, error);
            dropTemporaries();
            return false;
        }
    }
    // Then every loaded database takes the place of the one it was dumped from. The control
    // program's own connection moves to "template1" for this, as "postgres" may be swapped too.
    disconnectClient();
    const QByteArray host = socket_.toUtf8(), port = QByteArray::number(settings_.port),
                     user = user_.toUtf8();
    const char* keys[] = {"host", "port", "user", "dbname", "application_name", "connect_timeout", nullptr};
    const char* values[] = {host.constData(), port.constData(),    user.constData(),
                            "template1",      kOwnApplicationName, "10",
                            nullptr};
    Conn admin(PQconnectdbParams(keys, values, 0));
    if (!admin || PQstatus(admin.get()) != CONNECTION_OK) {
        error = admin ? lastError(admin.get()) : QStringLiteral("out of memory");
        if (connectClient(error)) dropTemporaries();
        return false;
    }
    QStringList failures;
    for (const Entry& e : entries) {
        PGconn* c = admin.get();
        const QByteArray target = quoteIdentifier(c, e.name), loaded = quoteIdentifier(c, e.temporary);
        const QByteArray old = quoteIdentifier(c, e.temporary + QStringLiteral("_old"));
        QString why;
        const Result exists = exec(c, "SELECT 1 FROM pg_database WHERE datname = $1", {e.name.toUtf8()}, why);
        const bool hadTarget = exists && PQntuples(exists.get()) > 0;
        bool ok = true;
        if (hadTarget) {
            exec(c,
                 "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity "
                 "WHERE datname = $1 AND pid <> pg_backend_pid()",
                 {e.name.toUtf8()}, why);
            ok = bool(exec(c, ("ALTER DATABASE " + target + " RENAME TO " + old).constData(), {}, why));
        }
        if (ok && !exec(c, ("ALTER DATABASE " + loaded + " RENAME TO " + target).constData(), {}, why)) {
            ok = false;
            if (hadTarget) exec(c, ("ALTER DATABASE " + old + " RENAME TO " + target).constData(), {}, why);
        }
        if (ok && hadTarget) exec(c, ("DROP DATABASE " + old + " WITH (FORCE)").constData(), {}, why);
        if (!ok) {
            failures << QStringLiteral("database \"%1\": %2").arg(e.name, why);
            exec(c, ("DROP DATABASE IF EXISTS " + loaded + " WITH (FORCE)").constData(), {}, why);
        }
    }
    admin.reset();
    QString reconnect;
    connectClient(reconnect);
    if (!failures.isEmpty()) {
        error = failures.join(QStringLiteral("; "));
        return false;
    }
    return true;
}

bool Database::backupTo(const QString& archivePath, QString& error, const std::atomic<bool>* stop) {
    if (!isRunning()) {
        error = QStringLiteral("the database is not running");
        return false;
    }
    BaseBackupJob job;
    job.program = tool("pg_basebackup");
    job.connection = connectionArgs();
    job.environment = toolEnvironment();
    job.workingFolder = asRoot_ ? home_ : QDir::tempPath();
    job.clusterFolder = cluster_;
    job.exclude = {QString::fromLatin1(kPidFileName)};
    job.logFile = settings_.logsFolder + QLatin1Char('/') + QLatin1String(kDatabaseLogName);
    job.timeoutMs = kToolTimeoutMs;
    job.stop = stop;
    return RunBaseBackup(job, archivePath, error);
}

QString Database::makeStagingFolder(QString& error) {
    const QString path = besideName(cluster_, QStringLiteral(".restore"));
    if (!makePrivateFolder(path)) {
        error = QStringLiteral("no room to restore beside the database");
        return {};
    }
    return path;
}

bool Database::swapIn(const QString& staging, QString& error) {
    if (isRunning()) {
        error = QStringLiteral("the database is running");
        return false;
    }
    if (!QFileInfo::exists(staging + QStringLiteral("/PG_VERSION"))) {
        error = QStringLiteral("the backup holds no database");
        return false;
    }
    if (!chownTree(staging, error) || ::chmod(QFile::encodeName(staging).constData(), 0700) != 0) {
        if (error.isEmpty()) error = QStringLiteral("the restored folder could not be prepared");
        return false;
    }
    // Swap by renaming: the current data stays whole until the new folder is in place.
    const QString old = besideName(cluster_, QStringLiteral(".old"));
    QDir dir;
    if (!dir.rename(cluster_, old)) {
        error = QStringLiteral("the database folder could not be replaced");
        return false;
    }
    if (!dir.rename(staging, cluster_)) {
        dir.rename(old, cluster_);
        error = QStringLiteral("the database folder could not be replaced");
        return false;
    }
    QDir(old).removeRecursively();
    return true;
}

} // namespace VControl
