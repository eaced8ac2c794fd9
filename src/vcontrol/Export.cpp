#include "platform/OwnFolder.h"
#include "vcontrol/BackupArchive.h"
#include "vcontrol/DatabaseNames.h"
#include "vcontrol/DatabaseProperties.h"
#include "vcontrol/DataWork.h"
#include "vcontrol/DumpContents.h"
#include "vcontrol/ExportRoom.h"
#include "vcontrol/ExtensionRecord.h"
#include "vcontrol/Sessions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <fcntl.h>
#include <sys/stat.h>

namespace VControl {
namespace {

constexpr int kToolTimeoutMs = 30 * 60 * 1000;

bool writeFile(const QString& path, const QByteArray& bytes) {
    QString why;
    return platform::PutFile(path, bytes, why);
}

} // namespace

bool Export(Work& work, QString& error, QStringList& leftOut) {
    const EngineInfo& info = work.info();
    leftOut.clear();
    // Read before the catalog: a replaced database leaves the note only once it is gone.
    const QList<ImportNote::Line> note = ImportNote(info).lines();
    QList<CatalogDatabase> databases;
    {
        // In the program's own database, held only while the list is read. Names are read as
        // their bytes.
        const Pg::Conn admin(work.programSession(error));
        if (!admin || !ReadNamesRaw(admin.get(), error) ||
            !ListDatabases(admin.get(), databases, error, &work))
            return false;
    }
    // Every database but the engine's own templates and the program's own (its own database, an
    // import's replaced ones on their way out).
    databases.removeIf([&](const CatalogDatabase& d) {
        return IsEnginesTemplate(d.name) || d.oid == info.programDatabaseOid || NotedAsOwn(note, d);
    });
    const QString folder = info.exportFolder();
    if (QString why; !platform::OwnFolder::reach(folder, why, 0700).setMode(0700)) {
        error = QStringLiteral("the folder \"Export\" could not be created");
        return false;
    }
    // The room it takes is checked first, and the running database's is kept while it writes
    // (ExportRoom.h); a disk that ran short tells why the export stopped.
    ExportRoom room(work);
    const auto tellRoom = qScopeGuard([&] { room.ranShort(error); });
    if (!room.check(databases, error)) return false;
    platform::WorkFolder staging(folder, QStringLiteral(".database.dump-"));
    if (!staging.isValid()) {
        error = QStringLiteral("no room for the dump in the folder \"Export\"");
        return false;
    }
    QByteArray index;
    int written = 0;
    for (const CatalogDatabase& d : databases) {
        const QString name = ShownName(d.name);
        auto failed = [&](const QString& why) {
            error = QStringLiteral("database \"%1\": %2").arg(name, why);
            return false;
        };
        if (d.connectionLimit == -2) {
            // The engine's mark of a database that a DROP DATABASE left half done: it takes no
            // connection and can only be dropped.
            leftOut << QStringLiteral("\"%1\" (an interrupted DROP DATABASE left it invalid: it can "
                                      "only be dropped)")
                           .arg(name);
            continue;
        }
        const QString base = staging.filePath(QString::number(written));
        const QString dump = base + QStringLiteral(".dump");
        DumpContents contents;
        DatabaseProperties extensions; // what the dump does not say of its extensions
        {
            // One that takes no connections is opened for the dump alone (no client gets in) and
            // closed again.
            OpenedDatabase opened(work, d);
            if (!d.allowConnections && !opened.open(error))
                return failed(QStringLiteral("it takes no connections and could not be opened for the "
                                             "export: ") +
                              error);
            // A session in it holds the snapshot the dump is made in, and reads there the owners
            // and versions of the extensions the dump makes.
            Pg::Conn inside(OpenDatabaseSession(info, d.name, error));
            if (!inside ||
                !work.run(inside.get(), "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY", {}, error))
                return failed(error);
            const Pg::Result snapshot =
                work.run(inside.get(), "SELECT pg_catalog.pg_export_snapshot()", {}, error);
            if (!snapshot) return failed(error);
            const platform::UniqueFd out =
                staging.folder().openFile(QFileInfo(dump).fileName(), O_WRONLY | O_CREAT | O_EXCL, error);
            if (!out) return failed(error);
            QStringList args = OwnerToolArgs(info);
            args << QStringLiteral("-Fc") << QStringLiteral("--lock-wait-timeout=%1").arg(info.lockTimeoutMs)
                 << QStringLiteral("--snapshot=") + Pg::cell(snapshot, 0, 0) << QStringLiteral("-f")
                 << platform::DescriptorPath(out.get()) << ToolDatabaseArgument(d.name);
            if (!work.tool(info.tool("pg_dump"), args, kToolTimeoutMs, error, false, out.get()) ||
                !ReadDumpContents(dump, contents, error) ||
                !RecordExtensions(inside.get(), contents, extensions, error))
                return failed(error);
            inside.reset();
            if (!d.allowConnections && !opened.close(error))
                return failed(QStringLiteral("it could not be closed again after its dump (the next start "
                                             "closes it): ") +
                              error);
        }
        // The properties beside it, read once the dump is made (and the database closed again);
        // the owners it lists are the dump's own, so that an import can tell this file from one
        // changed since.
        DatabaseProperties p;
        {
            const Pg::Conn c(work.programSession(error));
            if (!c || !ReadDatabaseProperties(c.get(), d.oid, p, error)) return failed(error);
        }
        p.name = name;
        p.extensionsRecorded = extensions.extensionsRecorded;
        p.extensions = extensions.extensions;
        p.identities = extensions.identities;
        if (contents.databaseOwner() != p.owner)
            return failed(QStringLiteral("its owner changed while it was exported"));
        p.objectOwners = contents.owners();
        if (!writeFile(base + QStringLiteral(".json"), p.toJson())) {
            error = QStringLiteral("the properties of database \"%1\" could not be written").arg(name);
            return false;
        }
        // The index names it by its bytes.
        index += QByteArray::number(written) + ".dump " + d.name.toPercentEncoding() + '\n';
        ++written;
    }
    if (!writeFile(staging.filePath(QStringLiteral("index")), index)) {
        error = QStringLiteral("the dump's index could not be written");
        return false;
    }
    if (work.cancelled()) {
        error = QLatin1String(kCancelledText);
        return false;
    }
    // Written under a temporary name and renamed when complete.
    if (!room.checkArchive(staging.path(), error)) return false;
    BackupArchive::Options options;
    options.stop = work.cancelFlag();
    options.describedAs = QStringLiteral("the dump");
    return BackupArchive::write(staging.path(), info.dumpPath(), {}, error, BackupArchive::Form::Compressed,
                                options);
}

} // namespace VControl
