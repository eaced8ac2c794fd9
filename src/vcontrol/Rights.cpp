#include "vcontrol/Rights.h"

#include "vcontrol/Pg.h"
#include "vcontrol/Sessions.h"

#include <map>

namespace VControl {

// pg_execute_server_program, pg_read_server_files and pg_write_server_files act as the engine's
// account (writing its configuration or running a program is as good as being its superuser);
// pg_signal_backend ends other clients' sessions; pg_read_all_data also reads the password
// verifiers of every role, pg_write_all_data writes every client's tables; pg_read_all_stats
// (and pg_monitor, which holds it) shows the statements every session runs; pg_maintain (17)
// locks any table; pg_create_subscription (16) makes the engine connect where the role says.
const char* const kFarReachingRoles[] = {
    "pg_execute_server_program",
    "pg_read_server_files",
    "pg_write_server_files",
    "pg_signal_backend",
    "pg_read_all_data",
    "pg_write_all_data",
    "pg_read_all_stats",
    "pg_monitor",
    "pg_maintain",
    "pg_create_subscription",
    nullptr,
};

namespace {

// The values of kParameters below.
QList<QByteArray> parameters(PGconn* c, const QString& settler) {
    QByteArray names = "{";
    for (const char* const* name = kFarReachingRoles; *name; ++name) {
        if (names.size() > 1) names += ',';
        names += *name;
    }
    names += '}';
    // Never SQL NULL: no name would then differ from it.
    QByteArray settlerName = settler.toUtf8();
    if (settlerName.isNull()) settlerName = "";
    return {settlerName, PQserverVersion(c) < 160000 ? "true" : "false", names};
}

// Every query below starts with them: the settling role ("" when none), whether CREATEROLE counts
// (before 16 a role creator can grant itself the far-reaching roles), the far-reaching roles.
const char* const kParameters = R"SQL(
WITH p AS (
    SELECT $1::pg_catalog.name AS settler, $2::pg_catalog.bool AS createrole, $3::pg_catalog.text[] AS far))SQL";

// Roles other than the bootstrap superuser, the settling role and the predefined ones (which
// cannot be altered) that hold a right the sweep takes; and the bootstrap superuser when it has
// a password.
const char* const kRightsFrom = R"SQL(
  FROM pg_catalog.pg_authid a, p
 WHERE a.rolname <> p.settler AND (
       (a.oid >= 16384 AND (a.rolsuper OR (a.rolcreaterole AND p.createrole) OR a.rolreplication
                            OR a.rolbypassrls))
    OR (a.oid = 10 AND a.rolpassword IS NOT NULL)))SQL";

// Memberships in the bootstrap superuser, the settling role or a far-reaching role, of any role
// but those two. Cutting them cuts every chain through other roles too, and keeps memberships
// among clients' roles. The engine's own grants among predefined roles stay.
const char* const kMembershipsFrom = R"SQL(
  FROM p, pg_catalog.pg_auth_members x
  JOIN pg_catalog.pg_authid r ON r.oid = x.roleid
  JOIN pg_catalog.pg_authid m ON m.oid = x.member
  LEFT JOIN pg_catalog.pg_authid g ON g.oid = x.grantor
 WHERE (r.oid = 10 OR r.rolname = p.settler OR r.rolname = ANY (p.far))
   AND m.oid <> 10 AND m.rolname <> p.settler
   AND NOT (m.rolname = 'pg_monitor'
            AND r.rolname IN ('pg_read_all_settings', 'pg_read_all_stats', 'pg_stat_scan_tables')))SQL";

// Every session that came over the network but this one's.
const char* const kNetworkSessions = R"SQL(
SELECT pg_catalog.count(*) FILTER (WHERE pg_catalog.pg_terminate_backend(pid, 5000))
  FROM pg_catalog.pg_stat_activity
 WHERE client_addr IS NOT NULL AND pid <> pg_catalog.pg_backend_pid())SQL";

void quiet(PGconn* c) {
    // Notices (a session that took long to end, a cleared MD5 password) would go to stderr.
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
}

// The server's log counts alike lines rather than writing each, and takes what comes before a
// line's first ": " for its kind: the lines that name a role, trigger or database (names may
// differ in their digits only) hold none of their own, so that each is written whole.
QString logLine(const QString& text) {
    return PrintableName(text).replace(QLatin1String(": "), QLatin1String(" - "));
}

QString quoted(const QString& name) {
    return QLatin1Char('"') + PrintableName(name) + QLatin1Char('"');
}

struct Change {
    QStringList had; // rights, in words
    QStringList memberships;
    bool superuser = false, password = false, bootstrap = false;
};

bool applyChange(PGconn* c, const EngineInfo& info, const QString& role, const Change& change,
                 bool createRoleCounts, QString& error) {
    const QByteArray name = Pg::identifier(c, role);
    QByteArray alter;
    if (change.bootstrap) {
        alter = "ALTER ROLE " + name + " PASSWORD NULL";
    } else if (!change.had.isEmpty() || role == info.initialAccount) {
        alter = "ALTER ROLE " + name + " NOSUPERUSER NOREPLICATION NOBYPASSRLS";
        if (createRoleCounts) alter += " NOCREATEROLE";
        // The initial account gets what a new cluster's has; it keeps its password, which the
        // clients log in with.
        if (role == info.initialAccount)
            alter += " CREATEDB";
        else if (change.superuser && change.password)
            alter += " PASSWORD NULL";
    }
    return alter.isEmpty() || Pg::exec(c, alter, {}, error);
}

