#include "vcontrol/Engine.h"

#include "app/Loc.h"
#include "platform/OwnFolder.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "server/ProcessCheck.h"
#include "vcontrol/EngineAccount.h"
#include "vcontrol/EngineConfig.h"
#include "vcontrol/EngineStartFailure.h"
#include "vcontrol/ImportLeftovers.h"
#include "vcontrol/Leftovers.h"
#include "vcontrol/ProgramDatabase.h"
#include "vcontrol/Restore.h"
#include "vcontrol/Roles.h"
#include "vcontrol/Sessions.h"
#include "vcontrol/Work.h"

#include <algorithm>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#ifdef __linux__
#include <sys/inotify.h>
#include <sys/prctl.h>
#endif

namespace VControl {
namespace {

constexpr int kStartTimeoutMs = 120000; // includes crash recovery after an unclean end
constexpr int kStopTimeoutMs = 60000;
constexpr int kInitTimeoutMs = 5 * 60 * 1000;
// An engine an earlier run left ending (a fast shutdown) gets this long.
constexpr int kEndingEngineTimeoutMs = 60000;
// The processes of an engine that ended get this long to end on their own, then this long once
// asked to quit: both within the time the monitor gives the program to call it once started.
constexpr int kOldEngineTimeoutMs = 15000;
constexpr int kOldEngineQuitTimeoutMs = 10000;
constexpr int kLockWaitMs = 15000;
const char* const kEngineAccount = "postgres";

bool isExecutable(const QString& path) {
    const QFileInfo fi(path);
    return fi.isFile() && fi.isExecutable();
}

bool hasEngine(const QString& folder) {
    return isExecutable(folder + QStringLiteral("/postgres")) &&
           isExecutable(folder + QStringLiteral("/initdb"));
}

// Copies a folder to another file system, keeping modes (the original stays).
bool copyAcross(const QString& from, const QString& to) {
    // Found where the environment it gets would find it, not on the caller's PATH.
    const QProcessEnvironment plain = PlainEnvironment();
    const QString program = QStandardPaths::findExecutable(
        QStringLiteral("cp"), plain.value(QStringLiteral("PATH")).split(QLatin1Char(':')));
    if (program.isEmpty()) return false;
    QProcess cp;
    cp.setProcessEnvironment(plain);
    cp.setStandardInputFile(QProcess::nullDevice());
    cp.start(program, {QStringLiteral("-a"), QStringLiteral("--"), from + QStringLiteral("/."), to});
    return cp.waitForFinished(30 * 60 * 1000) && cp.exitStatus() == QProcess::NormalExit &&
           cp.exitCode() == 0;
}

bool isEmptyFolder(const QString& folder) {
    return QDir(folder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

QString sameFolderForm(const QString& path) {
    const QString c = QFileInfo(path).canonicalFilePath();
    return c.isEmpty() ? QDir::cleanPath(path) : c;
}

// The engine's process file says it is ready for connections.
bool engineReady(const QString& pidFile, qint64 pid) {
    const Process::EngineFile file = Process::ReadEngineFile(pidFile);
    return file.pid == pid && file.status == QLatin1String("ready");
}

// Whether the link at path leads into one of folders: its target, as written, is such a folder
// or a path below it.
bool linksInto(const QString& path, const QStringList& folders) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
    if (n <= 0 || size_t(n) >= sizeof target) return false;
    QString to = QFile::decodeName(QByteArray(target, qsizetype(n)));
    if (QDir::isRelativePath(to)) to = QFileInfo(path).absolutePath() + QLatin1Char('/') + to;
    to = QDir::cleanPath(to);
    for (const QString& folder : folders)
        if (to == folder || to.startsWith(folder + QLatin1Char('/'))) return true;
    return false;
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

bool MakePrivateFolder(const QString& folder) {
    // Reached and made by the rule; the folder itself is never a link.
    QString why;
    const platform::OwnFolder made = platform::OwnFolder::reach(folder, why, 0700, true);
    return made && made.setMode(0700);
}

namespace {

// Root's own program that takes the engine's account's rights and then runs another: the account
// cannot signal it while it runs as root.
QString AccountSwitcher() {
    for (const char* path : {"/usr/bin/setpriv", "/bin/setpriv"}) {
        struct stat st = {};
        if (::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 0022) == 0 &&
            (st.st_mode & 0100))
            return QString::fromLatin1(path);
    }
    return {};
}

const char* SignalName(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGKILL:
        return "SIGKILL";
    default:
        return "SIGTERM";
    }
}

} // namespace

void RunAsEngineAccount(QProcess& proc, const EngineInfo& info, bool switchUser, int deathSignal,
                        pid_t parent, int outputFd) {
    const bool change = switchUser && info.asRoot;
    // Nothing of this program's environment reaches the account: one that was not built for the
    // process is built here.
    if (switchUser && proc.processEnvironment().inheritsFromParent())
        proc.setProcessEnvironment(EngineEnvironment(info));
    if (change) {
        // Qt starts the child as with vfork: this program waits until the child runs another
        // program. A child that took the account's rights itself before that could be stopped
        // by the account, and this program with it, for as long as the account likes. So the
        // child runs root's setpriv as root, which takes the account's rights (its group only)
        // and asks for the signal again when this program ends (a change of rights clears it),
        // then runs the program. Without it, nothing runs as the account.
        const QString switcher = AccountSwitcher();
        proc.setArguments(QStringList{QStringLiteral("--reuid=%1").arg(info.uid),
                                      QStringLiteral("--regid=%1").arg(info.gid),
                                      QStringLiteral("--groups=%1").arg(info.gid),
                                      QStringLiteral("--pdeathsig=") + QLatin1String(SignalName(deathSignal)),
                                      QStringLiteral("--"), proc.program()} +
                          proc.arguments());
        proc.setProgram(switcher.isEmpty() ? QStringLiteral("/nonexistent/setpriv") : switcher);
    }
    proc.setChildProcessModifier([deathSignal, parent, outputFd] {
        if (outputFd >= 0 && (::dup2(outputFd, STDOUT_FILENO) < 0 || ::dup2(outputFd, STDERR_FILENO) < 0))
            ::_exit(127);
#ifdef __linux__
        // The process must not run on unattended when this program dies.
        ::prctl(PR_SET_PDEATHSIG, deathSignal);
#else
        (void)deathSignal;
#endif
        if (parent && ::getppid() != parent) ::_exit(125);
    });
}

QString EngineInfo::runFolder() const {
    return workFolder.isEmpty() ? QDir::tempPath() : workFolder;
}

void SetUpTool(QProcess& proc, const EngineInfo& info, const QString& program, const QStringList& args,
               const QProcessEnvironment& env, bool asEngineAccount) {
    proc.setProgram(program);
    proc.setArguments(args);
    proc.setProcessEnvironment(ToolEnvironmentFor(env, info, asEngineAccount));
    proc.setStandardInputFile(QProcess::nullDevice());
    proc.setWorkingDirectory(info.runFolder());
    proc.setProcessChannelMode(QProcess::MergedChannels);
    RunAsEngineAccount(proc, info, asEngineAccount, SIGTERM);
}

bool RunTool(const EngineInfo& info, const QString& program, const QStringList& args, int timeoutMs,
             QString& error, bool asEngineAccount, Work* work, int outputFd) {
    QProcess proc;
    SetUpTool(proc, info, program, args, OwnerToolEnvironment(info), asEngineAccount);
    if (outputFd >= 0) {
        // The file stays open in the tool (in its copy of the descriptors only).
        const std::function<void()> setUp = proc.childProcessModifier();
        proc.setChildProcessModifier([setUp, outputFd] {
            ::fcntl(outputFd, F_SETFD, 0);
            if (setUp) setUp();
        });
    }
    return RunToolProcess(info, proc, timeoutMs, error, work);
}

bool RunToolProcess(const EngineInfo& info, QProcess& proc, int timeoutMs, QString& error, Work* work,
                    QByteArray* output) {
    const QString name = QFileInfo(proc.program()).fileName();
    proc.start();
    if (!proc.waitForStarted(10000)) {
        error = QStringLiteral("\"%1\" could not be started: %2").arg(proc.program(), proc.errorString());
        return false;
    }
    QByteArray said;
    QDeadlineTimer deadline(timeoutMs);
    QElapsedTimer clock;
    clock.start();
    if (work) work->begin();
    while (proc.state() != QProcess::NotRunning) {
        const bool cancelled = work && work->cancelled();
        if (deadline.hasExpired() || cancelled) {
            proc.kill();
            proc.waitForFinished(5000);
            error = cancelled ? QLatin1String(kCancelledText)
                              : QStringLiteral("\"%1\" did not finish in time").arg(name);
            return false;
        }
        if (work && clock.elapsed() >= 500) work->waiting(clock.elapsed());
        proc.waitForFinished(50);
        const QByteArray more = proc.readAll();
        if (output) *output += more;
        said += more;
        if (said.size() > 1024 * 1024) said = said.right(64 * 1024);
    }
    const QByteArray rest = proc.readAll();
    if (output) *output += rest;
    said += rest;
    if (!said.isEmpty() && !output) platform::AppendToFile(info.databaseLog(), said.right(64 * 1024));
    if (proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0) {
        const QString told = ToolMessage(said, name);
        error = QStringLiteral("\"%1\" failed (exit code %2): %3").arg(name).arg(proc.exitCode()).arg(told);
        // A tool that failed after waiting for a lock gave up on it; who held it is known here.
        if (work && !work->holder().isEmpty())
            error = work->lockMessage(QStringLiteral("%1: %2").arg(name, told));
        return false;
    }
    return true;
}

QString ToolMessage(const QByteArray& said, const QString& toolName) {
    // The tools end with "detail:", "hint:" or "Query was:" lines after the error itself: the
    // first error line of the last report tells why.
    const QList<QByteArray> lines = said.trimmed().split('\n');
    QString last;
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        const QString line = QString::fromUtf8(lines.at(i)).trimmed();
        if (line.isEmpty()) continue;
        if (last.isEmpty()) last = line;
        if (line.contains(QLatin1String("error: ")) || line.contains(QLatin1String("FATAL: ")) ||
            line.contains(QLatin1String("ERROR: "))) {
            last = line;
            break;
        }
    }
    const QString prefix = toolName + QStringLiteral(": ");
    if (!toolName.isEmpty() && last.startsWith(prefix)) last.remove(0, prefix.size());
    return last;
}

Engine::Engine(DatabaseSettings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)),
      link_(settings_.dataFolder + QStringLiteral("/database")) {
    info_.dataFolder = settings_.dataFolder;
    info_.logsFolder = settings_.logsFolder;
    info_.port = settings_.port;
}

