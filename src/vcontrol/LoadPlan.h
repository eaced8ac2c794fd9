#pragma once
// How an import loads one database of a dump: which role runs which of the dump's entries, and in
// which order, decided from the dump's own table of contents and from which of its owners are
// superusers here.
//
// Every definition is code: the engine runs a client's immutable function while it checks any
// definition that holds an expression (a generated column, a partition key, an index, a
// partition's bound against the partition's own checks), outside any security-restricted
// operation, and a table's rows run its checks, domains and defaults. SET ROLE is judged against
// the login role, so whatever a step's login role is a member of, a client's code running in it
// can become. So no login of a load reaches more than the owner of what it makes or fills:
// - what a client owns is made and filled by a role of that owner's own, a member of that owner
//   only, acting as it ("--role");
// - what a superuser owns in a database where anyone else owns anything is made and filled by a
//   role that is a member of nobody and holds no right but those lent to it for the load, and is
//   handed to the superuser once it is loaded (a change of owner runs no code); what only a
//   superuser can make and depends on nothing of a client's (an untrusted language's function, a
//   text search parser) is made by the cluster's owner right after the schemas and extensions,
//   before anything of a client's exists in the database; a relation never is, as its indexes,
//   constraints and rows need its owner later;
// - a partition attached to another owner's table (and its index to that table's) needs both
//   owners' relations at once, and the engine runs both owners' code there (the partition's checks
//   and the parent's key): it is run by a role that is a member of nobody, to which the two are
//   handed for that one statement and handed back right after it (while it runs, the relations
//   take no rows and nothing else may change them: see ImportLoad.cpp); a table made in one
//   statement with another owner's (inheriting from it) is refused;
// - a database only superusers own is loaded by the cluster's owner.
// The cluster's owner otherwise only gives rights and owners, and makes extensions (see below),
// large objects' contents (bytes, no code) and, last, default rights and event triggers.
//
// Rights are given by the program's own session as the cluster's owner, statement by statement as
// the dump writes them (RightsStatements.h). During the load no role holds a right the dump does
// not give it on anything that acts with its owner's rights or holds data: the rights others have
// on a relation, a schema, a routine that runs as its owner, a foreign server or wrapper or a large
// object are given right after what they are on is made. The rest follows the load, as the
// engine's own restore gives rights: an owner's rights on its own objects (it may have revoked
// some from itself after using them), and every right on what runs only with its caller's rights
// (routines that run as their caller, types, domains, languages), so that what an owner's objects
// use works while they load as it does in the engine's own restore. What an owner needs on
// another's object to make and fill its own (USAGE and CREATE in a schema, USAGE of a foreign
// server or wrapper, REFERENCES on a table its foreign key names) is lent to it while it loads and
// taken back before the dump's own rights are given: each step names what it needs.
//
// Extensions. The dump names no owner for an extension: the export records each one's owner
// beside the dump, and an extension is made by that owner, as the engine makes its maker its
// owner. A client's is made by that client's own role (a trusted one, whose script runs as the
// engine's bootstrap superuser, or one that needs no superuser), with CREATE on the database for
// that step; a superuser's by the cluster's owner, acting as that superuser when it is another
// one. The engine has no other way to give an extension an owner (no ALTER EXTENSION ... OWNER,
// and a REASSIGN OWNED from a role made for it leaves the initial rights of the extension's
// objects naming a role that is gone, which breaks the next dump; a foreign data wrapper among its
// objects must stay a superuser's), so a client's extension only a superuser may make is refused
// with the reason. Without a record (an earlier export), one a database's owner may make is made
// by the database's owner, any other by the cluster's owner. An extension's script reaches, besides the
// engine's catalog (searched first) and its own objects, whatever is in the schema it is made in and in the
// schemas of the extensions it needs, and the engine keeps it from taking over an object that is not the
// extension's. So extensions are made right after the schemas, before anything else of a client's exists in
// the database (and long before any event trigger): nothing a client made is there for a script to reach,
// whoever owns its schema. An extension another needs comes first (the dump records that dependency). With a
// record, the extensions' run ends there: the members the dump makes as objects of their own are
// settled before anything else is made (ExtensionRecord.h). The statements of an extension and of a comment
// on it must be exactly those the engine's dump tool writes (they may run as the cluster's owner); rights a
// dump gives on an extension's objects come right after the extensions are made.
//
// Steps. Each step is one run of the engine's restore tool by one loader, or one rights step; the
// steps follow the dump's dependencies grouped by who loads them: an entry joins the step of its
// loader at the earliest point after everything it depends on, wherever the dump lists it, so that
// the number of steps grows with the loaders and the chains of dependencies between them, not
// with the entries. Within a step the dump's order is kept, and the steps' order is a topological
// order of the dependencies the dump records. Consecutive steps of one loader are one run (a
// stage's last and the next one's first), but for rights, steps with CREATE on the database or
// with relations handed over, and the last stage.
#include "vcontrol/DumpContents.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

