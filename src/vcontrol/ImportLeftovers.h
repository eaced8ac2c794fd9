#pragma once
// What an interrupted import left in the engine (databases it had closed, databases and roles it
// made), settled at the next start once the engine accepts connections.
#include "vcontrol/Engine.h"

#include <QStringList>

namespace VControl {

inline constexpr const char* kLoadPrefix = "vantorel_load_";     // a database an import is loading
inline constexpr const char* kReplacedPrefix = "vantorel_old_";  // a database an import replaced
inline constexpr const char* kLoaderPrefix = "vantorel_loader_"; // the role an import loads with
inline constexpr const char* kImportJournal = ".import-journal"; // in "Export": databases an import locked

// Once the engine accepts connections: databases an interrupted import had closed take
// connections again, and its work databases are dropped.
void SettleDatabaseLeftovers(const EngineInfo& info, QStringList& notes);

} // namespace VControl