Engine::~Engine() {
    stop();
    if (lockFd_ >= 0) ::close(lockFd_);
}

bool Engine::isRunning() const {
    return process_ && process_->state() == QProcess::Running;
}

qint64 Engine::pid() const {
    return isRunning() ? process_->processId() : 0;
}

bool Engine::shuttingDown() const {
    if (!isRunning() || stopping_) return false;
    const Process::EngineFile file = Process::ReadEngineFile(pidFile());
    return file.pid == process_->processId() && file.status == QLatin1String("stopping");
}

bool Engine::endedOnRequest() const {
    return process_ && process_->state() == QProcess::NotRunning &&
           process_->exitStatus() == QProcess::NormalExit && process_->exitCode() == 0;
}

bool Engine::prepare(QString& error) {
    info_.engineFolder = FindEngineFolder(error);
    if (info_.engineFolder.isEmpty()) return false;
    info_.engineVersion = EngineMajorVersion(info_.engineFolder);
    info_.initialAccount = Loc::InitialAccountUser();
    if (info_.initialAccount.isEmpty()) info_.initialAccount = QStringLiteral("vantorel");
    info_.ownerRole = QString::fromLatin1(
        info_.initialAccount == QLatin1String(kClusterOwner) ? kClusterOwnerAlternative : kClusterOwner);
    return lockServer(error) && layOut(error) &&
           SettleFolderLeftovers(info_, notes_, error, earlierAsides_) && initCluster(error);
}

