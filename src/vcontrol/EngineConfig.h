#pragma once
// The engine's configuration is the program's, not the cluster's. Every start of the engine
// (the server's own and a restored copy tried apart) names its configuration files and pins, on
// its command line, every setting that would run a program or load a library: nothing a file in
// the cluster says (a restored archive's, or one an earlier version's superuser client wrote)
// makes the engine's account run something.
#include "vcontrol/Engine.h"

#include <QString>
#include <QStringList>

namespace VControl {

// "-c name=value" arguments for a start of the engine on clusterFolder.
QStringList PinnedSettings(const EngineInfo& info, const QString& clusterFolder);

// A restored copy takes the program's own configuration files (those of the server's cluster)
// in place of the archive's, with an empty "postgresql.auto.conf", and loses the signal files
// that would make it recover from an archive or follow another server (whose commands would run
// as it starts). A copy that holds tablespaces (links out of the cluster, which the program's
// backups never hold) is refused. The server's files must be plain files of the cluster's
// account (no link); restored must still be the program's own folder. false with a reason.
bool UseOwnConfiguration(const EngineInfo& info, const QString& restored, QString& error);

// The engine programs' major version ("postgres -V"); 0 when it cannot be told.
int EngineMajorVersion(const QString& engineFolder);

} // namespace VControl
