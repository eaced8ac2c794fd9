#include "vcontrol/DataWork.h"

namespace VControl {

namespace {
// Whether a statement ended because the work was cancelled (rather than failing on its own).
bool endedByCancel(const Work& work, const QString& error) {
    return work.cancelled() && error == QLatin1String(kCancelledText);
}
} // namespace

void Reindex(Work& work, ReindexResult& result) {
    QString error;
    QStringList names;
    if (work.cancelled()) {
        result.cancelled = true;
        return;
    }
    {
        // Held only while the list is read: a session in "template1" keeps clients from
        // creating databases.
        const Pg::Conn admin(work.session(QStringLiteral("template1"), error));
        if (!admin) {
            // A login still waiting when the stop came (a client holding the catalog, a slow
            // machine) ends with the work: the stop's doing, not the database's.
            if (work.cancelled())
                result.cancelled = true;
            else
                result.failures << error;
            return;
        }
        const Pg::Result dbs = work.run(
            admin.get(), "SELECT datname FROM pg_catalog.pg_database WHERE datallowconn ORDER BY datname", {},
            error);
        if (!dbs) {
            if (endedByCancel(work, error))
                result.cancelled = true;
            else
                result.failures << error;
            return;
        }
        for (int row = 0; row < PQntuples(dbs.get()); ++row)
            names << Pg::cell(dbs, row, 0);
    }
    result.listed = true;
    result.listSize = names.size();
    for (const QString& name : names) {
        if (work.cancelled()) {
            result.cancelled = true;
            return;
        }
        // The engine runs index expressions with the rights of the table's owner.
        const Pg::Conn c(work.session(name, error));
        if (!c) {
            result.failures << QStringLiteral("%1: %2").arg(name, error);
            continue;
        }
        if (work.run(c.get(), "REINDEX DATABASE " + Pg::identifier(c.get(), name), {}, error)) {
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
