// An earlier version made the initial account the cluster's owner: the bootstrap superuser,
// reached over TCP with the installation's password. That role cannot simply lose its superuser
// right (it owns the system catalogs, and the engine keeps it a superuser), so it becomes the
// owner under the owner's name, without a password, and the initial account is made anew with
// the old password and the rights of a new cluster's initial account; the clients' databases and
// objects are handed to it.
//
// Renaming a role needs a superuser session of another role: a settling role (a superuser
// without a password, so reached over the private socket only) is made for it and named in a
// note in the Logs folder, so that work cut short is taken up at the next start.
//
// Whatever else clients made while they could act as a superuser (roles with a superuser's
// rights, memberships, settings that load a library, event triggers, subscriptions) is taken
// back (Rights.h): the roles and settings are looked at at every start, the databases when the
// cluster shows what an earlier version left. In a cluster this program made there is nothing of
// it, so that finds nothing and says nothing.
#include "vcontrol/Roles.h"

#include "platform/OwnFolder.h"
#include "vcontrol/Pg.h"
#include "vcontrol/Rights.h"
#include "vcontrol/Sessions.h"

#include <map>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace VControl {
namespace {

QString notePath(const EngineInfo& info) {
    return info.dataFolder + QStringLiteral("/Logs/") + QLatin1String(kOwnerUpgradeNote);
}

// The settling role the note names; "" when there is no note or it names no role of ours.
QString readNote(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QString name = QString::fromUtf8(f.readLine(256)).trimmed();
    static const QRegularExpression ours(
        QStringLiteral("^%1[0-9a-f]{16}$").arg(QLatin1String(kSettlerPrefix)));
    return ours.match(name).hasMatch() ? name : QString();
}

bool writeNote(const QString& path, const QString& name, QString& error) {
    QString why;
    if (platform::PutFile(path, name.toUtf8() + '\n', why, 0600, true)) return true;
    error = QStringLiteral("the note \"%1\" could not be written").arg(path);
    return false;
}

QString listed(const QStringList& items, int most = 20) {
    QStringList shown = items.mid(0, most);
    if (items.size() > most) shown << QStringLiteral("%1 more").arg(items.size() - most);
    return shown.join(QStringLiteral(", "));
}

void quiet(PGconn* c) {
    // Notices (a cleared MD5 password, say) would go to the program's stderr.
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
}

// A session in the program's own database (as role when given).
Pg::Conn open(const EngineInfo& info, QString& error, const QString& role = {}) {
    Pg::Conn c(OpenProgramSession(info, error, role));
    if (c) quiet(c.get());
    return c;
}

// The ALTER word for what pg_identify_object calls an object. What is missing stays with the
// owner: event triggers and foreign-data wrappers must belong to a superuser.
const std::map<QString, const char*>& alterWords() {
    static const std::map<QString, const char*> words = {
        {QStringLiteral("table"), "TABLE"},
        {QStringLiteral("view"), "VIEW"},
        {QStringLiteral("materialized view"), "MATERIALIZED VIEW"},
        {QStringLiteral("sequence"), "SEQUENCE"},
        {QStringLiteral("foreign table"), "FOREIGN TABLE"},
        {QStringLiteral("function"), "FUNCTION"},
        {QStringLiteral("procedure"), "PROCEDURE"},
        {QStringLiteral("aggregate"), "AGGREGATE"},
        {QStringLiteral("type"), "TYPE"},
        {QStringLiteral("composite type"), "TYPE"},
        {QStringLiteral("domain"), "DOMAIN"},
        {QStringLiteral("schema"), "SCHEMA"},
        {QStringLiteral("collation"), "COLLATION"},
        {QStringLiteral("conversion"), "CONVERSION"},
        {QStringLiteral("operator"), "OPERATOR"},
        {QStringLiteral("operator class"), "OPERATOR CLASS"},
        {QStringLiteral("operator family"), "OPERATOR FAMILY"},
        {QStringLiteral("text search configuration"), "TEXT SEARCH CONFIGURATION"},
        {QStringLiteral("text search dictionary"), "TEXT SEARCH DICTIONARY"},
        {QStringLiteral("server"), "SERVER"},
        {QStringLiteral("large object"), "LARGE OBJECT"},
        {QStringLiteral("statistics object"), "STATISTICS"},
        {QStringLiteral("publication"), "PUBLICATION"},
    };
    return words;
}

// The objects of the bootstrap role (10) a client made in the connected database: not the
// system's own (below the first normal object number; large objects have none of the system's),
// not an extension's, not one that follows another object (a table's indexes, row type and own
// sequences, a type's array), not a session's temporary schema or in one. "keep": objects the
// engine lets only a superuser own, and the functions of event triggers, which run for whoever
// changes a schema (the program's owner too).
const char* const kClientObjects = R"SQL(
SELECT i.type, i.identity, x.keep FROM (
  SELECT 'pg_catalog.pg_class'::pg_catalog.regclass AS classid, c.oid AS objid, false AS keep
    FROM pg_catalog.pg_class c
   WHERE c.relowner = 10 AND c.oid >= 16384 AND c.relkind IN ('r', 'p', 'v', 'm', 'f', 'S')
     AND NOT (c.relkind = 'S' AND EXISTS (
       SELECT 1 FROM pg_catalog.pg_depend d
        WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass AND d.objid = c.oid
          AND d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass AND d.deptype = 'a'))
  UNION ALL SELECT 'pg_catalog.pg_proc'::pg_catalog.regclass, p.oid,
         EXISTS (SELECT 1 FROM pg_catalog.pg_event_trigger e WHERE e.evtfoid = p.oid)
    FROM pg_catalog.pg_proc p WHERE p.proowner = 10 AND p.oid >= 16384
  UNION ALL SELECT 'pg_catalog.pg_type'::pg_catalog.regclass, oid, false FROM pg_catalog.pg_type
   WHERE typowner = 10 AND oid >= 16384
  UNION ALL SELECT 'pg_catalog.pg_namespace'::pg_catalog.regclass, oid, false FROM pg_catalog.pg_namespace
   WHERE nspowner = 10 AND oid >= 16384 AND nspname !~ '^pg_(toast_)?temp_'
  UNION ALL SELECT 'pg_catalog.pg_collation'::pg_catalog.regclass, oid, false FROM pg_catalog.pg_collation
   WHERE collowner = 10 AND oid >= 16384
  UNION ALL SELECT 'pg_catalog.pg_conversion'::pg_catalog.regclass, oid, false FROM pg_catalog.pg_conversion
   WHERE conowner = 10 AND oid >= 16384
  UNION ALL SELECT 'pg_catalog.pg_operator'::pg_catalog.regclass, oid, false FROM pg_catalog.pg_operator
   WHERE oprowner = 10 AND oid >= 16384
  UNION ALL SELECT 'pg_catalog.pg_opclass'::pg_catalog.regclass, oid, false FROM pg_catalog.pg_opclass
   WHERE opcowner = 10 AND oid >= 16384
  UNION ALL SELECT 'pg_catalog.pg_opfamily'::pg_catalog.regclass, oid, false FROM pg_catalog.pg_opfamily
   WHERE opfowner = 10 AND oid >= 16384
  UNION ALL SELECT 'pg_catalog.pg_ts_config'::pg_catalog.regclass, oid, false FROM pg_catalog.pg_ts_config
   WHERE cfgowner = 10 AND oid >= 16384
  UNION ALL SELECT 'pg_catalog.pg_ts_dict'::pg_catalog.regclass, oid, false FROM pg_catalog.pg_ts_dict
   WHERE dictowner = 10 AND oid >= 16384
  UNION ALL SELECT 'pg_catalog.pg_foreign_server'::pg_catalog.regclass, oid, false
    FROM pg_catalog.pg_foreign_server WHERE srvowner = 10 AND oid >= 16384
  UNION ALL SELECT 'pg_catalog.pg_foreign_data_wrapper'::pg_catalog.regclass, oid, true
    FROM pg_catalog.pg_foreign_data_wrapper WHERE fdwowner = 10 AND oid >= 16384
  UNION ALL SELECT 'pg_catalog.pg_largeobject'::pg_catalog.regclass, oid, false
    FROM pg_catalog.pg_largeobject_metadata WHERE lomowner = 10
  UNION ALL SELECT 'pg_catalog.pg_statistic_ext'::pg_catalog.regclass, oid, false
    FROM pg_catalog.pg_statistic_ext WHERE stxowner = 10 AND oid >= 16384
  UNION ALL SELECT 'pg_catalog.pg_publication'::pg_catalog.regclass, p.oid, p.puballtables%1
    FROM pg_catalog.pg_publication p WHERE p.pubowner = 10 AND p.oid >= 16384
  UNION ALL SELECT 'pg_catalog.pg_event_trigger'::pg_catalog.regclass, oid, true
    FROM pg_catalog.pg_event_trigger WHERE evtowner = 10 AND oid >= 16384
) x CROSS JOIN LATERAL pg_catalog.pg_identify_object(x.classid, x.objid, 0) i
WHERE NOT EXISTS (
    SELECT 1 FROM pg_catalog.pg_depend d
     WHERE d.classid = x.classid AND d.objid = x.objid
       AND (d.deptype = 'e' OR (d.deptype = 'i' AND (d.refclassid, d.refobjid) <> (d.classid, d.objid))))
  AND (i.schema IS NULL OR i.schema !~ '^pg_(toast_)?temp(_[0-9]+)?$')
ORDER BY x.classid, x.objid
)SQL";
// Publications of all tables (or, from 15 on, of whole schemas) must belong to a superuser.
const char* const kSchemaPublication =
    " OR EXISTS (SELECT 1 FROM pg_catalog.pg_publication_namespace n WHERE n.pnpubid = p.oid)";

