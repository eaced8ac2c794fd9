/*
 * Runs one PostgreSQL engine as a child process for a server's data folder and carries out the
 * long work on it: reindexing, export, import, backup and restore. prepare() comes first, as it
 * takes the lock and settles the paths, the account and the cluster; start() then waits for the
 * engine and logs in as the cluster's owner. Short queries share conn_, while long work opens its
 * own sessions, mostly under a WorkScope that requestCancel() can interrupt. Import and restore
 * build copies beside the live data and rename them into place, and the names left behind tell the
 * next prepare() or start() what to undo or remove.
 */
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
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <libpq-fe.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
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
// Thirty minutes in milliseconds (1,800,000), for each single run of a tool: an export of three
// databases may take up to three times as long.
constexpr int kToolTimeoutMs = 30 * 60 * 1000;
constexpr int kInitTimeoutMs = 5 * 60 * 1000;
const char* const kEngineAccount = "postgres";
const char* const kDatabaseLogName = "Vantorel_Database_Log.txt";

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// PQconnectdb hands back an object even when the login failed, and that object must be finished
// too; holding it in a Conn covers both outcomes.
struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

QString lastError(PGconn* conn) {
    return QString::fromUtf8(PQerrorMessage(conn)).trimmed();
}

// Runs one statement with text parameters; null with error set on failure.
Result exec(PGconn* conn, const char* sql, const QList<QByteArray>& params, QString& error) {
    // The pointers lead into the byte arrays of params, which therefore have to live until the
    // call returns. Values travel as zero-terminated text, so a value is cut at an embedded zero
    // byte, and no SQL NULL can be passed this way.
    std::vector<const char*> values;
    for (const QByteArray& p : params)
        values.push_back(p.constData());
    // PQexecParams takes a single statement per call, even without parameters. Scripts of several
    // statements go through WorkScope::run instead.
    Result r(PQexecParams(conn, sql, int(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
    // A null result means that libpq could not even build one (out of memory, or nothing could be
    // sent); the reason then stands in the connection rather than in a result.
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        error = r ? QString::fromUtf8(PQresultErrorMessage(r.get())).trimmed() : lastError(conn);
        if (error.isEmpty()) error = lastError(conn);
        return nullptr;
    }
    return r;
}

// SQL NULL and an empty text both come back as an empty string here, so a query whose caller must
// tell them apart has to say so in a column of its own.
QString cell(const Result& r, int row, int col) {
    return QString::fromUtf8(PQgetvalue(r.get(), row, col));
}

// The answer already includes the double quotes and can be put straight into a statement: my"db
// becomes "my""db". It is needed where a name cannot be a parameter, as in CREATE, ALTER or DROP
// DATABASE. An empty answer means that libpq could not convert the name.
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
    // Backslashes are doubled first; the other way round, the backslash put before a quote would
    // itself be doubled and the quote would end the value. So it's becomes 'it\'s'.
    v.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + v + QLatin1Char('\'');
}

bool isExecutable(const QString& path) {
    const QFileInfo fi(path);
    return fi.isFile() && fi.isExecutable();
}

// Asks just for the two programs without which no cluster can be made or started. The client tools
// (pg_dump, pg_restore, pg_basebackup) are not looked for here, so their absence shows when they
// are first run.
bool hasEngine(const QString& folder) {
    return isExecutable(folder + QStringLiteral("/postgres")) &&
           isExecutable(folder + QStringLiteral("/initdb"));
}

// Creates folder (mode 0700) when missing; answers whether it is a real folder (no link).
bool makePrivateFolder(const QString& folder) {
    const QByteArray path = QFile::encodeName(folder);
    // An entry that exists already is no failure, but its mode stays as it was: callers that may
    // meet an old folder set the mode themselves. lstat does not follow links, so a link to a
    // folder answers false.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st = {};
    return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Moves a folder to another file system: a copy that keeps modes, then the original goes.
bool copyAcross(const QString& from, const QString& to) {
    // The fallback for a rename that fails, as it does between file systems. "--" keeps a path
    // that begins with a dash from being read as an option. A failed or timed-out copy is removed
    // again and the source stays untouched; the source goes only after cp has ended with code 0.
    QProcess cp;
    cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), QStringLiteral("--"), from, to});
    if (!cp.waitForFinished(30 * 60 * 1000) || cp.exitStatus() != QProcess::NormalExit ||
        cp.exitCode() != 0) {
        QDir(to).removeRecursively();
        return false;
    }
    return QDir(from).removeRecursively();
}

