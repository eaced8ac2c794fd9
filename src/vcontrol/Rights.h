#pragma once
// What reaches the engine's superuser in a cluster: the rights of roles, their memberships and
// the event triggers of each database. In a cluster this program made only the owner (the
// bootstrap superuser, reached over the private socket) has any of them, and no client can give
// itself one without a superuser; an earlier version let clients act as a superuser with the
// published password, and what they made that way is taken back here.
#include "vcontrol/Engine.h"

#include <QString>
#include <QStringList>

typedef struct pg_conn PGconn;

namespace VControl {

// The predefined roles whose members act as the engine's account (its programs and files), on
// other clients' sessions (signals, locks, the statements they run) or on every client's data.
// The others (settings, table statistics, checkpoints, reserved connections) are left as granted.
extern const char* const kFarReachingRoles[];

// The rights the sweep takes away, read as the owner (the settling role, the program's own while
// it exists, is left alone): whether any role but the bootstrap superuser holds SUPERUSER,
// CREATEROLE (before PostgreSQL 16: a role creator could grant itself the far-reaching roles),
// REPLICATION or BYPASSRLS, is a member of a superuser or of a far-reaching role, or the bootstrap
// superuser has a password (so it is reached over the network).
bool RightsToTake(PGconn* owner, const QString& settler, bool& any, QString& error);

// Ends every session that came over the network (the clients'; the program's own come over the
// private socket): a session keeps a role it took with SET ROLE or SET SESSION AUTHORIZATION
// after the right that let it is gone. Adds how many ended to ended.
bool EndNetworkSessions(PGconn* owner, int& ended, QString& error);

// Takes the rights away in one transaction that holds the role catalogs, with the network
// sessions ended before and after it (at a start they are those of the last moments):
// attributes; memberships that reach a superuser or a far-reaching role (also those granted
// with the admin option, and the last step of a chain through other roles; memberships among
// clients' roles stay); the password of a role that was a superuser, other than the initial
// account (which gets the rights of a new cluster's initial account and keeps its password),
// and of the bootstrap superuser. One note per role changed, naming it and what it had. The
// sessions ended are added to ended.
bool TakeRights(const EngineInfo& info, PGconn* owner, const QString& settler, int& ended, QStringList& notes,
                QString& error);

// Disables the enabled event triggers of every database that takes connections, or of every one
// that does not (template0, one its owner closed: it may take connections again later, and a new
// database copies its template's triggers), each opened for that moment. A trigger runs for
// every change of a schema in its database, the program's own included, so this comes before
// any such change. One note per trigger. unchecked lists the databases that could not be looked
// at (noted too).
enum class Databases { TakingConnections, Closed };
bool DisableEventTriggers(const EngineInfo& info, PGconn* owner, Databases which, QStringList& notes,
                          QStringList& unchecked, QString& error);

// A name from the engine as the server's log shows it: no line breaks or other control characters.
QString PrintableName(const QString& text);

} // namespace VControl
