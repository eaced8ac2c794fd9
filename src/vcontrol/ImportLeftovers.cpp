#include "vcontrol/ImportLeftovers.h"

#include "vcontrol/Pg.h"
#include "vcontrol/Sessions.h"

#include <QFile>

namespace VControl {

void SettleDatabaseLeftovers(const EngineInfo& info, QStringList& notes) {
    QString error;
    // Held only while this runs: a session in "template1" keeps clients from creating databases.
    const Pg::Conn c(OpenOwnerSession(info, QStringLiteral("template1"), error));
    if (!c) {
        notes << QStringLiteral("What an interrupted import left could not be looked at: ") + error;
        return;
    }
    PGconn* conn = c.get();
    const QString journal = info.exportFolder() + QLatin1Char('/') + QLatin1String(kImportJournal);
    QFile f(journal);
    bool clean = true;
    if (f.open(QIODevice::ReadOnly)) {
        // The databases an interrupted import had closed take connections again.
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (line.isEmpty()) continue;
            const QString name = QString::fromUtf8(QByteArray::fromPercentEncoding(line));
            const Pg::Result r =
                Pg::exec(conn, "SELECT 1 FROM pg_catalog.pg_database WHERE datname = $1 AND NOT datallowconn",
                         {name.toUtf8()}, error);
            if (!r) {
                clean = false;
                continue;
            }
            if (PQntuples(r.get()) == 0) continue;
            if (Pg::exec(conn, "ALTER DATABASE " + Pg::identifier(conn, name) + " ALLOW_CONNECTIONS true", {},
                         error))
                notes << QStringLiteral(
                             "Database \"%1\", closed by an interrupted import, takes connections again")
                             .arg(name);
            else
                clean = false;
        }
        f.close();
    }
    // Databases half loaded, or replaced by an import that completed: neither holds anything to
    // keep. Only the names an import makes (prefix and random hex): a user's database that
    // merely starts alike is left alone.
    const Pg::Result left = Pg::exec(conn,
                                     "SELECT datname FROM pg_catalog.pg_database "
                                     "WHERE datname ~ ('^(' || $1 || '|' || $2 || ')[0-9a-f]{1,16}$')",
                                     {QByteArray(kLoadPrefix), QByteArray(kReplacedPrefix)}, error);
    clean = clean && left;
    for (int row = 0; left && row < PQntuples(left.get()); ++row) {
        const QString name = Pg::cell(left, row, 0);
        if (Pg::exec(conn, "DROP DATABASE " + Pg::identifier(conn, name) + " WITH (FORCE)", {}, error))
            notes << QStringLiteral("Left-over database of an interrupted import removed: ") + name;
        else
            clean = false;
    }
    // The role an interrupted import loaded with.
    const Pg::Result loaders = Pg::exec(conn,
                                        "SELECT rolname FROM pg_catalog.pg_roles "
                                        "WHERE rolname ~ ('^' || $1 || '[0-9a-f]{1,16}$') AND NOT rolsuper",
                                        {QByteArray(kLoaderPrefix)}, error);
    for (int row = 0; loaders && row < PQntuples(loaders.get()); ++row) {
        const QString name = Pg::cell(loaders, row, 0);
        if (Pg::exec(conn, "DROP ROLE " + Pg::identifier(conn, name), {}, error))
            notes << QStringLiteral("Left-over role of an interrupted import removed: ") + name;
    }
    if (clean) QFile::remove(journal);
}

} // namespace VControl