// Hidden and system entries count as content, so a folder with nothing but a dot file is not
// empty. A folder that does not exist counts as empty.
bool isEmptyFolder(const QString& folder) {
    return QDir(folder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Gives each data folder a short fixed name: the first 16 hex digits (64 bits) of the SHA-256 of
// its path. Links are resolved first, so two ways to the same folder give one key; a folder that
// does not exist has no canonical path and its cleaned absolute path serves. The key follows the
// path, so a data folder that is moved gets another one.
QString keyOf(const QString& dataFolder) {
    QString canonical = QFileInfo(dataFolder).canonicalFilePath();
    if (canonical.isEmpty()) canonical = QDir::cleanPath(QFileInfo(dataFolder).absoluteFilePath());
    return QString::fromLatin1(
        QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

// The child runs as the engine's account when switchUser, and gets deathSignal when this
// program dies (set after the change of account, which clears it).
void runAsAccount(QProcess& proc, bool switchUser, uid_t uid, gid_t gid, int deathSignal) {
    // This runs in the child between fork and exec, where just plain system calls are in order: no
    // allocation, no Qt. The values are captured by copy for the same reason. Groups are changed
    // before the user, because after setuid the process no longer has the right to change them.
    // Exit code 126 reports a failed change of account.
    proc.setChildProcessModifier([switchUser, uid, gid, deathSignal] {
        if (switchUser && (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(126);
#ifdef __linux__
        ::prctl(PR_SET_PDEATHSIG, deathSignal);
#else
        (void)deathSignal;
#endif
    });
}

// Gives 1 to 16 lower-case hex digits, as leading zeros are not written. settleImport matches
// exactly this form when it looks for left-over databases, so the two must change together.
QString randomHex() {
    return QString::number(QRandomGenerator::system()->generate64(), 16);
}

// A unique new name beside path ("<path><suffix>-<random>"), not created.
QString besideName(const QString& path, const QString& suffix) {
    for (;;) {
        const QString name = path + suffix + QLatin1Char('-') + randomHex();
        // exists() follows links and answers false for a link whose target is gone, hence the
        // second test. The name is not reserved; the random part keeps two callers apart.
        if (!QFileInfo::exists(name) && !QFileInfo(name).isSymLink()) return name;
    }
}

// Names of work in progress: beside the cluster "<cluster>.restore-*" (a backup being extracted
// and tried), "<cluster>.old-*" (the cluster set aside while a restored one is proven) and
// "<cluster>.discard-*" (to be removed); databases "vantorel_load_*" (an import being loaded) and
// "vantorel_old_*" (databases an import replaced).
const char* const kLoadPrefix = "vantorel_load_";
// With 16 hex digits added, a name has at most 30 bytes (14 + 16 for the longer prefix), well
// below the 63 bytes at which PostgreSQL cuts names. A cut name would no longer match the one used
// to rename or drop the database.
const char* const kReplacedPrefix = "vantorel_old_";
const char* const kImportJournal = ".import-journal"; // in "Export": databases an import locked

// Errors that libpq raises itself, such as a lost connection, carry no SQLSTATE; they give an
// empty string, as a null result does.
QString sqlState(const PGresult* r) {
    const char* s = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    return s ? QString::fromLatin1(s) : QString();
}

// A file that is missing or cannot be read looks the same as an empty one. tryCluster relies on
// this while the engine has not written its process file yet.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString megabytes(qint64 bytes) {
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB");
}

QProcessEnvironment toolEnvironment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Nothing from the caller's client settings may redirect the engine's own tools.
    for (const QString& name : env.keys())
        if (name.startsWith(QLatin1String("PG"))) env.remove(name);
    // The tools' sessions carry the same application name as the program's own. WorkScope::waiting
    // finds them by it in pg_stat_activity, so a tool started without this environment would not
    // have its lock holder named.
    env.insert(QStringLiteral("PGAPPNAME"), QString::fromLatin1(kOwnApplicationName));
    // Keeps the messages of the tools untranslated; their last output line ends up in this
    // program's own error texts.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    return env;
}

// The long work of one thread: its statements are cancellable (Database::requestCancel) and
// bounded in their lock waits; while one of its sessions (or tools) waits for a lock, the
// holder is looked up so that the failure can name it.
class WorkScope {
public:
    // Scopes nest like a stack on their thread: the newest becomes current and the destructor puts
    // the earlier one back. They must therefore end in reverse order and on the thread that made
    // them, which is why they live as local variables and cannot be copied.
    explicit WorkScope(Database& db) : db_(db), previous_(current) { current = this; }
    ~WorkScope() {
        current = previous_;
        if (watch_) PQfinish(watch_);
    }
    WorkScope(const WorkScope&) = delete;
    WorkScope& operator=(const WorkScope&) = delete;

    static thread_local WorkScope* current; // the work of this thread, if any

    // Runs sql (several statements when there are no params) on c; null with error set on failure.
    Result run(PGconn* c, const QByteArray& sql, const QList<QByteArray>& params, QString& error,
               QString* state = nullptr);
    // Called while a statement or a tool waits: every half second, who blocks our sessions.
    void waiting(qint64 elapsedMs);
    // The error of a lock wait that gave up, with who held the lock.
    QString lockMessage(const QString& error) const;
    QString holder() const { return holder_; }
    // A new statement or tool: who blocked an earlier one does not count.
    void begin() {
        holder_.clear();
        // A value far enough back that the next call of waiting() looks at once: at 500 ms the
        // distance is 500 - (-1000) = 1500, above the 500 that it asks for.
        lastLook_ = -1000;
    }

private:
    Database& db_;
    WorkScope* previous_;
    // A session of its own for looking up lock holders, since the working session is busy with the
    // very statement that waits. It is opened at the first wait that lasts long enough and closed
    // with the scope.
    PGconn* watch_ = nullptr;
    // Set when that session could not be opened. No further try is made in this scope, because
    // each could hold up the work for the whole connect timeout.
    bool watchFailed_ = false;
    qint64 lastLook_ = -1000;
    QString holder_;
};

thread_local WorkScope* WorkScope::current = nullptr;

// Sends the statement without blocking and then polls, so that long waits can be watched and a
// cancel takes effect. The answer is the last successful result; the first error wins over any
// success. Null means failure and nothing else. When state is given, it receives the SQLSTATE of a
// failed statement, which load() uses to decide whether to try again.
Result WorkScope::run(PGconn* c, const QByteArray& sql, const QList<QByteArray>& params, QString& error,
                      QString* state) {
    auto cancelled = [&] {
        error = QStringLiteral("cancelled as the server stops");
        // 57014 is the code the engine itself reports for a cancelled query, so callers see the
        // same whether the statement was stopped while running or not sent at all.
        if (state) *state = QStringLiteral("57014");
        return nullptr;
    };
    if (db_.cancelRequested()) return cancelled();
    begin();
    PGcancel* cancel = PQgetCancel(c);
    // Registered before cancel_ is read again below. requestCancel sets the flag first and walks
    // the registered handles afterwards, so a request that came too early to find this handle is
    // seen by the second check.
    db_.watchStatement(cancel, true);
    // Takes the handle out of the running set before freeing it. Both requestCancel and
    // watchStatement hold the mutex, so the handle cannot be freed while a cancel is being sent
    // with it. As a destructor it covers each early return below.
    struct Unwatch {
        Database& db;
        PGcancel* c;
        ~Unwatch() {
            db.watchStatement(c, false);
            if (c) PQfreeCancel(c);
        }
    } unwatch{db_, cancel};
    // A cancel asked for before the statement was registered is not lost.
    if (db_.cancelRequested()) return cancelled();
    std::vector<const char*> values;
    for (const QByteArray& p : params)
        values.push_back(p.constData());
    // Without parameters the simple protocol is used, which accepts several statements in one
    // text; load() needs this for a database's properties. With parameters the engine accepts one
    // statement.
    const int sent = params.isEmpty() ? PQsendQuery(c, sql.constData())
                                      : PQsendQueryParams(c, sql.constData(), int(values.size()), nullptr,
                                                          values.data(), nullptr, nullptr, 0);
    if (!sent) {
        error = lastError(c);
        return nullptr;
    }
    QElapsedTimer clock;
    clock.start();
    Result first, last;
    for (;;) {
        // PQisBusy changes only when PQconsumeInput has read what arrived. The poll ends after at
        // most 100 ms even without data, so waiting() gets its turn during a silent lock wait;
        // statements shorter than half a second cause no lookup at all. When reading fails,
        // PQgetResult below delivers the error.
        while (PQisBusy(c)) {
            pollfd p = {PQsocket(c), POLLIN, 0};
            ::poll(&p, 1, 100);
            if (!PQconsumeInput(c)) break;
            if (clock.elapsed() >= 500) waiting(clock.elapsed());
        }
        // Results are fetched until null, even after an error: libpq refuses the next statement on
        // a connection whose results have not been read to the end.
        Result r(PQgetResult(c));
        if (!r) break;
        const ExecStatusType status = PQresultStatus(r.get());
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY) {
            if (!first) first = std::move(r);
        } else {
            last = std::move(r);
        }
        if (PQstatus(c) == CONNECTION_BAD) break;
    }
    if (first || PQstatus(c) == CONNECTION_BAD) {
        const QString code = sqlState(first.get());
        if (state) *state = code;
        error = first ? QString::fromUtf8(PQresultErrorMessage(first.get())).trimmed() : lastError(c);
        if (error.isEmpty()) error = lastError(c);
        // The engine also uses 57014 for a statement timeout, so the text speaks of a stop only if
        // one was asked for. 55P03 is a lock not obtained, which is what lock_timeout from
        // openSession leads to; that text gets the holder's name.
        if (code == QLatin1String("57014") && db_.cancelRequested())
            error = QStringLiteral("cancelled as the server stops");
        else if (code == QLatin1String("55P03"))
            error = lockMessage(error);
        return nullptr;
    }
    // Callers test the answer for null to detect failure, so a success without any result still
    // needs an object.
    if (!last) last.reset(PQmakeEmptyPGresult(c, PGRES_COMMAND_OK));
    return last;
}

void WorkScope::waiting(qint64 elapsedMs) {
    // elapsedMs counts from the start of the statement or tool. With calls at 500, 600 and 1000
    // ms, the first and last look and the middle one returns.
    if (watchFailed_ || elapsedMs - lastLook_ < 500) return;
    lastLook_ = elapsedMs;
    QString error;
    if (!watch_) {
        watch_ = db_.openSession(QStringLiteral("template1"), error);
        if (!watch_) {
            watchFailed_ = true;
            return;
        }
    }
    // w are this program's sessions that wait for a lock, b the sessions that block them; blockers
    // with the program's own application name are left out. Of several, the one with the lowest
    // process number is named, and its query is squeezed to one line of at most 200 characters to
    // fit an error message.
    const Result r =
        exec(watch_,
             "SELECT b.pid, coalesce(b.usename, ''), coalesce(b.application_name, ''), "
             "coalesce(host(b.client_addr), 'local'), coalesce(b.state, ''), "
             "left(regexp_replace(coalesce(b.query, ''), '\\s+', ' ', 'g'), 200) "
             "FROM pg_stat_activity w CROSS JOIN LATERAL unnest(pg_blocking_pids(w.pid)) AS h(pid) "
             "JOIN pg_stat_activity b ON b.pid = h.pid "
             "WHERE w.application_name = $1 AND w.wait_event_type = 'Lock' AND b.application_name <> $1 "
             "ORDER BY b.pid LIMIT 1",
             {QByteArray(kOwnApplicationName)}, error);
    // An empty answer keeps the holder found earlier: by the time of this look the wait may be
    // over, and its error still has to name who caused it.
    if (!r || PQntuples(r.get()) == 0) return;
    // One arg() call with all the values fills the places in a single pass, so a "%1" inside
    // somebody's query text is not taken for a place to fill.
    holder_ =
        QStringLiteral("process %1 (user \"%2\", application \"%3\", from %4, %5): %6")
            .arg(cell(r, 0, 0), cell(r, 0, 1), cell(r, 0, 2), cell(r, 0, 3), cell(r, 0, 4), cell(r, 0, 5));
}

QString WorkScope::lockMessage(const QString& error) const {
    return QStringLiteral("gave up waiting for a lock (%1); it is held by %2")
        .arg(error, holder_.isEmpty() ? QStringLiteral("another session") : holder_);
}

} // namespace

// Tries three places in turn: the setting, the numbered folders under /usr/lib/postgresql, then
// the PATH. A folder named by the setting is binding: if it holds no engine, the search ends with
// an error instead of quietly using another one, which might not be able to open the cluster. On
// failure the answer is empty and error is set.
QString FindEngineFolder(QString& error) {
    QString configured;
    try {
        configured =
            platform::Registry::text(QLatin1String(Loc::SettingsKey), QLatin1String(kEngineFolderSetting));
    } catch (const std::exception&) {
        // Settings that cannot be read are treated like a setting that is not there, so the search
        // goes on.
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
        // Folder names that are no whole number, such as "9.6", are passed over. Numbers are
        // compared as numbers: as text, "9" would come out above "16".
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

// Makes a text fit for one field of the user list, where comma and semicolon separate. These
// become character references: "a,b" gives "a&#44;b". The ampersand is escaped too (&#38;),
// otherwise a name that really contains "&#44;" could not be told from an escaped comma. Control
// characters below 32 go the same way; a zero character has no valid reference and is replaced by
// U+FFFD.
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

// link_ is built from settings_, so settings_ has to be initialised first, and members are
// initialised in the order of their declaration. Nothing is touched on disk yet; that begins with
// prepare().
Database::Database(DatabaseSettings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)),
      link_(settings_.dataFolder + QStringLiteral("/database")) {}

Database::~Database() {
    // The engine ends before the lock is let go, so that another control program cannot get hold
    // of the data folder while this engine still runs on it.
    stop();
    if (lockFd_ >= 0) ::close(lockFd_);
}

QString Database::tool(const char* name) const {
    return engine_ + QLatin1Char('/') + QLatin1String(name);
}

// The login that the engine's tools share: the private socket folder as host, and the cluster's
// owner as user. "--no-password" makes a tool fail instead of asking, as nobody is there to
// answer.
QStringList Database::connectionArgs() const {
    return {QStringLiteral("-h"), socket_, QStringLiteral("-p"),           QString::number(settings_.port),
            QStringLiteral("-U"), user_,   QStringLiteral("--no-password")};
}

// Empty socketFolder and role stand for the running engine's own; tryCluster passes others to
// reach its trial engine. The values are quoted, so names with blanks or quotes stay one value.
// The connect timeout is in seconds.
QByteArray Database::conninfo(const QString& database, const QString& socketFolder,
                              const QString& role) const {
    const QStringList parts = {
        QStringLiteral("host=") + conninfoValue(socketFolder.isEmpty() ? socket_ : socketFolder),
        QStringLiteral("port=") + QString::number(settings_.port),
        QStringLiteral("user=") + conninfoValue(role.isEmpty() ? user_ : role),
        QStringLiteral("dbname=") + conninfoValue(database),
        QStringLiteral("application_name=") + conninfoValue(QString::fromLatin1(kOwnApplicationName)),
        QStringLiteral("connect_timeout=10"),
    };
    return parts.join(QLatin1Char(' ')).toUtf8();
}

// process_ is set once start() has seen the engine ready, so this answers false while the engine
// is still coming up.
bool Database::isRunning() const {
    return process_ && process_->state() == QProcess::Running;
}

qint64 Database::pid() const {
    return isRunning() ? process_->processId() : 0;
}

// Tells of a shutdown that this program did not ask for: stopping_ marks its own, and those answer
// false. The process number is compared because the file could stem from another run.
bool Database::shuttingDown() const {
    if (!isRunning() || stopping_) return false;
    const Process::EngineFile file = Process::ReadEngineFile(pidFile());
    return file.pid == process_->processId() && file.status == QLatin1String("stopping");
}

// Hands a folder and its contents to the engine's account; without root there is nothing to do.
// lchown changes a link itself and not its target, and the walk does not go into linked folders,
// so files outside the tree keep their owner. It ends at the first failure, which leaves a part
// handed over; running it again is harmless.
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
    // The cluster's owner is a superuser and must not share a name with the initial account that
    // clients use. If that account already has the usual owner name, the alternative is taken.
    user_ = QString::fromLatin1(initial_ == QLatin1String(kClusterOwner) ? kClusterOwnerAlternative
                                                                         : kClusterOwner);
    ownerKnown_ = false;
    // The order matters. The lock keeps a second control program out before anything changes;
    // layOut sets the paths and the account that the rest uses; settleLeftovers can bring back a
    // cluster set aside by an interrupted restore. Only then may initCluster run, as it would
    // otherwise fill the empty place with a new database.
    return lockServer(error) && layOut(error) && settleLeftovers(error) && initCluster(error);
}

// Chooses where the cluster lives. As root it lies in the home of the engine's account, since
// PostgreSQL refuses to run as root, and the data folder gets a link to it. Otherwise it lies in
// the data folder itself. Running it again on a finished layout changes nothing but the folders'
// modes and the note.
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
        // Parents come first, as mkdir makes one level at a time. The mode is set explicitly
        // because mkdir's mode applies to new folders only, and a folder that is there already may
        // be more open than 0700.
        for (const QString& folder : {base, home_, socket_}) {
            const QByteArray path = QFile::encodeName(folder);
            if (!makePrivateFolder(folder) || ::lchown(path.constData(), uid_, gid_) != 0 ||
                ::chmod(path.constData(), 0700) != 0) {
                if (error.isEmpty())
                    error = QStringLiteral("The folder \"%1\" could not be prepared.").arg(folder);
                return false;
            }
        }
        // Tells a person which data folder the hashed folder name belongs to. No code here reads
        // it back, so a failure to write it is let pass.
        QFile note(home_ + QStringLiteral("/data-folder.txt"));
        if (note.open(QIODevice::WriteOnly | QIODevice::Truncate))
            note.write(settings_.dataFolder.toUtf8() + '\n');

        const QFileInfo link(link_);
        if (link.isSymLink()) {
            // A link to another place, left for instance after the data folder was moved, is taken
            // away; the right one is made further down. Removing a link leaves its target alone.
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
                // Takes away the empty target folder, since a folder cannot be renamed onto an
                // existing one. rmdir refuses a folder with content, so nothing can be lost here.
                // If the rename then fails, the copy is tried.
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
        // The three steps run from left to right: make the folder, hand it over, close it to
        // others. A folder that did not exist a moment ago counts as not owned, so a new one is
        // handed over too.
        if (!makePrivateFolder(cluster_) || (!owned && !chownTree(cluster_, error)) ||
            ::chmod(QFile::encodeName(cluster_).constData(), 0700) != 0) {
            if (error.isEmpty())
                error = QStringLiteral("The folder \"%1\" could not be prepared.").arg(cluster_);
            return false;
        }
        // Made last, when its target is complete, so the data folder does not point to a cluster
        // that could not be prepared.
        if (!QFileInfo(link_).isSymLink() && !QFile::link(cluster_, link_)) {
            error = QStringLiteral("The link \"%1\" to the database could not be made.").arg(link_);
            return false;
        }
        return true;
    }

    // Asked before makePrivateFolder, which would refuse a link as well but with an error that
    // tells nothing of the cause.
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
    // Taken after the folder was made, because a path that does not exist has no canonical form
    // and would give an empty string.
    cluster_ = QFileInfo(link_).canonicalFilePath();
    // The local socket goes into a private folder of a short path (a socket path is limited to
    // about 100 bytes).
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // Falls back to /tmp when the session has no runtime folder. An example of the length:
    // "/run/user/1000" (14) + "/vantorel-" (10) + the key (16) + "/.s.PGSQL.5432" (14) makes 54
    // bytes, and the "-try" folder of tryCluster adds 4.
    if (runtime.isEmpty() || !QFileInfo(runtime).isDir()) runtime = QStringLiteral("/tmp");
    socket_ = runtime + QStringLiteral("/vantorel-") + key;
    struct stat st = {};
    const QByteArray socketPath = QFile::encodeName(socket_);
    // /tmp is open to all users, so a folder of this name could belong to somebody else; the owner
    // is compared for that reason. The local login asks for no password, and the privacy of this
    // folder is what guards it.
    if (!makePrivateFolder(socket_) || ::lstat(socketPath.constData(), &st) != 0 ||
        st.st_uid != ::geteuid() || ::chmod(socketPath.constData(), 0700) != 0) {
        error = QStringLiteral("The private socket folder \"%1\" could not be prepared.").arg(socket_);
        return false;
    }
    return true;
}

// Makes the cluster at the first run and does nothing later: PG_VERSION marks a folder that
// already holds one. A folder with other content is refused rather than overwritten. Local logins
// are trusted because the socket folder is private, while logins over TCP need a password by
// SCRAM.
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

// Runs a program to its end and answers whether it exited with code 0. Its output and error stream
// are merged, go to the database log, and supply their last line for the error text. Inside a
// WorkScope the run can also be cancelled and its lock waits are watched; without one, just the
// timeout ends it early.
bool Database::runTool(const QString& program, const QStringList& args, int timeoutMs, QString& error,
                       bool asEngineAccount) {
    QProcess proc;
    proc.setProgram(program);
    proc.setArguments(args);
    proc.setProcessEnvironment(toolEnvironment());
    proc.setStandardInputFile(QProcess::nullDevice());
    // The child may have changed to the engine's account, which can enter its own home but perhaps
    // not the folder this program was started in.
    proc.setWorkingDirectory(asRoot_ ? home_ : QDir::tempPath());
    proc.setProcessChannelMode(QProcess::MergedChannels);
    const bool switchUser = asEngineAccount && asRoot_;
    const uid_t uid = uid_;
    const gid_t gid = gid_;
    runAsAccount(proc, switchUser, uid, gid, SIGTERM);
    proc.start();
    if (!proc.waitForStarted(10000)) {
        error = QStringLiteral("\"%1\" could not be started: %2").arg(program, proc.errorString());
        return false;
    }
    QByteArray said;
    QDeadlineTimer deadline(timeoutMs);
    QElapsedTimer clock;
    clock.start();
    WorkScope* work = WorkScope::current;
    if (work) work->begin();
    while (proc.state() != QProcess::NotRunning) {
        const bool cancelled = work && cancel_;
        if (deadline.hasExpired() || cancelled) {
            proc.kill();
            proc.waitForFinished(5000);
            error = cancelled
                        ? QStringLiteral("cancelled as the server stops")
                        : QStringLiteral("\"%1\" did not finish in time").arg(QFileInfo(program).fileName());
            return false;
        }
        if (work && clock.elapsed() >= 500) work->waiting(clock.elapsed());
        // Serves as the pause of the loop and also takes in output. Without the reading, the
        // program would stand still as soon as its pipe was full.
        proc.waitForFinished(50);
        said += proc.readAll();
        // Just the tail is used later, so beyond 1 MB all but the last 64 KB is dropped and a
        // talkative tool cannot fill the memory.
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
        // A tool that failed after waiting for a lock gave up on it; who held it is known here.
        if (work && !work->holder().isEmpty())
            error = work->lockMessage(QStringLiteral("%1: %2").arg(
                QFileInfo(program).fileName(),
                QString::fromUtf8(lines.isEmpty() ? QByteArray() : lines.last()).trimmed()));
        return false;
    }
    return true;
}

// Starts the engine and returns when it is ready for clients: it accepts connections, conn_ is
// open, the initial account exists and an interrupted import is settled. prepare() must have
// succeeded before, as it sets the paths used here. If it is running already, nothing happens.
// After a failure no engine of this object is left running.
bool Database::start(QString& error) {
    if (isRunning()) return true;
    const QString pidPath = pidFile();
    // Asked before the process file is removed: that file is what keeps a second engine off the
    // same cluster, so it may go only when its process is not an engine of this cluster.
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
    // Options on the command line win over the cluster's configuration files, so a client's or a
    // restored backup's settings cannot change them. A user limit of 20 gives max_connections 21
    // plus the reserve; a limit of 0 or less counts as 1. The engine listens on the loopback
    // address alone, and without its log collector its messages go to the streams redirected
    // below.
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
    // Read before the fork, to be compared in the child. If this program died before the child
    // asked for its death signal, that signal would not come; the child then has another parent
    // and ends with code 125.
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
    // Non-blocking, so that the loop that empties it can end; closed on exec, so that the engine
    // does not inherit it. The watch stands before the file is first read, so a change between
    // reading and waiting still wakes the loop. If no watch can be had, the loop looks every 20 ms
    // instead.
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
            // The first line of the process file is the process number and the eighth the state,
            // padded with blanks. A file still being written has fewer lines, and one from another
            // run another number; both mean to wait on.
            if (lines.size() >= 8 && lines.at(0).trimmed().toLongLong() == childPid &&
                lines.at(7).trimmed() == "ready")
                break;
        }
        // With a watch this merely asks, without waiting, as the pause comes from poll below. The
        // state is asked as well because waitForFinished answers false for a process that has
        // already ended.
        if (proc->waitForFinished(watch >= 0 ? 0 : 20) || proc->state() == QProcess::NotRunning) {
            error = QStringLiteral("The database engine ended while starting (exit code %1); see \"%2\".")
                        .arg(proc->exitCode())
                        .arg(QLatin1String(kDatabaseLogName));
            return false;
        }
        // SIGQUIT asks for an immediate shutdown, in which the engine ends its own child
        // processes. Killing it outright would leave those behind, so that is kept for an engine
        // that does not react within 10 seconds.
        if (deadline.hasExpired()) {
            ::kill(pid_t(childPid), SIGQUIT);
            if (!proc->waitForFinished(10000)) proc->kill();
            proc->waitForFinished(5000);
            error = QStringLiteral("The database engine did not become ready in time.");
            return false;
        }
        if (watch >= 0) {
            pollfd ready = {watch, POLLIN, 0};
            // Limited to 50 ms, so that an engine that ends without touching its folder is noticed
            // too. The events are read away unseen: they just mean to look again, and left unread
            // they would end the next poll at once.
            if (::poll(&ready, 1, 50) > 0) {
                char events[4096];
                while (::read(watch, events, sizeof events) > 0) {
                }
            }
        }
    }
    QProcess* raw = proc.get();
    // Connected after the engine is ready, as failures before that are told by the return value.
    // ended() is meant for an end nobody here asked for: during stop() stopping_ is set, and after
    // it process_ is another or none, so a late signal is ignored.
    connect(raw, &QProcess::finished, this, [this, raw] {
        if (raw == process_.get() && !stopping_) {
            disconnectClient();
            emit ended();
        }
    });
    process_ = std::move(proc);
    // The owner is found again at every start: a restored cluster may have another.
    ownerKnown_ = false;
    // process_ has to be in place by now, because connectClient asks isRunning(). For the same
    // reason the failures from here on go through stop() rather than a plain return.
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
    // Comes last, as it needs the open connection. It returns nothing: left-overs that cannot be
    // settled do not keep the database from starting.
    settleImport();
    return true;
}

