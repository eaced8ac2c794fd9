#include "vcontrol/BackupArchive.h"
#include "vcontrol/DatabaseProperties.h"
#include "vcontrol/DataWork.h"
#include "vcontrol/DumpContents.h"
#include "vcontrol/ImportLeftovers.h"
#include "vcontrol/LoadPlan.h"
#include "vcontrol/Roles.h"
#include "vcontrol/Sessions.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <thread>

namespace VControl {
namespace {

constexpr int kToolTimeoutMs = 30 * 60 * 1000;
// A loading role's sessions: one at a time, and the one before it while it ends.
constexpr int kLoaderConnections = 2;

QString randomHex() {
    return QString::number(QRandomGenerator::system()->generate64(), 16);
}

struct Entry {
    QString file, name, loaded, replaced;
    DatabaseProperties properties;
    bool described = false; // the dump carries its properties (dumps of earlier versions do not)
    bool existed = false;
    DumpContents contents;
    LoadPlan plan;
};

// The file beside the dump must say what the dump itself says of its owners: a changed one is
// refused, whatever it says.
bool sideFileAgrees(const Entry& e, QString& why) {
    const QString owner = e.contents.databaseOwner();
    if (owner.isEmpty()) {
        why = QStringLiteral("the dump does not name its database's owner");
        return false;
    }
    if (e.properties.owner != owner) {
        why = QStringLiteral(
                  "the file beside the dump names \"%1\" as the database's owner, the dump itself \"%2\"")
                  .arg(e.properties.owner, owner);
        return false;
    }
    const QStringList named = e.contents.owners();
    QStringList listed = e.properties.objectOwners;
    listed.sort();
    listed.removeDuplicates();
    bool differs = listed != named;
    if (e.properties.version < 2) {
        // Earlier files listed the catalog's owners, the engine's own among them: every owner the
        // dump names must be there.
        differs = false;
        for (const QString& o : named)
            differs =
                differs || (o != owner && o != QLatin1String("pg_database_owner") && !listed.contains(o));
    }
    if (differs) {
        why = QStringLiteral("the file beside the dump names other owners (%1) than the dump itself (%2)")
                  .arg(listed.join(QStringLiteral(", ")), named.join(QStringLiteral(", ")));
        return false;
    }
    return true;
}

// The roles one database is loaded with: made for it and dropped after it (with whatever was
// granted to them or made by them), each noted before it is made so that the next start drops
// what an interrupted import left. None may log in with a password, ever: they reach the engine
// over the private socket only.
class LoadRoles {
public:
    LoadRoles(Work& work, ImportNote& note) : work_(work), note_(note) {}

    QString structure, insertOnly;
    QHash<QString, QString> byOwner;

    bool make(const LoadPlan& plan, QString& error) {
        const Pg::Conn c(work_.session(QStringLiteral("template1"), error));
        if (!c) return false;
        if (!plan.structureBySuperuser && !make(c.get(), structure, plan.owners, true, error)) return false;
        for (const QString& owner : plan.ownerLoaders) {
            QString name;
            const bool made = make(c.get(), name, {owner}, false, error);
            if (!name.isEmpty()) byOwner.insert(owner, name);
            if (!made) return false;
        }
        return plan.insertTables.isEmpty() || make(c.get(), insertOnly, {}, false, error);
    }