bool Engine::layOut(QString& error) {
    const QString key = LayoutKey(settings_.dataFolder);
    info_.asRoot = ::geteuid() == 0;
    if (info_.asRoot) return layOutAsRoot(key, error);

    if (QFileInfo(link_).isSymLink()) {
        error =
            QStringLiteral("The database folder \"%1\" is a link (made when run as root); run as root again "
                           "or replace it with the database's own folder.")
                .arg(link_);
        return false;
    }
    if (!MakePrivateFolder(link_)) {
        error = QStringLiteral("The database folder \"%1\" could not be created.").arg(link_);
        return false;
    }
    info_.clusterFolder = QFileInfo(link_).canonicalFilePath();
    info_.workFolder.clear();
    // The local socket goes into a private folder of a short path (a socket path is limited to
    // about 100 bytes).
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty() || !QFileInfo(runtime).isDir()) runtime = QStringLiteral("/tmp");
    info_.socketFolder = runtime + QStringLiteral("/vantorel-") + key;
    return makeSocketFolder(error);
}

bool Engine::makeSocketFolder(QString& error) {
    if (info_.asRoot) return true; // in the server's home, made with it
    struct stat st = {};
    const QByteArray socketPath = QFile::encodeName(info_.socketFolder);
    if (!MakePrivateFolder(info_.socketFolder) || ::lstat(socketPath.constData(), &st) != 0 ||
        st.st_uid != ::geteuid()) {
        error =
            QStringLiteral("The private socket folder \"%1\" could not be prepared.").arg(info_.socketFolder);
        return false;
    }
    return true;
}