// What the engine makes along with a range type and does not hand on with it: the multirange
// type, then the constructors of both. Asked for after the types were handed, in this order.
const char* const kRangeFollowers[] = {
    R"SQL(
SELECT i.type, i.identity, false FROM pg_catalog.pg_range r
  JOIN pg_catalog.pg_type m ON m.oid = r.rngmultitypid
  JOIN pg_catalog.pg_type t ON t.oid = r.rngtypid
  CROSS JOIN LATERAL pg_catalog.pg_identify_object('pg_catalog.pg_type'::pg_catalog.regclass, m.oid, 0) i
 WHERE m.typowner = 10 AND t.typowner = $1::pg_catalog.oid
)SQL",
    R"SQL(
SELECT i.type, i.identity, false FROM pg_catalog.pg_proc p
  CROSS JOIN LATERAL pg_catalog.pg_identify_object('pg_catalog.pg_proc'::pg_catalog.regclass, p.oid, 0) i
 WHERE p.proowner = 10 AND EXISTS (
   SELECT 1 FROM pg_catalog.pg_depend d JOIN pg_catalog.pg_type t ON t.oid = d.refobjid
    WHERE d.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass AND d.objid = p.oid AND d.deptype = 'i'
      AND d.refclassid = 'pg_catalog.pg_type'::pg_catalog.regclass AND t.typowner = $1::pg_catalog.oid)
)SQL",
};