    // Drops them. database is where they worked, when it is kept: what they own there goes
    // (what the structure's role owns goes to owner), and so does what was granted to them.
    bool drop(const QString& database, const QString& owner, QString& error) {
        if (all().isEmpty()) return true;
        if (!database.isEmpty()) {
            const Pg::Conn c(work_.session(database, error));
            if (!c) return false;
            if (!structure.isEmpty() && !work_.run(c.get(),
                                                   "REASSIGN OWNED BY " + Pg::identifier(c.get(), structure) +
                                                       " TO " + Pg::identifier(c.get(), owner),
                                                   {}, error))
                return false;
            for (const QString& role : all())
                if (!work_.run(c.get(), "DROP OWNED BY " + Pg::identifier(c.get(), role), {}, error))
                    return false;
        }
        const Pg::Conn c(work_.session(QStringLiteral("template1"), error));
        if (!c) return false;
        for (const QString& role : all()) {
            // Rights on shared objects (other databases) go with DROP OWNED in any database.
            const QByteArray quoted = Pg::identifier(c.get(), role);
            if (!work_.run(c.get(), "DROP OWNED BY " + quoted, {}, error) ||
                !work_.run(c.get(), "DROP ROLE " + quoted, {}, error))
                return false;
            note_.remove(ImportNote::Kind::Role, role);
            if (structure == role) structure.clear();
            if (insertOnly == role) insertOnly.clear();
            byOwner.removeIf([&](const auto& it) { return it.value() == role; });
        }
        return true;
    }

    QString loginOf(const LoadStep& step) const {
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

private:
    QStringList all() const {
        QStringList out = byOwner.values();
        if (!structure.isEmpty()) out << structure;
        if (!insertOnly.isEmpty()) out << insertOnly;
        return out;
    }

    bool make(PGconn* c, QString& name, const QStringList& memberOf, bool inherit, QString& error) {
        const QString wanted = QLatin1String(kLoaderPrefix) + randomHex();
        if (!note_.add(ImportNote::Kind::Role, wanted, error)) return false;
        // No password: and one it gives itself (a client's code may run as it) has expired.
        const QByteArray quoted = Pg::identifier(c, wanted);
        if (!work_.run(c,
                       "CREATE ROLE " + quoted +
                           " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS " +
                           (inherit ? "INHERIT" : "NOINHERIT") + " CONNECTION LIMIT " +
                           QByteArray::number(kLoaderConnections) + " VALID UNTIL '-infinity'",
                       {}, error)) {
            note_.remove(ImportNote::Kind::Role, wanted);
            return false;
        }
        name = wanted;
        for (const QString& owner : memberOf)
            if (!work_.run(c, "GRANT " + Pg::identifier(c, owner) + " TO " + quoted, {}, error)) return false;
        return true;
    }

    Work& work_;
    ImportNote& note_;
};

// CREATE on the database for the owners that are given a schema or a publication, or make an
// extension, while the database is made, taken back before the dump's own rights are given: the
// database's rights come with its properties, when it takes its place.
class TemporaryRights {
public:
    explicit TemporaryRights(Work& work) : work_(work) {}

    bool onDatabase(PGconn* c, const QString& database, const QStringList& roles, QString& error) {
        for (const QString& role : roles) {
            const Pg::Result r = work_.run(c, "SELECT pg_catalog.has_database_privilege($1, $2, 'CREATE')",
                                           {role.toUtf8(), database.toUtf8()}, error);
            if (!r) return false;
            if (Pg::cell(r, 0, 0) == QLatin1String("t")) continue;
            if (!grant(c, "CREATE ON DATABASE " + Pg::identifier(c, database), role, error)) return false;
        }
        return true;
    }

    // Takes back what was given, each right from the role it was given to (the work database's
    // rights were the engine's defaults then: nothing else is taken).
    bool revoke(const QString& database, QString& error) {
        if (given_.isEmpty()) return true;
        const Pg::Conn c(work_.session(database, error));
        if (!c) return false;
        for (const auto& [what, role] : given_)
            if (!work_.run(c.get(), "REVOKE " + what + " FROM " + Pg::identifier(c.get(), role), {}, error))
                return false;
        given_.clear();
        return true;
    }

private:
    bool grant(PGconn* c, const QByteArray& what, const QString& role, QString& error) {
        if (!work_.run(c, "GRANT " + what + " TO " + Pg::identifier(c, role), {}, error)) return false;
        given_.append({what, role});
        return true;
    }

