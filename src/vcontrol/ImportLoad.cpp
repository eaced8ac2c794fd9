#include "platform/OwnFolder.h"
#include "vcontrol/ImportGate.h"
#include "vcontrol/ImportStages.h"
#include "vcontrol/Sessions.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>

#include <algorithm>
#include <iterator>

namespace VControl {
namespace {

constexpr int kToolTimeoutMs = 30 * 60 * 1000;
// A loading role's sessions: one at a time, and the one before it while it ends.
constexpr int kLoaderConnections = 2;

bool isRightsEntry(const DumpEntry& entry) {
    return entry.kind == QLatin1String("ACL") || entry.kind == QLatin1String("ACL LANGUAGE") ||
           entry.kind == QLatin1String("DEFAULT ACL");
}

bool givesRights(const LoadStep& step, const QHash<int, const DumpEntry*>& byId) {
    for (int id : step.ids)
        if (const DumpEntry* entry = byId.value(id); entry && isRightsEntry(*entry)) return true;
    return false;
}

// The engine only warns when a GRANT or REVOKE gives or takes nothing (its grantor lacks the
// grant option, say), and pg_restore goes on.
bool rightsNotGiven(const QByteArray& message) {
    static const QByteArray kinds[] = {"no privileges were granted", "not all privileges were granted",
                                       "no privileges could be revoked",
                                       "not all privileges could be revoked"};
    return std::any_of(std::begin(kinds), std::end(kinds),
                       [&](const QByteArray& k) { return message.startsWith(k); });
}

// Runs pg_restore as login on e.loaded with these options. Where it gives rights (asked by
// rights), a GRANT or REVOKE the engine only warned about fails it: the tool tells the engine's
// warnings only when verbose, here in the engine's own words; its progress lines stay out of the
// engine's log.
bool runRestore(Work& work, const ImportEntry& e, const QStringList& login, QProcessEnvironment env,
                const QStringList& more, bool rights, QString& why) {
    const EngineInfo& info = work.info();
    QStringList args =
        login + QStringList{QStringLiteral("--single-transaction"), QStringLiteral("--exit-on-error"),
                            QStringLiteral("--dbname=dbname=") + ConninfoValue(e.loaded)};
    if (rights) {
        args << QStringLiteral("--verbose");
        env.insert(QStringLiteral("PGOPTIONS"),
                   env.value(QStringLiteral("PGOPTIONS")) + QStringLiteral(" -c lc_messages=C"));
    }
    QProcess tool;
    SetUpTool(tool, info, info.tool("pg_restore"), args + more + QStringList{e.file}, env);
    if (!rights) return RunToolProcess(info, tool, kToolTimeoutMs, why, &work);
    QByteArray said;
    const bool ran = RunToolProcess(info, tool, kToolTimeoutMs, why, &work, &said);
    QByteArray told;
    QString lost;
    static const QByteArray engineWarning = "pg_restore: WARNING:  ";
    for (const QByteArray& line : said.split('\n')) {
        // Its progress, which only --verbose tells.
        static const QByteArray progress[] = {"pg_restore: connecting ",      "pg_restore: creating ",
                                              "pg_restore: processing ",      "pg_restore: executing ",
                                              "pg_restore: restoring ",       "pg_restore: restored ",
                                              "pg_restore: implied data-only"};
        if (line.isEmpty() || std::any_of(std::begin(progress), std::end(progress),
                                          [&](const QByteArray& p) { return line.startsWith(p); }))
            continue;
        told += line + '\n';
        if (lost.isEmpty() && line.startsWith(engineWarning) &&
            rightsNotGiven(line.mid(engineWarning.size())))
            lost = QString::fromUtf8(line.mid(engineWarning.size())).trimmed();
    }
    if (!told.isEmpty()) platform::AppendToFile(info.databaseLog(), told.right(64 * 1024));
    if (!ran) return false;
    if (!lost.isEmpty()) {
        why = QStringLiteral("the rights were not given as the dump says: %1").arg(lost);
        return false;
    }
    return true;
}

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

bool LoadDatabase(Work& work, ImportEntry& e, Gate& gate, LoadRoles& roles, const QString& workFolder,
                  int& listNumber, QString& why) {
    const EngineInfo& info = work.info();
    const QDir folder(workFolder);
    auto restore = [&](const QStringList& login, const QStringList& more, bool asOwner, bool rights) {
        return runRestore(work, e, login, asOwner ? OwnerToolEnvironment() : RoleToolEnvironment(), more,
                          rights, why);
    };
    if (e.plan.wholeBySuperuser) {
        // Nothing of a client's in it: the cluster's owner loads it whole, as one transaction.
        return restore(OwnerToolArgs(info), {}, true, true) && gate.seal(why);
    }
    QHash<int, const DumpEntry*> byId;
    for (const DumpEntry& entry : e.contents.entries)
        byId.insert(entry.id, &entry);
    if (!roles.make(e.plan, why)) return false;
    bool insertsGiven = false, rolesGone = false;
    for (const LoadStep& step : e.plan.steps) {
        if (step.stage == LoadStage::Last && !rolesGone) {
            // Event triggers come with the last stage and run in every later statement of
            // their database, as whoever runs it: the loading roles (and whatever they own or
            // were given there) are dropped first, and the "public" schema goes back, so that no
            // statement of the program's comes after them.
            if (!roles.drop(e.loaded, e.properties.owner, why) || !gate.returnPublicSchema(why)) return false;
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
            if (QString failed; !platform::PutFile(list, ids, failed)) {
                why = QStringLiteral("the list of what to load could not be written");
                return false;
            }
        }
        const QStringList use = {QStringLiteral("--use-list=") + list};
        const bool ok =
            step.loader == Loader::ClusterOwner
                ? restore(OwnerToolArgs(info), use, true, givesRights(step, byId))
                : restore(RoleToolArgs(info, roles.loginOf(step)),
                          (step.loader == Loader::Owner ? QStringList{QStringLiteral("--role=") + step.owner}
                                                        : QStringList{}) +
                              use,
                          false, false);
        if (!ok) return false;
    }
    if (!rolesGone && !roles.drop(e.loaded, e.properties.owner, why)) return false;
    return gate.seal(why);
}

} // namespace VControl
