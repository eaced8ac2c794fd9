#include "vcontrol/DataWork.h"
#include "vcontrol/ExtensionRecord.h"
#include "vcontrol/ImportGate.h"
#include "vcontrol/ImportStages.h"

#include "platform/OwnFolder.h"

#include <QRandomGenerator>

#include <chrono>
#include <thread>

namespace VControl {

Pg::Conn AdminSession(Work& work, QString& error) {
    return Pg::Conn(work.programSession(error));
}

QString RandomHex() {
    return QString::number(QRandomGenerator::system()->generate64(), 16);
}

bool ConcurrentlyUpdated(const QString& error) {
    return error.contains(QLatin1String("tuple concurrently updated"));
}

Pg::Result RunOnDatabaseRow(Work& work, PGconn* c, const QByteArray& sql, QString& error) {
    for (int attempt = 1;; ++attempt) {
        Pg::Result r = work.run(c, sql, {}, error);
        if (r || attempt == 10 || !ConcurrentlyUpdated(error) || work.cancelled()) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
    }
}

bool Import(Work& work, QString& error, QStringList& notes) {
    notes.clear();
    auto unchanged = [&](const QString& why) {
        error = QStringLiteral("the data is as it was: ") + why;
        return false;
    };
    // The databases an earlier import replaced are gone before this one looks at any.
    if (!WaitForReplacedDrops(work.cancelFlag())) return unchanged(QLatin1String(kCancelledText));

    // Plan: the whole file is checked, the load of each database planned, and the room it takes
    // found, before anything is changed.
    platform::WorkFolder folder(work.info().exportFolder(), QStringLiteral(".database.load-"));
    if (!folder.isValid())
        return unchanged(QStringLiteral("no room to read the dump in the folder \"Export\""));
    QString why;
    QList<ImportEntry> entries;
    qint64 reserve = 0;
    if (!PlanImport(work, folder.path(), entries, why) || !CheckImportRoom(work, entries, reserve, why))
        return unchanged(why);

    ImportNote note(work.info());
    LoadRoles roles(work, note);
    RoomGuard room(work.info(), reserve);
    auto failed = [&](const QString& database, QString reason) {
        // A disk that ran short tells why the load failed (its sessions were ended).
        room.ranShort(reason);
        // A stop does not wait for the drops (each writes a checkpoint): the next start drops
        // these databases and roles, as the note names them.
        if (!work.cancelled()) {
            QString ignored;
            if (const Pg::Conn c = AdminSession(work, ignored)) {
                for (const ImportEntry& e : entries) {
                    // One made but not yet known by its id is left to the next start, which knows it.
                    if (!e.loadedOid || !note.holds(ImportNote::Kind::Database, e.loaded)) continue;
                    if (DropNotedDatabase(c.get(), e.loaded, e.loadedOid, ignored))
                        note.remove(ImportNote::Kind::Database, e.loaded);
                }
            }
            // The roles once their database is gone.
            roles.drop({}, ignored);
        }
        return unchanged(database.isEmpty() ? reason
                                            : QStringLiteral("database \"%1\": %2").arg(database, reason));
    };

    int listNumber = 0;
    QStringList versions; // extensions that came back at another version
    for (ImportEntry& e : entries) {
        // Gate: a new database, the cluster's owner's, that no client can reach.
        Gate gate(work, e, note);
        const bool made = gate.make(why);
        if (e.loadedOid) room.watch(e.loadedOid);
        if (!made) return failed(e.name, why);
        // Load: nothing a user sees changes.
        if (!LoadDatabase(work, e, gate, roles, folder.path(), listNumber, why)) return failed(e.name, why);
        // Check: owners and rights are the dump's, and the extensions' owners those recorded.
        if (!CheckLoadedDatabase(work, e, folder.path(), why) || !CheckExtensions(work, e, versions, why))
            return failed(e.name, why);
    }

    // Swap: every database is replaced, or none.
    room.forget();
    switch (SwapDatabases(work, entries, note, why)) {
    case SwapResult::Unchanged:
        return failed({}, why);
    case SwapResult::Unknown:
        error = why;
        return false;
    case SwapResult::Swapped:
        break;
    }

    // Settle: the replaced databases go once this has answered (else the next start removes them).
    DropReplaced(work.info(), entries);
    notes = versions;
    return true;
}

} // namespace VControl
