#include "vcontrol/DataWork.h"

namespace VControl {

void Reindex(Work& work, ReindexResult& result) {
    QString error;
    QStringList names;
    {
        // Held only while the list is read: a session in "template1" keeps clients from
        // creating databases.
        const Pg::Conn admin(work.session(QStringLiteral("template1"), error));
        if (!admin) {
            result.failures << error;
            return;
        }
        const Pg::Result dbs = work.run(
            admin.get(), "SELECT datname FROM pg_catalog.pg_database WHERE datallowconn ORDER BY datname", {},
            error);
        if (!dbs) {
            result.failures << error;
            return;
        }
        for (int row = 0; row < PQntuples(dbs.get()); ++row)
            names << Pg::cell(dbs, row, 0);
    }
    result.listed = true;
    for (const QString& name : names) {
        if (work.cancelled()) {
            result.failures << QStringLiteral("%1: %2").arg(name, QLatin1String(kCancelledText));
            continue;
        }
        // The engine runs index expressions with the rights of the table's owner.
        const Pg::Conn c(work.session(name, error));
        if (!c) {
            result.failures << QStringLiteral("%1: %2").arg(name, error);
            continue;
        }
        if (work.run(c.get(), "REINDEX DATABASE " + Pg::identifier(c.get(), name), {}, error))
            result.done << name;
        else
            result.failures << QStringLiteral("%1: %2").arg(name, error);
    }
}

} // namespace VControl
