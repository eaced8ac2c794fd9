#pragma once
// The server's database engine: a PostgreSQL cluster in "<data>/database", run by the engine's
// own programs (initdb, postgres, pg_basebackup, pg_dump, pg_restore), always with argument lists
// and never through a shell.
//
// The engine refuses to run as root. Run as root, the engine's programs that own the cluster run
// as the unprivileged "postgres" account. The cluster then lives in a tree only root changes,
// "/var/lib/vantorel/<key>" (see EngineAccount.h): its "cluster" and "socket" folders are the
// account's, and "<data>/database" is a symbolic link to the cluster. Earlier versions kept it in
// "<postgres home>/vantorel/<key>", which is moved at the first start.
//
// This class owns the cluster's folders and the engine's process and nothing else. What the
// program does with the data (the user list, re-index, export and import, backup, restore) lives
// in files of its own and works from an EngineInfo: a copy of what it needs, taken when the work
// starts, so no work reads this object from another thread.
#include "platform/OwnFolder.h"
#include "server/ProcessCheck.h"

#include <functional>
#include <memory>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/types.h>
#include <vector>

namespace VControl {

inline constexpr const char* kPidFileName = "postmaster.pid";
inline constexpr const char* kEngineFolderSetting = "DatabaseEngineFolder";
inline constexpr const char* kDatabaseLogName = "Vantorel_Database_Log.txt";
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

struct DatabaseSettings {
    QString dataFolder;
    QString logsFolder;
    quint16 port = 0; // TCP port on 127.0.0.1
    qint64 userLimit = 25;
};

// What work on the engine needs to know, copied when the work starts.
struct EngineInfo {
    QString dataFolder;
    QString logsFolder;
    QString engineFolder;  // the engine's programs
    int engineVersion = 0; // major version of those programs (15, 16, ...)
    QString clusterFolder; // the real cluster folder
    QString socketFolder;  // the engine's private local socket
    QString workFolder;    // where the engine's programs run (readable by the engine's account)
    quint16 port = 0;
    QString ownerRole;      // the cluster's owner: the role the program works as
    QString initialAccount; // the role clients log in as
    // The program's own database, where its sessions sit outside clients' databases
    // (ProgramDatabase.h): known once the start has settled it.
    QString programDatabase;
    quint32 programDatabaseOid = 0;
    bool asRoot = false; // the engine runs as the account below
    uint uid = 0, gid = 0;
    int lockTimeoutMs = 30000;

    QString tool(const char* name) const { return engineFolder + QLatin1Char('/') + QLatin1String(name); }
    QString databaseLog() const { return logsFolder + QLatin1Char('/') + QLatin1String(kDatabaseLogName); }
    QString exportFolder() const { return dataFolder + QStringLiteral("/Export"); }
    QString dumpPath() const { return exportFolder() + QStringLiteral("/database.dump"); }
    // Where the engine's programs run: the work folder, else the system's temporary folder.
    QString runFolder() const;
};

// Starts an engine program with an argument list (as the engine's account when asked and run as
// root, with its parent-death signal), bounded in time; its output goes to the engine's log.
// stopped (any thread) ends it early: then error says it was cancelled. outputFd: a file it
// writes, opened by the caller, that it gets open (see Work::tool).
class Work;
bool RunTool(const EngineInfo& info, const QString& program, const QStringList& args, int timeoutMs,
             QString& error, bool asEngineAccount = false, Work* work = nullptr, int outputFd = -1);
// Sets up proc to run an engine program with env: no input, its output and errors together, in
// the info's run folder, ended when this program dies; as the engine's account when asked.
void SetUpTool(QProcess& proc, const EngineInfo& info, const QString& program, const QStringList& args,
               const QProcessEnvironment& env, bool asEngineAccount = false);
// The same for a process already set up (program, arguments, environment, channels). With said,
// all it wrote goes there instead of the engine's log, and the caller logs what matters of it.
bool RunToolProcess(const EngineInfo& info, QProcess& proc, int timeoutMs, QString& error,
                    Work* work = nullptr, QByteArray* said = nullptr);
// What a tool said of why it failed: its last error line (not the detail lines after it), without
// the tool's own name in front.
QString ToolMessage(const QByteArray& said, const QString& toolName = {});
// Creates folder when missing and makes it private (mode 0700); answers whether it is a real
// folder (no link) that could be made private.
bool MakePrivateFolder(const QString& folder);
// Hands the folder path and everything below it to the engine's account when run as root; nothing
// to do otherwise. Only for a tree root made, or moved in where the account never reached it: what
// the account could change may hold anything of root's it moved there. The folder is first made
// root's and private, so that the account cannot reach inside while the rest is handed over
// depth-first through folder handles (no link followed; a file with other names, and an entry of
// root's in a folder of another account, refused); the folder itself is handed over last (mode
// 0700). false with a reason naming what could not be handed over.
bool HandToEngineAccount(const EngineInfo& info, const QString& path, QString& error);
// Sets up a child process, once its program and arguments are set, to run as the engine's account
// (when run as root: through root's setpriv, so that nothing of the account's can hold this
// program while the child starts) and to get deathSignal when this program dies; with parent, it
// does not run at all when this program died before it started; with outputFd, its standard
// output and error are that open file.
void RunAsEngineAccount(QProcess& proc, const EngineInfo& info, bool switchUser, int deathSignal,
                        pid_t parent = 0, int outputFd = -1);

class Engine : public QObject {
    Q_OBJECT
public:
    explicit Engine(DatabaseSettings settings, QObject* parent = nullptr);
    ~Engine() override;

