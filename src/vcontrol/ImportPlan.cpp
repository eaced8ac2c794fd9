#include "vcontrol/BackupArchive.h"
#include "vcontrol/DatabaseNames.h"
#include "vcontrol/ExtensionRecord.h"
#include "vcontrol/ImportStages.h"
#include "vcontrol/Restore.h"
#include "vcontrol/Roles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>

namespace VControl {
namespace {

// The file beside the dump must say what the dump itself says of its owners: a changed one is
// refused, whatever it says.
bool sideFileAgrees(const ImportEntry& e, QString& why) {
    const QString owner = e.contents.databaseOwner();
    if (owner.isEmpty()) {
        why = QStringLiteral("the dump does not name its database's owner");
        return false;
    }
    if (e.properties.owner != owner) {
        why = QStringLiteral(
                  "the file beside the dump names \"%1\" as the database's owner, the dump itself \"%2\"")
                  .arg(e.properties.owner, owner);
        return false;
    }
    const QStringList named = e.contents.owners();
    QStringList listed = e.properties.objectOwners;
    listed.sort();
    listed.removeDuplicates();
    bool differs = listed != named;
    if (e.properties.version < 2) {
        // Earlier files listed the catalog's owners, the engine's own among them: every owner the
        // dump names must be there.
        differs = false;
        for (const QString& o : named)
            differs =
                differs || (o != owner && o != QLatin1String("pg_database_owner") && !listed.contains(o));
    }
    if (differs) {
        why = QStringLiteral("the file beside the dump names other owners (%1) than the dump itself (%2)")
                  .arg(listed.join(QStringLiteral(", ")), named.join(QStringLiteral(", ")));
        return false;
    }
    return true;
}

} // namespace

bool PlanImport(Work& work, const QString& folder, QList<ImportEntry>& entries, QString& why) {
    const EngineInfo& info = work.info();
    const QString path = info.dumpPath();
    const QDir dir(folder);
    auto unchanged = [&](const QString& reason) {
        why = reason;
        return false;
    };
    if (!QFileInfo(path).isFile())
        return unchanged(QStringLiteral("there is no dump in the folder \"Export\""));
    // The whole file is checked before anything is changed.
    BackupArchive::Options options;
    options.stop = work.cancelFlag();
    options.sync = false; // read once by the engine's tools and removed
    // On the database's own disk, the running database keeps its room.
    if (OnOneDisk(folder, info.clusterFolder)) options.keepFree = RunningDatabaseReserve(info.clusterFolder);
    if (!BackupArchive::extract(path, folder, why, {}, options)) return unchanged(why);
    QFile indexFile(dir.filePath(QStringLiteral("index")));
    if (!indexFile.open(QIODevice::ReadOnly)) return unchanged(QStringLiteral("the dump has no index"));
    for (const QByteArray& line : indexFile.readAll().split('\n')) {
        if (line.isEmpty()) continue;
        const qsizetype blank = line.indexOf(' ');
        const QString file = QString::fromUtf8(line.left(blank));
        if (blank <= 0 || !BackupArchive::pathIsSafe(file) || file.contains(QLatin1Char('/')) ||
            !file.endsWith(QLatin1String(".dump")))
            return unchanged(QStringLiteral("the dump's index is damaged"));
        ImportEntry e;
        e.file = dir.filePath(file);
        // Names are bytes.
        e.catalogName = QByteArray::fromPercentEncoding(line.mid(blank + 1));
        e.name = ShownName(e.catalogName);
        if (e.catalogName.isEmpty() || e.catalogName.contains('\0'))
            return unchanged(QStringLiteral("the dump's index is damaged"));
        // The program's sessions sit in its own database: no dump replaces it (no export holds it).
        if (e.catalogName == info.programDatabase.toUtf8())
            return unchanged(
                QStringLiteral("database \"%1\": it is the control program's own database").arg(e.name));
        // Who owns what comes from the dump itself; the file beside it must agree.
        if (!ReadDumpContents(e.file, e.contents, why))
            return unchanged(QStringLiteral("database \"%1\": %2").arg(e.name, why));
        QFile described(dir.filePath(file.chopped(5) + QStringLiteral(".json")));
        if (described.open(QIODevice::ReadOnly)) {
            if (!DatabaseProperties::fromJson(described.readAll(), e.properties, why) ||
                !sideFileAgrees(e, why) || !ExtensionRecordAgrees(e.contents, e.properties, why))
                return unchanged(QStringLiteral("database \"%1\": %2").arg(e.name, why));
            e.described = true;
        }
        e.properties.name = e.name;
        entries.append(e);
    }

    // Every database's owners are roles here, and what each is: the load of each is planned
    // before anything is made.
    {
        const Pg::Conn c = AdminSession(work, why);
        QList<CatalogDatabase> catalog;
        if (!c || !ReadNamesRaw(c.get(), why) || !ListDatabases(c.get(), catalog, why, &work))
            return unchanged(why);
        // The work databases' names: drawn at random, so that no client can know one before it is
        // made, and none that a database bears now.
        QSet<QByteArray> taken;
        for (const CatalogDatabase& d : catalog)
            taken.insert(d.name);
        for (ImportEntry& e : entries) {
            do {
                e.loaded = QLatin1String(kLoadPrefix) + RandomHex();
            } while (taken.contains(e.loaded.toUtf8()));
            taken.insert(e.loaded.toUtf8());
        }
        // The extensions installed here, and whether a database's owner may make each (its
        // default version, the one a dump's statement makes, is trusted or needs no superuser).
        QHash<QString, bool> extensions;
        const bool anyExtension = std::any_of(entries.cbegin(), entries.cend(), [](const ImportEntry& e) {
            return std::any_of(e.contents.entries.cbegin(), e.contents.entries.cend(),
                               [](const DumpEntry& d) { return d.kind == QLatin1String("EXTENSION"); });
        });
        if (anyExtension) {
            const Pg::Result r = work.run(c.get(),
                                          "SELECT e.name, coalesce(v.trusted OR NOT v.superuser, false) "
                                          "FROM pg_catalog.pg_available_extensions e LEFT JOIN "
                                          "pg_catalog.pg_available_extension_versions v "
                                          "ON v.name = e.name AND v.version = e.default_version",
                                          {}, why);
            if (!r) return unchanged(why);
            for (int row = 0; row < PQntuples(r.get()); ++row)
                extensions.insert(Pg::cell(r, row, 0), Pg::cell(r, row, 1) == QLatin1String("t"));
        }
        for (ImportEntry& e : entries) {
            auto refused = [&](const QString& reason) {
                return unchanged(QStringLiteral("database \"%1\": %2").arg(e.name, reason));
            };
            if (!e.described) {
                // An earlier version's dump says nothing of its database: it goes to the owner of
                // the database it replaces, or to the initial account.
                quint32 target = 0;
                for (const CatalogDatabase& d : catalog)
                    if (d.name == e.catalogName) target = d.oid;
                const Pg::Result r =
                    Pg::exec(c.get(),
                             "SELECT pg_catalog.pg_get_userbyid(d.datdba), r.rolsuper "
                             "FROM pg_catalog.pg_database d JOIN pg_catalog.pg_roles r ON r.oid = d.datdba "
                             "WHERE d.oid = $1::oid",
                             {QByteArray::number(target)}, why);
                if (!r) return refused(why);
                const bool ownedByClient = PQntuples(r.get()) == 1 && Pg::cell(r, 0, 1) != QLatin1String("t");
                e.properties.owner = ownedByClient ? Pg::cell(r, 0, 0) : info.initialAccount;
            }
            const QString owner = e.properties.owner;
            QSet<QString> superusers;
            QStringList roles{owner};
            // The extensions' owners recorded beside the dump are owners like those it names.
            const QHash<QString, QString> extensionOwners = RecordedExtensionOwners(e.properties);
            for (const QString& o : e.contents.owners() + extensionOwners.values())
                if (!roles.contains(EffectiveOwner(o, owner))) roles << EffectiveOwner(o, owner);
            for (const QString& role : roles) {
                RoleFacts facts;
                if (!RoleOf(c.get(), role, facts, why)) return refused(why);
                if (!facts.exists)
                    return refused(
                        role == owner ? QStringLiteral("its owner \"%1\" is no role of this server").arg(role)
                                      : QStringLiteral("the owner \"%1\" of objects in it is no role of "
                                                       "this server")
                                            .arg(role));
                if (facts.superuser) superusers.insert(role);
            }
            if (!PlanLoad(e.contents, owner, superusers, extensions, e.plan, why, extensionOwners))
                return refused(why);
        }
    }
    return true;
}

} // namespace VControl