// Ends the engine in steps of rising force: fast shutdown with up to 60 seconds, immediate
// shutdown with 10, then a kill. After the harder steps the next start has to recover from the
// log, which is why the start timeout is long. Without a process it just closes the connection.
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
    // The file is removed only if it names this very process. For an engine that had already ended
    // by itself the number is 0 and the file stays; start() then removes it as stale.
    if (childPid > 0 && Process::ReadEngineFile(pidPath).pid == childPid) QFile::remove(pidPath);
    // May run inside the process's own signal: delete it later.
    process_.release()->deleteLater();
    stopping_ = false;
    // The private socket folder outside the data folder goes with the engine (it is empty now).
    if (!asRoot_ && !socket_.isEmpty()) QDir().rmdir(socket_);
}

// Makes sure that conn_ is open and that user_ is the cluster's real owner. It tries one or two
// roles, each on "postgres" and then "template1"; moves away from "template1" if it landed there;
// and asks the engine for its owner when that is not yet known. On failure conn_ is null.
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
        // conninfo() takes the role from user_, so each try has to set it; if none succeeds, the
        // earlier value is put back below.
        user_ = role;
        for (const char* database : {"postgres", "template1"}) {
            conn_ = PQconnectdb(conninfo(QString::fromLatin1(database)).constData());
            if (conn_ && PQstatus(conn_) == CONNECTION_OK) break;
            const QString why = conn_ ? lastError(conn_) : QStringLiteral("out of memory");
            // The first failure is the one reported. It comes from the most likely role and
            // database, while the later ones often just say that a fallback does not exist.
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
        // A true comparison sorts first in descending order, so the database named like the
        // initial account comes before the others, and these follow by age of their object number.
        // If there is none, or the login to it fails, the session stays in "template1".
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
        // Set before the call below, which then tries just the owner named by the engine and skips
        // this part. So the method calls itself once at most.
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

// May be called when nothing is connected. Setting the pointer to null matters, as the other
// methods take a non-null conn_ for an open connection.
void Database::disconnectClient() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
}

