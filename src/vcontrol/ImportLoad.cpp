#include "platform/OwnFolder.h"
#include "vcontrol/ExtensionRecord.h"
#include "vcontrol/ImportGate.h"
#include "vcontrol/ImportRights.h"
#include "vcontrol/ImportStages.h"
#include "vcontrol/Sessions.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QSet>

#include <algorithm>

namespace VControl {
namespace {

constexpr int kToolTimeoutMs = 30 * 60 * 1000;
// A loading role's sessions: one at a time, and the one before it while it ends.
constexpr int kLoaderConnections = 2;

// Runs pg_restore as login on e.loaded with these options, in one transaction.
bool runRestore(Work& work, const ImportEntry& e, const QStringList& login, const QProcessEnvironment& env,
                const QStringList& more, QString& why) {
    const EngineInfo& info = work.info();
    const QStringList args =
        login + QStringList{QStringLiteral("--single-transaction"), QStringLiteral("--exit-on-error"),
                            QStringLiteral("--dbname=dbname=") + ConninfoValue(e.loaded)};
    QProcess tool;
    SetUpTool(tool, info, info.tool("pg_restore"), args + more + QStringList{e.file}, env);
    return RunToolProcess(info, tool, kToolTimeoutMs, why, &work);
}

// For one statement that needs two owners' relations (a partition attached across owners), they
// are lent to a role of no rights, and the engine runs both owners' code there. Meanwhile the
// relations take no rows (row security forced with no policy) and no statement of that role's
// but the first may change anything (an event trigger of the program's own stops any other), so
// that nothing the code does outlasts the step; then they go back to their owners as they were.
// A change of owner runs no code.
class HandOver {
public:
    HandOver(Work& work, PGconn* c, const LoadRoles& roles, const LoadStep& step)
        : work_(work), c_(c), roles_(roles), step_(step) {}

    bool begin(QString& why) {
        const QString role = roles_.loginOf(step_);
        for (const LoadRelation& r : step_.lent) {
            const Pg::Result row =
                work_.run(c_,
                          "SELECT c.relkind, c.relrowsecurity, c.relforcerowsecurity "
                          "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
                          "ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relname = $2",
                          {r.schema.toUtf8(), r.name.toUtf8()}, why);
            if (!row) return false;
            if (PQntuples(row.get()) != 1) {
                why = QStringLiteral("the table \"%1.%2\" is not there to be handed over")
                          .arg(r.schema, r.name);
                return false;
            }
            Held held{r, Pg::cell(row, 0, 0) == QLatin1String("f"), Pg::cell(row, 0, 1) == QLatin1String("t"),
                      Pg::cell(row, 0, 2) == QLatin1String("t")};
            held_.append(held);
            if (!held.foreign && (!alter(held, "ENABLE ROW LEVEL SECURITY", why) ||
                                  !alter(held, "FORCE ROW LEVEL SECURITY", why)))
                return false;
            if (!alter(held, "OWNER TO " + Pg::identifier(c_, role), why)) return false;
        }
        // The guard: its own schema and event trigger, drawn at random, the cluster owner's.
        for (;;) {
            guard_ = QStringLiteral("vantorel_guard_") + RandomHex();
            const Pg::Result taken =
                work_.run(c_,
                          "SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname = $1 UNION ALL "
                          "SELECT 1 FROM pg_catalog.pg_event_trigger WHERE evtname = $1",
                          {guard_.toUtf8()}, why);
            if (!taken) return false;
            if (PQntuples(taken.get()) == 0) break;
        }
        const QByteArray schema = Pg::identifier(c_, guard_);
        const QByteArray counter = Pg::literal(c_, QString::fromUtf8(schema) + QStringLiteral(".statements"));
        return work_.run(c_, "CREATE SCHEMA " + schema, {}, why) &&
               work_.run(c_, "CREATE SEQUENCE " + schema + ".statements", {}, why) &&
               work_.run(c_,
                         "CREATE FUNCTION " + schema +
                             ".once() RETURNS event_trigger LANGUAGE plpgsql SECURITY DEFINER "
                             "SET search_path = pg_catalog, pg_temp AS $guard$ BEGIN "
                             "IF session_user = " +
                             Pg::literal(c_, role) + " AND pg_catalog.nextval(" + counter +
                             "::pg_catalog.regclass) > 1 THEN RAISE EXCEPTION "
                             "'a table lent for one statement of the import may not be changed otherwise'; "
                             "END IF; END $guard$",
                         {}, why) &&
               work_.run(c_,
                         "CREATE EVENT TRIGGER " + schema + " ON ddl_command_start EXECUTE FUNCTION " +
                             schema + ".once()",
                         {}, why);
    }