namespace VControl {

// Who runs a step.
enum class Loader {
    ClusterOwner, // the cluster's owner (a superuser); for rights, the program's own session
    Owner,        // a temporary role, member of one client owner only, acting as that owner
    Unprivileged, // a temporary role, member of nobody: a superuser's objects (LoadStep::owner names
                  // the superuser they are handed to), or what needs several owners' relations
                  // (no owner: the relations are handed to it for the step)
};

// The order of the load. The rights that follow the load are given before the refreshes, once
// what was lent is taken back and the superusers' objects are theirs.
// What the cluster's owner makes before anything of a client's (Early) comes once the extensions
// are made and what they made is settled.
enum class LoadStage {
    Schemas = 1,
    Extensions,
    Early,
    Definitions,
    Data,
    Finishing,
    Checks,
    Rights,
    Refresh,
    Last
};

// A relation by its schema and name, and the role it belongs to.
struct LoadRelation {
    QString schema, name, owner;
    bool operator==(const LoadRelation& o) const {
        return schema == o.schema && name == o.name && owner == o.owner;
    }
};

// A right a step's role needs on another's object to make or fill what it does.
struct LoadNeed {
    enum class On { Schema, Table, ForeignServer, ForeignDataWrapper } on = On::Schema;
    QString schema, name; // a schema: its name in name
    QString privilege;    // "USAGE", "CREATE", "REFERENCES"
    bool operator==(const LoadNeed& o) const {
        return on == o.on && schema == o.schema && name == o.name && privilege == o.privilege;
    }
};

struct LoadStep {
    LoadStage stage = LoadStage::Definitions;
    Loader loader = Loader::Owner;
    // Loader::Owner: the owner it acts as; Loader::Unprivileged: the superuser it makes objects
    // for; Loader::ClusterOwner: the superuser it acts as when it makes an extension a superuser
    // owned ("" or the cluster's owner: itself).
    QString owner;
    QList<int> ids; // the dump's entries, in the order they run
    // Rights entries, given by the program's own session: before LoadStage::Rights only what
    // they give others on what acts with its owner's rights or holds data, the rest once the load
    // is done.
    bool rights = false;
    // Owners given CREATE on the database while this step runs, and only then: it makes their
    // schemas or publications (whose new owner needs it) or their extensions.
    QStringList creators;
    // Loader::Unprivileged without an owner: the relations handed to its role for the step and
    // handed back after it.
    QList<LoadRelation> lent;
    // What the step's role needs on others' objects (lent until the load is done).
    QList<LoadNeed> needs;
};

struct LoadPlan {
    // Only superusers own anything in it: the cluster's owner loads it.
    bool wholeBySuperuser = false;
    QStringList owners;           // its owners that are no superusers, each once
    QStringList ownerLoaders;     // the owners that get a role of their own
    QStringList superuserLoaders; // the superusers whose objects a role of no rights makes
    bool handsOver = false;       // a step needs a role of no rights for several owners' relations
    QStringList databaseCreators; // owners that need CREATE on the database in some step
    QList<LoadStep> steps;
};

// The role the dump names "pg_database_owner" stands for the database's owner.
QString EffectiveOwner(const QString& owner, const QString& databaseOwner);

// Plans the load of dump into a database owned by databaseOwner; superusers names which of the
// roles (the database's owner and every owner the dump names, as EffectiveOwner gives them) are
// superusers; extensions names the extensions installed here, each with whether a database's
// owner may make it (rather than only a superuser); extensionOwners the owner the export
// recorded for each extension the dump makes (none for an earlier export: see above). false with a
// reason when the dump holds what this program does not load.
bool PlanLoad(const DumpContents& dump, const QString& databaseOwner, const QSet<QString>& superusers,
              const QHash<QString, bool>& extensions, LoadPlan& plan, QString& error,
              const QHash<QString, QString>& extensionOwners = {});

} // namespace VControl