struct Summary {
    QStringList databases;          // handed over
    std::map<QString, int> objects; // handed over, by kind
    QStringList objectDatabases;    // where objects were handed
    QStringList kept;               // left with the owner: only a superuser may own them
    QStringList failed;             // could not be handed
    bool retry = false;             // a lock was not had in time: the next start tries again
};

// Runs one hand-over statement on its own (a failure leaves the others done).
bool alter(PGconn* c, const QByteArray& sql, QString& error, bool& lockMissed) {
    QString state;
    if (Pg::exec(c, sql, {}, error, &state)) return true;
    lockMissed = state == QLatin1String("55P03") || state == QLatin1String("40P01");
    return false;
}

void handRows(PGconn* c, const Pg::Result& rows, const QString& database, const QByteArray& to, Summary& s,
              int& handed) {
    const auto& words = alterWords();
    for (int row = 0; row < PQntuples(rows.get()); ++row) {
        const QString type = Pg::cell(rows, row, 0);
        const QString identity = Pg::cell(rows, row, 1);
        const QString where =
            QStringLiteral("%1 %2 in %3").arg(type, PrintableName(identity), PrintableName(database));
        const auto word = words.find(type);
        if (Pg::cell(rows, row, 2) == QLatin1String("t") || word == words.end()) {
            s.kept << where;
            continue;
        }
        // The identity is quoted by the engine itself.
        const QByteArray sql =
            QByteArray("ALTER ") + word->second + ' ' + identity.toUtf8() + " OWNER TO " + to;
        QString why;
        bool lockMissed = false;
        if (alter(c, sql, why, lockMissed)) {
            ++s.objects[type];
            ++handed;
        } else {
            s.failed << where + QStringLiteral(": ") + PrintableName(why);
            s.retry = s.retry || lockMissed;
        }
    }
}