    bool end(QString& why) {
        const QByteArray schema = Pg::identifier(c_, guard_);
        if (!work_.run(c_, "DROP EVENT TRIGGER " + schema, {}, why) ||
            !work_.run(c_, "DROP SCHEMA " + schema + " CASCADE", {}, why))
            return false;
        for (const Held& held : held_) {
            if (!alter(held, "OWNER TO " + Pg::identifier(c_, roles_.holderOf(held.relation.owner)), why))
                return false;
            if (!held.foreign &&
                (!alter(held, held.rowSecurity ? "ENABLE ROW LEVEL SECURITY" : "DISABLE ROW LEVEL SECURITY",
                        why) ||
                 !alter(held, held.forced ? "FORCE ROW LEVEL SECURITY" : "NO FORCE ROW LEVEL SECURITY", why)))
                return false;
        }
        return true;
    }

private:
    struct Held {
        LoadRelation relation;
        bool foreign = false, rowSecurity = false, forced = false;
    };

    bool alter(const Held& held, const QByteArray& what, QString& why) {
        return bool(work_.run(c_,
                              QByteArray(held.foreign ? "ALTER FOREIGN TABLE " : "ALTER TABLE ") +
                                  Pg::identifier(c_, held.relation.schema) + '.' +
                                  Pg::identifier(c_, held.relation.name) + ' ' + what,
                              {}, why));
    }

