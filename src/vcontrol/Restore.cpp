#include "vcontrol/Restore.h"

#include "platform/OwnFolder.h"

#include <algorithm>

#include "vcontrol/BackupArchive.h"
#include "vcontrol/EngineAccount.h"
#include "vcontrol/EngineConfig.h"
#include "vcontrol/Pg.h"
#include "vcontrol/Sessions.h"
#include "vcontrol/Work.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStorageInfo>

#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace VControl {
namespace {

constexpr int kStartTimeoutMs = 120000;
constexpr int kStopTimeoutMs = 60000;

// Whether folder has room for an extracted archive of archiveBytes while the running database
// keeps a reserve (with a reason naming what is needed and what is free). keepFree is that
// reserve: the extraction, which measures its files first, leaves it free too.
bool hasRoomFor(const QString& folder, qint64 archiveBytes, qint64& keepFree, QString& error) {
    // The running database keeps room of its own while a backup is extracted beside it (the copy
    // tried writes a log too).
    const QStorageInfo disk(folder);
    keepFree = RunningDatabaseReserve(folder);
    // The extracted files take nearly the archive's size at least; the extraction measures them
    // exactly before it writes any.
    const qint64 needed = archiveBytes - archiveBytes / 64 + keepFree;
    const qint64 free = disk.isValid() ? disk.bytesAvailable() : -1;
    if (free >= 0 && free < needed) {
        error = QStringLiteral("not enough free space beside the database: the backup takes at least %1 once "
                               "extracted and %2 stay free for the running database, %3 are free")
                    .arg(Megabytes(needed - keepFree), Megabytes(keepFree), Megabytes(free));
        return false;
    }
    return true;
}

} // namespace

qint64 RunningDatabaseReserve(const QString& folder) {
    const QStorageInfo disk(folder);
    return std::clamp<qint64>(disk.isValid() ? disk.bytesTotal() / 20 : 0, 64LL << 20, 1LL << 30);
}

QString Megabytes(qint64 bytes) {
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB");
}

bool OnOneDisk(const QString& a, const QString& b) {
    struct stat x = {}, y = {};
    return ::stat(QFile::encodeName(a).constData(), &x) == 0 &&
           ::stat(QFile::encodeName(b).constData(), &y) == 0 && x.st_dev == y.st_dev;
}

QString LeftoverName(const EngineInfo& info, const char* kind) {
    for (;;) {
        const QString name = info.clusterFolder + QLatin1Char('.') + QLatin1String(kind) + QLatin1Char('-') +
                             QString::number(QRandomGenerator::system()->generate64(), 16);
        if (!QFileInfo::exists(name) && !QFileInfo(name).isSymLink()) return name;
    }
}

QString MakeStagingFolder(const EngineInfo& info, QString& error) {
    const QString path = LeftoverName(info, "restore");
    if (!MakePrivateFolder(path)) {
        error = QStringLiteral("no room to restore beside the database");
        return {};
    }
    return path;
}

bool LooksLikeCluster(const QString& folder, QString& error) {
    // Read without following a link: once handed over, the folder is the engine's account's.
    QByteArray version;
    QString why;
    const bool hasVersion =
        ReadPlainFile(folder, "PG_VERSION", 64, version, why) && !version.trimmed().isEmpty();
    if (!hasVersion || KindBeneath(folder, "global/pg_control") != S_IFREG ||
        KindBeneath(folder, "base") != S_IFDIR) {
        error = QStringLiteral("the backup holds no database");
        return false;
    }
    return true;
}

bool MadeByThisEngine(const EngineInfo& info, const QString& folder, QString& error) {
    if (info.engineVersion <= 0) return true; // not known: the trial start tells
    QByteArray bytes;
    QString why;
    const QString version =
        ReadPlainFile(folder, "PG_VERSION", 64, bytes, why) ? QString::fromUtf8(bytes).trimmed() : QString();
    if (version == QString::number(info.engineVersion)) return true;
    // The file comes from the archive: only a version number is shown.
    static const QRegularExpression number(QStringLiteral("^[0-9]{1,4}(\\.[0-9]{1,4})?$"));
    const QString held = number.match(version).hasMatch() ? QStringLiteral("PostgreSQL ") + version
                                                          : QStringLiteral("an unknown version");
    error = QStringLiteral("the backup holds a database of %1, and this server's engine is PostgreSQL %2")
                .arg(held)
                .arg(info.engineVersion);
    return false;
}

bool PrepareRestoredCopy(Work& work, const QString& archivePath, const QString& staging, QString& error) {
    // A stop ends the extraction within a moment; it leaves the running database its room.
    BackupArchive::Options options;
    options.stop = work.cancelFlag();
    return hasRoomFor(staging, QFileInfo(archivePath).size(), options.keepFree, error) &&
           BackupArchive::extract(archivePath, staging, error, {}, options) &&
           LooksLikeCluster(staging, error) && MadeByThisEngine(work.info(), staging, error) &&
           UseOwnConfiguration(work.info(), staging, error) && TryCluster(work, staging, error);
}