    Work& work_;
    QList<QPair<QByteArray, QString>> given_;
};

// Drops the databases an import replaced once it has answered: each drop makes the engine write a
// checkpoint (everything just loaded goes to disk), which the answer need not wait for. They are
// closed and noted until then, so a stop meanwhile leaves them to the next start. One drop after
// another: the next import waits for the previous one's; the program's end waits too.
class Dropper {
public:
    ~Dropper() { finish(); }
    // Waits until the drops have ended; false, with them still going on, once stop is set.
    bool wait(const std::atomic<bool>* stop) {
        while (thread_.joinable() && !done_) {
            if (stop && *stop) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        finish();
        return true;
    }
    void start(const EngineInfo& info, const QStringList& names) {
        finish();
        done_ = false;
        thread_ = std::thread([this, info, names] {
            QString error;
            const Pg::Conn c(OpenOwnerSession(info, QStringLiteral("template1"), error));
            ImportNote note(info);
            for (const QString& name : names)
                if (c && Pg::exec(c.get(), "DROP DATABASE " + Pg::identifier(c.get(), name) + " WITH (FORCE)",
                                  {}, error))
                    note.remove(ImportNote::Kind::Database, name);
            done_ = true;
        });
    }

private:
    void finish() {
        if (thread_.joinable()) thread_.join();
    }
    std::thread thread_;
    std::atomic<bool> done_{true};
};

Dropper& replacedDatabases() {
    static Dropper dropper;
    return dropper;
}

} // namespace

bool Import(Work& work, QString& error) {
    // The databases an earlier import replaced are gone before this one looks at any.
    if (!replacedDatabases().wait(work.cancelFlag())) {
        error = QStringLiteral("the data is as it was: ") + QLatin1String(kCancelledText);
        return false;
    }
    const EngineInfo& info = work.info();
    const QString path = info.dumpPath();
    auto unchanged = [&](const QString& why) {
        error = QStringLiteral("the data is as it was: ") + why;
        return false;
    };
    if (!QFileInfo(path).isFile())
        return unchanged(QStringLiteral("there is no dump in the folder \"Export\""));
    QTemporaryDir folder(info.exportFolder() + QStringLiteral("/.database.load-XXXXXX"));
    if (!folder.isValid())
        return unchanged(QStringLiteral("no room to read the dump in the folder \"Export\""));
    QString why;
    // The whole file is checked before anything is changed.
    BackupArchive::Options options;
    options.stop = work.cancelFlag();
    options.sync = false; // read once by the engine's tools and removed
    if (!BackupArchive::extract(path, folder.path(), why, {}, options)) return unchanged(why);
    QFile indexFile(folder.filePath(QStringLiteral("index")));
    if (!indexFile.open(QIODevice::ReadOnly)) return unchanged(QStringLiteral("the dump has no index"));
    QList<Entry> entries;
    for (const QByteArray& line : indexFile.readAll().split('\n')) {
        if (line.isEmpty()) continue;
        const qsizetype blank = line.indexOf(' ');
        const QString file = QString::fromUtf8(line.left(blank));
        if (blank <= 0 || !BackupArchive::pathIsSafe(file) || file.contains(QLatin1Char('/')) ||
            !file.endsWith(QLatin1String(".dump")))
            return unchanged(QStringLiteral("the dump's index is damaged"));
        Entry e;
        e.file = folder.filePath(file);
        e.name = QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(blank + 1)));
        const QString hex = randomHex();
        e.loaded = QLatin1String(kLoadPrefix) + hex;
        e.replaced = QLatin1String(kReplacedPrefix) + hex;
        // Who owns what comes from the dump itself; the file beside it must agree.
        if (!ReadDumpContents(e.file, e.contents, why))
            return unchanged(QStringLiteral("database \"%1\": %2").arg(e.name, why));
        QFile described(folder.filePath(file.chopped(5) + QStringLiteral(".json")));
        if (described.open(QIODevice::ReadOnly)) {
            if (!DatabaseProperties::fromJson(described.readAll(), e.properties, why) ||
                !sideFileAgrees(e, why))
                return unchanged(QStringLiteral("database \"%1\": %2").arg(e.name, why));
            e.described = true;
        }
        e.properties.name = e.name;
        entries.append(e);
    }

