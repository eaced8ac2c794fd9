#include "vcontrol/ImportLeftovers.h"

#include "platform/OwnFolder.h"
#include "vcontrol/DatabaseNames.h"
#include "vcontrol/NoteFile.h"
#include "vcontrol/Pg.h"
#include "vcontrol/Sessions.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace VControl {
namespace {

// Lines settled on the worker once the monitor was called: each dropped database waits for a
// checkpoint.
bool dropsLater(ImportNote::Kind kind) {
    return kind == ImportNote::Kind::Database || kind == ImportNote::Kind::Replaced ||
           kind == ImportNote::Kind::Role;
}

const char* kindWord(ImportNote::Kind kind) {
    switch (kind) {
    case ImportNote::Kind::Database:
        return "database";
    case ImportNote::Kind::Role:
        return "role";
    case ImportNote::Kind::Closed:
        return "closed";
    case ImportNote::Kind::Opened:
        return "opened";
    case ImportNote::Kind::Replaced:
        return "replaced";
    }
    return "";
}

// One change of the note at a time, whichever thread and whatever instance makes it. Never
// destroyed: a drop that outlives the program's end may still take a line out.
std::mutex& noteMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// Lines "<kind> <name, percent-encoded> [<id> [<connection limit>]]"; an earlier version wrote no
// id.
QList<ImportNote::Line> readNote(const QString& path) {
    QList<ImportNote::Line> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 2 || fields.size() > 4 || fields.at(0).isEmpty()) continue;
        const QByteArray name = QByteArray::fromPercentEncoding(fields.at(1));
        if (name.isEmpty()) continue;
        bool ok = true, limitOk = true;
        const quint32 oid = fields.size() >= 3 ? fields.at(2).toUInt(&ok) : 0;
        const int limit = fields.size() == 4 ? fields.at(3).toInt(&limitOk) : -1;
        if (!ok || !limitOk) continue;
        for (ImportNote::Kind k :
             {ImportNote::Kind::Database, ImportNote::Kind::Role, ImportNote::Kind::Closed,
              ImportNote::Kind::Opened, ImportNote::Kind::Replaced})
            if (fields.at(0) == kindWord(k))
                out.append({k, name, oid, k == ImportNote::Kind::Opened ? limit : -1});
    }
    return out;
}

bool writeNote(const QString& path, const QList<ImportNote::Line>& lines, QString& error) {
    QByteArray bytes;
    for (const ImportNote::Line& l : lines) {
        bytes += QByteArray(kindWord(l.kind)) + ' ' + l.name.toPercentEncoding();
        if (l.oid) bytes += ' ' + QByteArray::number(l.oid);
        if (l.oid && l.kind == ImportNote::Kind::Opened) bytes += ' ' + QByteArray::number(l.connectionLimit);
        bytes += '\n';
    }
    if (PutNoteFile(path, bytes)) return true;
    error = bytes.isEmpty()
                ? QStringLiteral("the import's note could not be removed")
                : QStringLiteral("the import's note could not be written in the folder \"Export\"");
    return false;
}

} // namespace

QString ImportNote::path(const EngineInfo& info) {
    return info.exportFolder() + QLatin1Char('/') + QLatin1String(kImportNote);
}

QList<ImportNote::Line> ImportNote::lines() const {
    const std::lock_guard<std::mutex> lock(noteMutex());
    return readNote(path_);
}

bool ImportNote::holds(Kind kind, const QByteArray& name) const {
    for (const Line& l : lines())
        if (l.kind == kind && l.name == name) return true;
    return false;
}

bool ImportNote::add(const Line& line, QString& error) {
    const std::lock_guard<std::mutex> lock(noteMutex());
    QList<Line> lines = readNote(path_);
    for (Line& l : lines) {
        if (l.kind != line.kind || l.name != line.name) continue;
        if (l == line || line.oid == 0) return true;
        l = line;
        return writeNote(path_, lines, error);
    }
    lines.append(line);
    return writeNote(path_, lines, error);
}

void ImportNote::remove(Kind kind, const QByteArray& name) {
    const std::lock_guard<std::mutex> lock(noteMutex());
    QList<Line> lines = readNote(path_);
    if (!lines.removeIf([&](const Line& l) { return l.kind == kind && l.name == name; })) return;
    QString ignored;
    writeNote(path_, lines, ignored);
}