// Makes the account that clients use, together with its database, at the first start. Once the
// role exists nothing is changed any more: a password changed by the user stays, and a database
// the user dropped does not come back.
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
    // The server's number is the major version times 10000 plus the minor: 15.4 gives 150004 and
    // stays below the limit, 16.0 gives 160000 and reaches it.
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
        // CREATE ROLE takes no parameters, so the verifier has to stand in the text as a quoted
        // literal. Both strings come from libpq's allocator and are given back with PQfreemem.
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

// Builds the list of client sessions and, in passing, enforces the user limit. Sessions are
// numbered by start time: with a limit of 2 and starts at 10:00, 10:01 and 10:02, the third is
// ended and left out of the list. endedOverLimit may be null; otherwise the numbers of ended
// sessions are appended. retried is set by the method itself so that a lost connection is made
// again just once.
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
        // Results come as text, in which a true boolean is "t".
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

// Ends one client session by its process number, given as text. The query restricts itself to
// client sessions over TCP, so the engine's own processes and the program's local sessions cannot
// be hit: their numbers are answered like unknown ones. Success means that the session has ended,
// not merely that it was asked to.
bool Database::removeUser(const QString& number, QString& error) {
    const QString text = number.trimmed();
    // Signs, blanks inside and other characters are refused. Ten digits can still exceed a process
    // number, which is a 32-bit integer in SQL: 9999999999 passes here and is refused by the
    // comparison with 0x7fffffff (2147483647) below.
    bool ok = !text.isEmpty() && text.size() <= 10;
    for (QChar c : text)
        ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    const qint64 pid = ok ? text.toLongLong(&ok) : 0;
    if (!ok || pid <= 0 || pid > 0x7fffffff) {
        error = QStringLiteral("\"%1\" is no connection number").arg(text.left(40));
        return false;
    }
    if (!connectClient(error)) return false;
    // With the second argument the engine waits up to 5000 ms for the session to end and answers
    // whether it did. No row means that the number belongs to no client; a row with false means
    // that the session held out.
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

// The caller owns the session and has to finish it; null means failure with error set. It logs in
// as user_, so connectClient should have found the cluster's owner before. Work with its own
// session does not disturb conn_, which libpq does not allow two threads to use at once.
PGconn* Database::openSession(const QString& database, QString& error) const {
    // The same login as the control program's own connection (connectClient).
    PGconn* c = PQconnectdb(conninfo(database).constData());
    if (!c || PQstatus(c) != CONNECTION_OK) {
        error = c ? lastError(c) : QStringLiteral("out of memory");
        if (c) PQfinish(c);
        return nullptr;
    }
    // A wait for a lock held by a user's session is bounded.
    const QByteArray set = "SET lock_timeout = " + QByteArray::number(lockTimeoutMs_);
    if (!exec(c, set.constData(), {}, error)) {
        PQfinish(c);
        return nullptr;
    }
    return c;
}

void Database::watchStatement(PGcancel* c, bool on) {
    // PQgetCancel answers null for a broken connection; there is then nothing to cancel.
    if (!c) return;
    const std::lock_guard<std::mutex> lock(cancelMutex_);
    if (on)
        running_.insert(c);
    else
        running_.erase(c);
}

// Called from another thread than the work it stops. The flag comes first, so that statements not
// yet sent and tools in runTool see it; then each running statement gets a cancel request. The
// mutex is held throughout, which keeps the handles from being freed meanwhile. It does not wait
// for the work to end.
void Database::requestCancel() {
    cancel_ = true;
    const std::lock_guard<std::mutex> lock(cancelMutex_);
    char buffer[256];
    for (PGcancel* c : running_)
        PQcancel(c, buffer, int(sizeof buffer));
}

// Rebuilds the indexes of each database that accepts connections, the template ones included. A
// failure does not end the loop: it is noted, and the next database follows. The answer is true
// only if nothing was noted.
bool Database::reindex(QStringList& done, QStringList& failures) {
    WorkScope work(*this);
    QString error;
    const Conn admin(openSession(QStringLiteral("template1"), error));
    if (!admin) {
        failures << error;
        return false;
    }
    const Result dbs = work.run(
        admin.get(), "SELECT datname FROM pg_database WHERE datallowconn ORDER BY datname", {}, error);
    if (!dbs) {
        failures << error;
        return false;
    }
    for (int row = 0; row < PQntuples(dbs.get()); ++row) {
        const QString name = cell(dbs, row, 0);
        if (cancel_) {
            failures << QStringLiteral("%1: cancelled as the server stops").arg(name);
            continue;
        }
        // REINDEX DATABASE works on the database of its own session alone, so each needs a new
        // session.
        const Conn c(openSession(name, error));
        if (!c) {
            failures << QStringLiteral("%1: %2").arg(name, error);
            continue;
        }
        const QByteArray sql = "REINDEX DATABASE " + quoteIdentifier(c.get(), name);
        if (work.run(c.get(), sql, {}, error))
            done << name;
        else
            failures << QStringLiteral("%1: %2").arg(name, error);
    }
    return failures.isEmpty();
}

QString Database::dumpPath() const {
    return settings_.dataFolder + QStringLiteral("/Export/database.dump");
}

// Exports the user databases into one archive: a pg_dump file for each plus an index of their
// names. Everything is collected in a temporary folder, which removes itself on each way out, so a
// failed export leaves an earlier archive as it was.
bool Database::dump(QString& error) {
    WorkScope work(*this);
    const Conn admin(openSession(QStringLiteral("template1"), error));
    if (!admin) return false;
    const Result dbs = work.run(admin.get(),
                                "SELECT datname FROM pg_database WHERE datallowconn AND NOT datistemplate "
                                "ORDER BY datname",
                                {}, error);
    if (!dbs) return false;
    const QString folder = QFileInfo(dumpPath()).absolutePath();
    // The mode is set even if the folder exists, since the dumps hold the contents of all users'
    // databases.
    if (!QDir().mkpath(folder) || ::chmod(QFile::encodeName(folder).constData(), 0700) != 0) {
        error = QStringLiteral("the folder \"Export\" could not be created");
        return false;
    }
    // settleLeftovers looks for this beginning of the name to remove the folder after a crash.
    QTemporaryDir work_(folder + QStringLiteral("/.database.dump-XXXXXX"));
    if (!work_.isValid()) {
        error = QStringLiteral("no room for the dump in the folder \"Export\"");
        return false;
    }
    QByteArray index;
    for (int row = 0; row < PQntuples(dbs.get()); ++row) {
        const QString name = cell(dbs, row, 0);
        // Files are named by their row, because a database name may contain a slash or other
        // characters that do not suit a file name. The index maps them back: the first database,
        // called "my shop", gives the line "0.dump my%20shop".
        const QString file = work_.filePath(QString::number(row) + QStringLiteral(".dump"));
        QStringList args = connectionArgs();
        // "--create" keeps the database's owner, access rights and settings with its contents.
        args << QStringLiteral("-Fc") << QStringLiteral("--create")
             << QStringLiteral("--lock-wait-timeout=%1").arg(lockTimeoutMs_) << QStringLiteral("-f") << file
             << QStringLiteral("--dbname=dbname=") + conninfoValue(name);
        if (!runTool(tool("pg_dump"), args, kToolTimeoutMs, error)) {
            error = QStringLiteral("database \"%1\": %2").arg(name, error);
            return false;
        }
        index += QByteArray::number(row) + ".dump " + QUrl::toPercentEncoding(name) + '\n';
    }
    QFile indexFile(work_.filePath(QStringLiteral("index")));
    if (!indexFile.open(QIODevice::WriteOnly) || indexFile.write(index) != index.size()) {
        error = QStringLiteral("the dump's index could not be written");
        return false;
    }
    indexFile.close();
    // Written under a temporary name and renamed when complete.
    return BackupArchive::write(work_.path(), dumpPath(), {}, error);
}

// Imports the archive made by dump(). Databases named in it are replaced or added; others stay
// untouched. Up to the commit in step 3 each failure leaves the users' data as it was, and after
// it the import counts as done even if old databases cannot be dropped yet.
bool Database::load(QString& error) {
    WorkScope work(*this);
    const QString path = dumpPath();
    // Each failure of this method returns through here, directly or by way of giveUp, so the
    // promise in the text has to hold wherever it is called.
    auto unchanged = [&](const QString& why) {
        error = QStringLiteral("the data is as it was: ") + why;
        return false;
    };
    if (!QFileInfo(path).isFile())
        return unchanged(QStringLiteral("there is no dump in the folder \"Export\""));
    QTemporaryDir folder(QFileInfo(path).absolutePath() + QStringLiteral("/.database.load-XXXXXX"));
    if (!folder.isValid())
        return unchanged(QStringLiteral("no room to read the dump in the folder \"Export\""));
    QString why;
    // The whole file is checked before anything is changed.
    if (!BackupArchive::extract(path, folder.path(), why)) return unchanged(why);
    QFile indexFile(folder.filePath(QStringLiteral("index")));
    if (!indexFile.open(QIODevice::ReadOnly)) return unchanged(QStringLiteral("the dump has no index"));
    // One database of the dump: the file to load, its final name, and the two working names, which
    // share one random part so that they can be matched. existed is found out in step 2 and
    // decides whether there is an old database to set aside.
    struct Entry {
        QString file, name, loaded, replaced;
        QByteArray properties; // the database's owner, rights and settings, as statements
        bool existed = false;
    };
    QList<Entry> entries;
    for (const QByteArray& line : indexFile.readAll().split('\n')) {
        if (line.isEmpty()) continue;
        // For "0.dump my%20shop" the blank is at 6, the file is "0.dump" and the name "my shop". A
        // line without a blank, or one that begins with it, gives -1 or 0 and is refused, as is a
        // file name that leads out of the extracted folder.
        const qsizetype blank = line.indexOf(' ');
        const QString file = QString::fromUtf8(line.left(blank));
        if (blank <= 0 || !BackupArchive::pathIsSafe(file) || file.contains(QLatin1Char('/')))
            return unchanged(QStringLiteral("the dump's index is damaged"));
        const QString hex = randomHex();
        entries.append({folder.filePath(file),
                        QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(blank + 1))),
                        QLatin1String(kLoadPrefix) + hex,
                        QLatin1String(kReplacedPrefix) + hex,
                        {},
                        false});
    }
    // The session sits in "template1", since a database cannot be renamed from within itself and
    // dump() leaves template databases out of the archive.
    const Conn admin(openSession(QStringLiteral("template1"), why));
    if (!admin) return unchanged(why);
    PGconn* c = admin.get();
    auto dropLoaded = [&] {
        // A stop does not wait for this (each drop writes a checkpoint): the next start drops
        // these databases by their names.
        if (cancel_) return;
        QString ignored;
        for (const Entry& e : entries)
            exec(c, ("DROP DATABASE IF EXISTS " + quoteIdentifier(c, e.loaded) + " WITH (FORCE)").constData(),
                 {}, ignored);
    };

    // 1. Each database is loaded into a new one of its own, in one transaction; nothing a user
    //    sees changes.
    for (Entry& e : entries) {
        QStringList args = connectionArgs();
        // One transaction and an end at the first error: a dump is loaded in full or the new
        // database is given up. The new database comes from "template0" so that objects added to
        // "template1" do not clash with those in the dump.
        args << QStringLiteral("--single-transaction") << QStringLiteral("--exit-on-error")
             << QStringLiteral("--dbname=dbname=") + conninfoValue(e.loaded) << e.file;
        if (!work.run(c, "CREATE DATABASE " + quoteIdentifier(c, e.loaded) + " TEMPLATE template0", {},
                      why) ||
            !runTool(tool("pg_restore"), args, kToolTimeoutMs, why) ||
            !databaseProperties(e.file, e.properties, why)) {
            dropLoaded();
            return unchanged(QStringLiteral("database \"%1\": %2").arg(e.name, why));
        }
    }

    // 2. The databases to replace take no new connections and lose the ones they have, so that
    //    they can be renamed. What was locked is written down first: an interrupted import is
    //    undone at the next start.
    QStringList targets;
    for (Entry& e : entries) {
        const Result r = work.run(c, "SELECT 1 FROM pg_database WHERE datname = $1", {e.name.toUtf8()}, why);
        if (!r) {
            dropLoaded();
            return unchanged(why);
        }
        e.existed = PQntuples(r.get()) > 0;
        if (e.existed) targets << e.name;
    }
    const QString journal = QFileInfo(path).absolutePath() + QLatin1Char('/') + QLatin1String(kImportJournal);
    {
        QByteArray names;
        for (const QString& t : targets)
            names += QUrl::toPercentEncoding(t) + '\n';
        // Written before the first database is locked. In the other order, a crash in between
        // would leave databases closed with nothing to tell the next start which ones.
        QFile f(journal);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(names) != names.size() ||
            !f.flush()) {
            dropLoaded();
            return unchanged(QStringLiteral("the import's journal could not be written"));
        }
    }
    QStringList stillLocked;
    // Uses exec and not work.run, because run refuses each statement once a stop was asked for,
    // and the databases must be opened again in that case above all.
    auto reopen = [&] {
        for (const QString& t : targets) {
            QString e2;
            if (!exec(c, ("ALTER DATABASE " + quoteIdentifier(c, t) + " ALLOW_CONNECTIONS true").constData(),
                      {}, e2))
                stillLocked << QStringLiteral("\"%1\" (%2)").arg(t, e2);
        }
    };
    // Undoes steps 1 and 2: opens the targets, then drops the loaded copies. The journal stays if
    // a database could not be opened, so that settleImport tries again at the next start.
    auto giveUp = [&](const QString& reason) {
        reopen();
        dropLoaded();
        if (stillLocked.isEmpty()) QFile::remove(journal);
        QString text = reason;
        if (!stillLocked.isEmpty())
            text += QStringLiteral("; these databases still refuse connections until the next start: ") +
                    stillLocked.join(QStringLiteral(", "));
        return unchanged(text);
    };
    for (const QString& t : targets) {
        if (!work.run(c, "ALTER DATABASE " + quoteIdentifier(c, t) + " ALLOW_CONNECTIONS false", {}, why))
            return giveUp(QStringLiteral("database \"%1\": %2").arg(t, why));
    }
    QByteArray targetArray = "{";
    for (qsizetype i = 0; i < targets.size(); ++i) {
        QByteArray n = targets.at(i).toUtf8();
        // Builds a PostgreSQL array literal: the names a and b"c give {"a","b\"c"}. Backslashes
        // are doubled first, so that those added before the quotes are not doubled as well.
        n.replace("\\", "\\\\").replace("\"", "\\\"");
        targetArray += (i ? ",\"" : "\"") + n + '"';
    }
    targetArray += '}';

    // 3. All of them change places in one transaction: every database is replaced, or none.
    bool swapped = false;
    for (int attempt = 0; attempt < 3 && !swapped; ++attempt) {
        // This may also end the control program's own connection if it sits in a target; userList
        // connects again when it notices.
        if (!targets.isEmpty() && !work.run(c,
                                            "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity "
                                            "WHERE datname = ANY ($1::text[]) AND pid <> pg_backend_pid()",
                                            {targetArray}, why))
            return giveUp(why);
        QString state;
        QString failed; // the database the failing step was about
        if (!work.run(c, "BEGIN", {}, why)) return giveUp(why);
        bool ok = true;
        // For a database "shop": the old one becomes vantorel_old_3f, then vantorel_load_3f
        // becomes "shop". The properties follow last, as their statements use the final name. They
        // may switch the session's user for grants, so it is set back before the next database.
        for (const Entry& e : entries) {
            failed = e.name;
            const QByteArray target = quoteIdentifier(c, e.name);
            if ((e.existed &&
                 !work.run(c, "ALTER DATABASE " + target + " RENAME TO " + quoteIdentifier(c, e.replaced), {},
                           why, &state)) ||
                !work.run(c, "ALTER DATABASE " + quoteIdentifier(c, e.loaded) + " RENAME TO " + target, {},
                          why, &state) ||
                (!e.properties.isEmpty() &&
                 !work.run(c, e.properties + "\nRESET SESSION AUTHORIZATION;", {}, why, &state))) {
                ok = false;
                break;
            }
        }
        if (ok && work.run(c, "COMMIT", {}, why, &state)) {
            swapped = true;
            break;
        }
        QString ignored;
        // Sent with exec so that it goes out after a cancel too; without it, the statements that
        // giveUp needs would fail inside the aborted transaction.
        exec(c, "ROLLBACK", {}, ignored);
        why = QStringLiteral("database \"%1\": %2").arg(failed, why);
        // A session that slipped in before connections were refused: end it and try again.
        if (state != QLatin1String("55006") || cancel_) return giveUp(why);
    }
    if (!swapped) return giveUp(why);

    // 4. The replaced databases go.
    QStringList notDropped;
    for (const Entry& e : entries) {
        if (!e.existed) continue;
        QString e2;
        // The import is already committed, so a failure here is no failure of the import. exec is
        // used so that a stop asked for now does not skip the drops.
        if (!exec(c, ("DROP DATABASE " + quoteIdentifier(c, e.replaced) + " WITH (FORCE)").constData(), {},
                  e2))
            notDropped << e.replaced;
    }
    if (notDropped.isEmpty()) QFile::remove(journal); // else the next start removes them
    return true;
}

