#pragma once
// The one place where the program logs in to its engine and where the environment of every
// process it starts is made. Every session and every tool of the program goes through here:
//
// - as the cluster's owner (a superuser, over the private local socket only): the program's own
//   sessions and the tools that read the whole cluster (pg_dump, pg_basebackup);
// - as a database's owner (not a superuser): the tool that loads a database's contents, so that
//   what the data's own code does while it is loaded runs with that role's rights only.
//
// A session starts from settings it states itself. A client may store settings for its database
// or its role (ALTER DATABASE/ROLE ... SET), which the engine applies at every login: each one
// that changes what a statement does (the role it runs as, timeouts, read-only and isolation
// defaults, tablespaces, the name search path, message levels, how literals and values are read
// and written, durability of commits, libraries to load) is stated in the login's own options,
// which rank above stored ones. Names resolve in pg_catalog only (and pg_temp last).
//
// No login reads anything of the caller's own client set-up: no password file, service file or
// PG* variable (main() removes those from the program's environment before anything else runs,
// and every connection states the rest), and no password is ever sent: the owner logs in without
// one, over a socket whose folder the engine's account controls.
//
// Run as root, nothing of root's environment reaches a process of the engine's account or a tool:
// each gets an environment built from nothing (see EngineEnvironment, OwnerToolEnvironment).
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
// The password file every login and tool is pointed at: a path below a device, which can never
// exist, so no password is ever read from anywhere.
inline constexpr const char* kNoPasswordFile = "/dev/null/no-password-file";

// Removes every PG* variable (the client library's settings: password file, service, address,
// options ...) from this process's environment. Called first thing in main(), before any thread
// exists.
void ForgetCallersClientSettings();

// The connection string of a session as the cluster's owner over the private local socket.
// Another socket folder or role when given (a copy tried apart; an older cluster's owner).
QByteArray OwnerConninfo(const EngineInfo& info, const QString& database, const QString& socketFolder = {},
                         const QString& role = {});
// A new session as the cluster's owner (null with a reason); the caller finishes it. The wait
// for a lock held by a client is bounded by info.lockTimeoutMs.
PGconn* OpenOwnerSession(const EngineInfo& info, const QString& database, QString& error,
                         const QString& socketFolder = {}, const QString& role = {});

// A session as the cluster's owner (or as role) in the program's own database (ProgramDatabase.h),
// which the program may hold for as long as it likes: no client copies that database or places
// anything in it. Until a start has settled it (info.programDatabase empty): in "postgres" while
// a superuser owns it and it is no template, else in "template1", for the moment the start needs.
PGconn* OpenProgramSession(const EngineInfo& info, QString& error, const QString& role = {});

// The options (as the engine's "-c name=value" list) a login states for itself: as the cluster's
// owner (loginRole, when given, is also its session's authorization) or as a role that is no
// superuser. Settings the engine of info.engineVersion does not know are left out (all of those
// that only some versions know are left out while the version is unknown, 0).
QString OwnerOptions(const EngineInfo& info, const QString& loginRole = {});
QString RoleOptions(const EngineInfo& info);

// The environment of a program the control program runs as itself that logs in nowhere (the
// engine's version check, a copy of a folder): built from nothing, with a fixed PATH, the C
// locale and TZ when this program has it.
QProcessEnvironment PlainEnvironment();

// The environment of the engine and of everything else run as the engine's account (the account
// itself when run as root, else this user): built from nothing, with a fixed PATH, the C locale,
// TZ when this program has it, and the account's HOME, USER and LOGNAME.
QProcessEnvironment EngineEnvironment(const EngineInfo& info);

// The engine's tools: their connection options and environment, as the cluster's owner ...
QStringList OwnerToolArgs(const EngineInfo& info);
QProcessEnvironment OwnerToolEnvironment(const EngineInfo& info);
// ... or as role (not a superuser: a database's owner loading its contents).
QStringList RoleToolArgs(const EngineInfo& info, const QString& role);
QProcessEnvironment RoleToolEnvironment(const EngineInfo& info);
// The same without the engine at hand: the settings every engine version knows, the default
// wait for a lock. SetUpTool completes them for its engine.
QProcessEnvironment OwnerToolEnvironment();
QProcessEnvironment RoleToolEnvironment();
// The environment a tool gets: the PG* settings of env (made above; completed for info's engine)
// on an environment built from nothing, EngineEnvironment when the tool runs as the engine's
// account.
QProcessEnvironment ToolEnvironmentFor(const QProcessEnvironment& env, const EngineInfo& info,
                                       bool asEngineAccount);

// A connection string value in single quotes (backslash and quote escaped).
QString ConninfoValue(const QString& value);

} // namespace VControl