bool DropNotedDatabase(PGconn* c, const QByteArray& name, quint32 oid, QString& error, bool* dropped,
                       Work* work) {
    if (dropped) *dropped = false;
    auto exec = [&](const QByteArray& sql, const QList<QByteArray>& params) {
        return work ? work->run(c, sql, params, error) : Pg::exec(c, sql, params, error);
    };
    // Looked up by its id; its name compared as bytes.
    const Pg::Result r = exec("SELECT datname, datistemplate FROM pg_catalog.pg_database WHERE oid = $1::oid",
                              {QByteArray::number(oid)});
    if (!r) return false;
    if (PQntuples(r.get()) == 0 || QByteArray(PQgetvalue(r.get(), 0, 0), PQgetlength(r.get(), 0, 0)) != name)
        return true;
    const QByteArray quoted = Pg::identifier(c, name);
    if (quoted.isEmpty()) {
        error = QStringLiteral("its name cannot be stated in this session");
        return false;
    }
    // A replaced copy of a template keeps the mark, which no drop passes: the program takes it off.
    if (Pg::cell(r, 0, 1) == QLatin1String("t") &&
        !exec("ALTER DATABASE " + quoted + " IS_TEMPLATE false", {}))
        return false;
    if (!exec("DROP DATABASE " + quoted + " WITH (FORCE)", {})) return false;
    if (dropped) *dropped = true;
    return true;
}

bool ImportNote::dropsPending(const EngineInfo& info) {
    for (const Line& l : ImportNote(info).lines())
        if (dropsLater(l.kind)) return true;
    return false;
}

namespace {

// Settles the note's lines: with work, what is dropped (databases the import made or replaced,
// its roles; cancellable), else what is opened or closed again (databases of the clients').
void settle(const EngineInfo& info, Work* work, QStringList& notes) {
    const bool drops = work != nullptr;
    const QString notePath = ImportNote::path(info);
    const QString journal = info.exportFolder() + QLatin1Char('/') + QLatin1String(kImportJournal);
    QList<ImportNote::Line> lines = ImportNote(info).lines();
    lines.removeIf([&](const ImportNote::Line& l) { return dropsLater(l.kind) != drops; });
    // An earlier version listed only the databases it had closed.
    QFile old(journal);
    if (!drops && old.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : old.readAll().split('\n'))
            if (!line.isEmpty())
                lines.append({ImportNote::Kind::Closed, QByteArray::fromPercentEncoding(line), 0, -1});
        old.close();
    }
    if (lines.isEmpty()) {
        if (drops)
            notes << QStringLiteral("Settled what an interrupted import left");
        else
            platform::RemoveFile(journal);
        return;
    }