bool Engine::layOutAsRoot(const QString& key, QString& error) {
    const struct passwd* pw = ::getpwnam(kEngineAccount);
    if (!pw || pw->pw_uid == 0) {
        error = QStringLiteral("Run as root, the database needs the account \"%1\", which does not exist.")
                    .arg(QLatin1String(kEngineAccount));
        return false;
    }
    info_.uid = pw->pw_uid;
    info_.gid = pw->pw_gid;
    const QString accountHome = QString::fromLocal8Bit(pw->pw_dir);
    // Root's tree, which the account may pass through to its cluster and socket but neither list
    // nor change: renames between the names of work in progress are safe in it.
    const QString base = QLatin1String(kRootHomeBase);
    home_ = base + QLatin1Char('/') + key;
    info_.workFolder = home_;
    info_.clusterFolder = home_ + QStringLiteral("/cluster");
    info_.socketFolder = home_ + QStringLiteral("/socket");
    const QString& cluster = info_.clusterFolder;
    if (!MakeRootFolder(base, 0711, error) || !MakeRootFolder(home_, 0711, error)) return false;
    // Both folders this layout changes, reached by the rule: every change below names one entry.
    QString why;
    const platform::OwnFolder home = platform::OwnFolder::reach(home_, why);
    const platform::OwnFolder data = platform::OwnFolder::reach(settings_.dataFolder, why);
    if (!home || !data) {
        error = QStringLiteral("The database folder could not be laid out: %1").arg(why);
        return false;
    }
    // For whoever looks into the folder: which server it is.
    if (!home.putFile(QStringLiteral("data-folder.txt"), settings_.dataFolder.toUtf8() + '\n', why))
        notes_ << QStringLiteral("The note \"%1/data-folder.txt\" could not be written").arg(home_);
    if (!bringOlderHome(accountHome, key, error)) return false;

    const QFileInfo link(link_);
    if (link.isSymLink()) {
        if (QFileInfo(link.symLinkTarget()).absoluteFilePath() != cluster)
            data.remove(QStringLiteral("database"));
    } else if (link.isDir()) {
        if (isEmptyFolder(link_)) {
            data.removeFolder(QStringLiteral("database"));
        } else if (KindBeneath(link_, "PG_VERSION") != 0) {
            // A cluster made as another user (or copied in): moved here and handed to the
            // engine's account.
            if (QFileInfo::exists(cluster) && !isEmptyFolder(cluster)) {
                error = QStringLiteral("The database folder \"%1\" and \"%2\" both hold a database.")
                            .arg(link_, cluster);
                return false;
            }
            home.removeFolder(QStringLiteral("cluster"));
            {
                // Out of every other account's reach before it moves: folders in it may be theirs.
                const Fd top(
                    ::openat(data.fd(), "database", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                struct stat was = {};
                if (!top || ::fstat(top.fd, &was) != 0 || ::fchown(top.fd, 0, 0) != 0 ||
                    ::fchmod(top.fd, 0700) != 0) {
                    error = QStringLiteral("The database in \"%1\" could not be moved to \"%2\".")
                                .arg(link_, cluster);
                    return false;
                }
                // Another account's folder may hold a file of root's it moved there: such a
                // folder is not handed over (below, the hand-over itself looks at each folder).
                QByteArray rootsEntry;
                if (was.st_uid != 0)
                    EachEntry(
                        top.fd,
                        [&](const char* name, const struct stat& st) {
                            if (st.st_uid == 0 && rootsEntry.isEmpty()) rootsEntry = name;
                        },
                        [](const char*) {});
                if (!rootsEntry.isEmpty()) {
                    // Given back as it was: nothing moves.
                    if (::fchown(top.fd, was.st_uid, was.st_gid) != 0 ||
                        ::fchmod(top.fd, was.st_mode & 07777) != 0)
                        notes_ << QStringLiteral("The folder \"%1\" could not be given back to its owner")
                                      .arg(link_);
                    error = QStringLiteral("\"%1/%2\" is root's, in a folder of another account; it is not "
                                           "handed to the engine's account.")
                                .arg(link_, QFile::decodeName(rootsEntry));
                    return false;
                }
            }
            if (!data.rename(QStringLiteral("database"), home, QStringLiteral("cluster"))) {
                const bool moved = errno == EXDEV && ::mkdirat(home.fd(), "cluster", 0700) == 0 &&
                                   copyAcross(link_, cluster);
                if (!moved) {
                    RemoveTree(info_, cluster);
                    error = QStringLiteral("The database in \"%1\" could not be moved to \"%2\".")
                                .arg(link_, cluster);
                    return false;
                }
                if (!RemoveTree(info_, link_))
                    notes_ << QStringLiteral("The database copied to \"%1\" could not be removed from \"%2\"")
                                  .arg(cluster, link_);
            }
            if (!HandToEngineAccount(info_, cluster, error)) return false;
        } else {
            error = QStringLiteral("The folder \"%1\" holds files that are no database.").arg(link_);
            return false;
        }
    } else if (link.exists()) {
        error = QStringLiteral("\"%1\" is in the way of the database folder.").arg(link_);
        return false;
    }
    if (::mkdirat(home.fd(), "cluster", 0700) != 0 && errno != EEXIST) {
        error = QStringLiteral("The folder \"%1\" could not be prepared.").arg(cluster);
        return false;
    }
    // The cluster is handed over as a whole only while it is root's: made here, or moved in
    // above, where the account never reached it. Once the account's, whatever is in it may have
    // been put there by the account: root changes nothing in it, and its top folder is set right
    // with the account's own rights.
    if (!settleAccountsFolder(home, QStringLiteral("cluster"), true, error)) return false;
    if (::mkdirat(home.fd(), "socket", 0700) != 0 && errno != EEXIST) {
        error = QStringLiteral("The folder \"%1\" could not be prepared.").arg(info_.socketFolder);
        return false;
    }
    if (!settleAccountsFolder(home, QStringLiteral("socket"), false, error)) return false;
    if (!QFileInfo(link_).isSymLink() &&
        ::symlinkat(QFile::encodeName(cluster).constData(), data.fd(), "database") != 0) {
        error = QStringLiteral("The link \"%1\" to the database could not be made.").arg(link_);
        return false;
    }
    return true;
}

bool Engine::settleAccountsFolder(const platform::OwnFolder& home, const QString& name, bool wholeTree,
                                  QString& error) {
    const QString folder = home.path() + QLatin1Char('/') + name;
    const Fd top(::openat(home.fd(), QFile::encodeName(name).constData(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st = {};
    if (!top || ::fstat(top.fd, &st) != 0) {
        error = QStringLiteral("The folder \"%1\" could not be prepared.").arg(folder);
        return false;
    }
    if (st.st_uid == 0) {
        // Root's: made by this program in its own tree, out of the account's reach.
        const bool handed = wholeTree
                                ? HandToEngineAccount(info_, folder, error)
                                : ::fchown(top.fd, info_.uid, info_.gid) == 0 && ::fchmod(top.fd, 0700) == 0;
        if (!handed && error.isEmpty())
            error =
                QStringLiteral("The folder \"%1\" could not be handed to the engine's account.").arg(folder);
        return handed;
    }
    if (st.st_uid != info_.uid) {
        const QString owner = platform::AccountName(st.st_uid);
        error = QStringLiteral("The folder \"%1\" belongs to \"%2\", not to the engine's account \"%3\"; the "
                               "database was not started.")
                    .arg(folder, owner, QLatin1String(kEngineAccount));
        return false;
    }
    if (st.st_gid == info_.gid && (st.st_mode & 07777) == 0700) return true;
    // The account's: its group and mode are set back by the account itself.
    const int fd = top.fd;
    const gid_t gid = info_.gid;
    AccountChildEnd end = AccountChildEnd::NotRun;
    if (!WithAccountRights(
            info_.uid, info_.gid,
            [fd, gid](int) { return ::fchown(fd, uid_t(-1), gid) == 0 && ::fchmod(fd, 0700) == 0; }, nullptr,
            kAccountStepMs, &end)) {
        error =
            QStringLiteral("The folder \"%1\" (group %2, mode %3) could not be given back the group and mode "
                           "the engine needs by the engine's account.")
                .arg(folder)
                .arg(st.st_gid)
                .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
        if (const QString killed = AccountChildKilled(end, QStringLiteral("sets them"), kAccountStepMs);
            !killed.isEmpty())
            error += QLatin1Char(' ') + killed + QLatin1Char('.');
        return false;
    }
    notes_ << QStringLiteral(
                  "The folder \"%1\" had group %2 and mode %3: the engine's account set them back to "
                  "its own group and 0700")
                  .arg(folder)
                  .arg(st.st_gid)
                  .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return true;
}

bool Engine::bringOlderHome(const QString& accountHome, const QString& key, QString& error) {
    earlierAsides_.clear();
    // Every step inside the account's folders goes through folder handles opened without
    // following a link: whatever the account has put there is never taken for a path.
    const QString homePath = QFileInfo(accountHome).canonicalFilePath();
    if (homePath.isEmpty()) return true;
    const Fd home(
        ::open(QFile::encodeName(homePath).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const Fd base(home ? ::openat(home.fd, "vantorel", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
    const QByteArray keyName = key.toLatin1();
    const Fd older(
        base ? ::openat(base.fd, keyName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
    if (!older) return true;
    const QString olderHome = homePath + QStringLiteral("/vantorel/") + key;
    const QString olderCluster = olderHome + QStringLiteral("/cluster");

    // That folder is the account's, which may put anything there: it is this server's only when
    // this server used it (the data folder's link leads into it). Nothing in it ever takes the
    // place of a database here, and nothing the account put in a folder this server never used
    // keeps it from starting.
    const bool linked =
        linksInto(link_, {olderHome, QDir::cleanPath(accountHome) + QStringLiteral("/vantorel/") + key});
    if (!linked) {
        notes_ << QStringLiteral(
                      "The folder of an earlier version \"%1\" was left as it is: this server does "
                      "not use it")
                      .arg(olderHome);
        return true;
    }
    // Only the account's own folders are brought; anything else there (a link, a file) is left.
    std::vector<std::string> moving;
    QStringList left;
    {
        const int copy = ::openat(older.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
        if (!dir && copy >= 0) ::close(copy);
        while (dir) {
            const dirent* e = ::readdir(dir);
            if (!e) break;
            const std::string name = e->d_name;
            if (name != "cluster" && name.rfind("cluster.old-", 0) != 0) continue;
            struct stat st = {};
            if (::fstatat(older.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
                st.st_uid == info_.uid)
                moving.push_back(name);
            else
                left << QString::fromStdString(name);
        }
        if (dir) ::closedir(dir);
    }
    std::sort(moving.begin(), moving.end());
    left.sort();
    for (const QString& name : left)
        notes_ << QStringLiteral("\"%1/%2\" in the folder of an earlier version is no folder of the account "
                                 "\"%3\": it was not brought")
                      .arg(olderHome, name, QLatin1String(kEngineAccount));
    if (moving.empty()) {
        notes_ << QStringLiteral("The folder of an earlier version \"%1\" holds no database of the account "
                                 "\"%2\": it was left as it is")
                      .arg(olderHome, QLatin1String(kEngineAccount));
        return true;
    }
    const bool hasCluster = std::find(moving.begin(), moving.end(), "cluster") != moving.end();
    const bool clusterHere = QFileInfo::exists(info_.clusterFolder) && !isEmptyFolder(info_.clusterFolder);
    if (clusterHere && !moving.empty()) {
        error = QStringLiteral("The folder of an earlier version \"%1\" and \"%2\" both hold a database; "
                               "remove the one not to keep.")
                    .arg(hasCluster ? olderCluster : olderHome, info_.clusterFolder);
        return false;
    }
    // An engine an earlier run left on it (ending, as its control program died) is waited for.
    const auto readOlder = [&]() -> Process::EngineFile {
        const Fd fd(OpenBeneath(older.fd, "cluster/postmaster.pid", O_RDONLY | O_NONBLOCK | O_NOCTTY));
        struct stat st = {};
        if (!fd || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != info_.uid) return {};
        QByteArray text(int(Process::kEngineFileLimit), Qt::Uninitialized);
        const ssize_t n = ::read(fd.fd, text.data(), size_t(text.size()));
        Process::EngineFile file = Process::ParseEngineFile(text.left(n > 0 ? qsizetype(n) : 0));
        if (QDir::cleanPath(file.clusterFolder) != olderCluster) file.pid.reset();
        return file;
    };
    if (!waitForEngine(readOlder, olderCluster, error)) return false;

    // The server's home, reached by the rule.
    QString why;
    const platform::OwnFolder homeFolder = platform::OwnFolder::reach(home_, why);
    const Fd here(homeFolder ? ::fcntl(homeFolder.fd(), F_DUPFD_CLOEXEC, 0) : -1);
    if (!here) {
        error = QStringLiteral("The folder \"%1\" could not be opened.").arg(home_);
        return false;
    }
    if (hasCluster) ::unlinkat(here.fd, "cluster", AT_REMOVEDIR);
    for (const std::string& name : moving) {
        const QString from = olderHome + QLatin1Char('/') + QString::fromStdString(name);
        const QString to = home_ + QLatin1Char('/') + QString::fromStdString(name);
        if (name != "cluster") earlierAsides_ << to;
        if (::renameat2(older.fd, name.c_str(), here.fd, name.c_str(), RENAME_NOREPLACE) == 0) {
            // Only a folder of the account's is taken (it may have been swapped since it was
            // looked at): what else the account put there goes back.
            struct stat st = {};
            if (::fstatat(here.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
                st.st_uid == info_.uid)
                continue;
            if (::renameat2(here.fd, name.c_str(), older.fd, name.c_str(), RENAME_NOREPLACE) != 0)
                ::renameat(
                    here.fd, name.c_str(), here.fd,
                    QFile::encodeName(QFileInfo(LeftoverName(info_, "discard")).fileName()).constData());
            error =
                QStringLiteral("\"%1\" is no folder of the account \"%2\"; the database was not moved from "
                               "there.")
                    .arg(from, QLatin1String(kEngineAccount));
            return false;
        }
        if (errno != EXDEV) {
            error = QStringLiteral("The database in \"%1\" could not be moved to \"%2\": %3")
                        .arg(from, to, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        // Another file system: copied by the account itself into a folder root made for it.
        bool copied = ::mkdirat(here.fd, name.c_str(), 0700) == 0 &&
                      ::fchownat(here.fd, name.c_str(), info_.uid, info_.gid, AT_SYMLINK_NOFOLLOW) == 0;
        if (copied) {
            QProcess cp;
            cp.setProgram(QStringLiteral("cp"));
            cp.setArguments({QStringLiteral("-a"), QStringLiteral("--"), from + QStringLiteral("/."), to});
            cp.setWorkingDirectory(home_);
            cp.setStandardInputFile(QProcess::nullDevice());
            RunAsEngineAccount(cp, info_, true, SIGKILL);
            cp.start();
            copied = cp.waitForFinished(30 * 60 * 1000) && cp.exitStatus() == QProcess::NormalExit &&
                     cp.exitCode() == 0;
            if (cp.state() != QProcess::NotRunning) {
                cp.kill();
                cp.waitForFinished(5000);
            }
        }
        if (!copied) {
            RemoveTree(info_, to);
            error = QStringLiteral("The database in \"%1\" could not be copied to \"%2\".").arg(from, to);
            return false;
        }
    }
    if (hasCluster)
        notes_ << QStringLiteral(
                      "The database was moved from the folder of an earlier version \"%1\" to \"%2\"")
                      .arg(olderCluster, info_.clusterFolder);
    // The rest (the old socket folder, its note, copies of interrupted work) goes, removed by the
    // account itself. The folder above it stays: servers not moved yet may still use it.
    AccountChildEnd end = AccountChildEnd::NotRun;
    const bool removed = WithAccountRights(
        info_.uid, info_.gid,
        [&](int) {
            const bool emptied = EmptyFolder(older.fd, false, 0, 0);
            return ::unlinkat(base.fd, keyName.constData(), AT_REMOVEDIR) == 0 && emptied;
        },
        nullptr, kAccountTreeMs, &end);
    if (const QString killed = AccountChildKilled(
            end, QStringLiteral("removes the folder of an earlier version \"%1\"").arg(olderHome),
            kAccountTreeMs);
        !killed.isEmpty())
        notes_ << killed;
    if (!removed)
        notes_ << QStringLiteral("The folder of an earlier version \"%1\" could not be removed entirely")
                      .arg(olderHome);
    return true;
}

void Engine::removeFromCluster(const char* name) {
    if (!info_.asRoot) {
        platform::RemoveFile(info_.clusterFolder + QLatin1Char('/') + QLatin1String(name));
        return;
    }
    // The folder is the account's: what is removed in it is removed with its rights. The account
    // can stop that child: killed past a short bound, the file is left to the engine, which
    // judges a process file of its own at its start (one naming a live process of the account
    // stops that start, with the engine's reason).
    const Fd cluster(::open(QFile::encodeName(info_.clusterFolder).constData(),
                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!cluster) return;
    AccountChildEnd end = AccountChildEnd::NotRun;
    WithAccountRights(
        info_.uid, info_.gid, [&](int) { return ::unlinkat(cluster.fd, name, 0) == 0; }, nullptr,
        kAccountStepMs, &end);
    const QString what =
        QStringLiteral("removes \"%1\" from \"%2\"").arg(QLatin1String(name), info_.clusterFolder);
    if (const QString killed = AccountChildKilled(end, what, kAccountStepMs); !killed.isEmpty())
        notes_ << killed + QStringLiteral(": the file is left to the engine");
}

bool Engine::initCluster(QString& error) {
    const QString& cluster = info_.clusterFolder;
    if (KindBeneath(cluster, "PG_VERSION") != 0) return true;
    if (!isEmptyFolder(cluster)) {
        error = QStringLiteral("The folder \"%1\" holds files that are no database.").arg(cluster);
        return false;
    }
    // The cluster's owner has no password: it logs in only over the private local socket. The
    // initial account for clients is made at the first start.
    const bool ok =
        RunTool(info_, info_.tool("initdb"),
                {QStringLiteral("-D"), cluster, QStringLiteral("-U"), info_.ownerRole, QStringLiteral("-E"),
                 QStringLiteral("UTF8"), QStringLiteral("--locale=C"), QStringLiteral("--auth-local=trust"),
                 QStringLiteral("--auth-host=scram-sha-256")},
                kInitTimeoutMs, error, true);
    if (!ok) {
        error = QStringLiteral("The new database could not be created: ") + error;
        return false;
    }
    return true;
}

bool Engine::waitForEndingEngine(QString& error) {
    const QString pidPath = pidFile();
    const QString cluster = sameFolderForm(info_.clusterFolder);
    return waitForEngine(
        [&] {
            Process::EngineFile file = Process::ReadEngineFile(pidPath);
            if (file.clusterFolder.isEmpty() || sameFolderForm(file.clusterFolder) != cluster)
                file.pid.reset();
            return file;
        },
        info_.clusterFolder, error);
}

bool Engine::waitForEngine(const std::function<Process::EngineFile()>& read, const QString& cluster,
                           QString& error) {
    // The file is the engine's account's: the number it gives, read once, is what is checked
    // and, once proven to be this cluster's engine, signalled through a handle on that process.
    const Process::EngineFile file = read();
    const Process::EngineProcess engine = Process::ProveEngine(file, EngineIdentityOn(info_, cluster));
    switch (engine.kind()) {
    case Process::EngineProcess::Kind::None:
        return true;
    case Process::EngineProcess::Kind::Other:
        notes_ << QStringLiteral("The process file of the database in \"%1\" names process %2, which is no "
                                 "engine of this database (%3): it was not signalled, and the file is stale")
                      .arg(cluster)
                      .arg(engine.pid())
                      .arg(engine.why());
        return true;
    case Process::EngineProcess::Kind::Engine:
        break;
    }
    const qint64 pid = engine.pid();
    // This program holds the server's lock, so no control program of this server runs: an engine
    // whose parent has gone (or that is stopping) was left by one that died. It was sent a fast
    // shutdown then; it is waited for. Any other engine belongs to someone else.
    const bool stopping = file.status == QLatin1String("stopping");
    if (engine.parent() != 1 && !stopping) {
        error = QStringLiteral("Database is already running (process %1).").arg(pid);
        return false;
    }
    if (!stopping && !engine.signal(SIGINT) && !engine.waitEnded(0)) {
        error = QStringLiteral("Database is already running (process %1) and could not be asked to end: %2")
                    .arg(pid)
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (!engine.waitEnded(kEndingEngineTimeoutMs)) {
        error = QStringLiteral("Database is already running (process %1) and did not end in time.").arg(pid);
        return false;
    }
    notes_ << QStringLiteral("The database left running by an earlier run has ended (process %1)").arg(pid);
    return true;
}

namespace {

// The shared memory key a process file names on its seventh line ("<key> <id>"); nullopt when none.
std::optional<key_t> segmentKeyIn(const QByteArray& text) {
    const QList<QByteArray> lines = text.split('\n');
    if (lines.size() < 7) return std::nullopt;
    const QList<QByteArray> fields = lines.at(6).simplified().split(' ');
    bool ok = false;
    const qlonglong key = fields.value(0).toLongLong(&ok);
    if (!ok || key <= 0 || key > INT_MAX) return std::nullopt;
    return key_t(key);
}

} // namespace

std::vector<Process::EngineProcess> Engine::oldEngineProcesses() const {
    // Each process of the engine's account that is proven (through a handle held from the first
    // look on) to run the engine's program in this cluster's folder: with the engine that
    // started them gone, nothing else works there.
    std::vector<Process::EngineProcess> found;
    const Process::EngineIdentity identity = EngineIdentityOn(info_, info_.clusterFolder);
    for (const qint64 pid : platform::processesOfUser(identity.uid)) {
        if (pid == ::getpid()) continue;
        Process::EngineFile file;
        file.pid = pid;
        file.clusterFolder = info_.clusterFolder;
        Process::EngineProcess process = Process::ProveEngine(file, identity);
        if (process.kind() == Process::EngineProcess::Kind::Engine) found.push_back(std::move(process));
    }
    return found;
}

QStringList Engine::heldSegments(const QList<key_t>& keys) const {
    // A segment counts when the engine's account made it, its maker has ended (a live maker is
    // another engine's, which took the next key) and processes are still attached to it.
    QStringList held;
    const uid_t uid = uid_t(EngineIdentityOn(info_, info_.clusterFolder).uid);
    for (const key_t key : keys) {
        const int id = ::shmget(key, 0, 0);
        struct shmid_ds ds = {};
        if (id < 0 || ::shmctl(id, IPC_STAT, &ds) != 0) continue;
        if (ds.shm_perm.cuid != uid || ds.shm_nattch == 0) continue;
        if (platform::processLiveness(ds.shm_cpid) == platform::Liveness::Alive) continue;
        held << QStringLiteral("key %1, %2 attached").arg(key).arg(ds.shm_nattch);
    }
    return held;
}

bool Engine::waitForOldEngine(QString& error) {
    // The shared memory an engine that ended left: the one its process file names, and the
    // first the engine tries for this cluster (its folder's number).
    QList<key_t> keys;
    {
        QByteArray text;
        QString why;
        const qint64 owner = EngineIdentityOn(info_, info_.clusterFolder).uid;
        if (ReadPlainFile(info_.clusterFolder, kPidFileName, Process::kEngineFileLimit, text, why, owner))
            if (const std::optional<key_t> key = segmentKeyIn(text)) keys << *key;
        struct stat st = {};
        if (::stat(QFile::encodeName(info_.clusterFolder).constData(), &st) == 0 &&
            !keys.contains(key_t(st.st_ino)))
            keys << key_t(st.st_ino);
    }
    std::vector<Process::EngineProcess> left = oldEngineProcesses();
    QStringList segments = heldSegments(keys);
    if (left.empty() && segments.isEmpty()) return true;

    const auto numbers = [&] {
        QStringList n;
        for (const Process::EngineProcess& p : left)
            n << QString::number(p.pid());
        return n.join(QStringLiteral(", "));
    };
    QStringList what;
    if (!left.empty()) what << QStringLiteral("processes %1").arg(numbers());
    if (!segments.isEmpty())
        what << QStringLiteral("its shared memory (%1)").arg(segments.join(QStringLiteral("; ")));
    notes_ << QStringLiteral(
                  "The database engine that ended left %1 on \"%2\": the start waits for them to end "
                  "(at most %3 s)")
                  .arg(what.join(QStringLiteral(" and ")), info_.clusterFolder)
                  .arg(kOldEngineTimeoutMs / 1000);
    QElapsedTimer clock;
    clock.start();
    const auto settle = [&](int withinMs) {
        QDeadlineTimer deadline(withinMs);
        for (;;) {
            left.erase(std::remove_if(left.begin(), left.end(),
                                      [](const Process::EngineProcess& p) { return p.waitEnded(0); }),
                       left.end());
            segments = heldSegments(keys);
            if ((left.empty() && segments.isEmpty()) || deadline.hasExpired()) return;
            // Woken by the end of a process; the shared memory is looked at between.
            if (!left.empty())
                left.front().waitEnded(
                    int(std::min<qint64>(100, std::max<qint64>(deadline.remainingTime(), 0))));
            else
                QThread::msleep(50);
        }
    };
    settle(kOldEngineTimeoutMs);
    if (!left.empty()) {
        // Proven processes of this cluster whose engine is gone: what the engine does to its
        // processes when one of them fails, it is done to them now.
        const QString late = numbers();
        for (const Process::EngineProcess& p : left)
            p.signal(SIGQUIT);
        notes_ << QStringLiteral(
                      "Processes %1 of the database engine that ended did not end within %2 s: they "
                      "were asked to quit")
                      .arg(late)
                      .arg(kOldEngineTimeoutMs / 1000);
        settle(kOldEngineQuitTimeoutMs);
    }
    if (!left.empty()) {
        error = QStringLiteral("Processes %1 of the database engine that ended still work on \"%2\"; the "
                               "database was not started.")
                    .arg(numbers(), info_.clusterFolder);
        return false;
    }
    if (!segments.isEmpty())
        notes_ << QStringLiteral(
                      "The shared memory of the database engine that ended is still in use (%1): the "
                      "start goes on")
                      .arg(segments.join(QStringLiteral("; ")));
    else
        notes_ << QStringLiteral("What the database engine that ended left on \"%1\" has ended (after %2 s)")
                      .arg(info_.clusterFolder)
                      .arg(double(clock.elapsed()) / 1000.0, 0, 'f', 1);
    return true;
}

bool Engine::start(QString& error) {
    if (isRunning()) return true;
    if (!waitForEndingEngine(error)) return false;
    // The processes a killed engine started end on their own once they see it gone; a new
    // engine on the same cluster cannot start while they work there.
    if (!waitForOldEngine(error)) return false;
    // A stop removes the socket folder outside the data folder: a start after it (a restore's)
    // makes it again.
    if (!makeSocketFolder(error)) return false;
    const QString pidPath = pidFile();
    removeFromCluster(kPidFileName); // stale: its process is gone or is no engine of this cluster

    // Clients (no superusers) get the user limit: the program's own connection takes one slot
    // more, and the reserved slots keep room for its other work (tools, a worker's connection).
    const qint64 maxConnections =
        std::clamp<qint64>(settings_.userLimit, 1, 10000) + 1 + kReservedConnections;
    auto proc = std::make_unique<QProcess>();
    proc->setProgram(info_.tool("postgres"));
    proc->setArguments(
        QStringList{QStringLiteral("-D"), info_.clusterFolder, QStringLiteral("-p"),
                    QString::number(info_.port), QStringLiteral("-k"), info_.socketFolder,
                    QStringLiteral("-c"), QStringLiteral("listen_addresses=127.0.0.1"), QStringLiteral("-c"),
                    QStringLiteral("max_connections=%1").arg(maxConnections), QStringLiteral("-c"),
                    QStringLiteral("superuser_reserved_connections=%1").arg(kReservedConnections),
                    QStringLiteral("-c"), QStringLiteral("unix_socket_permissions=0700"),
                    QStringLiteral("-c"), QStringLiteral("logging_collector=off")} +
        PinnedSettings(info_, info_.clusterFolder));
    proc->setProcessEnvironment(EngineEnvironment(info_));
    proc->setWorkingDirectory(info_.clusterFolder);
    proc->setStandardInputFile(QProcess::nullDevice());
    // The engine writes into the database's log, opened here by the rule and handed to it as its
    // output: nothing reopens it by its path.
    proc->setStandardOutputFile(QProcess::nullDevice());
    proc->setStandardErrorFile(QProcess::nullDevice());
    QString why;
    const platform::OwnFolder logs = platform::OwnFolder::reach(info_.logsFolder, why);
    const platform::UniqueFd log =
        logs ? logs.openFile(QLatin1String(kDatabaseLogName), O_WRONLY | O_APPEND | O_CREAT, why, 0600)
             : platform::UniqueFd();
    // The engine must not run on unattended: when the control program dies, it gets a fast
    // shutdown request.
    RunAsEngineAccount(*proc, info_, info_.asRoot, SIGINT, ::getpid(), log.get());
    const qint64 logBefore = QFileInfo(info_.databaseLog()).size(); // what this start writes follows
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
    if (watch >= 0 && ::inotify_add_watch(watch, QFile::encodeName(info_.clusterFolder).constData(),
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
        if (engineReady(pidPath, childPid)) break;
        if (proc->waitForFinished(watch >= 0 ? 0 : 20) || proc->state() == QProcess::NotRunning) {
            error = EngineStartProblem(FileTail(info_.databaseLog(), logBefore), info_.port);
            if (error.isEmpty())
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
        if (raw == process_.get() && !stopping_) emit ended();
    });
    process_ = std::move(proc);
    if (!settleRoles(error)) {
        stop();
        return false;
    }
    // The clients' databases an interrupted import closed take connections again at once; what it
    // made is dropped by the program once it has called the monitor (SettleDatabaseLeftovers, on
    // its worker): each drop waits for a checkpoint.
    ReopenNotedDatabases(info_, notes_);
    return true;
}

bool Engine::settleRoles(QString& error) {
    // The owner is found again at every start: a restored cluster may have another, and its own
    // database of the program's (or none).
    info_.programDatabase.clear();
    info_.programDatabaseOid = 0;
    QString why;
    if (!FindOwner(info_, why)) {
        error = QStringLiteral("The database engine runs but refuses the control program: ") + why;
        return false;
    }
    // Every session of the program's from here on sits in its own database.
    if (!SettleProgramDatabase(info_, notes_, why)) {
        error = QStringLiteral("The control program's own database could not be made ready: ") + why;
        return false;
    }
    if (!SettleOlderCluster(info_, notes_, why)) {
        error = QStringLiteral("The database's initial account could not be brought to its rights: ") + why;
        return false;
    }
    if (!EnsureInitialAccount(info_, why)) {
        error = QStringLiteral("The database's initial account could not be made: ") + why;
        return false;
    }
    return true;
}

void Engine::stop() {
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
    if (childPid > 0 && Process::ReadEngineFile(pidPath).pid == childPid) removeFromCluster(kPidFileName);
    // May run inside the process's own signal: delete it later.
    process_.release()->deleteLater();
    stopping_ = false;
    // The private socket folder outside the data folder goes with the engine (it is empty now).
    if (!info_.asRoot && !info_.socketFolder.isEmpty()) {
        QString why;
        const QFileInfo socket(info_.socketFolder);
        if (const platform::OwnFolder above = platform::OwnFolder::reach(socket.absolutePath(), why))
            above.removeFolder(socket.fileName());
    }
}

bool Engine::lockServer(QString& error) {
    if (lockFd_ >= 0) return true;
    // Held for the program's life and let go by the system when it ends, however it ends; the
    // engine does not inherit it.
    QString why;
    const platform::OwnFolder data = platform::OwnFolder::reach(settings_.dataFolder, why);
    const int fd =
        data ? data.openFile(QStringLiteral("vcontrol.lock"), O_RDWR | O_CREAT, why, 0600).release() : -1;
    if (fd < 0) {
        error = QStringLiteral("The server's lock file could not be opened.");
        return false;
    }
    // A control program of this server that is ending (the monitor restarts the server right
    // after it let go of its port) is given a moment to let go of the lock too.
    QDeadlineTimer deadline(kLockWaitMs);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK || deadline.hasExpired()) {
            ::close(fd);
            error = QStringLiteral("Another control program of this server is already running.");
            return false;
        }
        QThread::msleep(50);
    }
    lockFd_ = fd;
    return true;
}

} // namespace VControl
