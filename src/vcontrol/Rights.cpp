#include "vcontrol/Rights.h"

#include "platform/OwnFolder.h"
#include "vcontrol/LogFile.h"
#include "vcontrol/NoteFile.h"
#include "vcontrol/Pg.h"
#include "vcontrol/Roles.h"
#include "vcontrol/Sessions.h"

#include <map>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QUrl>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Loaded at a session's start from the path below (which also serves LOAD and functions in C);
// Perl code run as an interpreter starts (the untrusted one runs anything, on_init before either
// is locked down: that one counts only where a right to set it lets it into the configuration);
// a function run as a Tcl interpreter starts. In lower case, as the engine's names compare.
const char* const kLoadingSettings[] = {
    "session_preload_libraries", "dynamic_library_path", "plperl.on_init",    "plperl.on_plperl_init",
    "plperl.on_plperlu_init",    "pltcl.start_proc",     "pltclu.start_proc", nullptr,
};

namespace {

QByteArray textArray(const char* const* items) {
    QByteArray array = "{";
    for (const char* const* item = items; *item; ++item) {
        if (array.size() > 1) array += ',';
        array += *item;
    }
    return array + '}';
}

// The values of kParameters below.
QList<QByteArray> parameters(PGconn* c, const QString& settler) {
    // Never SQL NULL: no name would then differ from it.
    QByteArray settlerName = settler.toUtf8();
    if (settlerName.isNull()) settlerName = "";
    return {settlerName, PQserverVersion(c) < 160000 ? "true" : "false", textArray(kFarReachingRoles),
            textArray(kLoadingSettings)};
}

// Every query below starts with them: the settling role ("" when none), whether CREATEROLE counts
// (before 16 a role creator can grant itself the far-reaching roles), the far-reaching roles, the
// loading settings.
const char* const kParameters = R"SQL(
WITH p AS (
    SELECT $1::pg_catalog.name AS settler, $2::pg_catalog.bool AS createrole, $3::pg_catalog.text[] AS far,
           $4::pg_catalog.text[] AS loading))SQL";

// Roles other than the bootstrap superuser and the settling role that hold a right the sweep
// takes: a predefined role (a reserved name, which ALTER ROLE refuses) has none of them, nor
// LOGIN or a password, in a new cluster. And the bootstrap superuser when it has a password.
const char* const kRightsFrom = R"SQL(
  FROM p, pg_catalog.pg_authid a
  CROSS JOIN LATERAL (SELECT pg_catalog.starts_with(a.rolname::pg_catalog.text, 'pg_') AS reserved) n
 WHERE a.rolname <> p.settler AND (
       (a.oid <> 10 AND (a.rolsuper OR (a.rolcreaterole AND (p.createrole OR n.reserved)) OR a.rolreplication
                         OR a.rolbypassrls OR (n.reserved AND (a.rolcanlogin OR a.rolpassword IS NOT NULL))))
    OR (a.oid = 10 AND a.rolpassword IS NOT NULL)))SQL";

// Memberships in the bootstrap superuser, the settling role, a far-reaching role or a predefined
// role that is a superuser, of any role but those two. Cutting them cuts every chain through
// other roles too, and keeps memberships among clients' roles (a client's role that is a
// superuser loses that right in the same transaction). The engine's own grants among predefined
// roles stay.
const char* const kMembershipsFrom = R"SQL(
  FROM p, pg_catalog.pg_auth_members x
  JOIN pg_catalog.pg_authid r ON r.oid = x.roleid
  JOIN pg_catalog.pg_authid m ON m.oid = x.member
  LEFT JOIN pg_catalog.pg_authid g ON g.oid = x.grantor
 WHERE (r.oid = 10 OR r.rolname = p.settler OR r.rolname = ANY (p.far)
        OR (r.rolsuper AND pg_catalog.starts_with(r.rolname::pg_catalog.text, 'pg_')))
   AND m.oid <> 10 AND m.rolname <> p.settler
   AND NOT (m.rolname = 'pg_monitor'
            AND r.rolname IN ('pg_read_all_settings', 'pg_read_all_stats', 'pg_stat_scan_tables')))SQL";