    // Finds the engine and the account that runs it, keeps other control programs of this server
    // out, lays out the cluster's folders, settles what an interrupted earlier run left and
    // creates the cluster when it is new. false with a reason when the server cannot run.
    bool prepare(QString& error);
    // Starts the engine and waits (bounded) until it accepts connections, then brings the
    // cluster's roles to what the program expects. Refuses when the process file names a running
    // engine of this cluster that is not ending; waits for one that is; removes a stale file.
    bool start(QString& error);
    // Fast shutdown (clients disconnected); waits until the engine's process has ended.
    void stop();
    bool isRunning() const;
    qint64 pid() const;
    // Whether the running engine is shutting down without having been told to by this program
    // (its process file says "stopping"): someone asked it to from outside.
    bool shuttingDown() const;
    // Whether the engine that ended (see ended()) shut down as asked, with its exit code 0: a
    // request from outside, as this program had not asked. A crash or a kill ends it otherwise.
    bool endedOnRequest() const;

    // A copy of what work on the engine needs (valid once prepared; the owner once started).
    EngineInfo info() const { return info_; }
    QString link() const { return link_; } // "<data>/database"
    QString pidFile() const { return link_ + QLatin1Char('/') + QLatin1String(kPidFileName); }
    void setLockTimeout(int ms) { info_.lockTimeoutMs = ms > 0 ? ms : kDefaultLockTimeoutMs; }
    static constexpr int kDefaultLockTimeoutMs = 30000;
    qint64 userLimit() const { return settings_.userLimit; }

    // What the last prepare()/start() settled of an interrupted run (for the server's log).
    QStringList takeNotes() {
        QStringList n;
        n.swap(notes_);
        return n;
    }

signals:
    // The engine ended without being told to.
    void ended();

private:
    bool layOut(QString& error);
    // Root's part of layOut: the server's home in root's tree, its cluster and socket folders.
    bool layOutAsRoot(const QString& key, QString& error);
    // Settles the ownership of the folder name (the cluster, or its socket folder) in the server's
    // home (held open):
    // root's (made here, or moved in where the account never reached it) is handed to the
    // engine's account, as a whole tree when wholeTree; the account's gets its group and mode
    // 0700 back with the account's own rights (root changes nothing in a tree the account may
    // have changed); another account's is refused.
    bool settleAccountsFolder(const platform::OwnFolder& home, const QString& name, bool wholeTree,
                              QString& error);
    // A home of an earlier version in the account's folder, when this server used it (the link
    // leads there, or this home has no cluster yet and it has one): its cluster (and one set
    // aside by an interrupted restore) moves into this home, the rest is removed with the
    // account's rights. Otherwise it is left as it is, and never replaces a cluster here.
    bool bringOlderHome(const QString& accountHome, const QString& key, QString& error);
    // The engine's private socket folder outside the data folder (not run as root), made when
    // missing and checked to be this user's own.
    bool makeSocketFolder(QString& error);
    // Removes name from the cluster's folder (with the account's rights when run as root).
    void removeFromCluster(const char* name);
    bool lockServer(QString& error);
    bool initCluster(QString& error);
    // The engine of this cluster that an earlier run left ending (it is sent a fast shutdown
    // when its control program died): waited for, so that this start can go on.
    bool waitForEndingEngine(QString& error);
    // The same for the engine on cluster that read() finds (its process file, with no process
    // number when it names another cluster). Only a process proven to be this server's engine on
    // cluster is signalled or waited for; a file naming any other process is stale.
    bool waitForEngine(const std::function<Process::EngineFile()>& read, const QString& cluster,
                       QString& error);
    // What an engine of this cluster that ended left working on it: its processes (proven by
    // their user, program and working folder), and its shared memory while processes are
    // attached to it. Waited for (bounded, noted); processes left after the bound are asked to
    // quit. false when some still work there.
    bool waitForOldEngine(QString& error);
    std::vector<Process::EngineProcess> oldEngineProcesses() const;
    QStringList heldSegments(const QList<key_t>& keys) const;
    // The cluster's owner, found over the private socket; then the roles are brought to what the
    // program expects (an older cluster's initial account loses its superuser right).
    bool settleRoles(QString& error);

    DatabaseSettings settings_;
    EngineInfo info_;
    QString link_;
    QString home_; // as root: the server's folder in root's tree
    std::unique_ptr<QProcess> process_;
    bool stopping_ = false;
    int lockFd_ = -1;
    QStringList notes_;
    QStringList earlierAsides_; // set-aside clusters brought from an earlier version's home
};

} // namespace VControl