// Fetches the statements for a database's owner, rights and settings from its dump, in two passes
// of pg_restore: the first lists the contents, and the second writes the script for just the
// entries picked from that list. load() runs them after the swap. An empty sql with a true answer
// means that the dump has none.
bool Database::databaseProperties(const QString& dumpFile, QByteArray& sql, QString& error) {
    sql.clear();
    // The dump's entries for the database itself (made with "--create"; older dumps have none).
    QTemporaryDir folder(QFileInfo(dumpFile).absolutePath() + QStringLiteral("/.properties-XXXXXX"));
    if (!folder.isValid()) {
        error = QStringLiteral("no room to read the dump");
        return false;
    }
    const QString list = folder.filePath(QStringLiteral("list")),
                  out = folder.filePath(QStringLiteral("sql"));
    // Run directly and not through runTool, which mixes the error stream into the output and sends
    // it to the log; here the output itself is needed.
    QProcess lister;
    lister.setProgram(tool("pg_restore"));
    lister.setArguments({QStringLiteral("--create"), QStringLiteral("-l"), dumpFile});
    lister.setProcessEnvironment(toolEnvironment());
    lister.start();
    if (!lister.waitForFinished(kToolTimeoutMs) || lister.exitStatus() != QProcess::NormalExit ||
        lister.exitCode() != 0) {
        error = QStringLiteral("the dump's contents could not be listed");
        return false;
    }
    QByteArray entries;
    // Picks lines such as "3456; 1262 16385 DATABASE - shop owner" or "3457; 0 0 ACL - DATABASE
    // shop owner"; a line with TABLE in that place does not match.
    static const QRegularExpression own(
        QStringLiteral("^\\d+; \\d+ \\d+ (DATABASE|DATABASE PROPERTIES|COMMENT - DATABASE|ACL - "
                       "DATABASE|SECURITY LABEL - DATABASE) "));
    for (const QByteArray& line : lister.readAllStandardOutput().split('\n'))
        if (own.match(QString::fromUtf8(line)).hasMatch()) entries += line + '\n';
    if (entries.isEmpty()) return true;
    QFile listFile(list);
    if (!listFile.open(QIODevice::WriteOnly) || listFile.write(entries) != entries.size()) {
        error = QStringLiteral("the dump's contents could not be listed");
        return false;
    }
    listFile.close();
    if (!runTool(
            tool("pg_restore"),
            {QStringLiteral("--create"), QStringLiteral("-L"), list, QStringLiteral("-f"), out, dumpFile},
            kToolTimeoutMs, error))
        return false;
    QFile text(out);
    if (!text.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("the database's properties could not be read from the dump");
        return false;
    }
    // Statements only: the database exists already (under its new name at this point), and the
    // client-side lines and the session settings of a script do not apply here.
    for (const QByteArray& line : text.readAll().split('\n')) {
        const QByteArray t = line.trimmed();
        if (t.startsWith('\\') || t.startsWith("--") || t.startsWith("CREATE DATABASE ") ||
            t.startsWith("SELECT pg_catalog.set_config(") ||
            (t.startsWith("SET ") && !t.startsWith("SET SESSION AUTHORIZATION")))
            continue;
        sql += line + '\n';
    }
    if (sql.trimmed().isEmpty()) sql.clear();
    return true;
}