// Whether an entry "name=value" of a role's or database's settings (e.item) sets a loading
// setting, the name read as the engine reads it at a login: dashes stand for underscores and case
// does not count (ASCII only, whatever the database's locale).
const char* const kLoadingItem = R"SQL(
pg_catalog.translate(pg_catalog.split_part(e.item, '=', 1), 'ABCDEFGHIJKLMNOPQRSTUVWXYZ-',
                     'abcdefghijklmnopqrstuvwxyz_') = ANY (p.loading))SQL";

// The loading settings stored for roles and databases, one row per entry (with kLoadingItem).
const char* const kSettingsFrom = R"SQL(
  FROM p, pg_catalog.pg_db_role_setting s
  CROSS JOIN LATERAL pg_catalog.unnest(s.setconfig) WITH ORDINALITY e(item, n)
 WHERE )SQL";

// The rights of roles other than the bootstrap superuser and the settling role to set a loading
// setting (from 15 on), one row per grantee (0: every role).
const char* const kSettingRightsFrom = R"SQL(
  FROM p, pg_catalog.pg_parameter_acl c
  CROSS JOIN LATERAL pg_catalog.aclexplode(c.paracl) x
  LEFT JOIN pg_catalog.pg_authid g ON g.oid = x.grantee
 WHERE c.parname = ANY (p.loading) AND x.grantee <> 10
   AND (x.grantee = 0 OR (g.oid IS NOT NULL AND g.rolname <> p.settler)))SQL";

// Subscriptions of another role than the bootstrap superuser.
const char* const kSubscriptionsFrom = R"SQL(
  FROM pg_catalog.pg_subscription s WHERE s.subowner <> 10)SQL";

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
    return QLatin1Char('"') + logLine(name) + QLatin1Char('"');
}

struct Change {
    QStringList had; // rights, in words
    QStringList memberships;
    bool superuser = false, password = false, bootstrap = false, predefined = false;
};

// A predefined role as a new cluster has it, changed in the role catalog itself (the engine
// refuses ALTER ROLE on the names it keeps for them).
const char* const kClearPredefined = R"SQL(
UPDATE pg_catalog.pg_authid
   SET rolsuper = false, rolcreaterole = false, rolreplication = false, rolbypassrls = false,
       rolcanlogin = false, rolpassword = NULL
 WHERE rolname = $1 AND oid <> 10)SQL";

bool applyChange(PGconn* c, const EngineInfo& info, const QString& role, const Change& change,
                 bool createRoleCounts, QString& error) {
    if (change.predefined) return bool(Pg::exec(c, kClearPredefined, {role.toUtf8()}, error));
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
    if (change.predefined)
        return QStringLiteral("The predefined role %1 %2; this was taken away (no predefined role has any "
                              "of it in a new database)")
            .arg(quoted(role), facts.join(QStringLiteral(", ")));
    QString text = QStringLiteral("The role %1 %2; this was taken away (grant again by hand what it needs)")
                       .arg(quoted(role), facts.join(QStringLiteral(", ")));
    if (change.superuser && change.password)
        text += QStringLiteral(", and its password was removed, as with it a superuser's rights could be "
                               "reached over the network (set a new one for it to log in again)");
    return text;
}

