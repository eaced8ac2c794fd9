#include "vcontrol/ImportGate.h"
#include "vcontrol/ImportStages.h"
#include "vcontrol/Sessions.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <algorithm>

namespace VControl {
namespace {

constexpr int kToolTimeoutMs = 30 * 60 * 1000;
// A loading role's sessions: one at a time, and the one before it while it ends.
constexpr int kLoaderConnections = 2;

} // namespace

bool LoadRoles::make(const LoadPlan& plan, QString& error) {
    const Pg::Conn c(work_.session(QStringLiteral("template1"), error));
    if (!c) return false;
    // A structure's role only when a step is its: with one owner, that owner's role makes it.
    const bool structureRole = std::any_of(plan.steps.cbegin(), plan.steps.cend(),
                                           [](const LoadStep& s) { return s.loader == Loader::Structure; });
    if (structureRole && !make(c.get(), structure, plan.owners, true, error)) return false;
    for (const QString& owner : plan.ownerLoaders) {
        QString name;
        const bool made = make(c.get(), name, {owner}, false, error);
        if (!name.isEmpty()) byOwner.insert(owner, name);
        if (!made) return false;
    }
    return plan.insertTables.isEmpty() || make(c.get(), insertOnly, {}, false, error);
}

bool LoadRoles::drop(const QString& database, const QString& owner, QString& error) {
    if (all().isEmpty()) return true;
    if (!database.isEmpty()) {
        const Pg::Conn c(work_.session(database, error));
        if (!c) return false;
        // Their rights on the database go too, in its catalog row: tried again when its owner
        // changes that row at the same moment.
        if (!structure.isEmpty() &&
            !RunOnDatabaseRow(work_, c.get(),
                              "REASSIGN OWNED BY " + Pg::identifier(c.get(), structure) + " TO " +
                                  Pg::identifier(c.get(), owner),
                              error))
            return false;
        for (const QString& role : all())
            if (!RunOnDatabaseRow(work_, c.get(), "DROP OWNED BY " + Pg::identifier(c.get(), role), error))
                return false;
    }
    const Pg::Conn c(work_.session(QStringLiteral("template1"), error));
    if (!c) return false;
    for (const QString& role : all()) {
        // Rights on shared objects (other databases) go with DROP OWNED in any database.
        const QByteArray quoted = Pg::identifier(c.get(), role);
        if (!RunOnDatabaseRow(work_, c.get(), "DROP OWNED BY " + quoted, error) ||
            !work_.run(c.get(), "DROP ROLE " + quoted, {}, error))
            return false;
        note_.remove(ImportNote::Kind::Role, role);
        ids_.remove(role);
        if (structure == role) structure.clear();
        if (insertOnly == role) insertOnly.clear();
        byOwner.removeIf([&](const auto& it) { return it.value() == role; });
    }
    return true;
}

QString LoadRoles::loginOf(const LoadStep& step) const {
    switch (step.loader) {
    case Loader::Structure:
        return structure;
    case Loader::Owner:
        return byOwner.value(step.owner);
    case Loader::InsertOnly:
        return insertOnly;
    case Loader::ClusterOwner:
        break;
    }
    return {};
}

QStringList LoadRoles::all() const {
    QStringList out = byOwner.values();
    if (!structure.isEmpty()) out << structure;
    if (!insertOnly.isEmpty()) out << insertOnly;
    return out;
}

bool LoadRoles::make(PGconn* c, QString& name, const QStringList& memberOf, bool inherit, QString& error) {
    const QString wanted = QLatin1String(kLoaderPrefix) + RandomHex();
    const QByteArray quoted = Pg::identifier(c, wanted);
    // Made in a transaction that ends once the note names the role with its id: a role that
    // exists is noted with what tells it from one made later by the same name.
    if (!work_.run(c, "BEGIN", {}, error)) return false;
    auto undo = [&] {
        QString ignored;
        Pg::exec(c, "ROLLBACK", {}, ignored);
        return false;
    };
    // No password: and one it gives itself (a client's code may run as it) has expired.
    if (!work_.run(c,
                   "CREATE ROLE " + quoted +
                       " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS " +
                       (inherit ? "INHERIT" : "NOINHERIT") + " CONNECTION LIMIT " +
                       QByteArray::number(kLoaderConnections) + " VALID UNTIL '-infinity'",
                   {}, error))
        return undo();
    for (const QString& owner : memberOf)
        if (!work_.run(c, "GRANT " + Pg::identifier(c, owner) + " TO " + quoted, {}, error)) return undo();
    const Pg::Result r =
        work_.run(c, "SELECT oid FROM pg_catalog.pg_roles WHERE rolname = $1", {wanted.toUtf8()}, error);
    if (!r) return undo();
    const quint32 oid = PQntuples(r.get()) == 1 ? Pg::cell(r, 0, 0).toUInt() : 0;
    if (!oid) {
        error = QStringLiteral("the loading role \"%1\" could not be found").arg(wanted);
        return undo();
    }
    // A commit that fails leaves the role made or not: the note names it either way, and the
    // next start looks.
    if (!note_.add(ImportNote::Kind::Role, wanted, oid, error)) return undo();
    if (!work_.run(c, "COMMIT", {}, error)) return false;
    name = wanted;
    ids_.insert(wanted, oid);
    return true;
}

bool LoadDatabase(Work& work, ImportEntry& e, LoadRoles& roles, ImportNote& note, const QString& workFolder,
                  int& listNumber, QString& why) {
    const EngineInfo& info = work.info();
    const QDir folder(workFolder);
    {
        const Pg::Conn c = AdminSession(work, why);
        if (!c) return false;
        // Made as the cluster's owner (no client can make a database that is the cluster
        // owner's), noted with its id, and only then given to its owner.
        DatabaseProperties made = e.properties;
        made.owner = info.ownerRole;
        if (!note.add(ImportNote::Kind::Database, e.loaded, why)) return false;
        // It takes no connection until nobody but the program's own may make one.
        if (!work.run(c.get(),
                      CreateDatabaseStatement(c.get(), e.loaded, made, PQserverVersion(c.get())) +
                          " ALLOW_CONNECTIONS false",
                      {}, why)) {
            // An answer tells that nothing was made; a session lost on the way leaves it to
            // the next start.
            if (PQstatus(c.get()) == CONNECTION_OK) note.remove(ImportNote::Kind::Database, e.loaded);
            return false;
        }
        const Pg::Result r = work.run(c.get(), "SELECT oid FROM pg_catalog.pg_database WHERE datname = $1",
                                      {e.loaded.toUtf8()}, why);
        e.loadedOid = r && PQntuples(r.get()) == 1 ? Pg::cell(r, 0, 0).toUInt() : 0;
        if (!e.loadedOid) {
            if (r) why = QStringLiteral("the new database \"%1\" is gone").arg(e.loaded);
            return false;
        }
        const QByteArray db = Pg::identifier(c.get(), e.loaded);
        const QByteArray owner = Pg::identifier(c.get(), e.properties.owner);
        if (!note.add(ImportNote::Kind::Database, e.loaded, e.loadedOid, why) ||
            !RunOnDatabaseRow(work, c.get(), "ALTER DATABASE " + db + " OWNER TO " + owner, why) ||
            !RunOnDatabaseRow(work, c.get(), "REVOKE ALL ON DATABASE " + db + " FROM PUBLIC, " + owner,
                              why) ||
            !RunOnDatabaseRow(work, c.get(), "ALTER DATABASE " + db + " ALLOW_CONNECTIONS true", why))
            return false;
    }
    Gate gate(work, e.loaded, e.loadedOid, e.properties.owner);
    if (!gate.open(why)) return false;
    const QStringList load = {QStringLiteral("--single-transaction"), QStringLiteral("--exit-on-error"),
                              QStringLiteral("--dbname=dbname=") + ConninfoValue(e.loaded)};
    auto restore = [&](const QStringList& login, const QStringList& more, bool asOwner) {
        QProcess tool;
        SetUpTool(tool, info, info.tool("pg_restore"), login + load + more + QStringList{e.file},
                  asOwner ? OwnerToolEnvironment() : RoleToolEnvironment());
        return RunToolProcess(info, tool, kToolTimeoutMs, why, &work);
    };
    if (e.plan.wholeBySuperuser) {
        // Nothing of a client's in it: the cluster's owner loads it whole, as one transaction.
        gate.sweep();
        return restore(OwnerToolArgs(info), {}, true) && gate.seal(info.ownerRole, why);
    }
    if (!roles.make(e.plan, why)) return false;
    gate.sweep();
    bool insertsGiven = false, rolesGone = false;
    for (const LoadStep& step : e.plan.steps) {
        if (step.stage == LoadStage::Last && !rolesGone) {
            // Event triggers come with the last stage and run in every later statement of
            // their database, as whoever runs it: the loading roles (and whatever they own or
            // were given there) are dropped first, so that no statement of the program's
            // comes after them.
            if (!roles.drop(e.loaded, e.properties.owner, why)) return false;
            rolesGone = true;
        }
        if (step.loader == Loader::InsertOnly && !insertsGiven) {
            // A superuser's tables are filled by a role that may do nothing else.
            insertsGiven = true;
            const Pg::Conn c(work.session(e.loaded, why));
            if (!c) return false;
            const QByteArray role = Pg::identifier(c.get(), roles.insertOnly);
            for (const auto& [schema, table] : e.plan.insertTables) {
                const QByteArray s = Pg::identifier(c.get(), schema);
                if (!work.run(c.get(), "GRANT USAGE ON SCHEMA " + s + " TO " + role, {}, why) ||
                    !work.run(c.get(),
                              "GRANT INSERT ON TABLE " + s + '.' + Pg::identifier(c.get(), table) + " TO " +
                                  role,
                              {}, why))
                    return false;
            }
        }
        if (!gate.close(roles.all(), roles.ids(), step.creators, why)) return false;
        // The entries this step runs, by their dump ids.
        const QString list = folder.filePath(QStringLiteral("%1.list").arg(++listNumber));
        {
            QByteArray ids;
            for (int id : step.ids)
                ids += QByteArray::number(id) + '\n';
            QFile f(list);
            if (!f.open(QIODevice::WriteOnly) || f.write(ids) != ids.size()) {
                why = QStringLiteral("the list of what to load could not be written");
                return false;
            }
        }
        const QStringList use = {QStringLiteral("--use-list=") + list};
        const bool ok =
            step.loader == Loader::ClusterOwner
                ? restore(OwnerToolArgs(info), use, true)
                : restore(RoleToolArgs(info, roles.loginOf(step)),
                          (step.loader == Loader::Owner ? QStringList{QStringLiteral("--role=") + step.owner}
                                                        : QStringList{}) +
                              use,
                          false);
        if (!ok) return false;
    }
    if (!rolesGone && !roles.drop(e.loaded, e.properties.owner, why)) return false;
    return gate.seal(info.ownerRole, why);
}

} // namespace VControl