// Collects what a base backup needs and hands it to RunBaseBackup. The engine keeps running and
// must be running. Its process file is left out of the copy, since it describes this engine and
// not the one that may later start on the copy.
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
    job.stop = stop ? stop : &cancel_; // a stop of the server cancels it too
    job.openOwnerSession = [this](QString& why) {
        // Held for the whole backup: not on template1, where it would hold up CREATE DATABASE.
        PGconn* c = openSession(QStringLiteral("postgres"), why);
        return c ? c : openSession(QStringLiteral("template1"), why);
    };
    return RunBaseBackup(job, archivePath, error);
}

// Gives a free name such as "cluster.old-3f" in the folder that holds the cluster. Lying side by
// side means the same file system, so a rename is enough to swap; the kind must be one that
// settleLeftovers looks for.
QString Database::leftoverName(const char* kind) const {
    return besideName(cluster_, QLatin1Char('.') + QLatin1String(kind));
}

QString Database::makeStagingFolder(QString& error) {
    const QString path = leftoverName("restore");
    if (!makePrivateFolder(path)) {
        error = QStringLiteral("no room to restore beside the database");
        return {};
    }
    return path;
}

// A first estimate that saves starting an extraction which cannot fit. keepFree is set on failure
// too and is the room the caller should leave free. If the disk tells nothing about itself, the
// answer is true and the extraction has to find out.
bool Database::hasRoomFor(const QString& folder, qint64 archiveBytes, qint64& keepFree, QString& error) {
    // The running database keeps room of its own while a backup is extracted beside it: its log
    // and its tables grow meanwhile, and the copy tried writes a log too. A twentieth of the disk,
    // at least 64 MB and at most 1 GB.
    const QStorageInfo disk(folder);
    // A 10 GB disk keeps 512 MB; a 100 GB disk would keep 5 GB and is held to 1 GB; a 1 GB disk
    // would keep 51 MB and is raised to 64 MB.
    keepFree = std::clamp<qint64>(disk.isValid() ? disk.bytesTotal() / 20 : 0, 64LL << 20, 1LL << 30);
    // The extracted files take nearly the archive's size at least; the extraction measures them
    // exactly before it writes any.
    const qint64 needed = archiveBytes - archiveBytes / 64 + keepFree;
    const qint64 free = disk.isValid() ? disk.bytesAvailable() : -1;
    if (free >= 0 && free < needed) {
        error = QStringLiteral("not enough free space beside the database: the backup takes at least %1 once "
                               "extracted and %2 stay free for the running database, %3 are free")
                    .arg(megabytes(needed - keepFree), megabytes(keepFree), megabytes(free));
        return false;
    }
    return true;
}