// The loading settings, without the stored entries that set them; a role's or database's
// settings left empty go, as the engine does with them.
const char* const kRemoveSettings = R"SQL(,
kept AS (
    SELECT s.setdatabase, s.setrole,
           ARRAY(SELECT e.item FROM pg_catalog.unnest(s.setconfig) WITH ORDINALITY e(item, n)
                  WHERE NOT ()SQL";
const char* const kRemoveSettingsEnd = R"SQL() ORDER BY e.n) AS config
      FROM p, pg_catalog.pg_db_role_setting s
     WHERE EXISTS (SELECT 1 FROM pg_catalog.unnest(s.setconfig) e(item) WHERE )SQL";
const char* const kRemoveSettingsApply = R"SQL()),
gone AS (
    DELETE FROM pg_catalog.pg_db_role_setting s USING kept k
     WHERE s.setdatabase = k.setdatabase AND s.setrole = k.setrole AND pg_catalog.cardinality(k.config) = 0)
UPDATE pg_catalog.pg_db_role_setting s SET setconfig = k.config FROM kept k
 WHERE s.setdatabase = k.setdatabase AND s.setrole = k.setrole AND pg_catalog.cardinality(k.config) > 0)SQL";

// Who a stored setting is for, as a note says it.
QString settingScope(const Pg::Result& r, int row) {
    const bool everyDatabase = Pg::cell(r, row, 2) == QLatin1String("t");
    const bool everyRole = Pg::cell(r, row, 3) == QLatin1String("t");
    const QString database = Pg::cell(r, row, 0);
    const QString role = Pg::cell(r, row, 1);
    if (everyRole && everyDatabase) return QStringLiteral("stored for every role in every database");
    if (everyRole) return QStringLiteral("of the database %1").arg(quoted(database));
    if (everyDatabase) return QStringLiteral("of the role %1").arg(quoted(role));
    return QStringLiteral("of the role %1 in the database %2").arg(quoted(role), quoted(database));
}

} // namespace

QString PrintableName(const QString& text) {
    QString out = text.left(200);
    for (QChar& c : out)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char('?');
    return out;
}

