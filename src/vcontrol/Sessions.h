#pragma once
// The one place where the program logs in to its engine. Every session and every tool of the
// program goes through here:
//
// - as the cluster's owner (a superuser, over the private local socket only): the program's own
//   sessions and the tools that read the whole cluster (pg_dump, pg_basebackup);
// - as a database's owner (not a superuser): the tool that loads a database's contents, so that
//   what the data's own code does while it is loaded runs with that role's rights only.
//
// Whatever the database or the role has set for itself, names resolve in pg_catalog only (and
// pg_temp last), and no library is loaded into the session: a client's objects and settings
// never take part in what the program runs as the owner.
#include "vcontrol/Engine.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

typedef struct pg_conn PGconn;

namespace VControl {

// The application name of the program's own connections. Only a label for the engine's log: a
// client can set any name, so the user list knows the program's sessions otherwise.
inline constexpr const char* kOwnApplicationName = "Vantorel control program";

// The connection string of a session as the cluster's owner over the private local socket.
// Another socket folder or role when given (a copy tried apart; an older cluster's owner).
QByteArray OwnerConninfo(const EngineInfo& info, const QString& database, const QString& socketFolder = {},
                         const QString& role = {});
// A new session as the cluster's owner (null with a reason); the caller finishes it. The wait
// for a lock held by a client is bounded by info.lockTimeoutMs.
PGconn* OpenOwnerSession(const EngineInfo& info, const QString& database, QString& error,
                         const QString& socketFolder = {}, const QString& role = {});

// A session of the owner's that the program may hold for long: in "postgres" while a superuser
// owns that database (no client can place objects there), else in "template1" (*inTemplate1 set:
// it keeps clients from creating databases while it lasts, so hold it no longer than needed).
PGconn* OpenHeldSession(const EngineInfo& info, QString& error, bool* inTemplate1 = nullptr);

// The engine's tools: their connection options and environment, as the cluster's owner ...
QStringList OwnerToolArgs(const EngineInfo& info);
QProcessEnvironment OwnerToolEnvironment();
// ... or as role (not a superuser: a database's owner loading its contents).
QStringList RoleToolArgs(const EngineInfo& info, const QString& role);
QProcessEnvironment RoleToolEnvironment();

// A connection string value in single quotes (backslash and quote escaped).
QString ConninfoValue(const QString& value);

} // namespace VControl
