/*
 * Keeps one database session on a thread of its own and turns requests from the owner's thread
 * into queued calls there, answered by signals. The public methods capture their arguments in a
 * lambda and post it to the worker, so requests run one after another in the order they were made.
 * useEngine() has to come before a reading or a removal can succeed, and the connection itself is
 * opened by the first request that needs it. Two mutexes divide the shared state: one is held for
 * a whole request, the other only guards the handle through which another thread can cancel.
 */
#include "vcontrol/ControlSession.h"

#include "vcontrol/Pg.h"
#include "vcontrol/Sessions.h"

#include <mutex>
#include <QThread>

namespace VControl {

// The text is scanned once and the references go to the output only, so their own "&" is not
// escaped again: "a,b" becomes "a&#44;b", and a literal "&#44;" becomes "&#38;#44&#59;".
QString EscapeUserField(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u == 0)
            out += QChar(QChar::ReplacementCharacter);
        else if (u < 0x20 || u == u'&' || u == u',' || u == u';')
            out += QStringLiteral("&#%1;").arg(int(u));
        else
            out += c;
    }
    return out;
}

QString UserListRecord(const QStringList& fields) {
    QString out;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i > 0) out += QLatin1Char(',');
        out += EscapeUserField(fields.at(i));
    }
    out += QLatin1Char(';');
    return out;
}

QString UserListLoginField(const QString& login, const QString& address, int port) {
    // The monitor's widest column: the client's port tells sessions of one address apart.
    QString text =
        login + QStringLiteral(" from ") +
        (address.contains(QLatin1Char(':')) ? QLatin1Char('[') + address + QLatin1Char(']') : address);
    // A port of 0 or less is left out; the query yields 0 where the engine has none.
    if (port > 0) text += QLatin1Char(':') + QString::number(port);
    return text;
}

