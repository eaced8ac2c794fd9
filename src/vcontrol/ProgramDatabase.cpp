#include "vcontrol/ProgramDatabase.h"

#include "vcontrol/NoteFile.h"
#include "vcontrol/Pg.h"
#include "vcontrol/Sessions.h"

#include <QFile>
#include <QRandomGenerator>

namespace VControl {
namespace {

// The clusters one note keeps lines for: a restore may bring an earlier cluster back.
constexpr int kNotedClusters = 16;

struct NoteLine {
    QByteArray cluster; // the cluster's system identifier
    QString name;
    quint32 oid = 0; // 0 while it is being made
};

QString notePath(const EngineInfo& info) {
    return info.dataFolder + QStringLiteral("/Logs/") + QLatin1String(kProgramDatabaseNote);
}

QList<NoteLine> readNote(const QString& path) {
    QList<NoteLine> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.read(64 * 1024).split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(' ');
        if (fields.size() < 2 || fields.size() > 3 || fields.at(0).isEmpty()) continue;
        const QString name = QString::fromLatin1(fields.at(1));
        if (!name.startsWith(QLatin1String(kProgramDatabasePrefix))) continue;
        bool ok = true;
        const quint32 oid = fields.size() == 3 ? fields.at(2).toUInt(&ok) : 0;
        if (ok) out.append({fields.at(0), name, oid});
    }
    return out;
}

// The note with line in place of the one of its cluster, most recent last.
bool writeNote(const QString& path, const NoteLine& line, QString& error) {
    QList<NoteLine> lines = readNote(path);
    lines.removeIf([&](const NoteLine& l) { return l.cluster == line.cluster; });
    lines.append(line);
    while (lines.size() > kNotedClusters)
        lines.removeFirst();
    QByteArray bytes;
    for (const NoteLine& l : lines) {
        bytes += l.cluster + ' ' + l.name.toLatin1();
        if (l.oid) bytes += ' ' + QByteArray::number(l.oid);
        bytes += '\n';
    }
    if (PutNoteFile(path, bytes)) return true;
    error = QStringLiteral("the note \"%1\" could not be written").arg(path);
    return false;
}

// What the database named name is: absent, the program's as it left it (or as a start cut short
// left it while making it: then finished), or something else, which is left as it is.
enum class Found { None, Ours, Changed };

Found look(PGconn* c, const NoteLine& noted, QString& why, QString& error) {
    const Pg::Result r = Pg::exec(
        c,
        "SELECT d.oid, d.datdba = 10, r.rolsuper, d.datistemplate, d.datallowconn, d.datconnlimit, "
        "d.datacl IS NULL, d.datacl IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
        "pg_catalog.aclexplode(d.datacl) a WHERE a.grantee <> d.datdba) "
        "FROM pg_catalog.pg_database d JOIN pg_catalog.pg_roles r ON r.oid = d.datdba WHERE d.datname = $1",
        {noted.name.toLatin1()}, error);
    if (!r) return Found::Changed;
    if (PQntuples(r.get()) == 0) return Found::None;
    auto on = [&](int col) { return Pg::cell(r, 0, col) == QLatin1String("t"); };
    const quint32 oid = Pg::cell(r, 0, 0).toUInt();
    // Without an id the note was written before the database was made: only the cluster's owner
    // makes a database that the cluster's owner owns (no client may give a database to a
    // superuser), and the name was nowhere to be seen before.
    if (noted.oid ? oid != noted.oid : !on(1)) {
        why = QStringLiteral("another database holds its name now");
        return Found::Changed;
    }
    // Made with every role's default rights and no connections, closed to others, then opened: a
    // start cut short in between left the default rights (closed to others here) or no
    // connections (opened here); anything else is someone's change.
    const bool defaultRights = on(6), closedToOthers = on(7);
    if (!on(2))
        why = QStringLiteral("a role that is no superuser owns it");
    else if (on(3))
        why = QStringLiteral("it was made a template");
    else if (Pg::cell(r, 0, 5) == QLatin1String("-2"))
        why = QStringLiteral("an interrupted drop left it invalid");
    else if (!defaultRights && !closedToOthers)
        why = QStringLiteral("others were given rights on it");
    else if (defaultRights && on(4))
        why = QStringLiteral("it took connections with every role's default rights");
    if (!why.isEmpty()) return Found::Changed;
    const QByteArray quoted = Pg::identifier(c, noted.name);
    if (defaultRights && !Pg::exec(c, "REVOKE ALL ON DATABASE " + quoted + " FROM PUBLIC", {}, error))
        return Found::Changed;
    if (!on(4) && !Pg::exec(c, "ALTER DATABASE " + quoted + " ALLOW_CONNECTIONS true", {}, error))
        return Found::Changed;
    return Found::Ours;
}

// The program's database found or made through c (info takes it); false with error when neither
// could be done now.
bool settle(PGconn* c, EngineInfo& info, QStringList& notes, QString& error) {
    const Pg::Result id = Pg::exec(
        c, "SELECT system_identifier::pg_catalog.text FROM pg_catalog.pg_control_system()", {}, error);
    if (!id) return false;
    const QByteArray cluster = Pg::cell(id, 0, 0).toLatin1();
    const QString path = notePath(info);
    NoteLine noted;
    for (const NoteLine& l : readNote(path))
        if (l.cluster == cluster) noted = l;

    if (!noted.name.isEmpty()) {
        QString why;
        switch (look(c, noted, why, error)) {
        case Found::Ours:
            if (!noted.oid) {
                const Pg::Result r = Pg::exec(c, "SELECT oid FROM pg_catalog.pg_database WHERE datname = $1",
                                              {noted.name.toLatin1()}, error);
                if (!r || PQntuples(r.get()) != 1) return false;
                noted.oid = Pg::cell(r, 0, 0).toUInt();
                if (!writeNote(path, noted, error)) return false;
            }
            info.programDatabase = noted.name;
            info.programDatabaseOid = noted.oid;
            return true;
        case Found::Changed:
            if (why.isEmpty()) return false; // the catalog could not be read
            notes << QStringLiteral(
                         "The control program's own database \"%1\" is left as it is (%2); a new one "
                         "is made")
                         .arg(noted.name, why);
            break;
        case Found::None:
            break;
        }
    }

    // A new one: its name noted first, then made closed to everyone, given its id in the note,
    // closed to others and only then opened.
    NoteLine made{cluster, {}, 0};
    for (;;) {
        made.name = QLatin1String(kProgramDatabasePrefix) +
                    QString::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, u'0');
        const Pg::Result taken = Pg::exec(c, "SELECT 1 FROM pg_catalog.pg_database WHERE datname = $1",
                                          {made.name.toLatin1()}, error);
        if (!taken) return false;
        if (PQntuples(taken.get()) == 0) break;
    }
    if (!writeNote(path, made, error)) return false;
    const Pg::Result encoding = Pg::exec(c,
                                         "SELECT coalesce((SELECT pg_catalog.pg_encoding_to_char(encoding) "
                                         "FROM pg_catalog.pg_database WHERE datname = 'template1'), 'UTF8')",
                                         {}, error);
    if (!encoding) return false;
    const QByteArray quoted = Pg::identifier(c, made.name);
    QByteArray create = "CREATE DATABASE " + quoted + " TEMPLATE template0 ENCODING " +
                        Pg::literal(c, Pg::cell(encoding, 0, 0)) + " LC_COLLATE 'C' LC_CTYPE 'C'";
    if (PQserverVersion(c) >= 150000) create += " LOCALE_PROVIDER libc";
    if (!Pg::exec(c, create + " IS_TEMPLATE false ALLOW_CONNECTIONS false", {}, error)) return false;
    const Pg::Result r = Pg::exec(c, "SELECT oid FROM pg_catalog.pg_database WHERE datname = $1",
                                  {made.name.toLatin1()}, error);
    if (!r || PQntuples(r.get()) != 1) {
        if (r) error = QStringLiteral("the new database \"%1\" is gone").arg(made.name);
        return false;
    }
    made.oid = Pg::cell(r, 0, 0).toUInt();
    if (!writeNote(path, made, error) ||
        !Pg::exec(c, "REVOKE ALL ON DATABASE " + quoted + " FROM PUBLIC", {}, error) ||
        !Pg::exec(c, "ALTER DATABASE " + quoted + " ALLOW_CONNECTIONS true", {}, error))
        return false;
    notes << QStringLiteral("The control program's own database \"%1\" was made: the program's sessions sit "
                            "there rather than in \"template1\", which clients copy")
                 .arg(made.name);
    info.programDatabase = made.name;
    info.programDatabaseOid = made.oid;
    return true;
}

} // namespace

bool SettleProgramDatabase(EngineInfo& info, QStringList& notes, QString& error) {
    info.programDatabase.clear();
    info.programDatabaseOid = 0;
    const Pg::Conn conn(OpenProgramSession(info, error));
    if (!conn) return false;
    // What a prepared transaction holds up (the catalog of databases, the template) must not hold
    // up the start: nothing else takes a lock on them that a new database waits for, so the start
    // gives up at once, goes on, and the next start tries again.
    QString why;
    if (Pg::exec(conn.get(), "SET lock_timeout = 100", {}, why) && settle(conn.get(), info, notes, why))
        return true;
    info.programDatabase.clear();
    info.programDatabaseOid = 0;
    notes << QStringLiteral("The control program's own database could not be made ready (%1); until a start "
                            "makes it, the program's sessions sit in \"postgres\" while a superuser owns it, "
                            "else in \"template1\"")
                 .arg(why.simplified());
    return true;
}

} // namespace VControl
