#include "vcontrol/ImportGate.h"

#include "vcontrol/ImportStages.h"

#include <QPair>
#include <QSet>

namespace VControl {
namespace {

// The "public" schema's entry in a dump: present only when the schema's owner is not the one a new
// database gives it ("pg_database_owner" from 15 on).
bool dumpGivesPublicAnOwner(const DumpContents& contents) {
    for (const DumpEntry& entry : contents.entries)
        if (entry.kind == QLatin1String("SCHEMA") && entry.schema.isEmpty() &&
            entry.tag == QLatin1String("public") && !entry.owner.isEmpty() &&
            entry.owner != QLatin1String("pg_database_owner"))
            return true;
    return false;
}

} // namespace

Gate::Gate(Work& work, ImportEntry& e, ImportNote& note) : work_(work), e_(e), note_(note) {}

bool Gate::make(QString& error) {
    const EngineInfo& info = work_.info();
    {
        const Pg::Conn c = AdminSession(work_, error);
        if (!c) return false;
        // The cluster's owner makes it and keeps it: no client can make a database that is the
        // cluster owner's, nor change one.
        DatabaseProperties made = e_.properties;
        made.owner = info.ownerRole;
        if (!note_.add(ImportNote::Kind::Database, e_.loaded, error)) return false;
        // It takes no connection until nobody but the program may make one.
        if (!work_.run(c.get(),
                       CreateDatabaseStatement(c.get(), e_.loaded, made, PQserverVersion(c.get())) +
                           " ALLOW_CONNECTIONS false",
                       {}, error)) {
            // An answer tells that nothing was made; a session lost on the way leaves it to the
            // next start.
            if (PQstatus(c.get()) == CONNECTION_OK) note_.remove(ImportNote::Kind::Database, e_.loaded);
            return false;
        }
        const Pg::Result r = work_.run(c.get(), "SELECT oid FROM pg_catalog.pg_database WHERE datname = $1",
                                       {e_.loaded.toUtf8()}, error);
        e_.loadedOid = r && PQntuples(r.get()) == 1 ? Pg::cell(r, 0, 0).toUInt() : 0;
        if (!e_.loadedOid) {
            if (r) error = QStringLiteral("the new database \"%1\" is gone").arg(e_.loaded);
            return false;
        }
        oid_ = QByteArray::number(e_.loadedOid);
        const QByteArray db = Pg::identifier(c.get(), e_.loaded);
        if (!note_.add(ImportNote::Kind::Database, e_.loaded, e_.loadedOid, error) ||
            !RunOnDatabaseRow(work_, c.get(), "REVOKE ALL ON DATABASE " + db + " FROM PUBLIC", error) ||
            !RunOnDatabaseRow(work_, c.get(), "ALTER DATABASE " + db + " ALLOW_CONNECTIONS true", error))
            return false;
    }
    conn_.reset(work_.session(e_.loaded, error));
    if (!conn_) return false;
    PGconn* c = conn_.get();
    const Pg::Result me =
        work_.run(c, "SELECT oid FROM pg_catalog.pg_roles WHERE rolname = CURRENT_USER", {}, error);
    if (!me) return false;
    self_ = Pg::cell(me, 0, 0).toUInt();
    // The "public" schema is lent to the database's owner while clients' roles load it (the
    // cluster's owner, loading alone, needs nothing lent).
    if (!e_.plan.wholeBySuperuser && PQserverVersion(c) >= 140000) {
        const Pg::Result r = work_.run(c,
                                       "SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname = 'public' AND "
                                       "nspowner = 'pg_database_owner'::pg_catalog.regrole",
                                       {}, error);
        if (!r) return false;
        if (PQntuples(r.get()) == 1) {
            if (!work_.run(c, "ALTER SCHEMA public OWNER TO " + Pg::identifier(c, e_.properties.owner), {},
                           error))
                return false;
            publicLent_ = true;
        }
    }
    return close({}, {}, {}, error);
}

bool Gate::close(const QStringList& loaders, const QList<quint32>& loaderIds, const QStringList& creators,
                 QString& error) {
    return setRights(loaders, loaderIds, creators, true, error);
}

bool Gate::seal(QString& error) {
    return returnPublicSchema(error) && setRights({}, {}, {}, false, error);
}

bool Gate::returnPublicSchema(QString& error) {
    if (!publicLent_) return true;
    // Given back as it came: "pg_database_owner" takes the rights given meanwhile, as the grantor
    // too. Unless the dump made another role its owner, or the database's owner itself.
    if (!dumpGivesPublicAnOwner(e_.contents) &&
        !work_.run(conn_.get(), "ALTER SCHEMA public OWNER TO pg_database_owner", {}, error))
        return false;
    publicLent_ = false;
    return true;
}

bool Gate::setRights(const QStringList& loaders, const QList<quint32>& loaderIds, const QStringList& creators,
                     bool loading, QString& error) {
    ours_ = "{" + QByteArray::number(self_);
    for (quint32 id : loaderIds)
        ours_ += ',' + QByteArray::number(id);
    ours_ += '}';
    PGconn* c = conn_.get();
    const QString clusterOwner = work_.info().ownerRole;
    using Right = QPair<QString, QString>; // grantee ("" for PUBLIC), privilege
    QSet<Right> wanted;
    if (loading) wanted.insert({e_.properties.owner, QStringLiteral("CREATE")});
    for (const QString& role : loaders)
        wanted.insert({role, QStringLiteral("CONNECT")});
    for (const QString& role : creators)
        wanted.insert({role, QStringLiteral("CREATE")});
    // The cluster's owner may be the database's owner for the load, or a superuser anyway.
    wanted.remove({clusterOwner, QStringLiteral("CREATE")});
    const QByteArray db = Pg::identifier(c, e_.loaded);
    auto change = [&](const char* verb, const Right& right, const char* towards, const char* tail) {
        static const QStringList known = {QStringLiteral("CONNECT"), QStringLiteral("CREATE"),
                                          QStringLiteral("TEMPORARY")};
        if (!known.contains(right.second)) {
            error = QStringLiteral("the database being loaded holds an unknown right (%1)").arg(right.second);
            return false;
        }
        const QByteArray who = right.first.isEmpty() ? QByteArray("PUBLIC") : Pg::identifier(c, right.first);
        return bool(RunOnDatabaseRow(work_, c,
                                     QByteArray(verb) + ' ' + right.second.toLatin1() + " ON DATABASE " + db +
                                         ' ' + towards + ' ' + who + tail,
                                     error));
    };
    for (int round = 0;; ++round) {
        const Pg::Result r = work_.run(
            c,
            "SELECT CASE WHEN a.grantee = 0 THEN '' ELSE pg_catalog.pg_get_userbyid(a.grantee) END, "
            "a.privilege_type, a.is_grantable FROM pg_catalog.pg_database d, "
            "pg_catalog.aclexplode(coalesce(d.datacl, pg_catalog.acldefault('d', d.datdba))) a "
            "WHERE d.oid = $1::oid",
            {oid_}, error);
        if (!r) return false;
        QSet<Right> held, other;
        for (int row = 0; row < PQntuples(r.get()); ++row) {
            const Right right{Pg::cell(r, row, 0), Pg::cell(r, row, 1)};
            if (right.first == clusterOwner) continue;
            if (wanted.contains(right) && Pg::cell(r, row, 2) == QLatin1String("f"))
                held.insert(right);
            else
                other.insert(right);
        }
        if (other.isEmpty() && held == wanted) break;
        if (round == 2) {
            error = QStringLiteral("the rights on the database being loaded could not be set");
            return false;
        }
        // What was passed on goes with what it came from (CASCADE).
        for (const Right& right : other)
            if (!change("REVOKE", right, "FROM", " CASCADE")) return false;
        for (const Right& right : wanted)
            if (!held.contains(right) && !change("GRANT", right, "TO", "")) return false;
    }
    return endOthers(error);
}

bool Gate::endOthers(QString& error) {
    // Sessions of the cluster's owner and of the loading roles are the program's: no client logs
    // in as those (over the private socket only, and the roles' passwords never work), and no
    // other role may connect. Should one be there all the same, it ends before the step.
    return bool(work_.run(conn_.get(),
                          "SELECT pg_catalog.pg_terminate_backend(a.pid, 5000) "
                          "FROM pg_catalog.pg_stat_activity a WHERE a.datid = $1::oid "
                          "AND a.pid <> pg_catalog.pg_backend_pid() AND NOT (a.usesysid = ANY ($2::oid[]))",
                          {oid_, ours_}, error));
}

} // namespace VControl