namespace {

qint64 sizeOf(const QString& path) {
    struct stat st = {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? qint64(st.st_size) : 0;
}

// A line as the server's log holds it (LogFile puts an entry on one line).
QByteArray asLogged(const QString& text) {
    QString line = text;
    line.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return line.toUtf8();
}

// The entries of the server's log from offset on (all of it when it is shorter now), without
// their time; at most the first 16 MB: the lines looked for come right after it.
QSet<QByteArray> loggedSince(const QString& log, qint64 offset) {
    QSet<QByteArray> entries;
    QFile f(log);
    if (!f.open(QIODevice::ReadOnly)) return entries;
    if (offset > f.size()) offset = 0;
    f.seek(offset);
    for (QByteArray line : f.read(16 * 1024 * 1024).split('\n')) {
        if (line.endsWith('\r')) line.chop(1);
        const qsizetype time = line.startsWith('[') ? line.indexOf("] ") : -1;
        entries.insert(time > 0 ? line.mid(time + 2) : line);
    }
    return entries;
}

QByteArray encoded(const QString& text) {
    const QByteArray e = QUrl::toPercentEncoding(text);
    return e.isEmpty() ? QByteArray("-") : e;
}

QString decoded(const QByteArray& field) {
    return field == "-" ? QString() : QString::fromUtf8(QByteArray::fromPercentEncoding(field));
}

} // namespace

SweepNote::SweepNote(const EngineInfo& info)
    : path_(info.dataFolder + QStringLiteral("/Logs/") + QLatin1String(kRightsNote)),
      log_(info.dataFolder + QStringLiteral("/Logs/") + QLatin1String(kServerLogName)) {
    // Records "pass", "told <bytes>", "open <id> <name>", "line <transaction or -> <text>", names
    // and texts percent-encoded. An earlier version wrote "event triggers" for the pass alone.
    QFile f(path_);
    if (!f.open(QIODevice::ReadOnly)) return;
    for (const QByteArray& line : f.read(64 * 1024 * 1024).split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(' ');
        const QByteArray& kind = fields.at(0);
        if (kind == "pass" || line.trimmed() == "event triggers") {
            pass_ = true;
        } else if (kind == "told" && fields.size() == 2) {
            toldFrom_ = fields.at(1).toLongLong();
        } else if (kind == "open" && fields.size() == 3) {
            bool ok = false;
            const quint32 oid = fields.at(1).toUInt(&ok);
            if (ok && oid != 0) open_.append({oid, decoded(fields.at(2))});
        } else if (kind == "line" && fields.size() == 3) {
            const QString text = decoded(fields.at(2));
            if (!text.isEmpty())
                lines_.append({fields.at(1) == "-" ? QString() : decoded(fields.at(1)), text});
        }
    }
}

bool SweepNote::write(QString& error) {
    QByteArray bytes;
    if (pass_ || !open_.isEmpty() || !lines_.isEmpty()) {
        if (pass_) bytes += "pass\n";
        bytes += "told " + QByteArray::number(toldFrom_) + '\n';
        for (const Opened& o : open_)
            bytes += "open " + QByteArray::number(o.oid) + ' ' + encoded(o.name) + '\n';
        for (const Line& l : lines_)
            bytes += "line " + encoded(l.xid) + ' ' + encoded(l.text) + '\n';
    }
    if (PutNoteFile(path_, bytes)) return true;
    error = QStringLiteral("the note \"%1\" could not be %2")
                .arg(path_, bytes.isEmpty() ? QStringLiteral("removed") : QStringLiteral("written"));
    return false;
}

bool SweepNote::setPass(bool due, QString& error) {
    if (pass_ == due) return true;
    pass_ = due;
    return write(error);
}

bool SweepNote::opening(quint32 oid, const QString& name, QString& error) {
    open_.append({oid, name});
    return write(error);
}

bool SweepNote::closed(quint32 oid, QString& error) {
    if (!open_.removeIf([&](const Opened& o) { return o.oid == oid; })) return true;
    return write(error);
}

bool SweepNote::tell(const QString& xid, const QStringList& lines, QString& error) {
    if (lines.isEmpty()) return true;
    for (const QString& line : lines)
        lines_.append({xid, line});
    return write(error);
}

bool SweepNote::settleEarlier(PGconn* owner, QStringList& notes, QString& error) {
    // A note being written when the start was cut short (the one in place is whole).
    platform::RemoveFile(path_ + QStringLiteral(".new"));
    // What it opened and did not close again.
    for (const Opened& o : open_) {
        const Pg::Result r =
            Pg::exec(owner,
                     "SELECT datname, datallowconn AND datconnlimit <> -2 FROM pg_catalog.pg_database "
                     "WHERE oid = $1::pg_catalog.oid",
                     {QByteArray::number(o.oid)}, error);
        if (!r) return false;
        // Gone, closed, or left invalid by a dropping.
        if (PQntuples(r.get()) == 0 || Pg::cell(r, 0, 1) != QLatin1String("t")) continue;
        const QString now = Pg::cell(r, 0, 0);
        if (now != o.name) {
            notes << QStringLiteral(
                         "The database %1, which a start that was cut short had opened for a moment, "
                         "takes connections under the name %2 now; it was left as it is")
                         .arg(quoted(o.name), quoted(now));
            continue;
        }
        if (!Pg::exec(owner, "ALTER DATABASE " + Pg::identifier(owner, o.name) + " ALLOW_CONNECTIONS false",
                      {}, error))
            return false;
        notes << QStringLiteral("The database %1, which takes no connections, was opened for a moment by a "
                                "start that was cut short; it was closed again")
                     .arg(quoted(o.name));
    }
    open_.clear();

    // What it changed: the lines of a transaction that committed (or whose end the engine no
    // longer knows), unless the log tells them after where it stood when that start began.
    const bool xid8 = PQserverVersion(owner) >= 130000;
    std::map<QString, QString> ends; // transaction -> "committed", "aborted", "in progress", ""
    QList<Line> carried;
    QStringList due;
    for (const Line& l : lines_) {
        if (!l.xid.isEmpty() && ends.find(l.xid) == ends.end()) {
            QString ignored; // one of another cluster (a restore came in between) is "in the future"
            const Pg::Result r = Pg::exec(owner,
                                          xid8 ? "SELECT pg_catalog.pg_xact_status($1::pg_catalog.xid8)"
                                               : "SELECT pg_catalog.txid_status($1::pg_catalog.int8)",
                                          {l.xid.toUtf8()}, ignored);
            ends[l.xid] = r ? Pg::cell(r, 0, 0) : QString();
        }
        const QString end = l.xid.isEmpty() ? QString() : ends[l.xid];
        if (end == QLatin1String("aborted")) continue;
        if (end == QLatin1String("in progress"))
            carried.append(l);
        else
            due << l.text;
    }
    QStringList late;
    if (!due.isEmpty()) {
        const QSet<QByteArray> logged = loggedSince(log_, toldFrom_);
        for (const QString& text : due)
            if (!logged.contains(asLogged(text)) && !late.contains(text)) late << text;
    }
    if (!late.isEmpty()) {
        notes << QStringLiteral("A start that was cut short had made the changes below without telling them; "
                                "they are told now");
        notes << late;
        for (const QString& text : late)
            carried.append({QString(), text});
    }

    // This start's note: told from here on.
    lines_ = carried;
    toldFrom_ = sizeOf(log_);
    return write(error);
}

bool CommitTold(PGconn* c, SweepNote& note, const QStringList& lines, QString& error) {
    auto fail = [&] {
        QString ignored;
        Pg::exec(c, "ROLLBACK", {}, ignored);
        return false;
    };
    if (!lines.isEmpty()) {
        const Pg::Result id =
            Pg::exec(c,
                     PQserverVersion(c) >= 130000 ? "SELECT pg_catalog.pg_current_xact_id()::pg_catalog.text"
                                                  : "SELECT pg_catalog.txid_current()::pg_catalog.text",
                     {}, error);
        if (!id || !note.tell(Pg::cell(id, 0, 0), lines, error)) return fail();
    }
    return Pg::exec(c, "COMMIT", {}, error) || fail();
}

bool RightsToTake(PGconn* owner, const QString& settler, bool& any, QString& error) {
    QByteArray sql = QByteArray(kParameters) + " SELECT EXISTS (SELECT 1" + kRightsFrom +
                     ") OR EXISTS (SELECT 1" + kMembershipsFrom + ") OR EXISTS (SELECT 1" + kSettingsFrom +
                     kLoadingItem + ") OR EXISTS (SELECT 1" + kSubscriptionsFrom + ")";
    if (PQserverVersion(owner) >= 150000)
        sql += " OR EXISTS (SELECT 1" + QByteArray(kSettingRightsFrom) + ")";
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

bool RemoveLoadingSettings(PGconn* owner, QStringList& notes, QString& error) {
    const QList<QByteArray> params = parameters(owner, {});
    // Names as they are now (NULL: a role or database that is gone, whose settings no login reads).
    const Pg::Result found =
        Pg::exec(owner,
                 QByteArray(kParameters) +
                     " SELECT (SELECT datname FROM pg_catalog.pg_database WHERE oid = s.setdatabase), "
                     "(SELECT rolname FROM pg_catalog.pg_authid WHERE oid = s.setrole), s.setdatabase = 0, "
                     "s.setrole = 0, e.item" +
                     kSettingsFrom + kLoadingItem + " ORDER BY s.setdatabase, s.setrole, e.n",
                 params, error);
    if (!found) return false;
    if (PQntuples(found.get()) == 0) return true;
    if (!Pg::exec(owner,
                  QByteArray(kParameters) + kRemoveSettings + kLoadingItem + kRemoveSettingsEnd +
                      kLoadingItem + kRemoveSettingsApply,
                  params, error))
        return false;
    for (int row = 0; row < PQntuples(found.get()); ++row)
        notes << QStringLiteral("The setting \"%1\" %2 was removed, as it had sessions load a library or run "
                                "code as the engine's account (only a superuser may set it)")
                     .arg(logLine(Pg::cell(found, row, 4)), settingScope(found, row));
    return true;
}

bool TakeRights(const EngineInfo& info, PGconn* owner, const QString& settler, SweepNote& note, int& ended,
                QStringList& notes, QString& error) {
    const bool createRoleCounts = PQserverVersion(owner) < 160000;
    // Rights to set a setting are given from 15 on.
    const bool settingRights = PQserverVersion(owner) >= 150000;
    const QList<QByteArray> params = parameters(owner, settler);
    if (!Pg::exec(owner, "BEGIN", {}, error)) return false;
    auto fail = [&] {
        QString ignored;
        Pg::exec(owner, "ROLLBACK", {}, ignored);
        return false;
    };
    // The clients' sessions end first (with the locks they hold); then no role and no stored
    // setting changes until the commit.
    QByteArray lock =
        "LOCK TABLE pg_catalog.pg_authid, pg_catalog.pg_auth_members, pg_catalog.pg_db_role_setting";
    if (settingRights) lock += ", pg_catalog.pg_parameter_acl";
    if (!EndNetworkSessions(owner, ended, error) || !Pg::exec(owner, lock + " IN SHARE MODE", {}, error))
        return fail();

    std::map<QString, Change> changes; // by role name: notes come in name order
    const Pg::Result rights = Pg::exec(owner,
                                       QByteArray(kParameters) +
                                           " SELECT a.rolname, a.rolsuper, "
                                           "a.rolcreaterole AND (p.createrole OR n.reserved), "
                                           "a.rolreplication, a.rolbypassrls, a.rolpassword IS NOT NULL, "
                                           "a.oid = 10, n.reserved, a.rolcanlogin" +
                                           kRightsFrom,
                                       params, error);
    if (!rights) return fail();
    for (int row = 0; row < PQntuples(rights.get()); ++row) {
        auto on = [&](int col) { return Pg::cell(rights, row, col) == QLatin1String("t"); };
        Change& c = changes[Pg::cell(rights, row, 0)];
        c.bootstrap = on(6);
        c.superuser = on(1) && !c.bootstrap;
        c.password = on(5);
        c.predefined = on(7) && !c.bootstrap;
        if (c.bootstrap) continue;
        if (on(1)) c.had << QStringLiteral("was a superuser");
        if (on(2)) c.had << QStringLiteral("could create roles");
        if (on(3)) c.had << QStringLiteral("could replicate the database");
        if (on(4)) c.had << QStringLiteral("passed row security");
        if (c.predefined && on(8)) c.had << QStringLiteral("could log in");
        if (c.predefined && on(5)) c.had << QStringLiteral("had a password");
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

    // What makes sessions load a library: stored settings, and the rights that let a role store
    // them again.
    QStringList settings;
    if (!RemoveLoadingSettings(owner, settings, error)) return fail();
    if (settingRights) {
        const Pg::Result granted =
            Pg::exec(owner,
                     QByteArray(kParameters) + " SELECT DISTINCT c.parname, g.rolname, x.grantee = 0" +
                         kSettingRightsFrom + " ORDER BY 1, 2 NULLS FIRST",
                     params, error);
        if (!granted) return fail();
        for (int row = 0; row < PQntuples(granted.get()); ++row) {
            const QString setting = Pg::cell(granted, row, 0);
            const bool everyone = Pg::cell(granted, row, 2) == QLatin1String("t");
            const QString role = Pg::cell(granted, row, 1);
            // CASCADE: with what the role granted on the strength of it.
            if (!Pg::exec(owner,
                          "REVOKE ALL ON PARAMETER " + Pg::identifier(owner, setting) + " FROM " +
                              (everyone ? QByteArray("PUBLIC") : Pg::identifier(owner, role)) + " CASCADE",
                          {}, error))
                return fail();
            settings << QStringLiteral("%1 had the right to set \"%2\", which has sessions load a library or "
                                       "run code as the engine's account; it was taken away")
                            .arg(everyone ? QStringLiteral("Every role")
                                          : QStringLiteral("The role %1").arg(quoted(role)),
                                 PrintableName(setting));
        }
    }
    QStringList told;
    for (const auto& [role, change] : changes)
        told << noteOf(info, role, change);
    told << settings;
    if (!CommitTold(owner, note, told, error)) return false;
    notes << told;
    // What logged in meanwhile with the rights of before, and may have taken a superuser's role
    // with them (a role kept for the session's life), ends too.
    return EndNetworkSessions(owner, ended, error);
}

bool InDatabase(const EngineInfo& info, PGconn* owner, SweepNote& note, const QString& name, bool closed,
                const std::function<bool(PGconn*, QString&)>& work, bool& looked, bool& gone, QString& why,
                QString& error) {
    looked = gone = false;
    const QByteArray database = Pg::identifier(owner, name);
    // The database's id, "" when there is none of that name.
    auto idOf = [&](QString& id) {
        const Pg::Result r = Pg::exec(owner, "SELECT oid FROM pg_catalog.pg_database WHERE datname = $1",
                                      {name.toUtf8()}, error);
        id = r && PQntuples(r.get()) > 0 ? Pg::cell(r, 0, 0) : QString();
        return bool(r);
    };
    QString id;
    if (!idOf(id)) return false;
    if (id.isEmpty()) {
        gone = true;
        return true;
    }
    const quint32 oid = id.toUInt();
    bool opened = false;
    if (closed) {
        // The note names it before it takes connections: a start cut short from here on has the
        // next one close it again.
        if (!note.opening(oid, name, error)) return false;
        opened = bool(Pg::exec(owner, "ALTER DATABASE " + database + " ALLOW_CONNECTIONS true", {}, why));
    }
    if (!closed || opened) {
        // Ended before the database closes again.
        const Pg::Conn c(OpenOwnerSession(info, name, why));
        if (c) {
            quiet(c.get());
            looked = work(c.get(), why);
        }
    }
    // Closed again: the note keeps it while it may still be open under another name (the next
    // start then says so).
    bool keep = false;
    if (opened) {
        QString closing;
        if (!Pg::exec(owner, "ALTER DATABASE " + database + " ALLOW_CONNECTIONS false", {}, closing)) {
            QString now;
            if (!idOf(now)) return false;
            if (now == id) {
                error = QStringLiteral("the database %1, opened for a moment, could not be closed again: %2")
                            .arg(quoted(name), closing);
                return false;
            }
            keep = true;
        }
        // What came in over the network meanwhile (a client may log in wherever it may connect).
        if (!Pg::exec(owner,
                      "SELECT pg_catalog.count(*) FILTER (WHERE pg_catalog.pg_terminate_backend(pid, 5000)) "
                      "FROM pg_catalog.pg_stat_activity "
                      "WHERE client_addr IS NOT NULL AND datid = $1::pg_catalog.oid",
                      {id.toUtf8()}, error))
            return false;
    }
    if (closed && !keep && !note.closed(oid, error)) return false;
    if (looked) return true;
    QString now;
    if (!idOf(now)) return false;
    gone = now.isEmpty();
    return true;
}

namespace {

// The enabled event triggers of the connected database, disabled as the owner in one
// transaction (a change of an event trigger fires none), told in the note before it commits.
// false with why when the database could not be looked at.
bool disableIn(PGconn* conn, SweepNote& note, const QString& database, QStringList& notes, QString& why) {
    if (!Pg::exec(conn, "BEGIN", {}, why)) return false;
    auto fail = [&] {
        QString ignored;
        Pg::exec(conn, "ROLLBACK", {}, ignored);
        return false;
    };
    const Pg::Result r = Pg::exec(
        conn, "SELECT evtname FROM pg_catalog.pg_event_trigger WHERE evtenabled <> 'D' ORDER BY evtname", {},
        why);
    if (!r) return fail();
    QStringList told;
    for (int row = 0; row < PQntuples(r.get()); ++row) {
        const QString name = Pg::cell(r, row, 0);
        if (!Pg::exec(conn, "ALTER EVENT TRIGGER " + Pg::identifier(conn, name) + " DISABLE", {}, why))
            return fail();
        told << QStringLiteral(
                    "The event trigger %1 in the database %2 was disabled, as it ran for every change "
                    "of a schema there, the control program's own included (enable it again by "
                    "hand if it is wanted)")
                    .arg(quoted(name), quoted(database));
    }
    if (!CommitTold(conn, note, told, why)) return false;
    notes << told;
    return true;
}

} // namespace

bool DisableEventTriggers(const EngineInfo& info, PGconn* owner, SweepNote& note, Databases which,
                          QStringList& notes, QStringList& unchecked, QString& error) {
    // Not those a dropping left invalid: they take no connection and can only be dropped.
    const Pg::Result databases =
        Pg::exec(owner,
                 "SELECT datname FROM pg_catalog.pg_database WHERE datconnlimit <> -2 AND datallowconn = $1 "
                 "ORDER BY datname",
                 {which == Databases::TakingConnections ? "true" : "false"}, error);
    if (!databases) return false;
    const bool closed = which == Databases::Closed;
    for (int row = 0; row < PQntuples(databases.get()); ++row) {
        const QString name = Pg::cell(databases, row, 0);
        QString why;
        bool looked = false, gone = false;
        if (!InDatabase(
                info, owner, note, name, closed,
                [&](PGconn* c, QString& failed) { return disableIn(c, note, name, notes, failed); }, looked,
                gone, why, error))
            return false;
        if (looked || gone) continue;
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

bool HandOverSubscriptions(const EngineInfo& info, PGconn* owner, SweepNote& note, bool ownersToo,
                           const QStringList& skip, QStringList& notes, QStringList& unchecked,
                           QString& error) {
    // Listed for the whole cluster, changed in the database each belongs to.
    const Pg::Result found = Pg::exec(owner, R"SQL(
SELECT d.datname, d.datallowconn, s.subname, o.rolname, s.subowner = 10,
       (SELECT rolname FROM pg_catalog.pg_authid WHERE oid = 10)
  FROM pg_catalog.pg_subscription s
  JOIN pg_catalog.pg_database d ON d.oid = s.subdbid
  LEFT JOIN pg_catalog.pg_authid o ON o.oid = s.subowner
 WHERE (s.subowner <> 10 OR ($1::pg_catalog.bool AND s.subenabled)) AND d.datconnlimit <> -2
 ORDER BY d.datname, s.subname)SQL",
                                      {ownersToo ? "true" : "false"}, error);
    if (!found) return false;
    const int rows = PQntuples(found.get());
    for (int first = 0; first < rows;) {
        const QString database = Pg::cell(found, first, 0);
        int end = first;
        while (end < rows && Pg::cell(found, end, 0) == database)
            ++end;
        auto handOver = [&](PGconn* c, QString& why) {
            for (int row = first; row < end; ++row) {
                const QString name = Pg::cell(found, row, 2);
                const bool owners = Pg::cell(found, row, 4) == QLatin1String("t");
                const QByteArray subscription = Pg::identifier(c, name);
                const QString told =
                    owners ? QStringLiteral("The subscription %1 in the database %2, made while the clients "
                                            "were the database's owner, was disabled, as the engine "
                                            "connects where it says as its own account (look at its "
                                            "connection before enabling it again)")
                                 .arg(quoted(name), quoted(database))
                           : QStringLiteral("The subscription %1 in the database %2 belonged to the role "
                                            "%3; it was disabled and given to the database's owner %4, "
                                            "as the engine connects where its owner says as its own "
                                            "account (look at its connection before enabling it again)")
                                 .arg(quoted(name), quoted(database), quoted(Pg::cell(found, row, 3)),
                                      quoted(Pg::cell(found, row, 5)));
                // Disabled before another role's connection can be used again by the owner's.
                QList<QByteArray> steps = {"BEGIN", "ALTER SUBSCRIPTION " + subscription + " DISABLE"};
                if (!owners)
                    steps << "ALTER SUBSCRIPTION " + subscription + " OWNER TO " +
                                 Pg::identifier(c, Pg::cell(found, row, 5));
                for (const QByteArray& step : steps) {
                    if (!Pg::exec(c, step, {}, why)) {
                        QString ignored;
                        Pg::exec(c, "ROLLBACK", {}, ignored);
                        return false;
                    }
                }
                if (!CommitTold(c, note, {told}, why)) return false;
                notes << told;
            }
            return true;
        };
        QString why = QStringLiteral("its event triggers could not be looked at");
        bool looked = false, gone = false;
        if (!skip.contains(database) &&
            !InDatabase(info, owner, note, database, Pg::cell(found, first, 1) != QLatin1String("t"),
                        handOver, looked, gone, why, error))
            return false;
        if (!looked && !gone) {
            unchecked << database;
            notes << QStringLiteral(
                         "The subscriptions of the database %1 could not be looked at (tried again "
                         "at the next start), as %2")
                         .arg(quoted(database), logLine(why));
        }
        first = end;
    }
    return true;
}

} // namespace VControl
