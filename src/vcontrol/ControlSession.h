#pragma once
// The program's own session for what it reads and does while the server runs: the connected
// users (and ending those past the user limit) and ending a client's connection. It runs on a
// thread of its own, so a slow or stopped engine never holds the event loop: requests are queued
// to it and answered by signals.
//
// The session is held in the program's own database (ProgramDatabase.h): no client can place
// anything there or copy it, and no import replaces it.
#include "vcontrol/Engine.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class QThread;

namespace VControl {

// One user list record field: ",", ";", "&" and the control characters U+0001 to U+001F written
// as character references, so no field can end a record or the frame that carries it; U+0000
// (which no engine name holds) becomes U+FFFD, as the monitor would read its reference.
QString EscapeUserField(const QString& text);
// One user list record: the escaped fields joined by "," and ended by ";".
QString UserListRecord(const QStringList& fields);
// The record's two shown fields tell two sessions of one login in one database apart. The fourth,
// shown first: the login and where the client connects from ("vantorel from 127.0.0.1:53012"; an
// IPv6 address in brackets). The third, shown beside it: the database and since when
// ("vantorel since 14:03:07", the date too when the session began before today; this machine's
// local time).
QString UserListLoginField(const QString& login, const QString& address, int port);
QString UserListSessionField(const QString& database, const QDateTime& started, const QDate& today);

// A connection number as a monitor sends it: digits only, a positive 32-bit number.
bool ParseConnectionNumber(const QString& text, qint64& pid, QString& error);

class SessionWorker;

class ControlSession : public QObject {
    Q_OBJECT
public:
    explicit ControlSession(QObject* parent = nullptr);
    ~ControlSession() override; // ends what runs and the thread (bounded)

    // The engine now running (a new generation: answers for an earlier one are stale), or none.
    void useEngine(const EngineInfo& info, qint64 userLimit);
    void forgetEngine();
    quint64 generation() const { return generation_; }

    // The client connections as "userlist" data: per connection "address,number,session,login;",
    // session and login as UserListSessionField and UserListLoginField give them.
    // Clients come over TCP; the program's own sessions (its connection, its tools) come over the
    // private local socket and are not listed. Sessions past the user limit (only possible for
    // clients that log in as superusers) are ended, newest first.
    void readUsers();
    // Ends the client connection with this engine process number; refuses anything else.
    void removeUser(qint64 pid);

signals:
    void usersRead(quint64 generation, bool ok, const QString& list, const QList<qint64>& endedOverLimit,
                   const QString& error);
    void userRemoved(quint64 generation, qint64 pid, bool ok, const QString& error);

private:
    QThread* thread_;
    SessionWorker* worker_;
    quint64 generation_ = 0;
};

} // namespace VControl