// The client's objects in the connected database are given to the role to. false with error when
// the engine could not be asked.
bool handObjects(PGconn* conn, const QString& database, const QString& to, Summary& s, QString& error) {
    // Each change commits on its own; the settling ends with a commit that waits for all of them.
    if (!Pg::exec(conn, "SET synchronous_commit = off", {}, error)) return false;
    const QByteArray quoted = Pg::identifier(conn, to);
    const Pg::Result id =
        Pg::exec(conn, "SELECT oid FROM pg_catalog.pg_roles WHERE rolname = $1", {to.toUtf8()}, error);
    if (!id) return false;
    if (PQntuples(id.get()) != 1) {
        error = QStringLiteral("the role \"%1\" is missing").arg(PrintableName(to));
        return false;
    }
    const QByteArray oid = Pg::cell(id, 0, 0).toUtf8();
    const QByteArray objects =
        QByteArray(kClientObjects).replace("%1", PQserverVersion(conn) >= 150000 ? kSchemaPublication : "");
    int handed = 0;
    const Pg::Result rows = Pg::exec(conn, objects, {}, error);
    if (!rows) return false;
    handRows(conn, rows, database, quoted, s, handed);
    for (const char* followers : kRangeFollowers) {
        const Pg::Result more = Pg::exec(conn, followers, {oid}, error);
        if (!more) return false;
        handRows(conn, more, database, quoted, s, handed);
    }
    if (handed > 0) s.objectDatabases << PrintableName(database);
    return true;
}

// The owner's name for the renamed bootstrap role: the usual one unless a client's role has it.
bool ownerName(PGconn* c, const EngineInfo& info, QString& name, QString& error) {
    const QString usual = QLatin1String(kClusterOwner);
    const QString alternative = QLatin1String(kClusterOwnerAlternative);
    QStringList candidates;
    if (info.initialAccount != usual) candidates << usual;
    if (info.initialAccount != alternative) candidates << alternative;
    for (const QString& candidate : candidates) {
        RoleFacts taken;
        if (!RoleOf(c, candidate, taken, error)) return false;
        if (!taken.exists) {
            name = candidate;
            return true;
        }
    }
    error =
        QStringLiteral("the names \"%1\" and \"%2\" for the database's owner are both taken by other roles")
            .arg(usual, alternative);
    return false;
}

// As the settling role, in one transaction: the bootstrap role takes the owner's name and loses
// its password, and a new initial account takes the old password, the rights of a new cluster's
// initial account and the settings the clients gave the old one, but for those that have a
// session load a library (noted in notes), which the new account could not have set.
bool renameOwner(const EngineInfo& info, const QString& settler, const QString& owner,
                 const Pg::Result& password, SweepNote& note, QStringList& notes, QString& error) {
    Pg::Conn c = open(info, error, settler);
    if (!c) return false;
    PGconn* conn = c.get();
    const QByteArray initial = Pg::identifier(conn, info.initialAccount);
    const QByteArray renamed = Pg::identifier(conn, owner);
    QByteArray create = "CREATE ROLE " + initial + " LOGIN CREATEDB";
    // As a new cluster's initial account: creating roles only where the engine keeps a role
    // creator from granting itself the roles that act as the engine's account.
    if (PQserverVersion(conn) >= 160000) create += " CREATEROLE";
    // The verifier (SCRAM, or MD5 salted with the name, which stays), never the password.
    if (!Pg::isNull(password, 0, 0)) create += " PASSWORD " + Pg::literal(conn, Pg::cell(password, 0, 0));
    const QList<QByteArray> steps = {
        "BEGIN",
        "ALTER ROLE " + initial + " RENAME TO " + renamed,
        "ALTER ROLE " + renamed + " PASSWORD NULL",
        create,
        "UPDATE pg_catalog.pg_db_role_setting SET setrole = r.oid FROM pg_catalog.pg_roles r "
        "WHERE setrole = 10 AND r.rolname = " +
            Pg::literal(conn, info.initialAccount),
    };
    for (const QByteArray& step : steps)
        if (!Pg::exec(conn, step, {}, error)) return false;
    QStringList removed;
    if (!RemoveLoadingSettings(conn, removed, error) || !CommitTold(conn, note, removed, error)) return false;
    notes << removed;
    return true;
}

