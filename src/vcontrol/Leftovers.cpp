#include "vcontrol/Leftovers.h"

#include "server/ProcessCheck.h"
#include "vcontrol/BackupArchive.h"
#include "vcontrol/EngineAccount.h"
#include "vcontrol/NoteFile.h"
#include "vcontrol/Pg.h"
#include "vcontrol/Restore.h"
#include "vcontrol/Sessions.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QUrl>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace VControl {
namespace {

constexpr int kEndingEngineTimeoutMs = 60000;
const auto kFolders = QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;

QString backupNotes(const EngineInfo& info) {
    return info.dataFolder + QStringLiteral("/Logs/.backup-folders");
}

// A copy tried apart has its own engine, which ends (it was sent a fast shutdown) when the
// program that started it dies: removing the folder under it would leave its files coming back.
// The folder's process file is written by whoever runs the engine, so the process it names is
// signalled only once proven to be this server's engine on folder. false (with a note) when such
// an engine still runs.
bool waitForEngineOn(const EngineInfo& info, const QString& folder, QStringList& notes) {
    const QString pidFile = folder + QLatin1Char('/') + QLatin1String(kPidFileName);
    const Process::EngineFile file = Process::ReadEngineFile(pidFile);
    // A file that names another folder (a cluster renamed since, a copy) names no engine here.
    const auto same = [](const QString& path) {
        const QString c = QFileInfo(path).canonicalFilePath();
        return c.isEmpty() ? QDir::cleanPath(path) : c;
    };
    if (!file.pid || file.clusterFolder.isEmpty() || same(file.clusterFolder) != same(folder)) return true;
    const Process::EngineProcess engine = Process::ProveEngine(file, EngineIdentityOn(info, folder));
    switch (engine.kind()) {
    case Process::EngineProcess::Kind::None:
        return true;
    case Process::EngineProcess::Kind::Other:
        notes << QStringLiteral("The process file in \"%1\" names process %2, which is no database engine of "
                                "this server (%3): it was not signalled")
                     .arg(folder)
                     .arg(engine.pid())
                     .arg(engine.why());
        return true;
    case Process::EngineProcess::Kind::Engine:
        break;
    }
    if (!engine.signal(SIGINT) && !engine.waitEnded(0)) {
        notes << QStringLiteral("The database engine on \"%1\" (process %2) could not be asked to end: %3")
                     .arg(folder)
                     .arg(engine.pid())
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (!engine.waitEnded(kEndingEngineTimeoutMs)) {
        notes << QStringLiteral("The database engine on \"%1\" (process %2) did not end in time")
                     .arg(folder)
                     .arg(engine.pid());
        return false;
    }
    return true;
}

} // namespace

bool SettleFolderLeftovers(const EngineInfo& info, QStringList& notes, QString& error,
                           const QStringList& earlierAsides) {
    const QFileInfo cluster(info.clusterFolder);
    QDir parent(cluster.absolutePath());
    const QString base = cluster.fileName();
    // A cluster set aside means a restore was interrupted before the restored copy was proven:
    // the old one comes back (the newest when there are several).
    QFileInfoList asides = parent.entryInfoList({base + QStringLiteral(".old-*")}, kFolders, QDir::Time);
    if (!asides.isEmpty()) {
        QString discard;
        if (!waitForEngineOn(info, info.clusterFolder, notes)) {
            error =
                QStringLiteral("An interrupted restore could not be undone: the database engine on \"%1\" "
                               "still runs")
                    .arg(info.clusterFolder);
            return false;
        }
        const QString aside = asides.first().absoluteFilePath();
        if (!PutBack(info, aside, discard, error)) {
            error = QStringLiteral("An interrupted restore could not be undone: ") + error;
            return false;
        }
        // One brought from an earlier version's folder has a restore's name, and nothing more is
        // known of it.
        if (earlierAsides.contains(aside))
            notes << QStringLiteral("The folder \"%1\", brought from the folder of an earlier version where "
                                    "it had the name of a database a restore set aside, was put in place of "
                                    "the database")
                         .arg(QFileInfo(aside).fileName());
        else
            notes << QStringLiteral(
                "An interrupted restore was undone: the database as it was before it is back");
        asides.removeFirst();
        for (const QFileInfo& other : asides)
            notes << QStringLiteral("An older database set aside is kept: ") + other.absoluteFilePath();
    }
    for (const QString& name : parent.entryList(
             {base + QStringLiteral(".restore-*"), base + QStringLiteral(".discard-*")}, kFolders)) {
        const QString folder = parent.filePath(name);
        // ".restore-*" was a copy being tried; ".discard-*" a database a restore replaced or gave up,
        // whose removal the program's end cut short.
        const QString what = name.startsWith(base + QStringLiteral(".restore-"))
                                 ? QStringLiteral("Left-over copy of an interrupted restore")
                                 : QStringLiteral("Database discarded by a restore");
        if (!waitForEngineOn(info, folder, notes)) {
            notes << what + QStringLiteral(" is kept while its engine runs: ") + folder;
            continue;
        }
        RemoveDiscarded(info, folder);
        if (QFileInfo::exists(folder))
            notes << what + QStringLiteral(" could not be removed: ") + folder;
        else
            notes << what + QStringLiteral(" removed: ") + folder;
    }
    // A trial's socket folder is the engine's account's: removed with its rights.
    RemoveTree(info, info.socketFolder + QStringLiteral("-try"));
    // The folder "Export" is reached by the rule; its work folders are removed through handles.
    QString why;
    const platform::OwnFolder exports = platform::OwnFolder::reach(info.exportFolder(), why);
    for (const QString& name : exports.names()) {
        if (!name.startsWith(QLatin1String(".database.dump-")) &&
            !name.startsWith(QLatin1String(".database.load-")))
            continue;
        if (exports.kindOf(name) != S_IFDIR) continue;
        exports.removeTree(name);
        notes << QStringLiteral("Left-over work of an interrupted export or import removed: ") +
                     info.exportFolder() + QLatin1Char('/') + name;
    }
    if (exports && !BackupArchive::RemoveLeftovers(info.exportFolder(), why)) notes << why;
    // Partial archives of backups cut short, wherever they were written. A folder out of reach
    // now (a drive not attached) or not cleaned stays noted for a later start.
    QFile noted(backupNotes(info));
    if (noted.open(QIODevice::ReadOnly)) {
        QByteArray unsettled;
        for (const QByteArray& line : noted.readAll().split('\n')) {
            if (line.isEmpty()) continue;
            const QString folder = QString::fromUtf8(QByteArray::fromPercentEncoding(line));
            if (QFileInfo(folder).isDir() && BackupArchive::RemoveLeftovers(folder, why)) continue;
            if (QFileInfo(folder).isDir()) notes << why;
            unsettled += line + '\n';
        }
        noted.close();
        PutNoteFile(backupNotes(info), unsettled);
    }
    return true;
}

void NoteBackupFolder(const EngineInfo& info, const QString& folder) {
    const QString path = backupNotes(info);
    QByteArray lines;
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly)) lines = existing.readAll();
    existing.close();
    const QByteArray line = QUrl::toPercentEncoding(QFileInfo(folder).absoluteFilePath());
    for (const QByteArray& l : lines.split('\n'))
        if (l == line) return;
    PutNoteFile(path, lines + line + '\n');
}

} // namespace VControl
