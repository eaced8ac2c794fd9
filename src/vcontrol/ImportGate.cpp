#include "vcontrol/ImportGate.h"

#include "vcontrol/ImportStages.h"
#include "vcontrol/Sessions.h"

#include <QPair>
#include <QSet>

#include <chrono>

namespace VControl {
namespace {

// While a step runs, how often the database being loaded is swept of sessions not the program's.
constexpr int kSweepMs = 200;

} // namespace

Gate::Gate(Work& work, const QString& database, quint32 oid, const QString& owner)
    : work_(work), database_(database), oid_(QByteArray::number(oid)), owner_(owner) {}

Gate::~Gate() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
}

bool Gate::open(QString& error) {
    conn_.reset(work_.session(database_, error));
    sweeping_.reset(conn_ ? OpenOwnerSession(work_.info(), database_, error) : nullptr);
    if (!sweeping_) return false;
    const Pg::Result r =
        work_.run(conn_.get(), "SELECT oid FROM pg_catalog.pg_roles WHERE rolname = CURRENT_USER", {}, error);
    if (!r) return false;
    self_ = Pg::cell(r, 0, 0).toUInt();
    return close({}, {}, {}, error);
}

bool Gate::close(const QStringList& loaders, const QList<quint32>& loaderIds, const QStringList& creators,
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

bool Gate::seal(const QString& clusterOwner, QString& error) {
    if (!RunOnDatabaseRow(work_, conn_.get(),
                          "ALTER DATABASE " + Pg::identifier(conn_.get(), database_) + " OWNER TO " +
                              Pg::identifier(conn_.get(), clusterOwner),
                          error))
        return false;
    owner_ = clusterOwner;
    return close({}, {}, {}, error);
}

void Gate::sweep() {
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

bool Gate::endOthers(PGconn* c, int waitMs, QString& error) {
    QByteArray ours;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ours = ours_;
    }
    // Sessions of the cluster's owner and of the loading roles are the program's: no client
    // logs in as those (over the private socket only, and the roles' passwords never work).
    return bool(Pg::exec(c,
                         "SELECT pg_catalog.pg_terminate_backend(a.pid, $3::bigint) "
                         "FROM pg_catalog.pg_stat_activity a WHERE a.datid = $1::oid "
                         "AND a.pid <> pg_catalog.pg_backend_pid() AND NOT (a.usesysid = ANY ($2::oid[]))",
                         {oid_, ours, QByteArray::number(waitMs)}, error));
}

} // namespace VControl
