#pragma once
// An import runs in stages, each in a file of its own, in this order (Import.cpp runs them):
//
//   plan   (ImportPlan.cpp)   the archive checked whole and read: each database's dump, its owners
//                             (from the dump itself; the file beside it must agree), which of them
//                             are superusers here, and who loads which of its entries (LoadPlan);
//                             and the room it takes on the database's disk (ImportRoom.cpp);
//   gate   (ImportGate.cpp)   each database made anew, the cluster's owner's until the swap: no
//                             client can reach it, change it or store anything for it;
//   load   (ImportLoad.cpp)   each database rebuilt in its new one, owner by owner, by roles made
//                             for it and dropped after it, while the disk keeps the running
//                             database's room (ImportRoom.cpp);
//   check  (ImportCheck.cpp)  each loaded database's owners and rights compared with its dump's;
//   swap   (ImportSwap.cpp)   all of them take the places of the old ones in one transaction,
//                             each with its properties (its row checked before the commit):
//                             every database is replaced, or none;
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
#include <condition_variable>
#include <mutex>
#include <thread>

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

// A session as the cluster's owner in the program's own database (ProgramDatabase.h), where the
// import reads the catalog and makes, renames and drops databases and roles: never in
// "template1", which every client's CREATE DATABASE copies.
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
// ever: they reach the engine over the private socket only. A client owner's role is a member of
// that owner only; the others are members of nobody.
class LoadRoles {
public:
    LoadRoles(Work& work, ImportNote& note) : work_(work), note_(note) {}

    QHash<QString, QString> byOwner;     // a client owner -> the role that acts as it
    QHash<QString, QString> bySuperuser; // a superuser -> the role that makes its objects
    QString handOver;                    // the role several owners' relations are handed to

    bool make(const LoadPlan& plan, QString& error);
    // Once its objects are loaded, each superuser is given what its role made in database.
    bool handToSuperusers(PGconn* c, QString& error);
    // Drops them. database is where they worked, when it is kept: what they still own there goes,
    // and so does what was granted to them.
    bool drop(const QString& database, QString& error);
    // The role a step logs in as ("" for the cluster's owner).
    QString loginOf(const LoadStep& step) const;
    // The role that holds, while the load runs, what owner holds once it is loaded.
    QString holderOf(const QString& owner) const { return bySuperuser.value(owner, owner); }
    QStringList all() const;
    QList<quint32> ids() const { return ids_.values(); }

private:
    bool make(PGconn* c, QString& name, const QStringList& memberOf, QString& error);

    Work& work_;
    ImportNote& note_;
    QHash<QString, quint32> ids_;
};

// plan: whether the database's disk has room for the import: each database's dump once loaded
// (the database it replaces, which stays until the swap, is as large, or its dump) and as much
// again for the engine's log until its next checkpoint, and the reserve the running database keeps
// for itself (RunningDatabaseReserve, as a restore keeps it). false with what it needs and what is
// free; reserve takes the reserve.
bool CheckImportRoom(Work& work, const QList<ImportEntry>& entries, qint64& reserve, QString& why);

// load: while anything is loaded, the database's disk is watched. Once its free room falls to the
// reserve, every session in the databases being loaded is ended, the load fails and the import
// drops what it made: the running database keeps its room (a checkpoint that finds the disk full
// takes the engine down).
class RoomGuard {
public:
    RoomGuard(const EngineInfo& info, qint64 reserve);
    ~RoomGuard();
    RoomGuard(const RoomGuard&) = delete;
    RoomGuard& operator=(const RoomGuard&) = delete;
    // A database being loaded, by its id.
    void watch(quint32 oid);
    // Once all are loaded: the databases it watched are about to take their places (their sessions
    // will be the clients').
    void forget();
    // Whether the room ran short (why says how it stood then).
    bool ranShort(QString& why) const;

private:
    void run();

    const EngineInfo info_;
    const qint64 reserve_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool ending_ = false; // sessions being ended
    bool forgotten_ = false;
    QList<quint32> watched_;
    QString short_;
    Pg::Conn held_;
    std::thread thread_;
};

class Gate;

// load: e rebuilt in its new database (e.loaded), behind its gate; the lists of entries each step
// runs are written into folder. false with why (the database made stays noted).
bool LoadDatabase(Work& work, ImportEntry& e, Gate& gate, LoadRoles& roles, const QString& folder,
                  int& listNumber, QString& why);

// check: e.loaded dumped again by the engine's own dump tool (its structure and rights, no rows)
// into folder and compared with the dump it was loaded from: every object the dump names is there
// and has the owner it names; the rights of every object (and the default rights) are the ones
// the dump gives, or the engine's defaults where it gives none, statement for statement as the
// tool writes them. false with why naming the first object that differs.
bool CheckLoadedDatabase(Work& work, const ImportEntry& e, const QString& folder, QString& why);
// swap: the database's own row, as the swap's statements have set it in the session c, is what
// e's properties say: its owner, rights, connection limit, comment and settings (the ones stored
// for a role in it too). false with why.
bool CheckDatabaseRow(PGconn* c, const ImportEntry& e, QString& why);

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
