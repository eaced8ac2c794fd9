#pragma once
// What an interrupted import left in the engine (databases it had closed, databases and roles it
// made), settled at the next start. Only what the import's own note names is touched: a client
// may name a database anything, so nothing is ever removed by the look of its name.
#include "vcontrol/Engine.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace VControl {

inline constexpr const char* kLoadPrefix = "vantorel_load_";     // a database an import is loading
inline constexpr const char* kReplacedPrefix = "vantorel_old_";  // a database an import replaced
inline constexpr const char* kLoaderPrefix = "vantorel_loader_"; // a role an import loads with
inline constexpr const char* kImportNote = ".import-note";       // in "Export": what an import made
// In "Export": the databases an import of an earlier version had closed.
inline constexpr const char* kImportJournal = ".import-journal";

// The import's note: what it has made in the engine (or closed) and has not undone yet, in a file
// of the Export folder (the program's own, private). Each line is written and synced before what
// it names is made, and taken out once that is gone (or is no longer the import's). Every change
// reads the file anew and writes it whole, one at a time in the program: the replaced databases
// are dropped after an import has answered, while another may start.
class ImportNote {
public:
    enum class Kind { Database, Role, Closed };
    using Line = QPair<Kind, QString>;

    explicit ImportNote(const EngineInfo& info) : path_(path(info)) {}
    // Notes name before it is made; false (nothing to be made) when the note could not be written.
    bool add(Kind kind, const QString& name, QString& error);
    // Takes name out once it is gone (a failed write keeps it for the next start, where it is
    // looked for and found gone).
    void remove(Kind kind, const QString& name);
    bool holds(Kind kind, const QString& name) const;
    QList<Line> lines() const;

    static QString path(const EngineInfo& info);

private:
    QString path_;
};

// Once the engine accepts connections: the databases an interrupted import had closed take
// connections again, and the databases and roles it made are dropped, as its note says.
void SettleDatabaseLeftovers(const EngineInfo& info, QStringList& notes);

} // namespace VControl
