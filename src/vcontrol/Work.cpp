/*
 * Runs SQL and engine tools so that another thread can end them, and names who held the lock when
 * a wait for it gives up. Work::run() registers its statement with the shared CancelToken, sends
 * it and polls for results; after half a second it starts calling waiting(), which asks a second
 * session who blocks the program's sessions and keeps the answer in holder_ for lockMessage(). The
 * token's mutex guards the registered handles; holder_ and the lookup session have no lock, so
 * they belong to the thread doing the work.
 */
#include "vcontrol/Work.h"

#include "vcontrol/Sessions.h"

#include <QElapsedTimer>

#include <poll.h>
#include <vector>

namespace VControl {

void CancelToken::request() {
    // Set before the loop: a run() that registers its handle too late for the loop then finds the
    // flag set and sends nothing.
    flag_ = true;
    // Held across the PQcancel() calls, so a run() that ends meanwhile waits in watch() and cannot
    // free a handle in use here.
    const std::lock_guard<std::mutex> lock(mutex_);
    char buffer[256];
    for (PGcancel* c : running_)
        PQcancel(c, buffer, int(sizeof buffer));
}

void CancelToken::watch(PGcancel* c, bool on) {
    if (!c) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (on)
        running_.insert(c);
    else
        running_.erase(c);
}

Work::Work(EngineInfo info, std::shared_ptr<CancelToken> cancel)
    : info_(std::move(info)), cancel_(std::move(cancel)) {
    if (!cancel_) cancel_ = std::make_shared<CancelToken>();
}

Work::~Work() {
    endWatch();
}

PGconn* Work::session(const QString& database, QString& error) const {
    if (database == QLatin1String("template1")) return programSession(error);
    return OpenOwnerSession(info_, database, error);
}

PGconn* Work::programSession(QString& error) const {
    return OpenProgramSession(info_, error);
}

Pg::Result Work::run(PGconn* c, const QByteArray& sql, const QList<QByteArray>& params, QString& error,
                     QString* state) {
    auto stopped = [&] {
        error = QLatin1String(kCancelledText);
        // PostgreSQL's code for a cancelled query, so *state reads the same whether the engine
        // ended the statement or it was not sent.
        if (state) *state = QStringLiteral("57014");
        return nullptr;
    };
    if (cancelled()) return stopped();
    begin();
    PGcancel* cancel = PQgetCancel(c);
    cancel_->watch(cancel, true);
    struct Unwatch {
        CancelToken& token;
        PGcancel* c;
        // Unregisters before it frees, or request() could use a freed handle; as a destructor it
        // covers each return below.
        ~Unwatch() {
            token.watch(c, false);
            if (c) PQfreeCancel(c);
        }
    } unwatch{*cancel_, cancel};
    // A cancel asked for before the statement was registered is not lost.
    if (cancelled()) return stopped();
    const std::vector<const char*> values = Pg::paramValues(params);
    const int sent = params.isEmpty() ? PQsendQuery(c, sql.constData())
                                      : PQsendQueryParams(c, sql.constData(), int(values.size()), nullptr,
                                                          values.data(), nullptr, nullptr, 0);
    if (!sent) {
        error = Pg::lastError(c);
        return nullptr;
    }
    QElapsedTimer clock;
    clock.start();
    Pg::Result first, last;
    for (;;) {
        while (PQisBusy(c)) {
            // Wakes after 100 ms even without data, so that waiting() gets its turn.
            pollfd p = {PQsocket(c), POLLIN, 0};
            ::poll(&p, 1, 100);
            if (!PQconsumeInput(c)) break;
            if (clock.elapsed() >= 500) waiting(clock.elapsed());
        }
        Pg::Result r(PQgetResult(c));
        if (!r) break;
        const ExecStatusType status = PQresultStatus(r.get());
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY) {
            // The first error is kept and decides the outcome; reading goes on, as libpq takes no
            // new command until PQgetResult() has returned null.
            if (!first) first = std::move(r);
        } else {
            last = std::move(r);
        }
        if (PQstatus(c) == CONNECTION_BAD) break;
    }
    endWatch(); // only needed while this statement waited
    if (first || PQstatus(c) == CONNECTION_BAD) {
        const QString code = Pg::sqlState(first.get());
        if (state) *state = code;
        error = Pg::resultError(c, first.get());
        // A statement timeout gives 57014 too, hence the look at the token. 55P03 is a lock not
        // obtained.
        if (code == QLatin1String("57014") && cancelled())
            error = QLatin1String(kCancelledText);
        else if (code == QLatin1String("55P03"))
            error = lockMessage(error);
        return nullptr;
    }
    if (!last) last.reset(PQmakeEmptyPGresult(c, PGRES_COMMAND_OK));
    return last;
}

bool Work::tool(const QString& program, const QStringList& args, int timeoutMs, QString& error,
                bool asEngineAccount, int outputFd) {
    const bool ok = RunTool(info_, program, args, timeoutMs, error, asEngineAccount, this, outputFd);
    endWatch();
    return ok;
}

void Work::endWatch() {
    if (watch_) PQfinish(watch_);
    watch_ = nullptr;
}

void Work::waiting(qint64 elapsedMs) {
    // With lastLook_ at -1000, a call at 500 ms looks, one at 900 returns and one at 1000 looks
    // again. begin() does not reset watchFailed_: one failed login ends the lookups of this Work.
    if (watchFailed_ || elapsedMs - lastLook_ < 500) return;
    lastLook_ = elapsedMs;
    QString error;
    if (!watch_) {
        // A shared view: any database serves. Held while something waits, in the program's own
        // database.
        watch_ = OpenProgramSession(info_, error);
        if (!watch_) {
            watchFailed_ = true;
            return;
        }
    }
    const Pg::Result r =
        Pg::exec(watch_,
                 "SELECT b.pid, coalesce(b.usename, ''), coalesce(b.application_name, ''), "
                 "coalesce(pg_catalog.host(b.client_addr), 'local'), coalesce(b.state, ''), "
                 "pg_catalog.left(pg_catalog.regexp_replace(coalesce(b.query, ''), '\\s+', ' ', 'g'), 200) "
                 "FROM pg_catalog.pg_stat_activity w "
                 "CROSS JOIN LATERAL pg_catalog.unnest(pg_catalog.pg_blocking_pids(w.pid)) AS h(pid) "
                 "JOIN pg_catalog.pg_stat_activity b ON b.pid = h.pid "
                 "WHERE w.application_name = $1 AND w.wait_event_type = 'Lock' AND b.application_name <> $1 "
                 "ORDER BY b.pid LIMIT 1",
                 {QByteArray(kOwnApplicationName)}, error);
    // No blocker found leaves the last one known in holder_.
    if (!r || PQntuples(r.get()) == 0) return;
    // One arg() call fills all six places, so a "%1" inside the query text is not replaced.
    holder_ = QStringLiteral("process %1 (user \"%2\", application \"%3\", from %4, %5): %6")
                  .arg(Pg::cell(r, 0, 0), Pg::cell(r, 0, 1), Pg::cell(r, 0, 2), Pg::cell(r, 0, 3),
                       Pg::cell(r, 0, 4), Pg::cell(r, 0, 5));
}

QString Work::lockMessage(const QString& error) const {
    return QStringLiteral("gave up waiting for a lock (%1); it is held by %2")
        .arg(error, holder_.isEmpty() ? QStringLiteral("another session") : holder_);
}

} // namespace VControl
