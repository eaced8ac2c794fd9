#pragma once
// What an export records beside a dump of the extensions it makes, and what an import does with
// it. The engine's dump tool writes an extension as "CREATE EXTENSION IF NOT EXISTS <name> WITH
// SCHEMA <schema>", without its owner or its version, and leaves its members out: the owner and
// the version are kept in the file beside the dump (DatabaseProperties), and so is the engine's
// identity of each object the dump makes that an extension's script could make too.
//
// An import then makes each extension by its owner (LoadPlan), finds what an administrator had
// taken out of an extension (ALTER EXTENSION ... DROP) by the engine's identities: the extension
// made anew has such an object among its members, and the dump makes it too. Such members are
// taken out of their extension and dropped by the cluster's owner right after the extensions are
// made, before anything of a client's exists in the database, so that the dump's entry makes the
// object as it has it (definition, owner, rights, comment). Every statement names an object by
// the engine's own identity of it in the database being loaded, and the extension by libpq's
// quoting; the file beside the dump only says which of them.
#include "vcontrol/DatabaseProperties.h"
#include "vcontrol/DumpContents.h"
#include "vcontrol/Work.h"

#include <QHash>
#include <QString>
#include <QStringList>

typedef struct pg_conn PGconn;

namespace VControl {

struct ImportEntry;

// export: records in p the owner and version of each extension dump makes, and the engine's
// identity of each of its objects an extension could make too, read in session c (in the dumped
// database, holding the snapshot the dump was made in). false with why (an extension the dump
// makes is gone).
bool RecordExtensions(PGconn* c, const DumpContents& dump, DatabaseProperties& p, QString& why);

// plan: the record beside the dump names the extensions the dump makes, and objects it makes.
// A file before version 4 records nothing and agrees.
bool ExtensionRecordAgrees(const DumpContents& dump, const DatabaseProperties& p, QString& why);
// plan: each recorded extension's owner, by its name (none for a file before version 4).
QHash<QString, QString> RecordedExtensionOwners(const DatabaseProperties& p);

// load, of a database only superusers own (loaded whole by the cluster's owner): the dump's
// schemas, extensions and comments on them, to be loaded before its extensions' members are
// settled and the rest is loaded; none when nothing is to be settled.
QList<int> ExtensionsFirst(const ImportEntry& e);
// load: right after e's extensions are made in e.loaded, the members the dump makes as objects of
// their own are taken out of their extensions and dropped, as the cluster's owner. false with why.
bool SettleExtensionMembers(Work& work, const ImportEntry& e, QString& why);

// check: each extension of e.loaded that the export recorded belongs to the role that owned it;
// versions names each that came back at another version than exported. false with why.
bool CheckExtensions(Work& work, const ImportEntry& e, QStringList& versions, QString& why);

} // namespace VControl
