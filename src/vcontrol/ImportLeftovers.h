#pragma once
// What an interrupted import left in the engine (databases it had closed, databases and roles it
// made), settled at the next start. Only what the import's own note names is touched: a client
// may name a database anything, so nothing is ever removed by the look of its name.
#include "vcontrol/Engine.h"
#include "vcontrol/Work.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

typedef struct pg_conn PGconn;

namespace VControl {

inline constexpr const char* kLoadPrefix = "vantorel_load_";     // a database an import is loading
inline constexpr const char* kReplacedPrefix = "vantorel_old_";  // a database an import replaced
inline constexpr const char* kLoaderPrefix = "vantorel_loader_"; // a role an import loads with
// A database of the program's own in which names of any bytes can be stated (NamesSession).
inline constexpr const char* kNamesPrefix = "vantorel_names_";
inline constexpr const char* kImportNote = ".import-note"; // in "Export": what an import made
// In "Export": the databases an import of an earlier version had closed.
inline constexpr const char* kImportJournal = ".import-journal";

// The import's note: what it has made in the engine (or closed) and has not undone yet, in a file
// of the Export folder (the program's own, private). Each line is written and synced before what
// it names is made, and taken out once that is gone (or is no longer the import's); once made,
// its line holds the engine's id of it too. A name that the import freed may be taken by a client
// meanwhile (a client sees the names in the catalog), so a line stands for the object with that
// name and that id only. Every change reads the file anew and writes it whole, one at a time in
// the program: the replaced databases are dropped after an import has answered, while another may
// start. An export or a re-index notes here too the database that takes no connections which it
// opens for a moment (kind Opened), so that the next start closes it again.
//
// Names are bytes: a client's database may be named with bytes that are not UTF-8. The QString
// forms serve the program's own names (plain ASCII).
class ImportNote {
public:
    // Database: a database it made; Replaced: a database it replaced, by the name the swap gave
    // it (which exists only once the swap has committed); Role: a role it made; Closed: a
    // database it closed; Opened: a database an export or a re-index opened for itself.
    enum class Kind { Database, Role, Closed, Opened, Replaced };
    struct Line {
        Kind kind = Kind::Database;
        QByteArray name;
        quint32 oid = 0; // the engine's id of what it names; 0 while that is not made yet
        // Opened: the connection limit the database had, given back when it is closed again.
        int connectionLimit = -1;
        bool operator==(const Line&) const = default;
    };

    explicit ImportNote(const EngineInfo& info) : path_(path(info)) {}
    // Notes name before it is made (oid 0), or with the id it has once made (the line of that name
    // then holds it); false (nothing to be made) when the note could not be written.
    bool add(Kind kind, const QString& name, QString& error) { return add(kind, name.toUtf8(), 0, error); }
    bool add(Kind kind, const QString& name, quint32 oid, QString& error) {
        return add(kind, name.toUtf8(), oid, error);
    }
    bool add(Kind kind, const QByteArray& name, quint32 oid, QString& error) {
        return add(Line{kind, name, oid, -1}, error);
    }
    bool add(const Line& line, QString& error);
    // Takes name out once it is gone (a failed write keeps it for the next start, where it is
    // looked for and found gone).
    void remove(Kind kind, const QString& name) { remove(kind, name.toUtf8()); }
    void remove(Kind kind, const QByteArray& name);
    bool holds(Kind kind, const QString& name) const { return holds(kind, name.toUtf8()); }
    bool holds(Kind kind, const QByteArray& name) const;
    QList<Line> lines() const;
    // Whether the note names databases or roles an interrupted import made or replaced (which
    // SettleDatabaseLeftovers drops).
    static bool dropsPending(const EngineInfo& info);

    static QString path(const EngineInfo& info);

private:
    QString path_;
};

// Drops the database named name when it is still the one with id oid (WITH (FORCE): the import's
// own, which no client may use); one that still bears the mark of a template loses it first. c
// reads and states the name as its bytes; with work, its statements can be cancelled (a drop
// cancelled while it waits for its checkpoint leaves the database to the next start, which drops
// it by the note). *dropped tells whether it was. true when no such database is left under that
// name (dropped, gone, or another one holds the name now), false with error.
bool DropNotedDatabase(PGconn* c, const QByteArray& name, quint32 oid, QString& error,
                       bool* dropped = nullptr, Work* work = nullptr);
inline bool DropNotedDatabase(PGconn* c, const QString& name, quint32 oid, QString& error,
                              bool* dropped = nullptr) {
    return DropNotedDatabase(c, name.toUtf8(), oid, error, dropped);
}

// As soon as the engine accepts connections: the databases an interrupted import had closed take
// connections again, those an interrupted export or re-index had opened take none again, as the
// note says (and an earlier version's note of the databases it had closed).
void ReopenNotedDatabases(const EngineInfo& info, QStringList& notes);
// Once the program has called the monitor, on the worker: the databases and roles an interrupted
// import made, and the databases it replaced, are dropped as the note says (each drop waits for a
// checkpoint). A stop cancels it: what is left stays in the note for the next start. notes end
// with a line that begins "Settled" and says what is left. Whether there is anything to settle:
// ImportNote::dropsPending().
void SettleDatabaseLeftovers(Work& work, QStringList& notes);

} // namespace VControl