    // Each step holds a session in "template1" only while it runs: clients create their
    // databases from it.
    auto admin = [&](QString& err) { return Pg::Conn(work.session(QStringLiteral("template1"), err)); };

    // 1. Every database's owners are roles here, and what each is: the load of each is planned
    //    before anything is made.
    {
        const Pg::Conn c = admin(why);
        if (!c) return unchanged(why);
        for (Entry& e : entries) {
            auto refused = [&](const QString& reason) {
                return unchanged(QStringLiteral("database \"%1\": %2").arg(e.name, reason));
            };
            if (!e.described) {
                // An earlier version's dump says nothing of its database: it goes to the owner of
                // the database it replaces, or to the initial account.
                const Pg::Result r =
                    Pg::exec(c.get(),
                             "SELECT pg_catalog.pg_get_userbyid(d.datdba), r.rolsuper "
                             "FROM pg_catalog.pg_database d JOIN pg_catalog.pg_roles r ON r.oid = d.datdba "
                             "WHERE d.datname = $1",
                             {e.name.toUtf8()}, why);
                if (!r) return refused(why);
                const bool ownedByClient = PQntuples(r.get()) == 1 && Pg::cell(r, 0, 1) != QLatin1String("t");
                e.properties.owner = ownedByClient ? Pg::cell(r, 0, 0) : info.initialAccount;
            }
            const QString owner = e.properties.owner;
            QSet<QString> superusers;
            QStringList roles{owner};
            for (const QString& o : e.contents.owners())
                if (!roles.contains(EffectiveOwner(o, owner))) roles << EffectiveOwner(o, owner);
            for (const QString& role : roles) {
                RoleFacts facts;
                if (!RoleOf(c.get(), role, facts, why)) return refused(why);
                if (!facts.exists)
                    return refused(
                        role == owner ? QStringLiteral("its owner \"%1\" is no role of this server").arg(role)
                                      : QStringLiteral("the owner \"%1\" of objects in it is no role of "
                                                       "this server")
                                            .arg(role));
                if (facts.superuser) superusers.insert(role);
            }
            if (!PlanLoad(e.contents, owner, superusers, e.plan, why)) return refused(why);
        }
    }

    ImportNote note(info);
    auto dropLoaded = [&] {
        // A stop does not wait for this (each drop writes a checkpoint): the next start drops
        // these databases, as the note names them.
        if (work.cancelled()) return;
        QString ignored;
        const Pg::Conn c = admin(ignored);
        if (!c) return;
        for (const Entry& e : entries) {
            if (!note.holds(ImportNote::Kind::Database, e.loaded)) continue;
            if (Pg::exec(c.get(),
                         "DROP DATABASE IF EXISTS " + Pg::identifier(c.get(), e.loaded) + " WITH (FORCE)", {},
                         ignored))
                note.remove(ImportNote::Kind::Database, e.loaded);
        }
    };
    LoadRoles roles(work, note);
    auto failed = [&](const QString& database, const QString& reason) {
        dropLoaded();
        // The roles once their database is gone (and left to the next start when stopping).
        QString ignored;
        if (!work.cancelled()) roles.drop({}, {}, ignored);
        return unchanged(database.isEmpty() ? reason
                                            : QStringLiteral("database \"%1\": %2").arg(database, reason));
    };