// The caller passes today in, so that all records of one list are judged against the same day even
// if midnight falls between them.
QString UserListSessionField(const QString& database, const QDateTime& started, const QDate& today) {
    QString text = database;
    if (started.isValid()) {
        const QDateTime local = started.toLocalTime();
        text += QStringLiteral(" since ") + local.toString(local.date() == today
                                                               ? QStringLiteral("HH:mm:ss")
                                                               : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    }
    return text;
}

bool ParseConnectionNumber(const QString& number, qint64& pid, QString& error) {
    const QString text = number.trimmed();
    // Ten digits hold 2147483647, the largest number accepted, and cannot overflow the 64-bit
    // conversion; 9999999999 passes here and is refused by the range check below. Comparing with
    // "0" to "9" also refuses signs and digits of other scripts.
    bool ok = !text.isEmpty() && text.size() <= 10;
    for (QChar c : text)
        ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    pid = ok ? text.toLongLong(&ok) : 0;
    if (!ok || pid <= 0 || pid > 0x7fffffff) {
        error = QStringLiteral("\"%1\" is no connection number").arg(text.left(40));
        return false;
    }
    return true;
}

// Lives on the session's thread; everything below runs there, but for cancel() and the destructor.
// Each request holds stateMutex_, so that the destructor (on the owner's thread, once the session's
// thread has ended) sees the last request's work as done.
class SessionWorker : public QObject {
public:
    ~SessionWorker() override {
        const std::lock_guard<std::mutex> lock(stateMutex_);
        close();
    }

    void useEngine(const EngineInfo& info, qint64 userLimit) {
        const std::lock_guard<std::mutex> lock(stateMutex_);
        // The old connection is closed even if it still works, so the next request opens one from
        // the new info.
        close();
        info_ = info;
        userLimit_ = userLimit;
        known_ = true;
    }
    void forget() {
        const std::lock_guard<std::mutex> lock(stateMutex_);
        close();
        known_ = false;
    }

    bool readUsers(QString& list, QList<qint64>& ended, QString& error) {
        const std::lock_guard<std::mutex> lock(stateMutex_);
        list.clear();
        // The row number counts client connections by start time after the WHERE has filtered
        // them: with a limit of 2 and clients begun at 09:00, 09:05 and 09:10, only the third is
        // marked "t". The outer order by pid gives unchanged connections the same text at each
        // reading.
        const Pg::Result r = query("SELECT pg_catalog.host(client_addr), pid, coalesce(datname, ''), "
                                   "coalesce(usename, ''), "
                                   "pg_catalog.row_number() OVER (ORDER BY backend_start, pid) > $1, "
                                   "coalesce(client_port, 0), "
                                   "pg_catalog.floor(pg_catalog.date_part('epoch', backend_start))::int8 "
                                   "FROM pg_catalog.pg_stat_activity "
                                   "WHERE backend_type = 'client backend' AND client_addr IS NOT NULL "
                                   "AND pid <> pg_catalog.pg_backend_pid() ORDER BY pid",
                                   {QByteArray::number(userLimit_)}, error);
        if (!r) return false;
        const QDate today = QDate::currentDate();
        for (int row = 0; row < PQntuples(r.get()); ++row) {
            if (Pg::cell(r, row, 4) == QLatin1String("t")) {
                // Only superusers pass the engine's own limit: the newest of them are ended.
                QString ignored;
                const QByteArray pid = PQgetvalue(r.get(), row, 1);
                // Sent through exec(), not query(), so a session lost here is not replaced halfway
                // through the list. The outcome is not looked at: ended names the connections that
                // were asked to end.
                exec(conn_, "SELECT pg_catalog.pg_terminate_backend($1::int)", {pid}, ignored);
                ended.append(pid.toLongLong());
                continue;
            }
            // The monitor shows the login and the session; the number is what it sends back to
            // end that session.
            bool known = false;
            const qint64 startedSecs = Pg::cell(r, row, 6).toLongLong(&known);
            const QDateTime started = known ? QDateTime::fromSecsSinceEpoch(startedSecs) : QDateTime();
            const QString session = UserListSessionField(Pg::cell(r, row, 2), started, today);
            const QString login =
                UserListLoginField(Pg::cell(r, row, 3), Pg::cell(r, row, 0), Pg::cell(r, row, 5).toInt());
            list += UserListRecord({Pg::cell(r, row, 0), Pg::cell(r, row, 1), session, login});
        }
        return true;
    }

    bool removeUser(qint64 pid, QString& error) {
        const std::lock_guard<std::mutex> lock(stateMutex_);
        // The conditions sit in the same statement as the call, so a number belonging to a server
        // process or to this session matches no row and nothing is ended. The engine waits up to
        // 5000 ms for the client to go, and later requests queue behind that wait.
        const Pg::Result r = query("SELECT pg_catalog.pg_terminate_backend(pid, 5000) "
                                   "FROM pg_catalog.pg_stat_activity "
                                   "WHERE pid = $1::int AND backend_type = 'client backend' "
                                   "AND client_addr IS NOT NULL AND pid <> pg_catalog.pg_backend_pid()",
                                   {QByteArray::number(pid)}, error);
        if (!r) return false;
        if (PQntuples(r.get()) == 0) {
            error = QStringLiteral("%1 is no client connection of this server").arg(pid);
            return false;
        }
        if (Pg::cell(r, 0, 0) != QLatin1String("t")) {
            error = QStringLiteral("connection %1 did not end").arg(pid);
            return false;
        }
        return true;
    }

    // Ends the statement under way, from any thread.
    void cancel() {
        // Not stateMutex_: the running request holds that until its statement is over, so a cancel
        // would wait for the very thing it should end.
        const std::lock_guard<std::mutex> lock(cancelMutex_);
        char buffer[256];
        if (running_) PQcancel(running_, buffer, int(sizeof buffer));
    }

private:
    // The session, held for later requests: in the program's own database, where it keeps no
    // client from anything. One the engine ended (or lost) is let go, and a new one opened.
    PGconn* session(QString& error) {
        if (!known_) {
            error = QStringLiteral("the database is not running");
            return nullptr;
        }
        // PQstatus reports what the last use of the connection found, without asking the server. A
        // session that has died since then still passes here, which is why query() makes a second
        // attempt.
        if (conn_ && PQstatus(conn_) == CONNECTION_OK) return conn_;
        close();
        conn_ = OpenProgramSession(info_, error);
        return conn_;
    }

    // sql on the session, once more on a new one when the session was ended.
    Pg::Result query(const char* sql, const QList<QByteArray>& params, QString& error) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            PGconn* c = session(error);
            if (!c) return nullptr;
            Pg::Result r = exec(c, sql, params, error);
            // A failure on a connection that still works, such as an SQL error or a cancel, is
            // final and returned as it is. Only a broken connection leads to the second attempt.
            if (r || PQstatus(c) == CONNECTION_OK) return r;
            close();
        }
        return nullptr;
    }

    Pg::Result exec(PGconn* c, const char* sql, const QList<QByteArray>& params, QString& error) {
        PGcancel* handle = PQgetCancel(c);
        {
            const std::lock_guard<std::mutex> lock(cancelMutex_);
            running_ = handle;
        }
        Pg::Result r = Pg::exec(c, sql, params, error);
        {
            // Cleared under the lock before the handle is freed, so cancel() finds either a live
            // handle or null.
            const std::lock_guard<std::mutex> lock(cancelMutex_);
            running_ = nullptr;
        }
        if (handle) PQfreeCancel(handle);
        return r;
    }

    // Callers hold stateMutex_, which is not recursive, so this must not lock it again.
    void close() {
        if (conn_) PQfinish(conn_);
        conn_ = nullptr;
    }

    EngineInfo info_;
    qint64 userLimit_ = 0;
    bool known_ = false;
    PGconn* conn_ = nullptr;
    std::mutex stateMutex_;
    std::mutex cancelMutex_;
    PGcancel* running_ = nullptr;
};