QString noteOf(const EngineInfo& info, const QString& role, const Change& change) {
    if (change.bootstrap)
        return QStringLiteral(
                   "The database's owner %1 had a password, so it could be reached over the network "
                   "as a superuser; the password was removed (the control program reaches the owner "
                   "over its private socket)")
            .arg(quoted(role));
    QStringList facts = change.had;
    if (!change.memberships.isEmpty())
        facts << QStringLiteral("was a member of ") + change.memberships.join(QStringLiteral(", "));
    if (role == info.initialAccount)
        return QStringLiteral(
                   "The database's initial account %1 %2; it now has the rights of a new database's "
                   "initial account (it may create databases and is no superuser)")
            .arg(quoted(role), facts.join(QStringLiteral(", ")));
    QString text = QStringLiteral("The role %1 %2; this was taken away (grant again by hand what it needs)")
                       .arg(quoted(role), facts.join(QStringLiteral(", ")));
    if (change.superuser && change.password)
        text += QStringLiteral(", and its password was removed, as with it a superuser's rights could be "
                               "reached over the network (set a new one for it to log in again)");
    return text;
}

} // namespace

QString PrintableName(const QString& text) {
    QString out = text.left(200);
    for (QChar& c : out)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char('?');
    return out;
}

bool RightsToTake(PGconn* owner, const QString& settler, bool& any, QString& error) {
    const QByteArray sql = QByteArray(kParameters) + " SELECT EXISTS (SELECT 1" + kRightsFrom +
                           ") OR EXISTS (SELECT 1" + kMembershipsFrom + ")";
    const Pg::Result r = Pg::exec(owner, sql, parameters(owner, settler), error);
    if (!r) return false;
    any = Pg::cell(r, 0, 0) == QLatin1String("t");
    return true;
}

bool EndNetworkSessions(PGconn* owner, int& ended, QString& error) {
    // Inside a transaction the sessions would be read as they were at its first look.
    if (!Pg::exec(owner, "SELECT pg_catalog.pg_stat_clear_snapshot()", {}, error)) return false;
    quiet(owner);
    const Pg::Result r = Pg::exec(owner, kNetworkSessions, {}, error);
    if (!r) return false;
    ended += Pg::cell(r, 0, 0).toInt();
    return true;
}

bool TakeRights(const EngineInfo& info, PGconn* owner, const QString& settler, int& ended, QStringList& notes,
                QString& error) {
    const bool createRoleCounts = PQserverVersion(owner) < 160000;
    const QList<QByteArray> params = parameters(owner, settler);
    if (!Pg::exec(owner, "BEGIN", {}, error)) return false;
    auto fail = [&] {
        QString ignored;
        Pg::exec(owner, "ROLLBACK", {}, ignored);
        return false;
    };
    // The clients' sessions end first (with the locks they hold); then no role changes until the
    // commit.
    if (!EndNetworkSessions(owner, ended, error) ||
        !Pg::exec(owner, "LOCK TABLE pg_catalog.pg_authid, pg_catalog.pg_auth_members IN SHARE MODE", {},
                  error))
        return fail();

    std::map<QString, Change> changes; // by role name: notes come in name order
    const Pg::Result rights = Pg::exec(owner,
                                       QByteArray(kParameters) +
                                           " SELECT a.rolname, a.rolsuper, a.rolcreaterole AND p.createrole, "
                                           "a.rolreplication, a.rolbypassrls, "
                                           "a.rolpassword IS NOT NULL, a.oid = 10" +
                                           kRightsFrom,
                                       params, error);
    if (!rights) return fail();
    for (int row = 0; row < PQntuples(rights.get()); ++row) {
        auto on = [&](int col) { return Pg::cell(rights, row, col) == QLatin1String("t"); };
        Change& c = changes[Pg::cell(rights, row, 0)];
        c.bootstrap = on(6);
        c.superuser = on(1) && !c.bootstrap;
        c.password = on(5);
        if (c.bootstrap) continue;
        if (on(1)) c.had << QStringLiteral("was a superuser");
        if (on(2)) c.had << QStringLiteral("could create roles");
        if (on(3)) c.had << QStringLiteral("could replicate the database");
        if (on(4)) c.had << QStringLiteral("passed row security");
    }
    // From 16 on a membership is granted once per grantor, and each grant is revoked as its own
    // (with what was granted on the strength of it).
    const bool byGrantor = !createRoleCounts;
    const Pg::Result memberships =
        Pg::exec(owner,
                 QByteArray(kParameters) + " SELECT m.rolname, r.rolname, g.rolname, r.oid = 10" +
                     kMembershipsFrom + " ORDER BY m.rolname, r.rolname, g.rolname",
                 params, error);
    if (!memberships) return fail();
    for (int row = 0; row < PQntuples(memberships.get()); ++row) {
        const QString member = Pg::cell(memberships, row, 0);
        const QString role = Pg::cell(memberships, row, 1);
        QByteArray revoke =
            "REVOKE " + Pg::identifier(owner, role) + " FROM " + Pg::identifier(owner, member);
        if (byGrantor && !Pg::isNull(memberships, row, 2))
            revoke += " GRANTED BY " + Pg::identifier(owner, Pg::cell(memberships, row, 2)) + " CASCADE";
        if (!Pg::exec(owner, revoke, {}, error)) return fail();
        // An older cluster's owner had the initial account's name when the membership was granted.
        const QString named = Pg::cell(memberships, row, 3) == QLatin1String("t")
                                  ? quoted(role) + QStringLiteral(" (the database's owner)")
                                  : quoted(role);
        QStringList& listed = changes[member].memberships;
        if (!listed.contains(named)) listed << named;
    }
    for (const auto& [role, change] : changes)
        if (!applyChange(owner, info, role, change, createRoleCounts, error)) return fail();
    if (!Pg::exec(owner, "COMMIT", {}, error)) return fail();
    for (const auto& [role, change] : changes)
        notes << noteOf(info, role, change);
    // What logged in meanwhile with the rights of before, and may have taken a superuser's role
    // with them (a role kept for the session's life), ends too.
    return EndNetworkSessions(owner, ended, error);
}