    // 2. Each database is loaded into a new one of its own; nothing a user sees changes.
    int listNumber = 0;
    for (Entry& e : entries) {
        {
            const Pg::Conn c = admin(why);
            if (!c) return failed({}, why);
            if (!note.add(ImportNote::Kind::Database, e.loaded, why) ||
                !work.run(c.get(),
                          CreateDatabaseStatement(c.get(), e.loaded, e.properties, PQserverVersion(c.get())),
                          {}, why))
                return failed(e.name, why);
        }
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
            if (!restore(OwnerToolArgs(info), {}, true)) return failed(e.name, why);
            continue;
        }
        if (!roles.make(e.plan, why)) return failed(e.name, why);
        TemporaryRights rights(work);
        {
            const Pg::Conn c(work.session(e.loaded, why));
            if (!c || !rights.onDatabase(c.get(), e.loaded, e.plan.databaseCreators, why))
                return failed(e.name, why);
        }
        bool insertsGiven = false, rightsTaken = false;
        for (const LoadStep& step : e.plan.steps) {
            if (step.stage >= LoadStage::Rights && !rightsTaken) {
                if (!rights.revoke(e.loaded, why)) return failed(e.name, why);
                rightsTaken = true;
            }
            if (step.loader == Loader::InsertOnly && !insertsGiven) {
                // A superuser's tables are filled by a role that may do nothing else.
                insertsGiven = true;
                const Pg::Conn c(work.session(e.loaded, why));
                if (!c) return failed(e.name, why);
                const QByteArray role = Pg::identifier(c.get(), roles.insertOnly);
                for (const auto& [schema, table] : e.plan.insertTables) {
                    const QByteArray s = Pg::identifier(c.get(), schema);
                    if (!work.run(c.get(), "GRANT USAGE ON SCHEMA " + s + " TO " + role, {}, why) ||
                        !work.run(c.get(),
                                  "GRANT INSERT ON TABLE " + s + '.' + Pg::identifier(c.get(), table) +
                                      " TO " + role,
                                  {}, why))
                        return failed(e.name, why);
                }
            }
            // The entries this step runs, by their dump ids.
            const QString list = folder.filePath(QStringLiteral("%1.list").arg(++listNumber));
            {
                QByteArray ids;
                for (int id : step.ids)
                    ids += QByteArray::number(id) + '\n';
                QFile f(list);
                if (!f.open(QIODevice::WriteOnly) || f.write(ids) != ids.size()) {
                    return failed(e.name, QStringLiteral("the list of what to load could not be written"));
                }
            }
            const QStringList use = {QStringLiteral("--use-list=") + list};
            const bool ok = step.loader == Loader::ClusterOwner
                                ? restore(OwnerToolArgs(info), use, true)
                                : restore(RoleToolArgs(info, roles.loginOf(step)),
                                          (step.loader == Loader::Owner
                                               ? QStringList{QStringLiteral("--role=") + step.owner}
                                               : QStringList{}) +
                                              use,
                                          false);
            if (!ok) return failed(e.name, why);
        }
        if (!rightsTaken && !rights.revoke(e.loaded, why)) return failed(e.name, why);
        if (!roles.drop(e.loaded, e.properties.owner, why)) return failed(e.name, why);
    }

    const Pg::Conn session = admin(why);
    if (!session) return failed({}, why);
    PGconn* c = session.get();

