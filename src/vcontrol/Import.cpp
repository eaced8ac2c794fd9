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
#include <condition_variable>
#include <mutex>
#include <thread>

namespace VControl {
namespace {

constexpr int kToolTimeoutMs = 30 * 60 * 1000;
// A loading role's sessions: one at a time, and the one before it while it ends.
constexpr int kLoaderConnections = 2;
// While a step runs, how often the database being loaded is swept of sessions not the program's.
constexpr int kSweepMs = 200;

QString randomHex() {
    return QString::number(QRandomGenerator::system()->generate64(), 16);
}

// The engine changes a database's catalog row (its rights, owner, name, whether it takes
// connections) without a lock on the database: of two changes at once, one fails with "tuple
// concurrently updated". A database's owner may change its rights at any moment, so the
// program's own change of such a row is tried again.
bool concurrentlyUpdated(const QString& error) {
    return error.contains(QLatin1String("tuple concurrently updated"));
}

Pg::Result runOnDatabaseRow(Work& work, PGconn* c, const QByteArray& sql, QString& error) {
    for (int attempt = 1;; ++attempt) {
        Pg::Result r = work.run(c, sql, {}, error);
        if (r || attempt == 10 || !concurrentlyUpdated(error) || work.cancelled()) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
    }
}

struct Entry {
    QString file, name, loaded, replaced;
    quint32 loadedOid = 0, targetOid = 0; // the engine's ids of the database loaded and of the one replaced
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
// granted to them or made by them), each noted with its id before it is made so that the next
// start drops what an interrupted import left, and only that. None may log in with a password,
// ever: they reach the engine over the private socket only.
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
            // Their rights on the database go too, in its catalog row: tried again when its owner
            // changes that row at the same moment.
            if (!structure.isEmpty() &&
                !runOnDatabaseRow(work_, c.get(),
                                  "REASSIGN OWNED BY " + Pg::identifier(c.get(), structure) + " TO " +
                                      Pg::identifier(c.get(), owner),
                                  error))
                return false;
            for (const QString& role : all())
                if (!runOnDatabaseRow(work_, c.get(), "DROP OWNED BY " + Pg::identifier(c.get(), role),
                                      error))
                    return false;
        }
        const Pg::Conn c(work_.session(QStringLiteral("template1"), error));
        if (!c) return false;
        for (const QString& role : all()) {
            // Rights on shared objects (other databases) go with DROP OWNED in any database.
            const QByteArray quoted = Pg::identifier(c.get(), role);
            if (!runOnDatabaseRow(work_, c.get(), "DROP OWNED BY " + quoted, error) ||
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

    QStringList all() const {
        QStringList out = byOwner.values();
        if (!structure.isEmpty()) out << structure;
        if (!insertOnly.isEmpty()) out << insertOnly;
        return out;
    }
    QList<quint32> ids() const { return ids_.values(); }

private:
    bool make(PGconn* c, QString& name, const QStringList& memberOf, bool inherit, QString& error) {
        const QString wanted = QLatin1String(kLoaderPrefix) + randomHex();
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
            if (!work_.run(c, "GRANT " + Pg::identifier(c, owner) + " TO " + quoted, {}, error))
                return undo();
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

    Work& work_;
    ImportNote& note_;
    QHash<QString, quint32> ids_;
};

// The rights on a database being loaded, and who may be in it: nobody but the program's own
// sessions. The engine's defaults let everyone connect, and a routine one step makes is open to
// all until a later step gives its rights; a client's session there could also hold a lock that
// a step then waits for without end (pg_restore's own "SET lock_timeout = 0" outranks whatever
// its session is given). So no right on it for PUBLIC, CONNECT for the loading roles only, CREATE
// for its owner (its structure needs it) and, only around the steps that make their schemas,
// publications or extensions, for the owners the plan names. An owner may always give itself
// rights again: before each step the rights are set back and every session that is not the
// program's is ended, and while a step runs such a session is ended within a moment.
class Gate {
public:
    Gate(Work& work, const QString& database, quint32 oid, const QString& owner)
        : work_(work), database_(database), oid_(QByteArray::number(oid)), owner_(owner) {}
    ~Gate() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (sweeper_.joinable()) sweeper_.join();
    }

    // Opens its sessions in the database, before anything of the dump's is there, and shuts it.
    bool open(QString& error) {
        conn_.reset(work_.session(database_, error));
        sweeping_.reset(conn_ ? OpenOwnerSession(work_.info(), database_, error) : nullptr);
        if (!sweeping_) return false;
        const Pg::Result r = work_.run(
            conn_.get(), "SELECT oid FROM pg_catalog.pg_roles WHERE rolname = CURRENT_USER", {}, error);
        if (!r) return false;
        self_ = Pg::cell(r, 0, 0).toUInt();
        return close({}, {}, {}, error);
    }

    // Before a step: the rights are these and no others, and no one else's session is in it.
    bool close(const QStringList& loaders, const QList<quint32>& loaderIds, const QStringList& creators,
               QString& error) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ours_ = "{" + QByteArray::number(self_);
            for (quint32 id : loaderIds)
                ours_ += ',' + QByteArray::number(id);
            ours_ += '}';
        }
        PGconn* c = conn_.get();
        using Right = QPair<QString, QString>; // grantee ("" for PUBLIC), privilege
        QSet<Right> wanted{{owner_, QStringLiteral("CREATE")}};
        for (const QString& role : loaders)
            wanted.insert({role, QStringLiteral("CONNECT")});
        for (const QString& role : creators)
            wanted.insert({role, QStringLiteral("CREATE")});
        const QByteArray db = Pg::identifier(c, database_);
        auto change = [&](const char* verb, const Right& right, const char* towards, const char* tail) {
            static const QStringList known = {QStringLiteral("CONNECT"), QStringLiteral("CREATE"),
                                              QStringLiteral("TEMPORARY")};
            if (!known.contains(right.second)) {
                error =
                    QStringLiteral("the database being loaded holds an unknown right (%1)").arg(right.second);
                return false;
            }
            const QByteArray who =
                right.first.isEmpty() ? QByteArray("PUBLIC") : Pg::identifier(c, right.first);
            return bool(runOnDatabaseRow(work_, c,
                                         QByteArray(verb) + ' ' + right.second.toLatin1() + " ON DATABASE " +
                                             db + ' ' + towards + ' ' + who + tail,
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
        return endOthers(c, 5000, error);
    }

    // Once loaded, until it takes its place: the cluster's owner owns it (so that its real owner
    // can give itself no right on it any more, and what it gave goes), and no one else is in it.
    // Its owner comes back with its properties.
    bool seal(const QString& clusterOwner, QString& error) {
        if (!runOnDatabaseRow(work_, conn_.get(),
                              "ALTER DATABASE " + Pg::identifier(conn_.get(), database_) + " OWNER TO " +
                                  Pg::identifier(conn_.get(), clusterOwner),
                              error))
            return false;
        owner_ = clusterOwner;
        return close({}, {}, {}, error);
    }

    // From now until it is destroyed, a session not the program's is ended within a moment.
    void sweep() {
        if (sweeper_.joinable()) return;
        sweeper_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stop_) {
                lock.unlock();
                QString ignored;
                // Its session ends with the database (a failed load drops it): nothing to guard.
                const bool ok = endOthers(sweeping_.get(), 0, ignored);
                lock.lock();
                if (!ok) break;
                wake_.wait_for(lock, std::chrono::milliseconds(kSweepMs), [this] { return stop_; });
            }
        });
    }

private:
    bool endOthers(PGconn* c, int waitMs, QString& error) {
        QByteArray ours;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ours = ours_;
        }
        // Sessions of the cluster's owner and of the loading roles are the program's: no client
        // logs in as those (over the private socket only, and the roles' passwords never work).
        return bool(
            Pg::exec(c,
                     "SELECT pg_catalog.pg_terminate_backend(a.pid, $3::bigint) "
                     "FROM pg_catalog.pg_stat_activity a WHERE a.datid = $1::oid "
                     "AND a.pid <> pg_catalog.pg_backend_pid() AND NOT (a.usesysid = ANY ($2::oid[]))",
                     {oid_, ours, QByteArray::number(waitMs)}, error));
    }