namespace {

// The enabled event triggers of one database, disabled as the owner (a change of an event
// trigger fires none). false with why when the database could not be looked at.
bool disableIn(const EngineInfo& info, const QString& database, QStringList& notes, QString& why) {
    const Pg::Conn c(OpenOwnerSession(info, database, why));
    if (!c) return false;
    PGconn* conn = c.get();
    quiet(conn);
    const Pg::Result r = Pg::exec(
        conn, "SELECT evtname FROM pg_catalog.pg_event_trigger WHERE evtenabled <> 'D' ORDER BY evtname", {},
        why);
    if (!r) return false;
    for (int row = 0; row < PQntuples(r.get()); ++row) {
        const QString name = Pg::cell(r, row, 0);
        if (!Pg::exec(conn, "ALTER EVENT TRIGGER " + Pg::identifier(conn, name) + " DISABLE", {}, why))
            return false;
        notes << QStringLiteral(
                     "The event trigger %1 in the database %2 was disabled, as it ran for every change "
                     "of a schema there, the control program's own included (enable it again by "
                     "hand if it is wanted)")
                     .arg(quoted(name), quoted(database));
    }
    return true;
}

} // namespace

bool DisableEventTriggers(const EngineInfo& info, PGconn* owner, Databases which, QStringList& notes,
                          QStringList& unchecked, QString& error) {
    // Not those a dropping left invalid: they take no connection and can only be dropped.
    const Pg::Result databases =
        Pg::exec(owner,
                 "SELECT datname FROM pg_catalog.pg_database WHERE datconnlimit <> -2 AND datallowconn = $1 "
                 "ORDER BY datname",
                 {which == Databases::TakingConnections ? "true" : "false"}, error);
    if (!databases) return false;
    auto exists = [&](const QString& name, bool& found) {
        const Pg::Result r = Pg::exec(owner, "SELECT 1 FROM pg_catalog.pg_database WHERE datname = $1",
                                      {name.toUtf8()}, error);
        found = r && PQntuples(r.get()) > 0;
        return bool(r);
    };
    const bool closed = which == Databases::Closed;
    for (int row = 0; row < PQntuples(databases.get()); ++row) {
        const QString name = Pg::cell(databases, row, 0);
        const QByteArray database = Pg::identifier(owner, name);
        QString why;
        const bool looked =
            (!closed || Pg::exec(owner, "ALTER DATABASE " + database + " ALLOW_CONNECTIONS true", {}, why)) &&
            disableIn(info, name, notes, why);
        bool found = true;
        if (closed) {
            QString closing;
            if (!Pg::exec(owner, "ALTER DATABASE " + database + " ALLOW_CONNECTIONS false", {}, closing)) {
                if (!exists(name, found)) return false;
                if (found) {
                    error =
                        QStringLiteral("the database %1, opened to look at its event triggers, could not be "
                                       "closed again: %2")
                            .arg(quoted(name), closing);
                    return false;
                }
            }
        }
        if (looked) continue;
        // Dropped since it was listed: nothing is left to look at.
        if (found && !exists(name, found)) return false;
        if (!found) continue;
        unchecked << name;
        // Those of a database that takes connections are looked at at every start.
        notes << (closed
                      ? QStringLiteral("The event triggers of the database %1, which takes no connections, "
                                       "could not be looked at (disable them by hand before it takes "
                                       "connections), as %2")
                      : QStringLiteral("The event triggers of the database %1 could not be looked at (tried "
                                       "again at the next start), as %2"))
                     .arg(quoted(name), logLine(why));
    }
    return true;
}

} // namespace VControl