    // 3. The databases to replace take no new connections and lose the ones they have, so that
    //    they can be renamed. What is closed, and the names the replaced ones will have, are
    //    noted first: an interrupted import is undone at the next start.
    QStringList targets;
    for (Entry& e : entries) {
        const Pg::Result r =
            work.run(c, "SELECT 1 FROM pg_catalog.pg_database WHERE datname = $1", {e.name.toUtf8()}, why);
        if (!r) return failed({}, why);
        e.existed = PQntuples(r.get()) > 0;
        if (e.existed) targets << e.name;
    }
    QStringList stillLocked;
    auto reopen = [&] {
        for (const QString& t : targets) {
            if (!note.holds(ImportNote::Kind::Closed, t)) continue;
            QString e2;
            if (Pg::exec(c, "ALTER DATABASE " + Pg::identifier(c, t) + " ALLOW_CONNECTIONS true", {}, e2))
                note.remove(ImportNote::Kind::Closed, t);
            else
                stillLocked << QStringLiteral("\"%1\" (%2)").arg(t, e2);
        }
    };
    auto giveUp = [&](const QString& reason) {
        reopen();
        for (const Entry& e : entries)
            note.remove(ImportNote::Kind::Database, e.replaced);
        QString text = reason;
        if (!stillLocked.isEmpty())
            text += QStringLiteral("; these databases still refuse connections until the next start: ") +
                    stillLocked.join(QStringLiteral(", "));
        return failed({}, text);
    };
    for (const Entry& e : entries)
        if (e.existed && !note.add(ImportNote::Kind::Database, e.replaced, why)) return giveUp(why);
    for (const QString& t : targets) {
        if (!note.add(ImportNote::Kind::Closed, t, why) ||
            !work.run(c, "ALTER DATABASE " + Pg::identifier(c, t) + " ALLOW_CONNECTIONS false", {}, why))
            return giveUp(QStringLiteral("database \"%1\": %2").arg(t, why));
    }
    QByteArray targetArray = "{";
    for (qsizetype i = 0; i < targets.size(); ++i) {
        QByteArray n = targets.at(i).toUtf8();
        n.replace("\\", "\\\\").replace("\"", "\\\"");
        targetArray += (i ? ",\"" : "\"") + n + '"';
    }
    targetArray += '}';

    // 4. All of them change places in one transaction, each taking its properties: every
    //    database is replaced, or none.
    bool swapped = false;
    for (int attempt = 0; attempt < 3 && !swapped; ++attempt) {
        if (!targets.isEmpty() &&
            !work.run(c,
                      "SELECT pg_catalog.pg_terminate_backend(pid, 5000) FROM pg_catalog.pg_stat_activity "
                      "WHERE datname = ANY ($1::text[]) AND pid <> pg_catalog.pg_backend_pid()",
                      {targetArray}, why))
            return giveUp(why);
        QString state;
        QString failedOn; // the database the failing step was about
        if (!work.run(c, "BEGIN", {}, why)) return giveUp(why);
        bool ok = true;
        for (const Entry& e : entries) {
            failedOn = e.name;
            const QByteArray target = Pg::identifier(c, e.name);
            if ((e.existed &&
                 !work.run(c, "ALTER DATABASE " + target + " RENAME TO " + Pg::identifier(c, e.replaced), {},
                           why, &state)) ||
                !work.run(c, "ALTER DATABASE " + Pg::identifier(c, e.loaded) + " RENAME TO " + target, {},
                          why, &state)) {
                ok = false;
                break;
            }
            if (!e.described) continue;
            for (const QByteArray& statement : PropertyStatements(c, e.name, e.properties)) {
                if (!work.run(c, statement, {}, why, &state)) {
                    ok = false;
                    break;
                }
            }
            if (!ok) break;
        }
        if (ok && work.run(c, "COMMIT", {}, why, &state)) {
            swapped = true;
            break;
        }
        QString ignored;
        Pg::exec(c, "ROLLBACK", {}, ignored);
        why = QStringLiteral("database \"%1\": %2").arg(failedOn, why);
        // A session that slipped in before connections were refused: end it and try again.
        if (state != QLatin1String("55006") || work.cancelled()) return giveUp(why);
    }
    if (!swapped) return giveUp(why);
    // The loaded databases have their real names now, and the real names hold them.
    for (const Entry& e : entries) {
        note.remove(ImportNote::Kind::Database, e.loaded);
        note.remove(ImportNote::Kind::Closed, e.name);
    }

    // 5. The replaced databases go once this has answered (else the next start removes them).
    QStringList replaced;
    for (const Entry& e : entries)
        if (e.existed) replaced << e.replaced;
    if (!replaced.isEmpty()) replacedDatabases().start(info, replaced);
    return true;
}

} // namespace VControl
