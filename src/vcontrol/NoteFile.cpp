#include "vcontrol/NoteFile.h"

#include "platform/OwnFolder.h"

#include <QFileInfo>

namespace VControl {

bool PutNoteFile(const QString& path, const QByteArray& bytes) {
    // The folder it is in is reached by the rule; the note is one entry of it.
    const QFileInfo file(path);
    QString why;
    const platform::OwnFolder folder = platform::OwnFolder::reach(file.absolutePath(), why);
    if (!folder) return false;
    if (bytes.isEmpty()) {
        // The entry's removal reaches the disk.
        if (!folder.remove(file.fileName())) return false;
        folder.sync();
        return true;
    }
    return folder.putFile(file.fileName(), bytes, why, 0600, true);
}

} // namespace VControl