    Work& work_;
    PGconn* c_;
    const LoadRoles& roles_;
    const LoadStep& step_;
    QList<Held> held_;
    QString guard_;
};

} // namespace

bool LoadRoles::make(const LoadPlan& plan, QString& error) {
    const Pg::Conn c = AdminSession(work_, error);
    if (!c) return false;
    auto made = [&](QString& name, const QStringList& memberOf) {
        return make(c.get(), name, memberOf, error);
    };
    for (const QString& owner : plan.ownerLoaders) {
        QString name;
        const bool ok = made(name, {owner});
        if (!name.isEmpty()) byOwner.insert(owner, name);
        if (!ok) return false;
    }
    for (const QString& superuser : plan.superuserLoaders) {
        QString name;
        const bool ok = made(name, {});
        if (!name.isEmpty()) bySuperuser.insert(superuser, name);
        if (!ok) return false;
    }
    return !plan.handsOver || made(handOver, {});
}

bool LoadRoles::handToSuperusers(PGconn* c, QString& error) {
    for (auto it = bySuperuser.cbegin(); it != bySuperuser.cend(); ++it)
        if (!work_.run(c,
                       "REASSIGN OWNED BY " + Pg::identifier(c, it.value()) + " TO " +
                           Pg::identifier(c, it.key()),
                       {}, error))
            return false;
    return true;
}

bool LoadRoles::drop(const QString& database, QString& error) {
    if (all().isEmpty()) return true;
    if (!database.isEmpty()) {
        const Pg::Conn c(work_.session(database, error));
        if (!c) return false;
        // Their rights on the database go too, in its catalog row: tried again when its owner
        // changes that row at the same moment.
        for (const QString& role : all())
            if (!RunOnDatabaseRow(work_, c.get(), "DROP OWNED BY " + Pg::identifier(c.get(), role), error))
                return false;
    }
    const Pg::Conn c = AdminSession(work_, error);
    if (!c) return false;
    for (const QString& role : all()) {
        // Rights on shared objects (other databases) go with DROP OWNED in any database.
        const QByteArray quoted = Pg::identifier(c.get(), role);
        if (!RunOnDatabaseRow(work_, c.get(), "DROP OWNED BY " + quoted, error) ||
            !work_.run(c.get(), "DROP ROLE " + quoted, {}, error))
            return false;
        note_.remove(ImportNote::Kind::Role, role);
        ids_.remove(role);
        if (handOver == role) handOver.clear();
        byOwner.removeIf([&](const auto& it) { return it.value() == role; });
        bySuperuser.removeIf([&](const auto& it) { return it.value() == role; });
    }
    return true;
}

QString LoadRoles::loginOf(const LoadStep& step) const {
    switch (step.loader) {
    case Loader::Owner:
        return byOwner.value(step.owner);
    case Loader::Unprivileged:
        return step.owner.isEmpty() ? handOver : bySuperuser.value(step.owner);
    case Loader::ClusterOwner:
        break;
    }
    return {};
}

QStringList LoadRoles::all() const {
    QStringList out = byOwner.values() + bySuperuser.values();
    if (!handOver.isEmpty()) out << handOver;
    return out;
}

bool LoadRoles::make(PGconn* c, QString& name, const QStringList& memberOf, QString& error) {
    // Drawn at random (no client can know it before it is made), and none that a role bears now.
    QString wanted;
    for (;;) {
        wanted = QLatin1String(kLoaderPrefix) + RandomHex();
        const Pg::Result taken =
            work_.run(c, "SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = $1", {wanted.toUtf8()}, error);
        if (!taken) return false;
        if (PQntuples(taken.get()) == 0) break;
    }
    const QByteArray quoted = Pg::identifier(c, wanted);
    // Made in a transaction that ends once the note names the role with its id: a role that
    // exists is noted with what tells it from one made later by the same name.
    if (!work_.run(c, "BEGIN", {}, error)) return false;
    auto undo = [&] {
        QString ignored;
        Pg::exec(c, "ROLLBACK", {}, ignored);
        return false;
    };
    // No password: and one it gives itself (a client's code may run as it) has expired. It
    // inherits nothing: a client's role acts as its owner only by SET ROLE.
    if (!work_.run(c,
                   "CREATE ROLE " + quoted +
                       " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS NOINHERIT "
                       "CONNECTION LIMIT " +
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

bool LoadDatabase(Work& work, ImportEntry& e, Gate& gate, LoadRoles& roles, const QString& workFolder,
                  int& listNumber, QString& why) {
    const EngineInfo& info = work.info();
    const QDir folder(workFolder);
    if (!e.plan.wholeBySuperuser && !roles.make(e.plan, why)) return false;
    // The program's own sessions in it: rights in the dump's encoding; lending and handing over.
    DumpRights rights(work, e.contents, e.loaded);
    const Pg::Conn own(work.session(e.loaded, why));
    if (!own) return false;
    LentRights lent(work, own.get());
    // Once everything is made and filled: what was lent goes back, each superuser gets what was
    // made for it, the "public" schema goes back, and the rights that follow the load are given
    // (before the refreshes, which read as their owners).
    auto settle = [&] {
        return lent.takeBack(why) && roles.handToSuperusers(own.get(), why) && gate.returnPublicSchema(why) &&
               rights.giveTheRest(why);
    };
    // The entries a step runs, by their dump ids.
    auto listOf = [&](const QList<int>& ids, QString& use) {
        const QString list = folder.filePath(QStringLiteral("%1.list").arg(++listNumber));
        QByteArray text;
        for (int id : ids)
            text += QByteArray::number(id) + '\n';
        if (QString failed; !platform::PutFile(list, text, failed)) {
            why = QStringLiteral("the list of what to load could not be written");
            return false;
        }
        use = QStringLiteral("--use-list=") + list;
        return true;
    };
    bool settled = false, rolesGone = false, membersSettled = false;
    for (const LoadStep& step : e.plan.steps) {
        if (step.stage > LoadStage::Extensions && !membersSettled) {
            // What the extensions made is settled before anything else is made.
            if (!SettleExtensionMembers(work, e, why)) return false;
            membersSettled = true;
        }
        if (!settled && step.stage >= LoadStage::Rights) {
            if (!settle()) return false;
            settled = true;
        }
        if (step.stage == LoadStage::Last && !rolesGone) {
            // Default rights and event triggers come last: an event trigger runs in every later
            // statement of its database, as whoever runs it, so the loading roles (and whatever
            // they were given there) are dropped first, and no statement of the program's comes
            // after them.
            if (!roles.drop(e.loaded, why)) return false;
            rolesGone = true;
        }
        if (step.rights) {
            if (!rights.give(step.ids, step.stage < LoadStage::Rights, why)) return false;
            continue;
        }
        const QString login = roles.loginOf(step);
        // CREATE on the database for the owners that make their schemas here (their roles for a
        // superuser's).
        QStringList creators;
        for (const QString& owner : step.creators)
            creators << roles.holderOf(owner);
        if (!gate.close(roles.all(), roles.ids(), creators, why)) return false;
        if (step.loader != Loader::ClusterOwner &&
            !lent.lend(step.loader == Loader::Owner ? step.owner : login, step.needs, why))
            return false;
        HandOver handOver(work, own.get(), roles, step);
        if (!step.lent.isEmpty() && !handOver.begin(why)) return false;
        QString use;
        if (!listOf(step.ids, use)) return false;
        bool ok = false;
        switch (step.loader) {
        case Loader::ClusterOwner:
            // Acting as another superuser that owned an extension it makes.
            ok = runRestore(work, e, OwnerToolArgs(info), OwnerToolEnvironment(),
                            step.owner.isEmpty() || step.owner == info.ownerRole
                                ? QStringList{use}
                                : QStringList{QStringLiteral("--role=") + step.owner, use},
                            why);
            break;
        case Loader::Owner:
            ok = runRestore(work, e, RoleToolArgs(info, login), RoleToolEnvironment(),
                            {QStringLiteral("--role=") + step.owner, use}, why);
            break;
        case Loader::Unprivileged:
            // It owns what it makes, until that is handed to its owner.
            ok = runRestore(work, e, RoleToolArgs(info, login), RoleToolEnvironment(),
                            {QStringLiteral("--no-owner"), use}, why);
            break;
        }
        if (!ok) return false;
        if (!step.lent.isEmpty() && !handOver.end(why)) return false;
    }
    if (!settled && !settle()) return false;
    if (!rolesGone && !roles.drop(e.loaded, why)) return false;
    return gate.seal(why);
}

} // namespace VControl
