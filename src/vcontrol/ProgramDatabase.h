#pragma once
// The program's own database: where its sessions sit whenever they are not inside a client's
// database (reading the catalog; making, renaming and dropping databases and roles; the user
// list; a backup's held session; the look at who holds a lock). Not "template1": a client's
// CREATE DATABASE copies it by default and fails once another session stays in it for more than
// the engine's 5 s wait ("source database "template1" is being accessed by other users"). Not
// "postgres" either: an import replaces it like any database it holds, and a client may own it.
//
// It is made by the cluster's owner from "template0" (nothing but the engine's catalogs), with
// the encoding of "template1" (names read there read as in "template1") and the C locale; owned
// by the cluster's owner, so that no client may rename, drop, change or grant anything on it; no
// template and no client's own, so that no client may copy it; every right of PUBLIC revoked, so
// that only a superuser (the cluster's owner: no client is one) connects. Its name is drawn at
// random ("vantorel-control-*") and noted in the Logs folder, with the cluster's system
// identifier, before it is made and with its id once made. A start uses the database the note
// names for its cluster while that name still holds that id and the database is still as the
// program made it; otherwise it makes a new one and says so. Export, re-index and import leave it
// out.
#include "vcontrol/Engine.h"

#include <QString>
#include <QStringList>

namespace VControl {

inline constexpr const char* kProgramDatabasePrefix = "vantorel-control-";
// In the Logs folder: "<system identifier> <name> [<id>]" per cluster the program worked on.
inline constexpr const char* kProgramDatabaseNote = ".program-database";

// At every start, once the cluster's owner is known: finds the program's database (or makes it)
// and sets info.programDatabase and info.programDatabaseOid. notes take what the log says (one
// made, one found changed and left). When neither can be done now (a lock a prepared transaction
// holds on the catalog of databases, "template0" in use, a full disk) the start goes on without
// it, says so, and the next start tries again: its sessions then sit where OpenProgramSession
// puts them before it is known. false with why only when the engine could not be reached.
bool SettleProgramDatabase(EngineInfo& info, QStringList& notes, QString& error);

} // namespace VControl
