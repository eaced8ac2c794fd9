#include "vcontrol/DatabaseNames.h"
#include "vcontrol/DatabaseProperties.h"
#include "vcontrol/ImportStages.h"

#include <QSet>

namespace VControl {

SwapResult SwapDatabases(Work& work, QList<ImportEntry>& entries, ImportNote& note, QString& why) {
    // Names are bytes: the session states each one as it is (NamesSession).
    QList<QByteArray> stated;
    for (const ImportEntry& e : entries)
        stated << e.catalogName;
    NamesSession session(work, note);
    if (!session.open(stated, why)) return SwapResult::Unchanged;
    PGconn* c = session.get();
    // A session lost on the way is replaced by a new one.
    auto live = [&](QString& err) {
        if (PQstatus(c) != CONNECTION_OK) {
            session.reopen(err);
            c = session.get();
        }
        return c != nullptr;
    };

    // The databases to replace take no new connections and lose the ones they have, so that
    // they can be renamed. What is closed, and the names the replaced ones will have, are
    // noted first (with the ids of the databases that bear them): an interrupted import is
    // undone or finished at the next start.
    QList<CatalogDatabase> catalog;
    if (!ListDatabases(c, catalog, why, &work)) return SwapResult::Unchanged;
    QSet<QByteArray> taken;
    for (const CatalogDatabase& d : catalog)
        taken.insert(d.name);
    QList<QByteArray> targets; // closed here
    QByteArray involved = "{"; // the ids of every database renamed
    for (ImportEntry& e : entries) {
        e.existed = false;
        for (const CatalogDatabase& d : catalog) {
            if (d.name != e.catalogName) continue;
            e.existed = true;
            e.targetOid = d.oid;
            e.targetOpen = d.allowConnections;
        }
        involved += (involved.size() > 1 ? "," : "") + QByteArray::number(e.loadedOid);
        if (!e.existed) continue;
        involved += ',' + QByteArray::number(e.targetOid);
        if (e.targetOpen) targets << e.catalogName;
        // The name the replaced one takes: drawn now, apart from every name a client has seen
        // (the work database's too), and one that no database bears.
        do {
            e.replaced = QLatin1String(kReplacedPrefix) + RandomHex();
        } while (taken.contains(e.replaced.toUtf8()));
        taken.insert(e.replaced.toUtf8());
    }
    involved += '}';
    QStringList stillLocked;
    auto reopen = [&] {
        QString e2;
        const bool up = live(e2);
        for (const QByteArray& t : targets) {
            if (!note.holds(ImportNote::Kind::Closed, t)) continue;
            if (up &&
                Pg::exec(c, "ALTER DATABASE " + Pg::identifier(c, t) + " ALLOW_CONNECTIONS true", {}, e2))
                note.remove(ImportNote::Kind::Closed, t);
            else
                stillLocked << QStringLiteral("\"%1\" (%2)").arg(ShownName(t), e2);
        }
    };
    auto giveUp = [&](const QString& reason) {
        reopen();
        for (const ImportEntry& e : entries)
            note.remove(ImportNote::Kind::Replaced, e.replaced);
        QString text = reason;
        if (!stillLocked.isEmpty())
            text += QStringLiteral("; these databases still refuse connections until the next start: ") +
                    stillLocked.join(QStringLiteral(", "));
        why = text;
        return SwapResult::Unchanged;
    };
    for (const ImportEntry& e : entries)
        if (e.existed && !note.add(ImportNote::Kind::Replaced, e.replaced, e.targetOid, why))
            return giveUp(why);
    for (const ImportEntry& e : entries) {
        // One that takes no connections already stays as it is.
        if (!e.existed || !e.targetOpen) continue;
        if (!note.add(ImportNote::Kind::Closed, e.catalogName, e.targetOid, why) ||
            !work.run(c, "ALTER DATABASE " + Pg::identifier(c, e.catalogName) + " ALLOW_CONNECTIONS false",
                      {}, why))
            return giveUp(QStringLiteral("database \"%1\": %2").arg(e.name, why));
    }

    // All of them change places in one transaction, each taking its properties: every
    // database is replaced, or none.
    bool swapped = false;
    QString lost;       // why the session ended while it committed
    qint64 swapPid = 0; // its server process
    for (int attempt = 0; attempt < 3 && !swapped; ++attempt) {
        if (!work.run(c,
                      "SELECT pg_catalog.pg_terminate_backend(pid, 5000) FROM pg_catalog.pg_stat_activity "
                      "WHERE datid = ANY ($1::oid[]) AND pid <> pg_catalog.pg_backend_pid()",
                      {involved}, why))
            return giveUp(why);
        QString state;
        QString failedOn; // the database the failing step was about
        if (!work.run(c, "BEGIN", {}, why)) return giveUp(why);
        bool ok = true;
        for (const ImportEntry& e : entries) {
            failedOn = e.name;
            const QByteArray target = Pg::identifier(c, e.catalogName);
            const QByteArray loaded = Pg::identifier(c, e.loaded);
            const QByteArray replaced = Pg::identifier(c, e.replaced);
            // The one replaced is the program's from now on (no client may rename it or mark it
            // again), and no template: it is dropped once this has answered.
            QList<QByteArray> statements;
            if (e.existed)
                statements << "ALTER DATABASE " + target + " RENAME TO " + replaced
                           << "ALTER DATABASE " + replaced + " OWNER TO CURRENT_USER"
                           << "ALTER DATABASE " + replaced + " IS_TEMPLATE false";
            // The settings roles stored for themselves in the loaded one meanwhile go (any role may
            // store its own for any database).
            const Pg::Result stored = work.run(c,
                                               "SELECT pg_catalog.pg_get_userbyid(setrole) FROM "
                                               "pg_catalog.pg_db_role_setting WHERE setdatabase = $1::oid "
                                               "AND setrole <> 0",
                                               {QByteArray::number(e.loadedOid)}, why, &state);
            if (!stored) {
                ok = false;
                break;
            }
            for (int row = 0; row < PQntuples(stored.get()); ++row)
                statements << "ALTER ROLE " + Pg::identifier(c, Pg::cell(stored, row, 0)) + " IN DATABASE " +
                                  loaded + " RESET ALL";
            // Its rights while it loaded go: it takes the dump's, or the engine's defaults; then
            // its name.
            statements << (e.described ? PropertyStatements(c, e.loaded, e.properties)
                                       : QList<QByteArray>{DefaultRightsStatement(c, e.loaded),
                                                           "ALTER DATABASE " + loaded + " OWNER TO " +
                                                               Pg::identifier(c, e.properties.owner)});
            statements << "ALTER DATABASE " + loaded + " RENAME TO " + target;
            for (const QByteArray& statement : statements) {
                if (!work.run(c, statement, {}, why, &state)) {
                    ok = false;
                    break;
                }
            }
            // What the row holds now is what the dump says, or nothing changes.
            if (!ok || !CheckDatabaseRow(c, e, why)) {
                ok = false;
                break;
            }
        }
        if (ok) {
            swapPid = PQbackendPID(c);
            if (work.run(c, "COMMIT", {}, why, &state)) {
                swapped = true;
                break;
            }
            // The engine's answer tells that nothing changed; without one, nobody knows yet.
            if (PQstatus(c) != CONNECTION_OK || state.isEmpty()) {
                lost = why;
                break;
            }
        }
        QString ignored;
        Pg::exec(c, "ROLLBACK", {}, ignored);
        const bool again = state == QLatin1String("55006") || ConcurrentlyUpdated(why);
        why = QStringLiteral("database \"%1\": %2").arg(failedOn, why);
        // A session that slipped in before connections were refused (end it), or an owner that
        // changed its database's rights at that moment: try again.
        if (!again || work.cancelled()) return giveUp(why);
    }
    if (!lost.isEmpty()) {
        // What the engine holds now tells, once the session's server process is gone (it may
        // still be committing): whether each loaded database bears the name it was to take.
        QString looked;
        int moved = 0, kept = 0;
        bool known = live(looked);
        if (known) {
            const Pg::Result gone = work.run(c,
                                             "SELECT pg_catalog.pg_terminate_backend(pid, 10000) FROM "
                                             "pg_catalog.pg_stat_activity WHERE pid = $1::int",
                                             {QByteArray::number(swapPid)}, looked);
            known = gone && (PQntuples(gone.get()) == 0 || Pg::cell(gone, 0, 0) == QLatin1String("t"));
            if (gone && !known) looked = QStringLiteral("the session that committed does not end");
        }
        for (const ImportEntry& e : entries) {
            if (!known) break;
            const Pg::Result r = work.run(c, "SELECT datname FROM pg_catalog.pg_database WHERE oid = $1::oid",
                                          {QByteArray::number(e.loadedOid)}, looked);
            known = bool(r);
            const QByteArray now = r && PQntuples(r.get()) == 1
                                       ? QByteArray(PQgetvalue(r.get(), 0, 0), PQgetlength(r.get(), 0, 0))
                                       : QByteArray();
            moved += now == e.catalogName;
            kept += now == e.loaded.toUtf8();
        }
        if (known && moved == entries.size()) {
            swapped = true;
        } else if (known && kept == entries.size()) {
            return giveUp(
                QStringLiteral("the session that replaced the databases ended while it committed (%1)")
                    .arg(lost));
        } else {
            // Left as they are, closed where they were closed: the note names all of it.
            if (known) looked = QStringLiteral("the databases are neither all replaced nor all as they were");
            why =
                QStringLiteral("whether the databases were replaced is not known: the session that replaced "
                               "them ended while it committed (%1) and they could not be looked at (%2); "
                               "the next start finishes or undoes the import")
                    .arg(lost, looked);
            return SwapResult::Unknown;
        }
    }
    if (!swapped) return giveUp(why);
    // The loaded databases have their real names now, and the real names hold them.
    for (const ImportEntry& e : entries) {
        note.remove(ImportNote::Kind::Database, e.loaded);
        note.remove(ImportNote::Kind::Closed, e.catalogName);
    }
    return SwapResult::Swapped;
}

} // namespace VControl