QString summaryOf(const EngineInfo& info, const QString& owner, const Summary& s, bool resumed) {
    QStringList kinds;
    int total = 0;
    for (const auto& [kind, count] : s.objects) {
        kinds << QStringLiteral("%1: %2").arg(kind).arg(count);
        total += count;
    }
    QStringList given;
    if (!s.databases.isEmpty()) given << QStringLiteral("the databases %1").arg(listed(s.databases));
    if (total > 0)
        given << QStringLiteral("%1 objects (%2) in %3")
                     .arg(total)
                     .arg(kinds.join(QStringLiteral(", ")), listed(s.objectDatabases));
    QString text =
        QStringLiteral("The database was made by an earlier version, whose initial account \"%1\" was the "
                       "database's owner, a superuser reached over the network%2. The owner is now \"%3\" "
                       "(no password: reached over the private socket only); \"%1\" is an account of its own "
                       "with the same password, which may create databases and is no superuser")
            .arg(PrintableName(info.initialAccount),
                 resumed ? QStringLiteral(" (the change was taken up again after an interruption; what was "
                                          "given before it is not counted here)")
                         : QString(),
                 PrintableName(owner));
    if (!given.isEmpty()) text += QStringLiteral("; it was given ") + given.join(QStringLiteral(" and "));
    return text;
}

} // namespace

