#include "vcontrol/DatabaseNames.h"
#include "vcontrol/DataWork.h"

namespace VControl {

namespace {
// Whether a statement ended because the work was cancelled (rather than failing on its own).
bool endedByCancel(const Work& work, const QString& error) {
    return work.cancelled() && error == QLatin1String(kCancelledText);
}

// Re-indexes the database c is in, named name. The engine runs index expressions with the rights
// of the table's owner.
bool reindexIn(Work& work, PGconn* c, const QByteArray& name, QString& error) {
    if (!ReadNamesRaw(c, error)) return false;
    const QString encoding = QString::fromLatin1(PQparameterStatus(c, "server_encoding"));
    if (Stateable(name, encoding))
        return bool(work.run(c, "REINDEX DATABASE " + Pg::identifier(c, name), {}, error));
    // Its name cannot be stated in its own encoding: schema by schema, which covers what REINDEX
    // DATABASE does (every table and materialized view, the catalogs' too; the temporary tables
    // of other sessions are not reachable either way).
    const Pg::Result schemas = work.run(c,
                                        "SELECT nspname FROM pg_catalog.pg_namespace WHERE nspname <> "
                                        "'pg_toast' AND nspname !~ '^pg_(toast_)?temp_' ORDER BY nspname",
                                        {}, error);
    if (!schemas) return false;
    for (int row = 0; row < PQntuples(schemas.get()); ++row) {
        const QByteArray schema(PQgetvalue(schemas.get(), row, 0), PQgetlength(schemas.get(), row, 0));
        if (!work.run(c, "REINDEX SCHEMA " + Pg::identifier(c, schema), {}, error)) return false;
    }
    return true;
}
} // namespace

void Reindex(Work& work, ReindexResult& result) {
    QString error;
    QList<CatalogDatabase> databases;
    if (work.cancelled()) {
        result.cancelled = true;
        return;
    }
    // Read before the catalog: a replaced database leaves the note only once it is gone.
    const QList<ImportNote::Line> note = ImportNote(work.info()).lines();
    {
        // In the program's own database, held only while the list is read. Names are read as
        // their bytes.
        const Pg::Conn admin(work.programSession(error));
        if (!admin) {
            // A login still waiting when the stop came (a client holding the catalog, a slow
            // machine) ends with the work: the stop's doing, not the database's.
            if (work.cancelled())
                result.cancelled = true;
            else
                result.failures << error;
            return;
        }
        if (!ReadNamesRaw(admin.get(), error) || !ListDatabases(admin.get(), databases, error, &work)) {
            if (endedByCancel(work, error))
                result.cancelled = true;
            else
                result.failures << error;
            return;
        }
    }
    // "template0" takes no connections by the engine's design; the program's own databases (its
    // own, an import's replaced ones on their way out) are not the clients'.
    databases.removeIf([&](const CatalogDatabase& d) {
        return d.name == "template0" || d.oid == work.info().programDatabaseOid || NotedAsOwn(note, d);
    });
    result.listed = true;
    result.listSize = databases.size();
    for (const CatalogDatabase& d : databases) {
        if (work.cancelled()) {
            result.cancelled = true;
            return;
        }
        const QString name = ShownName(d.name);
        if (d.connectionLimit == -2) {
            result.skipped << QStringLiteral(
                                  "%1: an interrupted DROP DATABASE left it invalid (it can only be "
                                  "dropped)")
                                  .arg(name);
            continue;
        }
        // One that takes no connections is opened for this alone (no client gets in) and closed
        // again.
        OpenedDatabase opened(work, d);
        if (!d.allowConnections && !opened.open(error)) {
            result.failures << QStringLiteral("%1: it takes no connections and could not be opened for the "
                                              "re-index: %2")
                                   .arg(name, error);
            continue;
        }
        bool ok = false;
        {
            const Pg::Conn c(OpenDatabaseSession(work.info(), d.name, error));
            ok = c && reindexIn(work, c.get(), d.name, error);
        }
        QString closing;
        if (!d.allowConnections && !opened.close(closing)) {
            result.failures << QStringLiteral(
                                   "%1: it could not be closed again (the next start closes it): %2")
                                   .arg(name, closing);
            continue;
        }
        if (ok) {
            result.done << name;
        } else if (endedByCancel(work, error)) {
            result.cancelled = true;
            return;
        } else {
            result.failures << QStringLiteral("%1: %2").arg(name, error);
        }
    }
}

} // namespace VControl