bool TryCluster(Work& work, const QString& folder, QString& error) {
    const EngineInfo& info = work.info();
    // Made and filled by root out of the account's reach; handed over as a whole at the end (its
    // top folder last), and only then does the account's engine see it.
    QString why;
    if (!(info.asRoot ? HandToEngineAccount(info, folder, error)
                      : platform::OwnFolder::reach(folder, why).setMode(0700))) {
        if (error.isEmpty()) error = QStringLiteral("the restored folder could not be prepared");
        return false;
    }
    // Its own socket folder, no network: nobody but this check reaches the trial engine. One an
    // earlier trial left is the account's: removed with its rights.
    const QString sockets = info.socketFolder + QStringLiteral("-try");
    RemoveTree(info, sockets);
    if (!MakePrivateFolder(sockets) ||
        (info.asRoot && ::fchown(platform::OwnFolder::reach(sockets, why).fd(), info.uid, info.gid) != 0)) {
        error = QStringLiteral("the restored database could not be tried: no socket folder");
        return false;
    }
    QProcess proc;
    proc.setProgram(info.tool("postgres"));
    proc.setArguments(QStringList{QStringLiteral("-D"), folder, QStringLiteral("-p"),
                                  QString::number(info.port), QStringLiteral("-k"), sockets,
                                  QStringLiteral("-c"), QStringLiteral("listen_addresses="),
                                  QStringLiteral("-c"), QStringLiteral("logging_collector=off")} +
                      PinnedSettings(info, folder));
    proc.setProcessEnvironment(EngineEnvironment(info));
    proc.setWorkingDirectory(folder);
    proc.setStandardInputFile(QProcess::nullDevice());
    proc.setProcessChannelMode(QProcess::MergedChannels);
    RunAsEngineAccount(proc, info, true, SIGINT);
    QByteArray said;
    auto finish = [&] {
        if (proc.state() != QProcess::NotRunning) {
            ::kill(pid_t(proc.processId()), SIGINT);
            if (!proc.waitForFinished(kStopTimeoutMs)) {
                proc.kill();
                proc.waitForFinished(5000);
            }
        }
        said += proc.readAll();
        if (!said.isEmpty()) platform::AppendToFile(info.databaseLog(), said.right(64 * 1024));
        RemoveTree(info, sockets);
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
        const Process::EngineFile file =
            Process::ReadEngineFile(folder + QLatin1Char('/') + QLatin1String(kPidFileName));
        if (file.pid == pid && file.status == QLatin1String("ready")) break;
        if (proc.waitForFinished(50) || proc.state() == QProcess::NotRunning) {
            said += proc.readAll();
            error = QStringLiteral("the restored database does not start: ") + ToolMessage(said);
            finish();
            return false;
        }
        said += proc.readAll();
        if (said.size() > 1024 * 1024) said = said.right(64 * 1024);
        if (work.cancelled() || deadline.hasExpired()) {
            error = work.cancelled() ? QLatin1String(kCancelledText)
                                     : QStringLiteral("the restored database did not become ready in time");
            finish();
            return false;
        }
    }
    // It must answer a query, over its own socket. A copy made before the initial account lost
    // its superuser right has that account as owner.
    {
        QString why;
        Pg::Conn c(OpenOwnerSession(info, QStringLiteral("template1"), why, sockets));
        if (!c && info.initialAccount != info.ownerRole)
            c.reset(OpenOwnerSession(info, QStringLiteral("template1"), why, sockets, info.initialAccount));
        const Pg::Result r =
            c ? Pg::exec(c.get(), "SELECT pg_catalog.count(*) FROM pg_catalog.pg_database", {}, why)
              : nullptr;
        if (!r) {
            error = QStringLiteral("the restored database does not answer: ") + why;
            finish();
            return false;
        }
    }
    finish();
    if (proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0) {
        error = QStringLiteral("the restored database did not stop cleanly: ") + ToolMessage(said);
        return false;
    }
    return true;
}

namespace {

// Renames the folder from to to, both beside the cluster in the server's home (reached by the
// rule); a name that is there already is never replaced.
bool renameBeside(const QString& from, const QString& to) {
    QString why;
    const platform::OwnFolder home = platform::OwnFolder::reach(QFileInfo(from).absolutePath(), why);
    return home && home.rename(QFileInfo(from).fileName(), home, QFileInfo(to).fileName(), true);
}

} // namespace

QString SwapIn(const EngineInfo& info, const QString& staging, QString& error) {
    if (!LooksLikeCluster(staging, error)) return {};
    // Swap by renaming: the current data stays whole, set aside, until the new one is proven.
    const QString aside = LeftoverName(info, "old");
    if (!renameBeside(info.clusterFolder, aside)) {
        error = QStringLiteral("the database folder could not be set aside");
        return {};
    }
    if (!renameBeside(staging, info.clusterFolder)) {
        renameBeside(aside, info.clusterFolder);
        error = QStringLiteral("the database folder could not be replaced");
        return {};
    }
    return aside;
}

bool PutBack(const EngineInfo& info, const QString& aside, QString& discard, QString& error) {
    discard.clear();
    if (QFileInfo::exists(info.clusterFolder) || QFileInfo(info.clusterFolder).isSymLink()) {
        discard = LeftoverName(info, "discard");
        if (!renameBeside(info.clusterFolder, discard)) {
            discard.clear();
            error = QStringLiteral("the restored files could not be moved away");
            return false;
        }
    }
    if (!renameBeside(aside, info.clusterFolder)) {
        error = QStringLiteral("the database set aside as \"%1\" could not be put back").arg(aside);
        return false;
    }
    return true;
}

QString DiscardAside(const EngineInfo& info, const QString& aside) {
    const QString discard = LeftoverName(info, "discard");
    return renameBeside(aside, discard) ? discard : aside;
}

void RemoveDiscarded(const EngineInfo& info, const QString& folder) {
    // System calls on folder handles once the path is taken: this may still run on a thread of
    // its own while the program ends. A discarded cluster is the account's: emptied with its
    // rights (see RemoveTree).
    RemoveTree(info, folder);
}

bool EngineAnswers(const EngineInfo& info, QString& error) {
    const Pg::Conn c(OpenProgramSession(info, error));
    return c && Pg::exec(c.get(), "SELECT pg_catalog.count(*) FROM pg_catalog.pg_database", {}, error);
}

} // namespace VControl
