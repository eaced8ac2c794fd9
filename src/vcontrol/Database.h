#pragma once
// The server's database: a PostgreSQL cluster in "<data>/database", run by the engine's own
// programs (initdb, postgres, pg_basebackup, pg_dump, pg_restore), always with argument lists and
// never through a shell, plus one client connection of the control program's own (libpq).
//
// The engine refuses to run as root. Run as root, the engine's programs that own the cluster run
// as the unprivileged "postgres" account, and the cluster lives in a folder that account owns
// ("<postgres home>/vantorel/<key>/cluster"); "<data>/database" is a symbolic link to it.
#include <atomic>
#include <memory>
#include <mutex>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <set>

typedef struct pg_conn PGconn;
typedef struct pg_cancel PGcancel;

namespace VControl {

inline constexpr const char* kPidFileName = "postmaster.pid";
inline constexpr const char* kEngineFolderSetting = "DatabaseEngineFolder";
// The application name of the control program's own connections. Only a label for the engine's
// log: a client can set any name, so the user list knows the program's sessions otherwise.
inline constexpr const char* kOwnApplicationName = "Vantorel control program";
// The owner (bootstrap superuser) of a cluster this program creates. It has no password, so it
// logs in only over the private local socket; clients log in as the initial account.
inline constexpr const char* kClusterOwner = "postgres";
inline constexpr const char* kClusterOwnerAlternative =
    "vantorel_owner"; // when the initial account is "postgres"
// Connections the engine keeps for its owner beyond the user limit and the program's own
// connection: a worker's connection, a per-database connection and the engine's tools.
inline constexpr int kReservedConnections = 5;

// The folder holding the engine's programs: the setting "DatabaseEngineFolder" when set, else the
// highest "/usr/lib/postgresql/<n>/bin", else the folder of "postgres" on the PATH. "" with a
// reason naming what was looked for when none is found.
QString FindEngineFolder(QString& error);

// One user list record field: ",", ";", "&" and the control characters U+0001 to U+001F written
// as character references, so no field can end a record or the frame that carries it; U+0000
// (which no engine name holds) becomes U+FFFD, as the monitor would read its reference.
QString EscapeUserField(const QString& text);
// One user list record: the escaped fields joined by "," and ended by ";".
QString UserListRecord(const QStringList& fields);

struct DatabaseSettings {
    QString dataFolder;
    QString logsFolder;
    quint16 port = 0; // TCP port on 127.0.0.1
    qint64 userLimit = 25;
};

class Database : public QObject {
    Q_OBJECT
public:
    explicit Database(DatabaseSettings settings, QObject* parent = nullptr);
    ~Database() override;

    // Finds the engine and the account that runs it, lays out the cluster's folders and creates
    // the cluster when it is new. false with a reason when the server cannot run.
    bool prepare(QString& error);
    // Starts the engine and waits (bounded) until it accepts connections. Refuses when the
    // process file names this cluster's running engine; removes a stale one.
    bool start(QString& error);
    // Fast shutdown (clients disconnected); waits until the engine's process has ended.
    void stop();
    bool isRunning() const;
    qint64 pid() const;
    // Whether the running engine is shutting down without having been told to by this program
    // (its process file says "stopping"): someone asked it to from outside.
    bool shuttingDown() const;
    // Ends the control program's own session: an engine asked for a smart shutdown waits for it.
    void letGo() { disconnectClient(); }

    QString link() const { return link_; }             // "<data>/database"
    QString clusterFolder() const { return cluster_; } // the real cluster folder
    QString pidFile() const { return link_ + QLatin1Char('/') + QLatin1String(kPidFileName); }
    QString socketFolder() const { return socket_; }
    QString engineFolder() const { return engine_; }

    // The client connections as "userlist" data: per connection "address,number,database,login;".
    // Client connections come over TCP; the program's own sessions (its connection, its tools)
    // come over the private local socket and are not listed. Sessions past the user limit (only
    // possible for clients that log in as superusers, in clusters made before the initial
    // account lost that right) are ended, newest first; their numbers go to *endedOverLimit.
    bool userList(QString& list, QString& error, QList<qint64>* endedOverLimit = nullptr,
                  bool retried = false);
    // Ends the client connection with this engine process number; refuses anything else.
    bool removeUser(const QString& number, QString& error);
    // The role the program works as: the cluster's owner (known once connected).
    QString ownerRole() const { return user_; }
    // The connection string of a session as the cluster's owner over the private local socket,
    // for the program's own connections (every one is built here).
    // Another socket folder or role (a copy tried apart, an older cluster's owner) when given.
    QByteArray conninfo(const QString& database, const QString& socketFolder = {},
                        const QString& role = {}) const;

    // The long database work below may run on a worker thread: it uses connections and
    // processes of its own, never the control program's session or the engine's process. A wait
    // for a lock gives up after lockTimeoutMs, naming who holds the lock; requestCancel() ends
    // what runs (a statement, a tool) from any thread.

    // REINDEX DATABASE on every database that accepts connections; answers their names.
    bool reindex(QStringList& done, QStringList& failures);
    // Dumps every database, with its owner, access rights and settings, into
    // "<data>/Export/database.dump" (written under a temporary name).
    bool dump(QString& error);
    // Loads that dump: each database is rebuilt in a new database, then all of them take the
    // places of the old ones in one transaction, so either every database is replaced or none.
    // A damaged or missing dump changes nothing. error says what happened when it answers false.
    bool load(QString& error);
    QString dumpPath() const;