    Work& work_;
    const QString database_;
    const QByteArray oid_;
    QString owner_;
    quint32 self_ = 0;
    Pg::Conn conn_, sweeping_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    QByteArray ours_ = "{}";
    std::thread sweeper_;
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
    // names: each with the id of the database that took it when it was replaced.
    void start(const EngineInfo& info, const QList<QPair<QString, quint32>>& names) {
        finish();
        done_ = false;
        thread_ = std::thread([this, info, names] {
            QString error;
            const Pg::Conn c(OpenOwnerSession(info, QStringLiteral("template1"), error));
            ImportNote note(info);
            for (const auto& [name, oid] : names)
                if (c && DropNotedDatabase(c.get(), name, oid, error))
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
            // One made but not yet known by its id is left to the next start, which knows it.
            if (!e.loadedOid || !note.holds(ImportNote::Kind::Database, e.loaded)) continue;
            if (DropNotedDatabase(c.get(), e.loaded, e.loadedOid, ignored))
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
            // Made as the cluster's owner (no client can make a database that is the cluster
            // owner's), noted with its id, and only then given to its owner.
            DatabaseProperties made = e.properties;
            made.owner = info.ownerRole;
            if (!note.add(ImportNote::Kind::Database, e.loaded, why)) return failed(e.name, why);
            // It takes no connection until nobody but the program's own may make one.
            if (!work.run(c.get(),
                          CreateDatabaseStatement(c.get(), e.loaded, made, PQserverVersion(c.get())) +
                              " ALLOW_CONNECTIONS false",
                          {}, why)) {
                // An answer tells that nothing was made; a session lost on the way leaves it to
                // the next start.
                if (PQstatus(c.get()) == CONNECTION_OK) note.remove(ImportNote::Kind::Database, e.loaded);
                return failed(e.name, why);
            }
            const Pg::Result r =
                work.run(c.get(), "SELECT oid FROM pg_catalog.pg_database WHERE datname = $1",
                         {e.loaded.toUtf8()}, why);
            e.loadedOid = r && PQntuples(r.get()) == 1 ? Pg::cell(r, 0, 0).toUInt() : 0;
            if (!e.loadedOid)
                return failed(e.name,
                              r ? QStringLiteral("the new database \"%1\" is gone").arg(e.loaded) : why);
            const QByteArray db = Pg::identifier(c.get(), e.loaded);
            const QByteArray owner = Pg::identifier(c.get(), e.properties.owner);
            if (!note.add(ImportNote::Kind::Database, e.loaded, e.loadedOid, why) ||
                !runOnDatabaseRow(work, c.get(), "ALTER DATABASE " + db + " OWNER TO " + owner, why) ||
                !runOnDatabaseRow(work, c.get(), "REVOKE ALL ON DATABASE " + db + " FROM PUBLIC, " + owner,
                                  why) ||
                !runOnDatabaseRow(work, c.get(), "ALTER DATABASE " + db + " ALLOW_CONNECTIONS true", why))
                return failed(e.name, why);
        }
        Gate gate(work, e.loaded, e.loadedOid, e.properties.owner);
        if (!gate.open(why)) return failed(e.name, why);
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
            if (!restore(OwnerToolArgs(info), {}, true) || !gate.seal(info.ownerRole, why))
                return failed(e.name, why);
            continue;
        }
        if (!roles.make(e.plan, why)) return failed(e.name, why);
        gate.sweep();
        bool insertsGiven = false, rolesGone = false;
        for (const LoadStep& step : e.plan.steps) {
            if (step.stage == LoadStage::Last && !rolesGone) {
                // Event triggers come with the last stage and run in every later statement of
                // their database, as whoever runs it: the loading roles (and whatever they own or
                // were given there) are dropped first, so that no statement of the program's
                // comes after them.
                if (!roles.drop(e.loaded, e.properties.owner, why)) return failed(e.name, why);
                rolesGone = true;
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
            if (!gate.close(roles.all(), roles.ids(), step.creators, why)) return failed(e.name, why);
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
        if (!rolesGone && !roles.drop(e.loaded, e.properties.owner, why)) return failed(e.name, why);
        if (!gate.seal(info.ownerRole, why)) return failed(e.name, why);
    }

    Pg::Conn session = admin(why);
    if (!session) return failed({}, why);
    PGconn* c = session.get();
    // A session lost on the way is replaced by a new one.
    auto live = [&](QString& err) {
        if (PQstatus(c) != CONNECTION_OK) {
            session = admin(err);
            c = session.get();
        }
        return c != nullptr;
    };

    // 3. The databases to replace take no new connections and lose the ones they have, so that
    //    they can be renamed. What is closed, and the names the replaced ones will have, are
    //    noted first (with the ids of the databases that bear them): an interrupted import is
    //    undone or finished at the next start.
    QStringList targets;
    for (Entry& e : entries) {
        const Pg::Result r =
            work.run(c, "SELECT oid FROM pg_catalog.pg_database WHERE datname = $1", {e.name.toUtf8()}, why);
        if (!r) return failed({}, why);
        e.existed = PQntuples(r.get()) > 0;
        if (!e.existed) continue;
        e.targetOid = Pg::cell(r, 0, 0).toUInt();
        targets << e.name;
    }
    QStringList stillLocked;
    auto reopen = [&] {
        QString e2;
        const bool up = live(e2);
        for (const QString& t : targets) {
            if (!note.holds(ImportNote::Kind::Closed, t)) continue;
            if (up &&
                Pg::exec(c, "ALTER DATABASE " + Pg::identifier(c, t) + " ALLOW_CONNECTIONS true", {}, e2))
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
        if (e.existed && !note.add(ImportNote::Kind::Database, e.replaced, e.targetOid, why))
            return giveUp(why);
    for (const Entry& e : entries) {
        if (!e.existed) continue;
        if (!note.add(ImportNote::Kind::Closed, e.name, e.targetOid, why) ||
            !work.run(c, "ALTER DATABASE " + Pg::identifier(c, e.name) + " ALLOW_CONNECTIONS false", {}, why))
            return giveUp(QStringLiteral("database \"%1\": %2").arg(e.name, why));
    }
    // The databases renamed: the ones replaced, and the loaded ones (the program's own, but a
    // session that got in would keep them from being renamed).
    QByteArray renamed = "{";
    {
        QStringList names = targets;
        for (const Entry& e : entries)
            names << e.loaded;
        for (qsizetype i = 0; i < names.size(); ++i) {
            QByteArray n = names.at(i).toUtf8();
            n.replace("\\", "\\\\").replace("\"", "\\\"");
            renamed += (i ? ",\"" : "\"") + n + '"';
        }
    }
    renamed += '}';

    // 4. All of them change places in one transaction, each taking its properties: every
    //    database is replaced, or none.
    bool swapped = false;
    QString lost;       // why the session ended while it committed
    qint64 swapPid = 0; // its server process
    for (int attempt = 0; attempt < 3 && !swapped; ++attempt) {
        if (!work.run(c,
                      "SELECT pg_catalog.pg_terminate_backend(pid, 5000) FROM pg_catalog.pg_stat_activity "
                      "WHERE datname = ANY ($1::text[]) AND pid <> pg_catalog.pg_backend_pid()",
                      {renamed}, why))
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
            // Its rights while it loaded go: it takes the dump's, or the engine's defaults.
            const QList<QByteArray> statements =
                e.described ? PropertyStatements(c, e.name, e.properties)
                            : QList<QByteArray>{DefaultRightsStatement(c, e.name),
                                                "ALTER DATABASE " + Pg::identifier(c, e.name) + " OWNER TO " +
                                                    Pg::identifier(c, e.properties.owner)};
            for (const QByteArray& statement : statements) {
                if (!work.run(c, statement, {}, why, &state)) {
                    ok = false;
                    break;
                }
            }
            if (!ok) break;
        }
        if (ok) {
            swapPid = PQbackendPID(c);
            if (work.run(c, "COMMIT", {}, why, &state)) {
                swapped = true;
                break;
            }
            // The engine's answer tells that nothing changed; without one, nobody knows yet.
            if (PQstatus(c) != CONNECTION_OK || state.isEmpty()) {
                lost = why;
                break;
            }
        }
        QString ignored;
        Pg::exec(c, "ROLLBACK", {}, ignored);
        const bool again = state == QLatin1String("55006") || concurrentlyUpdated(why);
        why = QStringLiteral("database \"%1\": %2").arg(failedOn, why);
        // A session that slipped in before connections were refused (end it), or an owner that
        // changed its database's rights at that moment: try again.
        if (!again || work.cancelled()) return giveUp(why);
    }
    if (!lost.isEmpty()) {
        // What the engine holds now tells, once the session's server process is gone (it may
        // still be committing): whether each loaded database bears the name it was to take.
        QString looked;
        int moved = 0, kept = 0;
        bool known = live(looked);
        if (known) {
            const Pg::Result gone = work.run(c,
                                             "SELECT pg_catalog.pg_terminate_backend(pid, 10000) FROM "
                                             "pg_catalog.pg_stat_activity WHERE pid = $1::int",
                                             {QByteArray::number(swapPid)}, looked);
            known = gone && (PQntuples(gone.get()) == 0 || Pg::cell(gone, 0, 0) == QLatin1String("t"));
            if (gone && !known) looked = QStringLiteral("the session that committed does not end");
        }
        for (const Entry& e : entries) {
            if (!known) break;
            const Pg::Result r = work.run(c, "SELECT datname FROM pg_catalog.pg_database WHERE oid = $1::oid",
                                          {QByteArray::number(e.loadedOid)}, looked);
            known = bool(r);
            const QString now = r && PQntuples(r.get()) == 1 ? Pg::cell(r, 0, 0) : QString();
            moved += now == e.name;
            kept += now == e.loaded;
        }
        if (known && moved == entries.size()) {
            swapped = true;
        } else if (known && kept == entries.size()) {
            return giveUp(
                QStringLiteral("the session that replaced the databases ended while it committed (%1)")
                    .arg(lost));
        } else {
            // Left as they are, closed where they were closed: the note names all of it.
            if (known) looked = QStringLiteral("the databases are neither all replaced nor all as they were");
            error =
                QStringLiteral("whether the databases were replaced is not known: the session that replaced "
                               "them ended while it committed (%1) and they could not be looked at (%2); "
                               "the next start finishes or undoes the import")
                    .arg(lost, looked);
            return false;
        }
    }
    if (!swapped) return giveUp(why);
    // The loaded databases have their real names now, and the real names hold them.
    for (const Entry& e : entries) {
        note.remove(ImportNote::Kind::Database, e.loaded);
        note.remove(ImportNote::Kind::Closed, e.name);
    }

    // 5. The replaced databases go once this has answered (else the next start removes them).
    QList<QPair<QString, quint32>> replaced;
    for (const Entry& e : entries)
        if (e.existed) replaced.append({e.replaced, e.targetOid});
    if (!replaced.isEmpty()) replacedDatabases().start(info, replaced);
    return true;
}

} // namespace VControl