    QString error;
    // In the program's own database; it reads the databases' names as their bytes.
    const Pg::Conn c(work ? work->programSession(error) : OpenProgramSession(info, error));
    QList<CatalogDatabase> catalog;
    if (!c || !ReadNamesRaw(c.get(), error) || !ListDatabases(c.get(), catalog, error, work)) {
        if (!drops)
            notes << QStringLiteral("What an interrupted import left could not be looked at: ") + error;
        else
            notes << QStringLiteral("Settled nothing of what an interrupted import left: %1 (the next start "
                                    "tries again)")
                         .arg(work->cancelled() ? QStringLiteral("the server stops")
                                                : QStringLiteral("it could not be looked at: ") + error);
        return;
    }
    PGconn* conn = c.get();
    auto exec = [&](const QByteArray& sql, const QList<QByteArray>& params) {
        return work ? work->run(conn, sql, params, error) : Pg::exec(conn, sql, params, error);
    };
    auto stopped = [&] { return work && work->cancelled(); };
    int left = 0; // lines a stop left for the next start
    // The database that bears name now (with the id oid when oid is not 0).
    auto find = [&](const QByteArray& name, quint32 oid) -> const CatalogDatabase* {
        for (const CatalogDatabase& d : catalog)
            if (d.name == name && (oid == 0 || d.oid == oid)) return &d;
        return nullptr;
    };
    QList<ImportNote::Line> unsettled;
    // A line stands for what holds its name and its id. A line without an id was written before
    // its object was made (or by an earlier version): the import makes its databases as the
    // cluster's owner and its roles with a password that can never work and with nobody holding
    // ADMIN on them, which no client can do; anything else by that name is left as it is.
    auto notOurs = [&](const char* kind, const QString& name) {
        notes << QStringLiteral("The %1 \"%2\", named in an interrupted import's note, is not the one "
                                "that import made: left as it is")
                     .arg(QLatin1String(kind), name);
    };
    // A client's database taking connections or not, as it was: changed by its id.
    auto setAllowed = [&](const CatalogDatabase& d, bool allowed, int limit) {
        return bool(exec("UPDATE pg_catalog.pg_database SET datallowconn = $2::bool, "
                         "datconnlimit = $3::int WHERE oid = $1::oid",
                         {QByteArray::number(d.oid), allowed ? "true" : "false", QByteArray::number(limit)}));
    };
    auto settle = [&](ImportNote::Kind kind) {
        for (const ImportNote::Line& line : lines) {
            if (line.kind != kind) continue;
            if (stopped()) {
                unsettled.append(line);
                ++left;
                continue;
            }
            const QString name = ShownName(line.name);
            bool done = false;
            if (kind == ImportNote::Kind::Closed) {
                const CatalogDatabase* d = find(line.name, line.oid);
                const bool closed = d && !d->allowConnections;
                done = !closed || setAllowed(*d, true, d->connectionLimit);
                if (closed && done)
                    notes << QStringLiteral(
                                 "Database \"%1\", closed by an interrupted import, takes connections again")
                                 .arg(name);
            } else if (kind == ImportNote::Kind::Opened) {
                // An export or a re-index opened it (for the program alone) and was cut off.
                const CatalogDatabase* d = line.oid ? find(line.name, line.oid) : nullptr;
                const bool open = d && d->allowConnections;
                done = !open || setAllowed(*d, false, line.connectionLimit);
                if (open && done)
                    notes << QStringLiteral("Database \"%1\", opened by an interrupted export or re-index, "
                                            "takes no connections again")
                                 .arg(name);
            } else if (kind == ImportNote::Kind::Replaced) {
                // The swap gave it this name in the transaction that put the loaded databases in
                // place: found under it, with its id, that transaction had committed.
                bool dropped = false;
                done = line.oid && DropNotedDatabase(conn, line.name, line.oid, error, &dropped, work);
                if (!line.oid) error = QStringLiteral("the note names no id");
                if (dropped)
                    notes << QStringLiteral("Interrupted import settled: the import had taken effect; the "
                                            "replaced database \"%1\" removed")
                                 .arg(name);
            } else if (kind == ImportNote::Kind::Database) {
                const CatalogDatabase* d = find(line.name, 0);
                const bool ours = d && (line.oid ? d->oid == line.oid : d->ownedByCurrentUser);
                bool dropped = false;
                done = !ours || DropNotedDatabase(conn, line.name, d->oid, error, &dropped, work);
                if (d && !ours) notOurs("database", name);
                if (dropped)
                    notes << QStringLiteral("Left-over database of an interrupted import removed: ") + name;
            } else {
                // What was granted to it elsewhere than in its database (gone now) goes with it.
                const QByteArray quoted = Pg::identifier(conn, line.name);
                const Pg::Result r = exec(
                    "SELECT r.oid, r.rolsuper, coalesce(r.rolvaliduntil = '-infinity', false) AND NOT EXISTS "
                    "(SELECT 1 FROM pg_catalog.pg_auth_members m WHERE m.roleid = r.oid AND m.admin_option) "
                    "FROM pg_catalog.pg_roles r WHERE r.rolname = $1",
                    {line.name});
                const bool exists = r && PQntuples(r.get()) > 0;
                const bool ours = exists && (line.oid ? Pg::cell(r, 0, 0).toUInt() == line.oid
                                                      : Pg::cell(r, 0, 2) == QLatin1String("t"));
                const bool superuser = ours && Pg::cell(r, 0, 1) != QLatin1String("f");
                if (superuser) error = QStringLiteral("it is a superuser");
                done = r && (!ours || (!superuser && exec("DROP OWNED BY " + quoted, {}) &&
                                       exec("DROP ROLE " + quoted, {})));
                if (exists && !ours) notOurs("role", name);
                if (ours && done)
                    notes << QStringLiteral("Left-over role of an interrupted import removed: ") + name;
            }
            if (!done && stopped()) {
                // Cut off by a stop: no failure of its own.
                unsettled.append(line);
                ++left;
            } else if (!done) {
                unsettled.append(line);
                notes << QStringLiteral(
                             "What an interrupted import left could not be removed (%1 \"%2\"): %3")
                             .arg(QLatin1String(kindWord(kind)), name, error);
            }
        }
    };
    // Closed and opened databases first (they hold the clients' data), then what the import made;
    // its roles once the databases they had rights in are gone.
    settle(ImportNote::Kind::Closed);
    settle(ImportNote::Kind::Opened);
    settle(ImportNote::Kind::Database);
    settle(ImportNote::Kind::Replaced);
    settle(ImportNote::Kind::Role);
    // What is settled leaves the note, what is not stays in it (the earlier version's journal
    // goes into it).
    ImportNote rest(info);
    for (const ImportNote::Line& line : lines) {
        QString ignored;
        if (unsettled.contains(line))
            rest.add(line, ignored);
        else
            rest.remove(line.kind, line.name);
    }
    if (!drops) platform::RemoveFile(journal);
    platform::RemoveFile(notePath + QStringLiteral(".new"));
    if (rest.lines().isEmpty()) platform::RemoveFile(notePath);
    if (!drops) return;
    if (left > 0)
        notes << QStringLiteral(
                     "Settled what an interrupted import left but for %1 of %2 noted items: the server "
                     "stops (the next start settles them)")
                     .arg(left)
                     .arg(lines.size());
    else if (!unsettled.isEmpty())
        notes << QStringLiteral(
                     "Settled what an interrupted import left but for %1 of %2 noted items (the next "
                     "start tries again)")
                     .arg(unsettled.size())
                     .arg(lines.size());
    else
        notes << QStringLiteral("Settled what an interrupted import left");
}

} // namespace

void ReopenNotedDatabases(const EngineInfo& info, QStringList& notes) {
    settle(info, nullptr, notes);
}

void SettleDatabaseLeftovers(Work& work, QStringList& notes) {
    settle(work.info(), &work, notes);
}

} // namespace VControl