// A quick look for three things each cluster has, to refuse an unrelated archive early. It does
// not prove that the database works; tryCluster does that by starting it.
bool Database::looksLikeCluster(const QString& folder, QString& error) {
    QFile version(folder + QStringLiteral("/PG_VERSION"));
    const bool hasVersion = version.open(QIODevice::ReadOnly) && !version.readAll().trimmed().isEmpty();
    if (!hasVersion || !QFileInfo(folder + QStringLiteral("/global/pg_control")).isFile() ||
        !QFileInfo(folder + QStringLiteral("/base")).isDir()) {
        error = QStringLiteral("the backup holds no database");
        return false;
    }
    return true;
}

// Proves a restored copy by running an engine on it: it must become ready, answer a query and stop
// with code 0. The live engine can go on running meanwhile. The trial changes the folder, as the
// engine replays the backup's log in it.
bool Database::tryCluster(const QString& folder, QString& error) {
    if (!chownTree(folder, error) || ::chmod(QFile::encodeName(folder).constData(), 0700) != 0) {
        if (error.isEmpty()) error = QStringLiteral("the restored folder could not be prepared");
        return false;
    }
    // Its own socket folder, no network: nobody but this check reaches the trial engine.
    const QString sockets = socket_ + QStringLiteral("-try");
    // Clears what an interrupted trial may have left, so that the new engine does not meet an old
    // socket file.
    QDir(sockets).removeRecursively();
    const QByteArray socketPath = QFile::encodeName(sockets);
    if (!makePrivateFolder(sockets) || (asRoot_ && ::lchown(socketPath.constData(), uid_, gid_) != 0)) {
        error = QStringLiteral("the restored database could not be tried: no socket folder");
        return false;
    }
    QProcess proc;
    proc.setProgram(tool("postgres"));
    // The port is the same as the live engine's, which does no harm: with no network address it
    // merely names the socket file, and that lies in another folder. Archiving is off so that the
    // trial does not send log files to the place where the real database keeps its own.
    proc.setArguments({QStringLiteral("-D"), folder, QStringLiteral("-p"), QString::number(settings_.port),
                       QStringLiteral("-k"), sockets, QStringLiteral("-c"),
                       QStringLiteral("listen_addresses="), QStringLiteral("-c"),
                       QStringLiteral("logging_collector=off"), QStringLiteral("-c"),
                       QStringLiteral("archive_mode=off")});
    proc.setProcessEnvironment(toolEnvironment());
    proc.setWorkingDirectory(folder);
    proc.setStandardInputFile(QProcess::nullDevice());
    proc.setProcessChannelMode(QProcess::MergedChannels);
    const bool switchUser = asRoot_;
    const uid_t uid = uid_;
    const gid_t gid = gid_;
    runAsAccount(proc, switchUser, uid, gid, SIGINT);
    QByteArray said;
    // Every way out after the launch passes through here: it ends the engine if it still runs,
    // saves its output in the log and removes the socket folder. Text for an error that is taken
    // from said must be read either after this or after an explicit readAll.
    auto finish = [&] {
        if (proc.state() != QProcess::NotRunning) {
            ::kill(pid_t(proc.processId()), SIGINT);
            if (!proc.waitForFinished(kStopTimeoutMs)) {
                proc.kill();
                proc.waitForFinished(5000);
            }
        }
        said += proc.readAll();
        QFile log(settings_.logsFolder + QLatin1Char('/') + QLatin1String(kDatabaseLogName));
        if (!said.isEmpty() && log.open(QIODevice::WriteOnly | QIODevice::Append))
            log.write(said.right(64 * 1024));
        QDir(sockets).removeRecursively();
    };
    auto lastLine = [&] {
        const QList<QByteArray> lines = said.trimmed().split('\n');
        return QString::fromUtf8(lines.isEmpty() ? QByteArray() : lines.last()).trimmed();
    };
    proc.start();
    if (!proc.waitForStarted(10000)) {
        error = QStringLiteral("the database engine could not be started: %1").arg(proc.errorString());
        finish();
        return false;
    }
    const qint64 pid = proc.processId();
    QDeadlineTimer deadline(kStartTimeoutMs);
    for (;;) {
        const QList<QByteArray> lines =
            readAll(folder + QLatin1Char('/') + QLatin1String(kPidFileName)).split('\n');
        if (lines.size() >= 8 && lines.at(0).trimmed().toLongLong() == pid &&
            lines.at(7).trimmed() == "ready")
            break;
        // Waiting for the end is also the pause of 50 ms between two looks at the process file.
        if (proc.waitForFinished(50) || proc.state() == QProcess::NotRunning) {
            said += proc.readAll();
            error = QStringLiteral("the restored database does not start: ") + lastLine();
            finish();
            return false;
        }
        said += proc.readAll();
        if (said.size() > 1024 * 1024) said = said.right(64 * 1024);
        if (cancel_ || deadline.hasExpired()) {
            error = cancel_ ? QStringLiteral("cancelled as the server stops")
                            : QStringLiteral("the restored database did not become ready in time");
            finish();
            return false;
        }
    }
    // It must answer a query, over its own socket.
    // A copy made before the initial account lost its superuser right has that account as owner.
    {
        // In a block of its own, so that on success the session is closed before the engine is
        // asked to stop.
        Conn c(PQconnectdb(conninfo(QStringLiteral("template1"), sockets).constData()));
        if ((!c || PQstatus(c.get()) != CONNECTION_OK) && initial_ != user_)
            c.reset(PQconnectdb(conninfo(QStringLiteral("template1"), sockets, initial_).constData()));
        QString why;
        const Result r = (c && PQstatus(c.get()) == CONNECTION_OK)
                             ? exec(c.get(), "SELECT count(*) FROM pg_database", {}, why)
                             : nullptr;
        if (!r) {
            error = QStringLiteral("the restored database does not answer: ") +
                    (why.isEmpty() ? (c ? lastError(c.get()) : QString()) : why);
            finish();
            return false;
        }
    }
    finish();
    // An engine that had to be killed, or that ended with an error, disqualifies the copy even
    // though it answered.
    if (proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0) {
        error = QStringLiteral("the restored database did not stop cleanly: ") + lastLine();
        return false;
    }
    return true;
}

