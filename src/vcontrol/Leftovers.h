#pragma once
// What an interrupted earlier run left (the program was killed, the machine stopped), found by
// the names work in progress has and by the notes work keeps of where it writes, and settled at
// the next start: the data is never lost, and nothing of the interrupted work stays behind.
#include "vcontrol/Engine.h"

#include <QString>
#include <QStringList>

namespace VControl {

// Before the engine starts: a cluster set aside by a restore comes back (the newest when there
// are several), restore copies and discarded clusters go (once no engine runs on them), and so
// do the work folders of an export or import and the partial archives in every folder a backup
// was noted to write to. What was done goes to notes. earlierAsides: the set-aside clusters
// brought from an earlier version's folder, whose origin is all that is known of them.
bool SettleFolderLeftovers(const EngineInfo& info, QStringList& notes, QString& error,
                           const QStringList& earlierAsides = {});
// Notes that a backup writes into folder, so that what it leaves when it is cut short is found
// at the next start wherever it was.
void NoteBackupFolder(const EngineInfo& info, const QString& folder);

} // namespace VControl
