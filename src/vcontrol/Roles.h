#pragma once
// The cluster's roles as the program expects them: the owner (a superuser without a password,
// reached over the private local socket only) and the initial account clients log in as (no
// superuser, no role creation before PostgreSQL 16, may create databases).
#include "vcontrol/Engine.h"

#include <QString>
#include <QStringList>

typedef struct pg_conn PGconn;

namespace VControl {

// Finds the cluster's owner (the role with the first object number) and sets info.ownerRole. A
// cluster made by this program has it under the owner's name; one made by an earlier version has
// the initial account as its owner: both are tried.
bool FindOwner(EngineInfo& info, QString& error);

// What the engine says of the role name: whether it exists, is a superuser and may log in.
struct RoleFacts {
    bool exists = false, superuser = false, canLogin = false;
};
bool RoleOf(PGconn* c, const QString& name, RoleFacts& role, QString& error);

// While an older cluster's owner is being settled: the note in the Logs folder that names the
// settling role (a superuser reached over the private socket only), and that role's name prefix.
inline constexpr const char* kOwnerUpgradeNote = ".owner-upgrade";
inline constexpr const char* kSettlerPrefix = "vantorel_settle_";
// While what clients could reach the superuser with is taken back: the note in the Logs folder
// (Rights.h: SweepNote) that has the next start look at every database's event triggers again,
// close a database opened for a moment and tell changes a start cut short did not tell.
inline constexpr const char* kRightsNote = ".rights-sweep";

// A cluster made by an earlier version has the initial account as its owner, a superuser that
// clients reach over TCP with a password: the owner's role is renamed to the owner's name (it
// keeps the system's objects), and a new initial account takes the old one's password, rights of
// a new cluster's initial account and the clients' own databases and objects. At every start,
// and before that hand-over, no role but the owner is left a way to the superuser (Rights.h):
// rights, memberships and the sessions that hold them, and event triggers. What was changed is
// noted once. Work cut short is taken up again at the next start.
bool SettleOlderCluster(EngineInfo& info, QStringList& notes, QString& error);

// A new cluster's initial account (CREATEDB, LOGIN, its password, a database of its name) when
// the role is missing; an existing role is left as it is.
bool EnsureInitialAccount(const EngineInfo& info, QString& error);

} // namespace VControl