bool SettleOlderCluster(EngineInfo& info, QStringList& notes, QString& error) {
    const QString note = notePath(info);
    QString settler = readNote(note);
    const bool older = info.ownerRole == info.initialAccount;
    // As the bootstrap role, over the private socket.
    Pg::Conn owner = open(info, error);
    if (!owner) return false;
    PGconn* conn = owner.get();
    // First what a start cut short left: a database it opened for a moment takes connections
    // until it is closed again, and changes it made may be untold.
    SweepNote sweep(info);
    if (!sweep.settleEarlier(conn, notes, error)) return false;
    RoleFacts settlerRole;
    if (!settler.isEmpty() && !RoleOf(conn, settler, settlerRole, error)) return false;
    const bool settlerExists = settlerRole.exists;
    const bool handOver = older || settlerExists;
    if (!handOver) {
        // No note, one that names no role of ours, or one of another cluster (a restore came in
        // between) or of work that had ended.
        platform::RemoveFile(note);
        settler.clear();
    }
    const bool resumed = !settler.isEmpty();

    // What clients could reach the superuser with is taken back before the program changes
    // anything in a database: an event trigger a client made runs for the program's changes too.
    // The roles come first (role commands fire no event trigger): a database that takes no
    // connections is opened for a moment to look at it, and no client may then still log in as
    // a superuser, make an event trigger there and close it again. Each database is looked at
    // only when the cluster shows what an earlier version left (no one else can make an event
    // trigger or a subscription). The sweep's note stands for that work until it is done, so a
    // start cut short after the roles changed (when nothing shows any more) has the next one take
    // it up.
    bool earlier = handOver || sweep.passDue();
    if (!earlier && !RightsToTake(conn, settler, earlier, error)) return false;
    if (earlier && !sweep.setPass(true, error)) return false;

    if (older) {
        const Pg::Result password =
            Pg::exec(conn, "SELECT rolpassword FROM pg_catalog.pg_authid WHERE oid = 10", {}, error);
        if (!password) return false;
        QString name;
        if (!ownerName(conn, info, name, error)) return false;
        if (settler.isEmpty()) {
            settler =
                QLatin1String(kSettlerPrefix) + QString::number(QRandomGenerator::system()->generate64(), 16)
                                                    .rightJustified(16, QLatin1Char('0'));
            if (!writeNote(note, settler, error)) return false;
        }
        if (!settlerExists &&
            !Pg::exec(conn, "CREATE ROLE " + Pg::identifier(conn, settler) + " SUPERUSER LOGIN", {}, error))
            return false;
        if (!renameOwner(info, settler, name, password, sweep, notes, error)) return false;
        info.ownerRole = name;
    }

    int ended = 0;
    QStringList unchecked, uncheckedOpen;
    // At every start: it finds nothing to take in a cluster this program made, and ends what
    // came over the network in the moment before (a session that took a superuser's role keeps
    // it, whatever its own role has now).
    if (!TakeRights(info, conn, settler, sweep, ended, notes, error)) return false;
    if (ended > 0) {
        const QString line =
            QStringLiteral("%1 network sessions that began before the roles were settled were ended")
                .arg(ended);
        if (!sweep.tell({}, {line}, error)) return false;
        notes << line;
    }
    if (earlier) {
        QStringList uncheckedSubscriptions;
        if (!DisableEventTriggers(info, conn, sweep, Databases::Closed, notes, unchecked, error) ||
            !DisableEventTriggers(info, conn, sweep, Databases::TakingConnections, notes, uncheckedOpen,
                                  error))
            return false;
        // After the event triggers: changing a subscription fires them. Those of a cluster whose
        // clients were the bootstrap role are that role's.
        unchecked += uncheckedOpen;
        if (!HandOverSubscriptions(info, conn, sweep, handOver, unchecked, notes, uncheckedSubscriptions,
                                   error))
            return false;
        if (uncheckedOpen.isEmpty() && uncheckedSubscriptions.isEmpty() && !sweep.setPass(false, error))
            return false;
    }
    if (!handOver) return true;

    Summary s;
    const QByteArray to = Pg::identifier(conn, info.initialAccount);
    // Not the program's own database, which stays the cluster owner's.
    const Pg::Result databases = Pg::exec(conn,
                                          "SELECT datname FROM pg_catalog.pg_database WHERE datdba = 10 "
                                          "AND datname NOT IN ('template0', 'template1') AND oid <> $1::oid "
                                          "ORDER BY datname",
                                          {QByteArray::number(info.programDatabaseOid)}, error);
    if (!databases) return false;
    for (int row = 0; row < PQntuples(databases.get()); ++row) {
        const QString name = Pg::cell(databases, row, 0);
        if (!Pg::exec(conn, "ALTER DATABASE " + Pg::identifier(conn, name) + " OWNER TO " + to, {}, error))
            return false;
        s.databases << PrintableName(name);
    }
    // Every database's, those that take no connections too (opened for the moment as for their
    // event triggers): they may take connections later. Not those a dropping left invalid, nor the
    // program's own (no client's object is there).
    const Pg::Result all = Pg::exec(conn,
                                    "SELECT datname, datallowconn FROM pg_catalog.pg_database "
                                    "WHERE datconnlimit <> -2 AND oid <> $1::oid ORDER BY datname",
                                    {QByteArray::number(info.programDatabaseOid)}, error);
    if (!all) return false;
    for (int row = 0; row < PQntuples(all.get()); ++row) {
        const QString name = Pg::cell(all, row, 0);
        if (unchecked.contains(name)) {
            // Its event triggers may still be enabled: they would run for the hand-over.
            s.failed << QStringLiteral("what is in %1: its event triggers could not be looked at")
                            .arg(PrintableName(name));
            s.retry = true;
            continue;
        }
        QString why;
        bool looked = false, gone = false;
        if (!InDatabase(
                info, conn, sweep, name, Pg::cell(all, row, 1) != QLatin1String("t"),
                [&](PGconn* c, QString& failed) {
                    return handObjects(c, name, info.initialAccount, s, failed);
                },
                looked, gone, why, error))
            return false;
        if (!looked && !gone) {
            // The server still starts, and the next start tries again.
            s.failed << QStringLiteral("what is in %1: %2").arg(PrintableName(name), PrintableName(why));
            s.retry = true;
        }
    }

    QStringList told = {summaryOf(info, info.ownerRole, s, resumed)};
    if (!s.kept.isEmpty())
        told << QStringLiteral("Left with the database's owner \"%1\" (only a superuser may own them, or an "
                               "event trigger runs them for whoever changes a schema): %2")
                    .arg(PrintableName(info.ownerRole), listed(s.kept));
    if (!s.failed.isEmpty())
        told << QStringLiteral("Not given to \"%1\"%2: %3")
                    .arg(PrintableName(info.initialAccount),
                         s.retry ? QStringLiteral(" (tried again at the next start)") : QString(),
                         listed(s.failed));
    if (s.retry) {
        // Made already: the next start takes the rest up.
        if (!sweep.tell({}, told, error)) return false;
        notes << told;
        return true;
    }
    // The settling role goes in one transaction with the lines that tell of the hand-over; its
    // commit waits for the hand-over's changes too.
    if (!Pg::exec(conn, "BEGIN", {}, error)) return false;
    if (!Pg::exec(conn, "DROP ROLE IF EXISTS " + Pg::identifier(conn, settler), {}, error)) {
        QString ignored;
        Pg::exec(conn, "ROLLBACK", {}, ignored);
        return false;
    }
    if (!CommitTold(conn, sweep, told, error)) return false;
    notes << told;
    platform::RemoveFile(note);
    return true;
}

} // namespace VControl