// Puts a staged copy in the place of the stopped database and returns the name under which the old
// data is set aside; an empty string means failure. If the second rename fails, the first is
// undone. After a crash between the two, settleLeftovers finds the ".old-" folder and puts it
// back. The caller ends the swap with putBack or discardAside.
QString Database::swapIn(const QString& staging, QString& error) {
    if (isRunning()) {
        error = QStringLiteral("the database is running");
        return {};
    }
    if (!looksLikeCluster(staging, error)) return {};
    // Swap by renaming: the current data stays whole, set aside, until the new one is proven.
    const QString aside = leftoverName("old");
    QDir dir;
    if (!dir.rename(cluster_, aside)) {
        error = QStringLiteral("the database folder could not be set aside");
        return {};
    }
    if (!dir.rename(staging, cluster_)) {
        dir.rename(aside, cluster_);
        error = QStringLiteral("the database folder could not be replaced");
        return {};
    }
    return aside;
}

// Undoes swapIn. The folder now in place is moved to a ".discard-" name rather than deleted,
// because a rename is quick and deleting a large cluster is not; discard tells the caller what to
// pass to removeDiscarded, and is empty if nothing was in the way. If the last rename fails, the
// old data keeps its ".old-" name and the next prepare() tries again.
bool Database::putBack(const QString& aside, QString& discard, QString& error) {
    discard.clear();
    if (isRunning()) {
        error = QStringLiteral("the database is running");
        return false;
    }
    QDir dir;
    if (QFileInfo::exists(cluster_) || QFileInfo(cluster_).isSymLink()) {
        discard = leftoverName("discard");
        if (!dir.rename(cluster_, discard)) {
            discard.clear();
            error = QStringLiteral("the restored files could not be moved away");
            return false;
        }
    }
    if (!dir.rename(aside, cluster_)) {
        error = QStringLiteral("the database set aside as \"%1\" could not be put back").arg(aside);
        return false;
    }
    return true;
}

// This rename is what makes a restore final: as long as a folder is called ".old-", the next
// prepare() brings it back over the restored one, whereas a ".discard-" folder is removed. If the
// rename fails, the unchanged name is returned, so the caller can still remove the folder.
QString Database::discardAside(const QString& aside) {
    const QString discard = leftoverName("discard");
    return QDir().rename(aside, discard) ? discard : aside;
}

void Database::removeDiscarded(const QString& folder) {
    // The test is vital: QDir takes an empty path for the current folder, and its contents would
    // be deleted.
    if (!folder.isEmpty()) QDir(folder).removeRecursively();
}

// Asks over a new session and not conn_, so it shows that the engine still accepts logins as well
// as queries.
bool Database::answers(QString& error) const {
    const Conn c(openSession(QStringLiteral("template1"), error));
    return c && exec(c.get(), "SELECT count(*) FROM pg_database", {}, error);
}

// Keeps two control programs off one data folder. What counts is the lock and not the file, which
// stays behind and means nothing by itself. A second call is satisfied with the lock already held,
// so prepare() can run again. A link in place of the file is refused, and a lock held elsewhere
// fails at once instead of waiting.
bool Database::lockServer(QString& error) {
    if (lockFd_ >= 0) return true;
    // Held for the program's life and let go by the system when it ends, however it ends; the
    // engine does not inherit it.
    const QByteArray path = QFile::encodeName(settings_.dataFolder + QStringLiteral("/vcontrol.lock"));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = QStringLiteral("The server's lock file could not be opened.");
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        error = QStringLiteral("Another control program of this server is already running.");
        return false;
    }
    lockFd_ = fd;
    return true;
}

// Tidies up what a program that ended in the middle of a restore, export or import left on disk,
// and reports it in notes_. It needs the paths from layOut and a stopped engine. It fails only if
// a cluster set aside cannot be put back; going on would then mean running on unproven data.
bool Database::settleLeftovers(QString& error) {
    const QFileInfo cluster(cluster_);
    QDir parent(cluster.absolutePath());
    const QString base = cluster.fileName();
    const auto filters = QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    // A cluster set aside means a restore was interrupted before the restored copy was proven:
    // the old one comes back (the newest when there are several).
    QFileInfoList asides = parent.entryInfoList({base + QStringLiteral(".old-*")}, filters, QDir::Time);
    if (!asides.isEmpty()) {
        QString discard;
        // The cluster now in place is moved to a ".discard-" name by this call and then removed by
        // the loop below, so that loop has to come second.
        if (!putBack(asides.first().absoluteFilePath(), discard, error)) {
            error = QStringLiteral("An interrupted restore could not be undone: ") + error;
            return false;
        }
        notes_ << QStringLiteral(
            "An interrupted restore was undone: the database as it was before it is back");
        asides.removeFirst();
        for (const QFileInfo& other : asides)
            notes_ << QStringLiteral("An older database set aside is kept: ") + other.absoluteFilePath();
    }
    for (const QString& name : parent.entryList(
             {base + QStringLiteral(".restore-*"), base + QStringLiteral(".discard-*")}, filters)) {
        removeDiscarded(parent.filePath(name));
        notes_ << QStringLiteral("Left-over copy of an interrupted restore removed: ") +
                      parent.filePath(name);
    }
    QDir(socket_ + QStringLiteral("-try")).removeRecursively();
    const QDir exports(QFileInfo(dumpPath()).absolutePath());
    for (const QString& name : exports.entryList(
             {QStringLiteral(".database.dump-*"), QStringLiteral(".database.load-*")}, filters)) {
        QDir(exports.filePath(name)).removeRecursively();
        notes_ << QStringLiteral("Left-over work of an interrupted export or import removed: ") +
                      exports.filePath(name);
    }
    return true;
}

// Settles an interrupted import inside the engine, as settleLeftovers does on disk. Databases
// named in the journal are opened, and those with working names are dropped. The name must match
// to its end: "vantorel_load_3fa2" goes, while "vantorel_load_mine" stays because "m" is no hex
// digit.
void Database::settleImport() {
    if (!conn_) return;
    QString error;
    const QString journal =
        QFileInfo(dumpPath()).absolutePath() + QLatin1Char('/') + QLatin1String(kImportJournal);
    QFile f(journal);
    if (f.open(QIODevice::ReadOnly)) {
        // The databases an interrupted import had closed take connections again.
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (line.isEmpty()) continue;
            const QString name = QString::fromUtf8(QByteArray::fromPercentEncoding(line));
            const Result r = exec(conn_, "SELECT 1 FROM pg_database WHERE datname = $1 AND NOT datallowconn",
                                  {name.toUtf8()}, error);
            // Databases that accept connections already, or no longer exist, give no row and are
            // passed over, so an old journal does no harm.
            if (r && PQntuples(r.get()) > 0 &&
                exec(conn_,
                     ("ALTER DATABASE " + quoteIdentifier(conn_, name) + " ALLOW_CONNECTIONS true")
                         .constData(),
                     {}, error))
                notes_ << QStringLiteral(
                              "Database \"%1\", closed by an interrupted import, takes connections again")
                              .arg(name);
        }
        f.close();
    }
    // Databases half loaded, or replaced by an import that completed: neither holds anything to keep.
    // Only the names an import makes (prefix and random hex): a user's database that merely
    // starts alike is left alone.
    const Result left = exec(conn_,
                             "SELECT datname FROM pg_database WHERE datname ~ ('^(' || $1 || '|' || $2 || "
                             "')[0-9a-f]{1,16}$')",
                             {QByteArray(kLoadPrefix), QByteArray(kReplacedPrefix)}, error);
    // If the query itself fails, nothing is known about left-overs and the journal stays, as it
    // does when a drop fails.
    bool clean = bool(left);
    for (int row = 0; left && row < PQntuples(left.get()); ++row) {
        const QString name = cell(left, row, 0);
        if (exec(conn_, ("DROP DATABASE " + quoteIdentifier(conn_, name) + " WITH (FORCE)").constData(), {},
                 error))
            notes_ << QStringLiteral("Left-over database of an interrupted import removed: ") + name;
        else
            clean = false;
    }
    if (clean) QFile::remove(journal);
}

} // namespace VControl
