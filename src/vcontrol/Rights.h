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

// The settings that have a session load a library or run code as the engine's account, which
// only a superuser may set: stored for a role or a database they rank above the engine's command
// line, so a role given one loads it at every login. local_preload_libraries is not among them:
// anyone may set it, and the engine loads it only from its own "plugins" folder, whatever
// dynamic_library_path says.
extern const char* const kLoadingSettings[];

// Whether the sweep has anything to take, read as the owner (the settling role, the program's
// own while it exists, is left alone): any role but the bootstrap superuser holds SUPERUSER,
// CREATEROLE (before PostgreSQL 16: a role creator could grant itself the far-reaching roles),
// REPLICATION or BYPASSRLS, a predefined role can log in or has a password, any role is a member
// of a superuser or of a far-reaching role, the bootstrap superuser has a password (so it is
// reached over the network), a role or database has a loading setting stored or any role may
// set one, or a subscription belongs to another role than the bootstrap superuser.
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
// and of the bootstrap superuser. A predefined role (which the engine does not let ALTER ROLE
// change) is changed in the role catalog itself: it loses those attributes, LOGIN and its
// password, and its members are cut from it when it was a superuser. Also the loading settings
// stored for roles and databases, and the right to set them. One note per role changed, naming
// it and what it had, per setting removed and per right to set one. The sessions ended are added
// to ended.
bool TakeRights(const EngineInfo& info, PGconn* owner, const QString& settler, int& ended, QStringList& notes,
                QString& error);

// Removes the loading settings stored for roles and databases (pg_db_role_setting), in the
// owner's transaction if one is open, with one note per setting removed naming the role and the
// database as they are named now.
bool RemoveLoadingSettings(PGconn* owner, QStringList& notes, QString& error);

// Disables the enabled event triggers of every database that takes connections, or of every one
// that does not (template0, one its owner closed: it may take connections again later, and a new
// database copies its template's triggers), each opened for that moment. A trigger runs for
// every change of a schema in its database, the program's own included, so this comes before
// any such change. One note per trigger. unchecked lists the databases that could not be looked
// at (noted too).
enum class Databases { TakingConnections, Closed };
bool DisableEventTriggers(const EngineInfo& info, PGconn* owner, Databases which, QStringList& notes,
                          QStringList& unchecked, QString& error);

// Disables every subscription that belongs to another role than the bootstrap superuser and
// gives it to that superuser (so that no other role changes where the engine connects, as its
// own account, which reaches every server's private socket), in each database, opened for that
// moment when it takes no connections; with ownersToo (a cluster whose clients were that
// superuser) also disables the enabled ones the bootstrap superuser owns. Subscriptions change
// a schema: this comes after the event triggers are disabled, and the databases in skip (whose
// event triggers could not be looked at) are left for the next start. One note per subscription;
// unchecked lists the databases that could not be looked at (noted too).
bool HandOverSubscriptions(const EngineInfo& info, PGconn* owner, bool ownersToo, const QStringList& skip,
                           QStringList& notes, QStringList& unchecked, QString& error);

// A name from the engine as the server's log shows it: no line breaks or other control characters.
QString PrintableName(const QString& text);

} // namespace VControl
