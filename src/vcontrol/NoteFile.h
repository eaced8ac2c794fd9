#pragma once
// The program's small notes beside its data (what an import or a start made and must settle):
// each is replaced whole, never left half written.
#include <QByteArray>
#include <QString>

namespace VControl {

// Puts bytes in place as the file at path, private to its owner: written in full and synced under
// another name, then renamed over it, so the file on the disk is always a whole one. Empty bytes
// remove the file (none there is fine). A link at path is never followed. false when it could not.
bool PutNoteFile(const QString& path, const QByteArray& bytes);

} // namespace VControl