// Neither object gets a parent: moveToThread refuses an object that has one, and a thread that
// outlasts the destructor's wait must not be deleted while it runs.
ControlSession::ControlSession(QObject* parent)
    : QObject(parent), thread_(new QThread), worker_(new SessionWorker) {
    thread_->setObjectName(QStringLiteral("control session"));
    worker_->moveToThread(thread_);
    thread_->start();
}

ControlSession::~ControlSession() {
    // The statement under way ends; the worker closes its session when it is deleted here.
    worker_->cancel();
    // The loop ends only after the request under way returns, hence the cancel first. The worker
    // may be deleted from here once its thread has ended.
    thread_->quit();
    if (thread_->wait(10000)) {
        delete worker_;
        delete thread_;
    }
    // else: the engine holds a statement past every bound; the process is ending anyway.
}

void ControlSession::useEngine(const EngineInfo& info, qint64 userLimit) {
    ++generation_;
    QMetaObject::invokeMethod(
        worker_, [w = worker_, info, userLimit] { w->useEngine(info, userLimit); }, Qt::QueuedConnection);
}

void ControlSession::forgetEngine() {
    ++generation_;
    // Called directly, since a queued call would wait behind the running statement. Requests
    // queued earlier still run before forget(), and their answers carry an older generation.
    worker_->cancel();
    QMetaObject::invokeMethod(
        worker_, [w = worker_] { w->forget(); }, Qt::QueuedConnection);
}

void ControlSession::readUsers() {
    // Taken when the request is made, not when it runs: if the engine changes meanwhile, the
    // answer arrives with, say, 3 while generation() already gives 4, and the receiver can tell it
    // is stale.
    const quint64 generation = generation_;
    QMetaObject::invokeMethod(
        worker_,
        [this, w = worker_, generation] {
            QString list, error;
            QList<qint64> ended;
            const bool ok = w->readUsers(list, ended, error);
            // Emitted on the session's thread, so a receiver living on another thread gets it
            // through its own event loop under Qt's default connection type.
            emit usersRead(generation, ok, list, ended, error);
        },
        Qt::QueuedConnection);
}

void ControlSession::removeUser(qint64 pid) {
    const quint64 generation = generation_;
    QMetaObject::invokeMethod(
        worker_,
        [this, w = worker_, generation, pid] {
            QString error;
            const bool ok = w->removeUser(pid, error);
            emit userRemoved(generation, pid, ok, error);
        },
        Qt::QueuedConnection);
}

} // namespace VControl
