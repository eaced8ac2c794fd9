#pragma once
// An import runs in stages, each in a file of its own, in this order (Import.cpp runs them):
//
//   plan   (ImportPlan.cpp)   the archive checked whole and read: each database's dump, its owners
//                             (from the dump itself; the file beside it must agree), which of them
//                             are superusers here, and who loads which of its entries (LoadPlan);
//   gate   (ImportGate.cpp)   who may be in a database while it loads: nobody but the program;
//   load   (ImportLoad.cpp)   each database rebuilt in a new one of its own, owner by owner, by
//                             roles made for it and dropped after it;
//   swap   (ImportSwap.cpp)   all of them take the places of the old ones in one transaction,
//                             each with its properties: every database is replaced, or none;
//   settle (ImportSettle.cpp) the replaced databases dropped once the import has answered.
//
// Nothing a user sees changes before the swap. What a stage makes in the engine is noted first
// (ImportNote), so that the next start removes what an interrupted import left, and only that.
#include "vcontrol/DatabaseProperties.h"
#include "vcontrol/DumpContents.h"
#include "vcontrol/ImportLeftovers.h"
#include "vcontrol/LoadPlan.h"
#include "vcontrol/Work.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>

namespace VControl {

// One database of the dump and what its import made.
struct ImportEntry {
    QString file;
    QString name;           // as messages show it
    QByteArray catalogName; // its name's bytes, as the catalog holds them (they need not be UTF-8)
    QString loaded;         // the work database it is loaded into, named when planned
    QString replaced;       // the name the database it replaces takes, drawn at the swap
    quint32 loadedOid = 0, targetOid = 0; // the engine's ids of the database loaded and of the one replaced
    bool targetOpen = false;              // the one replaced took connections
    DatabaseProperties properties;
    bool described = false; // the dump carries its properties (dumps of earlier versions do not)
    bool existed = false;
    DumpContents contents;
    LoadPlan plan;
};

// A session as the cluster's owner in "template1", held only while one step runs: clients
// create their databases from it.
Pg::Conn AdminSession(Work& work, QString& error);

// The engine changes a database's catalog row (its rights, owner, name, whether it takes
// connections) without a lock on the database: of two changes at once, one fails with "tuple
// concurrently updated". A database's owner may change its rights at any moment, so the
// program's own change of such a row is tried again.
bool ConcurrentlyUpdated(const QString& error);
Pg::Result RunOnDatabaseRow(Work& work, PGconn* c, const QByteArray& sql, QString& error);

// A random part for the names of what an import makes.
QString RandomHex();

// plan: the archive at the server's dump path, checked whole and extracted into folder, read
// into entries, each database's load planned. false with why when nothing may be loaded.
bool PlanImport(Work& work, const QString& folder, QList<ImportEntry>& entries, QString& why);

// load: the roles one database is loaded with: made for it and dropped after it (with whatever
// was granted to them or made by them), each noted with its id before it is made so that the next
// start drops what an interrupted import left, and only that. None may log in with a password,
// ever: they reach the engine over the private socket only.
class LoadRoles {
public:
    LoadRoles(Work& work, ImportNote& note) : work_(work), note_(note) {}

    QString structure, insertOnly;
    QHash<QString, QString> byOwner;

    bool make(const LoadPlan& plan, QString& error);
    // Drops them. database is where they worked, when it is kept: what they own there goes
    // (what the structure's role owns goes to owner), and so does what was granted to them.
    bool drop(const QString& database, const QString& owner, QString& error);
    QString loginOf(const LoadStep& step) const;
    QStringList all() const;
    QList<quint32> ids() const { return ids_.values(); }

private:
    bool make(PGconn* c, QString& name, const QStringList& memberOf, bool inherit, QString& error);

    Work& work_;
    ImportNote& note_;
    QHash<QString, quint32> ids_;
};

// load: e rebuilt in a new database of its own (e.loaded), behind its gate; the lists of entries
// each step runs are written into folder. false with why (the database made stays noted).
bool LoadDatabase(Work& work, ImportEntry& e, LoadRoles& roles, ImportNote& note, const QString& folder,
                  int& listNumber, QString& why);

// swap: every loaded database takes its place.
enum class SwapResult {
    Swapped,   // all replaced
    Unchanged, // none replaced: why says why
    Unknown,   // the commit's answer was lost and the catalog could not tell: why says so; the
               // next start finishes or undoes it by the note
};
SwapResult SwapDatabases(Work& work, QList<ImportEntry>& entries, ImportNote& note, QString& why);

// settle: the databases an import replaced are dropped once it has answered (each drop makes the
// engine write a checkpoint, which the answer need not wait for), one after another on a thread;
// they stay closed and noted until then, so a stop meanwhile leaves them to the next start.
void DropReplaced(const EngineInfo& info, const QList<ImportEntry>& entries);
// Waits until the drops of an earlier import have ended; false, with them still going on, once
// stop is set. The next import, and the program's end, wait for them.
bool WaitForReplacedDrops(const std::atomic<bool>* stop);

} // namespace VControl