    void setLockTimeout(int ms) { lockTimeoutMs_ = ms > 0 ? ms : kDefaultLockTimeoutMs; }
    static constexpr int kDefaultLockTimeoutMs = 30000;
    void requestCancel();
    void clearCancel() { cancel_ = false; }
    bool cancelRequested() const { return cancel_; }
    // Set while a cancel is requested: for work that checks it as it goes (archive steps).
    const std::atomic<bool>* cancelFlag() const { return &cancel_; }
    // A new session of the control program's own on database (same login as its own
    // connection); the caller finishes it. null with a reason.
    PGconn* openSession(const QString& database, QString& error) const;

    // An online physical backup (pg_basebackup) streamed into a compressed, checksummed archive.
    // Safe to call from a worker thread; setting *stop cancels it.
    bool backupTo(const QString& archivePath, QString& error, const std::atomic<bool>* stop = nullptr);

    // A restore: the backup is extracted into a staging folder beside the cluster and tried there
    // (the engine is started on it once, apart, and queried) before anything of the running
    // database is touched; then the cluster is set aside, the staging folder takes its place,
    // and only once the engine has started on it and answered is the old one discarded.
    // Interrupted work is known by its names and settled at the next start (prepare()).
    // A new empty folder beside the cluster to extract a backup into ("" with a reason).
    QString makeStagingFolder(QString& error);
    // Whether folder has room for an extracted archive of archiveBytes while the running database
    // keeps a reserve (with a reason naming what is needed and what is free). keepFree is that
    // reserve: the extraction, which measures its files first, leaves it free too.
    static bool hasRoomFor(const QString& folder, qint64 archiveBytes, qint64& keepFree, QString& error);
    // Whether the extracted tree is a database cluster at all.
    static bool looksLikeCluster(const QString& folder, QString& error);
    // Starts the engine on folder apart from the running one (no network, its own socket folder),
    // queries it and stops it again. Worker thread.
    bool tryCluster(const QString& folder, QString& error);
    // Sets the cluster aside and moves staging into its place; the engine must be stopped.
    // Answers the set-aside folder ("" with a reason; then the cluster is as it was).
    QString swapIn(const QString& staging, QString& error);
    // Undoes swapIn: the restored files leave (renamed to be discarded) and the old cluster comes
    // back. Answers the folder to discard ("" when nothing is left to remove).
    bool putBack(const QString& aside, QString& discard, QString& error);
    // The proven restore keeps the new cluster: the old one is renamed to be discarded; answers
    // that name.
    QString discardAside(const QString& aside);
    // Removes a folder named to be discarded (any thread).
    static void removeDiscarded(const QString& folder);
    // A query on the running engine through a new session: that it answers.
    bool answers(QString& error) const;

    // Runs an engine program with an argument list (as the engine's account when asked and run
    // as root), bounded in time; its output goes to the engine's log.
    bool runTool(const QString& program, const QStringList& args, int timeoutMs, QString& error,
                 bool asEngineAccount = false);

signals:
    // The engine ended without being told to.
    void ended();

private:
    bool layOut(QString& error);
    // Only one control program works on this server's folders at a time.
    bool lockServer(QString& error);
    // What an earlier run left when it was killed: restore copies, a cluster set aside (put back:
    // the data is never lost), import work; noted in notes.
    bool settleLeftovers(QString& error);
    // Database work an interrupted import left (run once the engine accepts connections).
    void settleImport();
    QString leftoverName(const char* kind) const;
    // The statements that give a loaded database the owner, rights and settings it was dumped with.
    bool databaseProperties(const QString& dumpFile, QByteArray& sql, QString& error);
    bool initCluster(QString& error);
    bool connectClient(QString& error);
    void disconnectClient();
    // A new cluster's initial account (CREATEDB, LOGIN, its password, a database of its name)
    // when the role is missing; existing roles are left as they are.
    bool ensureInitialAccount(QString& error);
    QString tool(const char* name) const;
    // The engine tools' connection options (pg_dump, pg_restore, pg_basebackup): the same
    // socket, port and role as conninfo().
    QStringList connectionArgs() const;
    bool chownTree(const QString& path, QString& error) const;

    DatabaseSettings settings_;
    QString engine_;
    QString link_;
    QString cluster_;
    QString socket_;
    QString home_; // as root: the account's folder for this cluster
    bool asRoot_ = false;
    uint uid_ = 0, gid_ = 0;
    QString user_;    // the role the program logs in as: the cluster's owner
    QString initial_; // the initial account clients log in as
    bool ownerKnown_ = false;
    std::unique_ptr<QProcess> process_;
    bool stopping_ = false;
    PGconn* conn_ = nullptr;

    int lockTimeoutMs_ = kDefaultLockTimeoutMs;
    std::atomic<bool> cancel_{false};
    mutable std::mutex cancelMutex_;
    std::set<PGcancel*> running_; // statements under way on worker sessions
    int lockFd_ = -1;
    QStringList notes_; // what the start found and settled

public:
    // What the last prepare()/start() settled of an interrupted run (for the server's log).
    QStringList takeNotes() {
        QStringList n;
        n.swap(notes_);
        return n;
    }
    // Registered while a statement runs on a worker session, so requestCancel() can end it.
    void watchStatement(PGcancel* c, bool on);
};

} // namespace VControl
