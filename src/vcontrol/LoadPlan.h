#pragma once
// How an import loads one database of a dump: which role runs which of the dump's entries, and in
// which order, decided from the dump's own table of contents and from which of its owners are
// superusers here.
//
// A client's code (a check, a domain's check, a generated column, a default, a partition key, an
// aggregate's initial value, a cast) runs while data is loaded and while some definitions are
// made. It must run only in a session whose login role reaches nothing but the owner of what it
// belongs to: SET ROLE is judged against the login role, so a login role that is a member of
// several owners would let one client's code act as another. So:
// - what runs that code (a table's data, a check or foreign key added after the data, an
//   aggregate, a partition's attachment) is run by a role of the owner's own, a member of that
//   owner only, acting as it ("--role");
// - the rest of the structure runs no client code outside a security-restricted operation (index
//   builds and materialized views' refreshes switch to the table's owner and refuse SET ROLE), and
//   is made by a role that is a member of this database's owners (with one owner, that owner's
//   own role, which reaches the same), or by the cluster's owner when a superuser owns anything in
//   it (only a superuser may make a superuser's objects);
// - a superuser's table in a database where anyone else owns anything is filled by a role that is
//   a member of nobody and may only insert into those tables: no data of such a database is loaded
//   with a superuser's rights;
// - a database where only superusers own anything is loaded by the cluster's owner in one run.
// Rights (grants and revocations, some made as the client that gave them on) are given by the
// cluster's owner: they run no client code. Rights on schemas, routines, types, languages, foreign
// data wrappers and foreign servers are given right after the step that makes what they are on,
// before any other step (the engine's defaults let everyone run a routine, so a client's code
// would otherwise reach routines another keeps to itself; and an owner needs its rights in a
// schema, on a wrapper or a server to make what it holds there); the others after the data (an
// owner's own revoked rights would stop its data from loading; the defaults of tables let nobody
// else in) and before what needs them (a foreign key needs REFERENCES, a refresh reads other
// tables); default rights and event triggers come last, as the engine's own restore has it, made
// by the cluster's owner once the loading roles are gone: an event trigger runs in every later
// statement of its database, so none of the program's may come after it.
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
// Steps. Each step is one run of the engine's restore tool by one loader; the steps follow the
// dump's dependencies grouped by who loads them: an entry joins the step of its loader at the
// earliest point after everything it depends on, wherever the dump lists it, so that the number
// of steps grows with the loaders and the chains of dependencies between them, not with the
// entries. Within a step the dump's order is kept, and the steps' order is a topological order of
// the dependencies the dump records. Consecutive steps of one loader are one run (a stage's last
// and the next one's first), but for rights (the restore tool gives them at the end of its run),
// steps with CREATE on the database and the last stage.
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
    ClusterOwner, // the cluster's owner (a superuser)
    Structure,    // a temporary role, member of the database's owners that are no superusers
    Owner,        // a temporary role, member of one owner only, acting as that owner
    InsertOnly,   // a temporary role, member of nobody, allowed to insert into a superuser's tables
};

// The order of the load.
enum class LoadStage { Schemas = 1, Extensions, Definitions, Data, Finishing, Rights, Checks, Refresh, Last };

struct LoadStep {
    LoadStage stage = LoadStage::Definitions;
    Loader loader = Loader::Structure;
    // Loader::Owner: the owner it acts as; Loader::ClusterOwner: the superuser it acts as, when
    // it makes an extension a superuser owned ("" or the cluster's owner: itself).
    QString owner;
    QList<int> ids; // the dump's entries, in the order they run
    // Owners given CREATE on the database while this step runs, and only then: it makes their
    // schemas or publications (whose new owner needs it) or their extensions. Such a step holds
    // nothing else, so that no code of theirs runs while they hold it.
    QStringList creators;
};

struct LoadPlan {
    // Only superusers own anything in it: the cluster's owner loads the whole dump in one run.
    bool wholeBySuperuser = false;
    // A superuser owns something in it: the structure is made by the cluster's owner rather than
    // by a Structure role.
    bool structureBySuperuser = false;
    QStringList owners;                          // its owners that are no superusers, each once
    QStringList ownerLoaders;                    // the owners that get a role of their own
    QStringList databaseCreators;                // owners that need CREATE on the database in some step
    QList<QPair<QString, QString>> insertTables; // schema and name of a superuser's tables to fill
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
