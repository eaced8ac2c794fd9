#include "vcontrol/DatabaseProperties.h"
#include "vcontrol/ImportStages.h"

namespace VControl {

SwapResult SwapDatabases(Work& work, QList<ImportEntry>& entries, ImportNote& note, QString& why) {
    Pg::Conn session = AdminSession(work, why);
    if (!session) return SwapResult::Unchanged;
    PGconn* c = session.get();
    // A session lost on the way is replaced by a new one.
    auto live = [&](QString& err) {
        if (PQstatus(c) != CONNECTION_OK) {
            session = AdminSession(work, err);
            c = session.get();
        }
        return c != nullptr;
    };

    // The databases to replace take no new connections and lose the ones they have, so that
    // they can be renamed. What is closed, and the names the replaced ones will have, are
    // noted first (with the ids of the databases that bear them): an interrupted import is
    // undone or finished at the next start.
    QStringList targets;
    for (ImportEntry& e : entries) {
        const Pg::Result r =
            work.run(c, "SELECT oid FROM pg_catalog.pg_database WHERE datname = $1", {e.name.toUtf8()}, why);
        if (!r) return SwapResult::Unchanged;
        e.existed = PQntuples(r.get()) > 0;
        if (!e.existed) continue;
        e.targetOid = Pg::cell(r, 0, 0).toUInt();
        targets << e.name;
    }
    QStringList stillLocked;
    auto reopen = [&] {
        QString e2;
        const bool up = live(e2);
        for (const QString& t : targets) {
            if (!note.holds(ImportNote::Kind::Closed, t)) continue;
            if (up &&
                Pg::exec(c, "ALTER DATABASE " + Pg::identifier(c, t) + " ALLOW_CONNECTIONS true", {}, e2))
                note.remove(ImportNote::Kind::Closed, t);
            else
                stillLocked << QStringLiteral("\"%1\" (%2)").arg(t, e2);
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
        if (!e.existed) continue;
        if (!note.add(ImportNote::Kind::Closed, e.name, e.targetOid, why) ||
            !work.run(c, "ALTER DATABASE " + Pg::identifier(c, e.name) + " ALLOW_CONNECTIONS false", {}, why))
            return giveUp(QStringLiteral("database \"%1\": %2").arg(e.name, why));
    }
    // The databases renamed: the ones replaced, and the loaded ones (the program's own, but a
    // session that got in would keep them from being renamed).
    QByteArray renamed = "{";
    {
        QStringList names = targets;
        for (const ImportEntry& e : entries)
            names << e.loaded;
        for (qsizetype i = 0; i < names.size(); ++i) {
            QByteArray n = names.at(i).toUtf8();
            n.replace("\\", "\\\\").replace("\"", "\\\"");
            renamed += (i ? ",\"" : "\"") + n + '"';
        }
    }
    renamed += '}';

    // All of them change places in one transaction, each taking its properties: every
    // database is replaced, or none.
    bool swapped = false;
    QString lost;       // why the session ended while it committed
    qint64 swapPid = 0; // its server process
    for (int attempt = 0; attempt < 3 && !swapped; ++attempt) {
        if (!work.run(c,
                      "SELECT pg_catalog.pg_terminate_backend(pid, 5000) FROM pg_catalog.pg_stat_activity "
                      "WHERE datname = ANY ($1::text[]) AND pid <> pg_catalog.pg_backend_pid()",
                      {renamed}, why))
            return giveUp(why);
        QString state;
        QString failedOn; // the database the failing step was about
        if (!work.run(c, "BEGIN", {}, why)) return giveUp(why);
        bool ok = true;
        for (const ImportEntry& e : entries) {
            failedOn = e.name;
            const QByteArray target = Pg::identifier(c, e.name);
            if ((e.existed &&
                 !work.run(c, "ALTER DATABASE " + target + " RENAME TO " + Pg::identifier(c, e.replaced), {},
                           why, &state)) ||
                !work.run(c, "ALTER DATABASE " + Pg::identifier(c, e.loaded) + " RENAME TO " + target, {},
                          why, &state)) {
                ok = false;
                break;
            }
            // Its rights while it loaded go: it takes the dump's, or the engine's defaults. So do
            // the settings its roles stored for themselves in it meanwhile (any role may store its
            // own for any database).
            QList<QByteArray> statements;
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
                                  target + " RESET ALL";
            statements += e.described ? PropertyStatements(c, e.name, e.properties)
                                      : QList<QByteArray>{DefaultRightsStatement(c, e.name),
                                                          "ALTER DATABASE " + target + " OWNER TO " +
                                                              Pg::identifier(c, e.properties.owner)};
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
            const QString now = r && PQntuples(r.get()) == 1 ? Pg::cell(r, 0, 0) : QString();
            moved += now == e.name;
            kept += now == e.loaded;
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
        note.remove(ImportNote::Kind::Closed, e.name);
    }
    return SwapResult::Swapped;
}

} // namespace VControl
